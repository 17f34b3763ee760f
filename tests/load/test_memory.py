"""Memory that a burst takes comes back, and unfinished heads cannot take more than their cap.

- Waves of connections sending heads past the limit (the 431 reply): after each wave the
  server's RSS returns to within 32 MiB of its idle size within 30 seconds.
- Stalled readers of a page built from a 10 MB computed value: the same once they have gone.
- With a data limit (RLIMIT_DATA) set, unfinished heads together stay under a quarter of it: past
  that the largest ones get the 431 reply and close, the others are still served."""

import fcntl
import resource
import select
import selectors
import socket
import struct
import termios
import time
import unittest

import loadlib
from loadlib import harness

SMALL = b"<p>{{.PageTitle}}</p>"
SMALL_PAGE = b"<p>My TODO list</p>"
MIB = 1024 * 1024
RETURN_KIB = 32 * 1024  # within this much of the idle size ...
RETURN_SECONDS = 30     # ... this long after a wave at most
TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\n431 Request Header Fields Too Large")


def filler(nbytes):
    line = b"X-Filler: " + b"a" * 1000 + b"\r\n"
    return b"GET / HTTP/1.1\r\nHost: x\r\n" + line * (nbytes // len(line))


def drive(socks, data, until_closed=True, timeout=300.0):
    """Sends `data` on every socket at once (non-blocking) and collects what each receives; with
    `until_closed`, until the server has closed every one. Returns the bytes received per socket."""
    sel = selectors.DefaultSelector()
    sent = {s: 0 for s in socks}
    got = {s: b"" for s in socks}
    done = set()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    deadline = time.monotonic() + timeout
    while len(done) < len(socks):
        if time.monotonic() > deadline:
            raise AssertionError("%d connections still open" % (len(socks) - len(done)))
        for key, ev in sel.select(timeout=1.0):
            s = key.fileobj
            if ev & selectors.EVENT_READ:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    got[s] += chunk
                else:
                    sel.unregister(s)
                    done.add(s)
                    continue
            if ev & selectors.EVENT_WRITE:
                try:
                    n = s.send(data[sent[s]:sent[s] + 262144])
                    sent[s] += n
                except (BrokenPipeError, ConnectionResetError):
                    sent[s] = len(data)
                if sent[s] >= len(data):
                    sel.modify(s, selectors.EVENT_READ)
                    if not until_closed:
                        sel.unregister(s)
                        done.add(s)
    sel.close()
    return [got[s] for s in socks]


def open_many(n):
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.connect(("127.0.0.1", harness.PORT))
        socks.append(s)
    return socks


def settle(pid, idle_kib):
    """Waits until the server's RSS is within RETURN_KIB of `idle_kib`, at most RETURN_SECONDS;
    returns (RSS then in KiB, seconds it took)."""
    start = time.monotonic()
    while True:
        rss = loadlib.rss_kib(pid)
        took = time.monotonic() - start
        if rss <= idle_kib + RETURN_KIB or took > RETURN_SECONDS:
            return rss, took


def idle_rss(pid):
    with harness.connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        harness.read_all(s)
    time.sleep(0.5)
    return loadlib.rss_kib(pid)


class MemoryComesBack(unittest.TestCase):
    def test_waves_of_oversized_heads(self):
        loadlib.raise_nofile()
        big = filler(1100 * 1024)  # 1.1 MiB: past the head limit
        rows = []
        with harness.Server(layout=SMALL, preexec_fn=loadlib.server_nofile) as srv:
            idle = idle_rss(srv.proc.pid)
            for wave in (loadlib.connections_wanted(200 * 50) // 50, loadlib.connections_wanted(2000 * 50) // 50):
                socks = open_many(wave)
                replies = drive(socks, big)
                peak = loadlib.rss_kib(srv.proc.pid)
                for s in socks:
                    s.close()
                self.assertEqual(replies, [TOO_LARGE] * wave)
                rss, took = settle(srv.proc.pid, idle)
                rows.append({"connections": wave, "peak_kib": peak, "after_kib": rss, "seconds": round(took, 1)})
                if not loadlib.sanitized():
                    self.assertLessEqual(rss, idle + RETURN_KIB, rows)
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("head_waves", idle_kib=idle, waves=rows)
        print("idle %d KiB; waves: %s" % (idle, rows))

    def test_stalled_readers_of_a_computed_value(self):
        loadlib.raise_nofile()
        readers = loadlib.connections_wanted(100 * 50) // 50
        layout = b'{{printf "%10000000d" 1}}'  # a 10 MB text computed per request
        with harness.Server(layout=layout, preexec_fn=loadlib.server_nofile) as srv:
            idle = idle_rss(srv.proc.pid)
            socks = open_many(readers)
            for s in socks:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")  # and never read
            time.sleep(2)
            stuck = loadlib.rss_kib(srv.proc.pid)
            for s in socks:
                s.close()
            rss, took = settle(srv.proc.pid, idle)
            if not loadlib.sanitized():
                self.assertLessEqual(rss, idle + RETURN_KIB)
            # The server still serves afterwards.
            self.assertTrue(harness.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 200 OK\r\n"))
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("computed_readers", readers=readers, idle_kib=idle, stuck_kib=stuck, after_kib=rss,
                       seconds=round(took, 1))
        print("%d stalled readers of a 10 MB value: idle %d KiB, stuck %d KiB, after %d KiB in %.1f s"
              % (readers, idle, stuck, rss, took))


class LargeLayout(unittest.TestCase):
    def test_memory_of_a_50_mb_layout(self):
        # N actions printing the title, separated by short texts: the memory the parsed, analysed
        # and compiled layout takes per action (a figure; the goal belongs to the layout's
        # representation, not to serving).
        if loadlib.sanitized():
            self.skipTest("too large for a sanitizer build")
        piece = b"<i>{{.PageTitle}}</i>"
        n = 50 * 1000 * 1000 // len(piece)
        with harness.Server(layout=b"") as srv:
            empty_start = loadlib.rss_kib(srv.proc.pid)
            harness.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            empty_after = loadlib.rss_kib(srv.proc.pid)
            srv.stop()
        with harness.Server(layout=piece * n) as srv:
            start = loadlib.rss_kib(srv.proc.pid)
            with harness.connect(timeout=300) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                page = harness.read_all(s)
            after = loadlib.rss_kib(srv.proc.pid)
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        self.assertTrue(page.endswith(b"<i>My TODO list</i>" * 3))
        self.assertEqual(page.count(b"<i>My TODO list</i>"), n)
        per_action = (after - empty_after) * 1024 // n
        loadlib.record("large_layout", layout_bytes=len(piece) * n, actions=n, rss_start_kib=start,
                       rss_after_first_kib=after, empty_after_first_kib=empty_after, bytes_per_action=per_action)
        print("%d actions: RSS %d KiB at start, %d KiB after the first request (empty layout: %d, %d KiB): "
              "%d bytes per action" % (n, start, after, empty_start, empty_after, per_action))


DATA_LIMIT = 1024 * MIB  # the unfinished heads' cap is then 256 MiB


def limit_data():
    loadlib.raise_nofile()
    resource.setrlimit(resource.RLIMIT_DATA, (DATA_LIMIT, DATA_LIMIT))


class HeadMemoryCap(unittest.TestCase):
    def test_largest_unfinished_heads_refused_past_the_cap(self):
        if loadlib.sanitized():
            self.skipTest("a sanitizer build's shadow memory does not fit a data limit")
        loadlib.raise_nofile()
        peers = 400
        unfinished = filler(900 * 1024)  # below the head limit; each holds a 1 MiB read buffer
        cap_kib = DATA_LIMIT // 4 // 1024
        with harness.Server(layout=SMALL, preexec_fn=limit_data, wrap=["taskset", "-c", "0,1"]) as srv:
            idle = idle_rss(srv.proc.pid)
            socks = open_many(peers)
            # A peer refused while it was still sending reads the start of its reply (or all of it)
            # here already: its reply is what this read plus the read after the wait give.
            early = dict(zip(socks, drive(socks, unfinished, until_closed=False)))
            # Wait until each peer either has its reply or has every byte taken by the server (its
            # send queue is empty), so that every head left is held in full.
            refused, waiting = [], []
            deadline = time.monotonic() + 60
            pending = list(socks)
            while pending and time.monotonic() < deadline:
                readable = set(select.select(pending, [], [], 0.2)[0])
                later = []
                for s in pending:
                    if s in readable:
                        refused.append(s)
                    elif fcntl.ioctl(s, termios.TIOCOUTQ, struct.pack("i", 0)) == struct.pack("i", 0):
                        waiting.append(s)
                    else:
                        later.append(s)
                pending = later
            self.assertEqual(pending, [])
            # The server may still be reading what the kernel took for it: wait until no more
            # replies come for a second.
            while time.monotonic() < deadline:
                late = select.select(waiting, [], [], 1.0)[0]
                if not late:
                    break
                refused += late
                waiting = [s for s in waiting if s not in late]
            held_kib = loadlib.rss_kib(srv.proc.pid)
            for s in refused:
                s.setblocking(True)
                s.settimeout(30)
                self.assertEqual(early[s] + harness.read_all(s), TOO_LARGE)
            for s in waiting:
                self.assertEqual(early[s], b"")
            self.assertGreaterEqual(len(refused), peers - cap_kib // 1024)
            self.assertGreater(len(waiting), 100)  # the cap is not spent on refusing everyone
            self.assertLess(held_kib, idle + cap_kib + 64 * 1024)
            # Finished heads below the limit are served, and a fresh peer too.
            for s in waiting:
                s.setblocking(True)
                s.settimeout(30)
                s.sendall(b"Connection: close\r\n\r\n")
            for s in waiting:
                self.assertTrue(harness.read_all(s).endswith(b"\r\n\r\n" + SMALL_PAGE))
            self.assertTrue(harness.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").endswith(SMALL_PAGE))
            for s in socks:
                s.close()
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("head_cap", data_limit_mib=DATA_LIMIT // MIB, cap_mib=cap_kib // 1024, peers=peers,
                       head_kib=len(unfinished) // 1024, refused=len(refused), served=len(waiting),
                       rss_held_kib=held_kib)
        print("data limit %d MiB, cap %d MiB: %d unfinished heads of %d KiB: %d refused, %d served; RSS %d KiB"
              % (DATA_LIMIT // MIB, cap_kib // 1024, peers, len(unfinished) // 1024, len(refused), len(waiting),
                 held_kib))


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
