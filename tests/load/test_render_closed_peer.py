"""Renders whose peers ended their sending side, on a server with one reactor: a render nobody
waits for any more stops once its peers close normally (end of stream, then gone), leaving no
CPU in use and no connection half-open; a peer that only half-closed still gets its whole page,
with no length announced, since the head went out while the render still ran."""

import os
import socket
import time
import unittest

import loadlib
from loadlib import harness
from test_runaway_render import HANG_GUARD, LAYOUT, cpu_share

CLIENTS = 3
CLOSE_AFTER = 0.1  # seconds between a client's request and its close
SETTLE = 1.0  # seconds after the last close before the idle window starts
IDLE_CPU = 0.2  # CPUs: well below one busy render, well above an idle server's noise

# A slow page that prints little: a line, 3^13 empty iterations (hundreds of checkpoints), a line.
SLOW_DEPTH = 13
SLOW_PAGE_START = b"<p>start</p>"
SLOW_PAGE_END = b"<p>end</p>"
SLOW_LAYOUT = SLOW_PAGE_START + b"{{range $.Todos}}" * SLOW_DEPTH + b"{{end}}" * SLOW_DEPTH + SLOW_PAGE_END

CLOSE_WAIT = "08"  # the state column of /proc/net/tcp


def close_wait_sockets():
    """Sockets on port 8000 in this namespace that wait for their owner to close them."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            cols = row.split()
            local_port = int(cols[1].rsplit(":", 1)[1], 16)
            if local_port == harness.PORT and cols[3] == CLOSE_WAIT:
                found.append(row)
    return found


def one_reactor():
    return ["taskset", "-c", str(min(os.sched_getaffinity(0)))]


class RenderNobodyWaitsFor(unittest.TestCase):
    def test_normal_closes_stop_the_renders(self):
        with harness.Server(layout=LAYOUT, wrap=one_reactor()) as srv:
            clients = []
            for _ in range(CLIENTS):
                s = harness.connect(timeout=HANG_GUARD)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                clients.append(s)
            time.sleep(CLOSE_AFTER)
            busy = cpu_share(srv.proc.pid, 0.5)
            for s in clients:
                s.close()  # nothing unread: an end of stream, not a reset
            time.sleep(SETTLE)
            idle = cpu_share(srv.proc.pid)
            half_open = close_wait_sockets()
            # The server still serves.
            with harness.connect(timeout=HANG_GUARD) as s:
                s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
                head, _ = harness.Reader(s).response()
            err = srv.stop()
        # The renders ran before the closes: their CPU use was above the idle bound, however much of
        # the CPU a loaded machine left them.
        self.assertGreater(busy, IDLE_CPU, "the renders were not running")
        self.assertLess(idle, IDLE_CPU)
        self.assertEqual(half_open, [])
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("closed_peer_render", clients=CLIENTS, close_after_ms=CLOSE_AFTER * 1000,
                       cpu_during=round(busy, 2), cpu_after_close=round(idle, 2),
                       close_wait_after=len(half_open))
        print("renders after a normal close: CPU %.2f while %d run, %.2f from %.0f s after the last close; "
              "%d sockets in CLOSE-WAIT" % (busy, CLIENTS, idle, SETTLE, len(half_open)))


class HalfClosedPeerGetsTheWholePage(unittest.TestCase):
    def test_http11_chunked(self):
        with harness.Server(layout=SLOW_LAYOUT, wrap=one_reactor()) as srv:
            with harness.connect(timeout=HANG_GUARD) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                s.shutdown(socket.SHUT_WR)
                r = harness.Reader(s)
                head, body = r.response()
                self.assertTrue(r.closed())
            # The same page to a peer that keeps its sending side open has its length.
            with harness.connect(timeout=HANG_GUARD) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                kept_head, kept_body = harness.Reader(s).response()
            err = srv.stop()
        self.assertEqual(harness.normalize(head),
                         b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/html; charset=utf-8\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
        self.assertEqual(body, SLOW_PAGE_START + SLOW_PAGE_END)
        self.assertIn(b"\r\nContent-Length: %d\r\n" % len(kept_body), kept_head)
        self.assertEqual(kept_body, SLOW_PAGE_START + SLOW_PAGE_END)
        loadlib.assert_clean_stderr(self, err)

    def test_http10_ended_by_closing(self):
        with harness.Server(layout=SLOW_LAYOUT, wrap=one_reactor()) as srv:
            reply = harness.exchange(b"GET / HTTP/1.0\r\n\r\n", half_close=True)
            err = srv.stop()
        self.assertEqual(harness.normalize(reply),
                         b"HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                         + SLOW_PAGE_START + SLOW_PAGE_END)
        loadlib.assert_clean_stderr(self, err)


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
