"""Connections that wait between requests: after a pause (long enough for the server to set an
idle connection aside) the next request is served exactly as if it had come at once."""

import os
import time
import unittest

import harness
from harness import normalize

PAGE = b"<!DOCTYPE html>\n<title>My TODO list</title>\n"
GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
OK_PAGE = (b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: %d\r\n" % len(PAGE)
           + b"Content-Type: text/html; charset=utf-8\r\n\r\n" + PAGE)
BAD = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       b"400 Bad Request")
PAUSE = 0.2


def rest(s):
    """Everything the server sends until it closes."""
    return harness.read_all(s)


class AfterAPause(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(layout=PAGE)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def talk(self, first, then):
        """Sends `first`, reads its response, pauses, sends each piece of `then` after a pause,
        shuts down the sending side and returns (first response, the rest until close)."""
        with harness.connect() as s:
            r = harness.Reader(s)
            s.sendall(first)
            head, body = r.response()
            for piece in then:
                time.sleep(PAUSE)
                s.sendall(piece)
            time.sleep(PAUSE)
            s.shutdown(harness.socket.SHUT_WR)
            return normalize(head + body), normalize(r.buf + rest(s))

    def test_cases(self):
        post = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
        cases = [
            ("a second request", GET, [GET], OK_PAGE),
            ("stray CR LF after a POST is skipped", post, [b"\r\n" + GET], OK_PAGE),
            ("stray CR LF after a POST, sent alone", post, [b"\r\n", GET], OK_PAGE),
            ("an empty line after a GET is malformed", GET, [b"\r\n" + GET], BAD),
            ("a head arriving in pieces", GET, [b"GET / H", b"TTP/1.1\r\nHo", b"st: x\r\n\r\n"], OK_PAGE),
            ("fewer than 4 bytes, then the end: closed without a reply", GET, [b"GE"], b""),
            ("4 bytes of a cut head, then the end: malformed", GET, [b"GET "], BAD),
            ("three requests in a row", GET, [GET, GET], OK_PAGE + OK_PAGE),
        ]
        for note, first, then, want in cases:
            with self.subTest(note):
                got_first, got_rest = self.talk(first, then)
                self.assertTrue(got_first.startswith(b"HTTP/1.1 200 OK\r\n"), got_first)
                self.assertEqual(want, got_rest)

    def test_new_connection_waits_before_its_first_byte(self):
        # The rule about 4 bytes holds only after a request: a new connection's cut head is
        # malformed.
        with harness.connect() as s:
            time.sleep(PAUSE)
            s.sendall(b"GE")
            time.sleep(PAUSE)
            s.shutdown(harness.socket.SHUT_WR)
            self.assertEqual(BAD, rest(s))

    def test_many_waiting_connections_each_get_their_page(self):
        conns = [harness.connect() for _ in range(200)]
        try:
            readers = [harness.Reader(s) for s in conns]
            for round_ in range(3):
                for s in conns:
                    s.sendall(GET)
                for r in readers:
                    self.assertEqual(OK_PAGE, normalize(b"".join(r.response())))
                time.sleep(PAUSE)
        finally:
            for s in conns:
                s.close()


class LargePageAfterAPause(unittest.TestCase):
    def test_chunked_page_is_whole_every_time(self):
        line = b"<p>" + b"x" * 90 + b"</p>\n"
        layout = b"<!DOCTYPE html>\n" + line * 250  # about 24 KB: chunked
        with harness.Server(layout=layout):
            with harness.connect() as s:
                r = harness.Reader(s)
                for _ in range(3):
                    s.sendall(GET)
                    head, body = r.response()
                    self.assertIn(b"Transfer-Encoding: chunked\r\n", head)
                    self.assertEqual(layout, body)
                    time.sleep(PAUSE)


class BlockedResponseBesideParkedConnections(unittest.TestCase):
    """On one reactor, a response stalled on a full socket keeps its fiber while other
    connections park and resume many times around it, each on whichever fiber is free."""

    def test_every_connection_gets_its_whole_page(self):
        layout = b"<!DOCTYPE html>\n" + b"<p>" + b"y" * 6_000_000 + b"</p>\n"  # far beyond the socket buffers
        one_cpu = lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        with harness.Server(layout=layout, preexec_fn=one_cpu):
            stalled = harness.socket.socket(harness.socket.AF_INET, harness.socket.SOCK_STREAM)
            stalled.setsockopt(harness.socket.SOL_SOCKET, harness.socket.SO_RCVBUF, 4096)
            stalled.settimeout(30)
            stalled.connect(("127.0.0.1", harness.PORT))
            with stalled, harness.connect(timeout=30) as a, harness.connect(timeout=30) as b:
                stalled.sendall(GET)  # and read nothing yet: the server's write blocks
                time.sleep(0.2)
                readers = [harness.Reader(a), harness.Reader(b)]
                for i in range(6):
                    s = (a, b)[i % 2]
                    s.sendall(GET)
                    head, body = readers[i % 2].response()
                    self.assertEqual(layout, body, f"request {i}")
                r = harness.Reader(stalled)
                self.assertEqual(layout, r.response()[1])
                stalled.sendall(GET)  # the stalled connection goes on like any other
                self.assertEqual(layout, r.response()[1])


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
