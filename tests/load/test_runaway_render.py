"""A render that never ends on a server with one reactor: its neighbours on the same reactor are
still answered while it runs, and once its peer resets the connection the render stops and the
server's CPU use falls back to idle."""

import os
import socket
import struct
import time
import unittest

import loadlib
from loadlib import harness

# 40 nested ranges over the three to-do items that print nothing: 3^40 iterations.
DEPTH = 40
LAYOUT = b"{{range $.Todos}}" * DEPTH + b"{{end}}" * DEPTH
OPTIONS = b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"
OPTIONS_REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"
MALFORMED = b"GARBAGE\r\n\r\n"
MALFORMED_REPLY = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   b"400 Bad Request")
HANG_GUARD = 30.0  # seconds: only ever reached by a server that does not answer at all


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, seconds=1.0):
    """The server's CPU use over `seconds`, in CPUs."""
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


def ask(request):
    """Sends `request` on a fresh connection; returns (reply until the server's first complete
    answer or close, milliseconds taken)."""
    start = time.monotonic()
    with harness.connect(timeout=HANG_GUARD) as s:
        s.sendall(request)
        r = harness.Reader(s)
        if request == OPTIONS:
            head, _ = r.response()
            reply = head
        else:
            reply = harness.read_all(s)
    return reply, (time.monotonic() - start) * 1000


def still_rendering(s):
    """True while the connection is open and has received nothing."""
    s.setblocking(False)
    try:
        return s.recv(1) == b"never"
    except BlockingIOError:
        return True
    finally:
        s.setblocking(True)


class RunawayRender(unittest.TestCase):
    def test_neighbours_answered_and_render_stops_after_reset(self):
        cpu = min(os.sched_getaffinity(0))
        with harness.Server(layout=LAYOUT, wrap=["taskset", "-c", str(cpu)]) as srv:
            runaway = harness.connect(timeout=HANG_GUARD)
            runaway.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            busy = cpu_share(srv.proc.pid)  # the render is running by now

            options, options_ms = ask(OPTIONS)
            self.assertEqual(harness.normalize(options), OPTIONS_REPLY)
            malformed, malformed_ms = ask(MALFORMED)
            self.assertEqual(malformed, MALFORMED_REPLY)
            self.assertTrue(still_rendering(runaway))

            # The peer resets: the render stops at its next yield.
            runaway.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            runaway.close()
            deadline = time.monotonic() + HANG_GUARD
            idle = cpu_share(srv.proc.pid)
            while idle > 0.2 and time.monotonic() < deadline:
                idle = cpu_share(srv.proc.pid)
            self.assertLess(idle, 0.2)

            after, _ = ask(OPTIONS)
            self.assertEqual(harness.normalize(after), OPTIONS_REPLY)
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("runaway_render", depth=DEPTH, cpu_during=round(busy, 2), neighbour_options_ms=round(options_ms, 1),
                       neighbour_malformed_ms=round(malformed_ms, 1), cpu_after_reset=round(idle, 2))
        print("runaway render: CPU %.2f while it runs; OPTIONS answered in %.1f ms, malformed head in %.1f ms; "
              "CPU %.2f after the reset" % (busy, options_ms, malformed_ms, idle))


class LongRenderToAHalfClosedPeer(unittest.TestCase):
    def test_end_of_stream_alone_does_not_stop_the_render(self):
        # 3^9 items of output: many yields. The peer shuts down its sending side after its
        # request, which is not a reset: it still receives the whole page.
        depth = 9
        layout = b"{{range $.Todos}}" * depth + b"x" + b"{{end}}" * depth
        with harness.Server(layout=layout, wrap=["taskset", "-c", str(min(os.sched_getaffinity(0)))]) as srv:
            with harness.connect(timeout=HANG_GUARD) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                s.shutdown(socket.SHUT_WR)
                head, body = harness.Reader(s).response()
            self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", head)
            self.assertEqual(body, b"x" * 3 ** depth)
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
