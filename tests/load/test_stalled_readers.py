"""Readers that stall on a page built from a 10 MB computed value cost the server about the value
each: the value is built once, at its size, and sent from where it lies, so no copy of it (escaped
or framed) is held beside it. Twenty readers ask for the page and read nothing; the server's RSS
above its idle size, once every render has stalled, is at most 1.2 times the value per reader.
Then one reader reads its page, which must be whole."""

import socket
import time
import unittest

import loadlib
from loadlib import harness

VALUE = 10_000_000
LAYOUT = b'<p>{{printf "%10000000d" 1}}</p>'  # a 10 MB text computed per request
PAGE = b"<p>" + b" " * (VALUE - 1) + b"1</p>"
READERS = 20
PER_READER = 1.2  # times the value
SETTLE_SECONDS = 10.0  # the longest the renders may take to reach their stall


def stalled(n):
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", harness.PORT))
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")  # and never read
        socks.append(s)
    return socks


def steady_rss(pid):
    """The server's RSS once it stops growing (two samples 0.5 s apart within 256 KiB)."""
    deadline = time.monotonic() + SETTLE_SECONDS
    rss = loadlib.rss_kib(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = loadlib.rss_kib(pid)
        if abs(now - rss) <= 256:
            return now
        rss = now
    return rss


class StalledReaders(unittest.TestCase):
    def test_each_costs_about_the_value(self):
        with harness.Server(layout=LAYOUT) as srv:
            with harness.connect() as s:  # one whole page first: the analysis and the pools
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                harness.read_all(s)
            time.sleep(0.5)
            idle = loadlib.rss_kib(srv.proc.pid)
            socks = stalled(READERS)
            stuck = steady_rss(srv.proc.pid)
            per_reader = (stuck - idle) * 1024 / READERS
            if not loadlib.sanitized():
                self.assertLessEqual(per_reader, PER_READER * VALUE,
                                     "idle %d KiB, with %d stalled readers %d KiB" % (idle, READERS, stuck))
            socks[0].settimeout(60)
            head, body = harness.Reader(socks[0]).response()
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"))
            self.assertEqual(len(body), len(PAGE))
            self.assertEqual(body, PAGE)
            for s in socks:
                s.close()
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("stalled_readers", readers=READERS, value_bytes=VALUE, idle_kib=idle, stuck_kib=stuck,
                       bytes_per_reader=int(per_reader))
        print("%d stalled readers of a 10 MB value: idle %d KiB, stalled %d KiB, %.2f times the value each"
              % (READERS, idle, stuck, per_reader / VALUE))


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
