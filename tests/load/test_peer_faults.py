"""Peers that misbehave on a large page: closing mid-response, reading slowly or not at all; and
the open-file limit exhausted while kept-alive connections go on being served. Only the
affected connection may suffer: the server stays up, logs nothing it should not, and its
memory stays bounded by its buffers, not by the page."""

import os
import re
import resource
import socket
import struct
import time
import unittest

import loadlib
from loadlib import harness

MIB = 1 << 20
# A 1 MiB page from one literal, and a 1 MiB page from printf widths (computed per request).
LITERAL_LAYOUT = b"<p>" + b"x" * MIB + b"</p>"
PRINTF_LAYOUT = b"<p>{{printf \"%1000000s|%48575s\" .PageTitle \"end\"}}</p>"
PRINTF_PAGE_LEN = 3 + 1000000 + 1 + 48575 + 4


def get_page(expect_len):
    with harness.connect(timeout=60) as s:
        s.sendall(loadlib.GET)
        r = harness.Reader(s)
        head, body = r.response()
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert b"Transfer-Encoding: chunked" in head, head
    assert len(body) == expect_len, len(body)
    return body


class PeerFaults(unittest.TestCase):
    def test_peers_closing_mid_response(self):
        for layout, length in ((LITERAL_LAYOUT, len(LITERAL_LAYOUT)), (PRINTF_LAYOUT, PRINTF_PAGE_LEN)):
            with self.subTest(size=len(layout)), harness.Server(layout=layout) as srv:
                closed = 0
                for i in range(300):
                    s = harness.connect(timeout=60)
                    s.sendall(loadlib.GET)
                    s.recv(1 + (i * 7919) % 300000)  # some of the page, then gone
                    if i % 2:
                        # An abortive close: the server's next write meets a reset.
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                    closed += 1
                body = get_page(length)
                self.assertTrue(body.startswith(b"<p>") and body.endswith(b"</p>"))
                rss = loadlib.rss_kib(srv.proc.pid)
                err = srv.stop()
            loadlib.assert_clean_stderr(self, err)
            loadlib.record("closing_peers", layout="literal" if layout is LITERAL_LAYOUT else "printf",
                           page_bytes=length, peers_closed_mid_response=closed, errors=0, rss_kib=rss)

    def test_slow_readers_hold_no_copy_of_the_page(self):
        loadlib.raise_nofile()
        readers = loadlib.connections_wanted(200 * 50) // 50
        for name, layout, length in (("literal", LITERAL_LAYOUT, len(LITERAL_LAYOUT)),
                                     ("printf", PRINTF_LAYOUT, PRINTF_PAGE_LEN)):
            with self.subTest(name), harness.Server(layout=layout, preexec_fn=loadlib.server_nofile) as srv:
                get_page(length)  # the first render is done; its one-time work is not counted
                time.sleep(0.2)
                base = loadlib.rss_kib(srv.proc.pid)
                slow = []
                for _ in range(readers):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.connect(("127.0.0.1", loadlib.PORT))
                    s.sendall(loadlib.GET)
                    slow.append(s)
                time.sleep(1.0)  # every response is now stuck on a full socket
                stuck = loadlib.rss_kib(srv.proc.pid)
                # Others are still served meanwhile.
                get_page(length)
                # The slow readers drain a little at a time, then read everything.
                readers_of = [harness.Reader(s) for s in slow]
                for r in readers_of:
                    r.s.settimeout(60)
                    r._fill()
                lengths = []
                for r in readers_of:
                    lengths.append(len(r.response()[1]))
                    r.s.close()
                err = srv.stop()
                self.assertEqual(lengths, [length] * readers)
                loadlib.assert_clean_stderr(self, err)
            per_reader = (stuck - base) * 1024 / readers
            loadlib.record("slow_readers", layout=name, page_bytes=length, readers=readers, rss_base_kib=base,
                           rss_stuck_kib=stuck, bytes_per_slow_reader=round(per_reader), errors=0)
            print("%s page: %d slow readers, RSS %d -> %d KiB, %.0f bytes each"
                  % (name, readers, base, stuck, per_reader))
            if name == "literal":
                # The page passes on from the parsed layout: a stuck reader costs its connection's
                # buffers and stack, far less than the page.
                self.assertLess(per_reader, 128 * 1024)

    def test_descriptor_exhaustion_spares_open_connections(self):
        limit = 2 * (os.cpu_count() or 1) + 40
        kept = 20

        def small_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        layout = b"<p>{{.PageTitle}}</p>"
        want = loadlib.page_response(b"<p>My TODO list</p>")
        with harness.Server(layout=layout, preexec_fn=small_limit) as srv:
            os.set_blocking(srv.proc.stderr.fileno(), False)
            fleet = loadlib.Fleet()
            fleet.open(kept)
            served = sum(1 for r in fleet.round(loadlib.GET) if harness.normalize(r) == want)
            flood = [harness.connect() for _ in range(limit + 20)]  # past the limit
            time.sleep(0.4)
            # While accepting backs off, the connections already open are served as before.
            for _ in range(3):
                replies = fleet.round(loadlib.GET)
                self.assertTrue(all(harness.normalize(r) == want for r in replies))
                served += len(replies)
            time.sleep(1.2)
            for s in flood:
                s.close()
            reply = harness.exchange(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
            served += 1
            fleet.close()
            time.sleep(0.1)
            log = srv.proc.stderr.read() or b""
            srv.stop()
        lines = log.decode().splitlines()
        delays = [re.search(r"retrying in (\S+)$", line).group(1) for line in lines]
        self.assertTrue(delays)
        self.assertIn("1s", delays)
        loadlib.assert_clean_stderr(self, log, allowed=[r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: "
                                                        r"accept tcp \[::\]:8000: accept4: too many open files; "
                                                        r"retrying in \d+m?s$"])
        loadlib.record("descriptor_exhaustion", open_file_limit=limit, kept_connections=kept,
                       backoff_lines=len(lines), delays=" ".join(dict.fromkeys(delays)), requests=served, errors=0)


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
