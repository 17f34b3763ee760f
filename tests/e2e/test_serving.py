"""Serving the page: framing by version, method and size, the server's own replies, bodies,
pipelining and early replies, byte for byte (Date values replaced by D)."""

import socket
import threading
import time
import unittest

import harness
from harness import normalize

PAGE = b"<!DOCTYPE html>\n<title>My TODO list</title>\n"
TYPE_HTML = b"Content-Type: text/html; charset=utf-8\r\n"
TWO_FIELDS = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
# Header lines that make the read buffer move to a larger block once the head is complete.
LONG_FIELDS = b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000) for i in range(13))
OK_PAGE = (b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: %d\r\n" % len(PAGE)) + TYPE_HTML + b"\r\n" + PAGE


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(layout=PAGE)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_keep_alive_and_pipelining(self):
        with harness.connect() as s:
            r = harness.Reader(s)
            for _ in range(3):
                s.sendall(GET)
                head, body = r.response()
                self.assertEqual(OK_PAGE, normalize(head + body))
            s.sendall(GET + GET)  # back to back: two responses in order
            self.assertEqual(OK_PAGE + OK_PAGE, normalize(b"".join(r.response()) + b"".join(r.response())))

    def test_ipv6_and_ipv4(self):
        for family in (socket.AF_INET6, socket.AF_INET):
            self.assertEqual(OK_PAGE, normalize(harness.exchange(GET, family)))

    def test_versions_and_methods(self):
        cases = [
            ("HTTP/1.0 closes", b"GET / HTTP/1.0\r\n\r\n" + GET,
             OK_PAGE.replace(b"HTTP/1.1", b"HTTP/1.0")),
            ("HTTP/1.0 keep-alive", b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + GET,
             OK_PAGE.replace(b"HTTP/1.1", b"HTTP/1.0").replace(b"\r\n\r\n", b"\r\nConnection: keep-alive\r\n\r\n")
             + OK_PAGE),
            ("HTTP/1.0 without a Host", b"GET /x HTTP/1.0\r\n\r\n", OK_PAGE.replace(b"HTTP/1.1", b"HTTP/1.0")),
            ("HEAD has the same fields and no body", b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + GET,
             OK_PAGE[:-len(PAGE)] + OK_PAGE),
            ("Connection: close", b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + GET,
             OK_PAGE.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")),
            ("any method and path", b"DELETE /a/b/?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", OK_PAGE),
            ("lower-case method", b"get / HTTP/1.1\r\nHost: x\r\n\r\n", OK_PAGE),
            ("a long head keeps its method", b"HEAD / HTTP/1.1\r\nHost: x\r\n" + LONG_FIELDS + b"\r\n" + GET,
             OK_PAGE[:-len(PAGE)] + OK_PAGE),
        ]
        for note, request, want in cases:
            with self.subTest(note):
                self.assertEqual(want, normalize(harness.exchange(request)))

    def test_server_replies(self):
        cases = [
            ("redirect", b"GET /a/../b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n" + GET,
             b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?x=1\r\n"
             b"Date: D\r\nContent-Length: 41\r\n\r\n<a href=\"/b?x=1\">Moved Permanently</a>.\n\n" + OK_PAGE),
            ("decoded path is cleaned", b"GET /a%2F..%2Fb HTTP/1.1\r\nHost: x\r\n\r\n",
             b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\n"
             b"Date: D\r\nContent-Length: 37\r\n\r\n<a href=\"/b\">Moved Permanently</a>.\n\n"),
            ("trailing slash kept", b"GET /a/b/ HTTP/1.1\r\nHost: x\r\n\r\n", OK_PAGE),
            ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + GET,
             b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n" + OK_PAGE),
            ("GET *", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n" + GET,
             b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"),
            ("CONNECT to an authority", b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
             b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff"
             b"\r\nDate: D\r\nContent-Length: 19\r\n\r\n404 page not found\n"),
            ("other expectation", b"GET / HTTP/1.1\r\nHost: x\r\nExpect: later\r\n\r\n" + GET,
             b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"),
            ("100-continue with a body is never answered",
             b"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody" + GET,
             OK_PAGE.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")),
            ("stray CR LF after a POST", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz\r\n" + GET,
             OK_PAGE + OK_PAGE),
            ("stray CR LF after a GET", GET + b"\r\n" + GET, OK_PAGE + b"HTTP/1.1 400 Bad Request" + TWO_FIELDS
             + b"400 Bad Request"),
        ]
        for note, request, want in cases:
            with self.subTest(note):
                self.assertEqual(want, normalize(harness.exchange(request)))

    def test_early_replies(self):
        def reply(status):
            return b"HTTP/1.1 " + status + TWO_FIELDS + status
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", reply(b"400 Bad Request: missing required Host header")),
            (b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", reply(b"400 Bad Request: malformed Host header")),
            (b"GET / HTTP/1.1\r\nHost: x\r\nA b: c\r\n\r\n", reply(b"400 Bad Request: invalid header name")),
            (b"GET / HTTP/1.1\r\nHost: x\r\nA: \x01\r\n\r\n", reply(b"400 Bad Request: invalid header value")),
            (b"GET / HTTP/3.0\r\nHost: x\r\n\r\n",
             reply(b"505 HTTP Version Not Supported: unsupported protocol version")),
            (b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented" + TWO_FIELDS + b"Unsupported transfer encoding"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", reply(b"400 Bad Request")),
            (b"GET /\r\n\r\n", reply(b"400 Bad Request")),
            (b"GET / HTTP/1.1\r\nHost: x\r\n", reply(b"400 Bad Request")),
            (b"", b""),
        ]
        for request, want in cases:
            with self.subTest(request):
                self.assertEqual(want, harness.exchange(request))

    def test_head_too_large(self):
        line = b"X-Filler: " + b"f" * 1000 + b"\r\n"
        data = b"GET / HTTP/1.1\r\nHost: x\r\n"
        data += line * ((1052672 - len(data)) // len(line))
        data += b"y" * (1052672 - len(data))
        with harness.connect() as s:
            s.sendall(data)
            # The reply, then the end of the connection (about half a second later).
            self.assertEqual(b"HTTP/1.1 431 Request Header Fields Too Large" + TWO_FIELDS
                             + b"431 Request Header Fields Too Large", harness.read_all(s))

    def post(self, size):
        """Sends a POST with a body of `size` bytes (from a thread), then a GET; returns all bytes."""
        s = harness.connect()
        data = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size + b"p" * size + GET

        def send():
            try:
                s.sendall(data)
            except OSError:
                pass
        t = threading.Thread(target=send)
        t.start()
        with s:
            r = harness.Reader(s)
            first = b"".join(r.response())
            try:
                second = b"".join(r.response())
            except (EOFError, ConnectionResetError):
                second = None
        t.join()
        return normalize(first), second

    def test_post_bodies(self):
        first, second = self.post(10_000)
        self.assertEqual(OK_PAGE, first)
        self.assertEqual(OK_PAGE, normalize(second), "a 10 KB body is drained and the connection kept")
        first, second = self.post(1_000_000)
        self.assertEqual(OK_PAGE.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"), first)
        self.assertIsNone(second, "a 1 MB body closes the connection")

    def test_half_closed_peer_gets_the_whole_response(self):
        self.assertEqual(OK_PAGE, normalize(harness.exchange(GET, half_close=True)))


class _Replay:
    """Bytes already received, read again as a socket."""

    def __init__(self, data):
        self.data = data

    def recv(self, n):
        out, self.data = self.data[:n], self.data[n:]
        return out


class Chunking(unittest.TestCase):
    def page(self, layout, request=GET):
        with harness.Server(layout=layout):
            return normalize(harness.exchange(request))

    def test_2048_bytes_has_a_length(self):
        body = b"a" * 2048
        self.assertEqual(b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\n"
                         b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + body, self.page(body))

    def test_2049_bytes_are_chunked(self):
        body = b"a" * 2049
        self.assertEqual(b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n801\r\n" + body + b"\r\n0\r\n\r\n", self.page(body))

    def test_http10_large_page_ends_by_closing(self):
        body = b"<ul>" + b"b" * 3000
        self.assertEqual(b"HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body,
                         self.page(body, b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"))

    def test_large_page_to_a_slow_reader(self):
        # About 3.7 MB of literal text that the layout language leaves as it is: writes must wait.
        body = bytes(c for c in range(32, 127) if c != ord("<")) * 40000
        with harness.Server(layout=body):
            with harness.connect() as s:
                s.sendall(GET + GET)
                time.sleep(0.3)  # let the socket buffers fill up first
                r = harness.Reader(s)
                for _ in range(2):
                    head, got = r.response()
                    self.assertIn(b"Transfer-Encoding: chunked\r\n", head)
                    self.assertEqual(body, got)

    def test_unread_body_of_a_closing_request_does_not_cut_the_page(self):
        # The server closes after these; it must first read the body the page handler left, or
        # closing would reset the connection and drop what the peer has not yet received.
        body = bytes(c for c in range(32, 127) if c != ord("<")) * 30000  # about 2.8 MB of text
        requests = [b"POST / HTTP/1.0\r\nContent-Length: 20000\r\n\r\n" + b"b" * 20000,
                    b"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 20000\r\n\r\n"
                    + b"b" * 20000]
        with harness.Server(layout=body):
            for request in requests:
                with self.subTest(request[:40]), harness.connect() as s:
                    s.sendall(request)
                    time.sleep(0.5)  # let the server hand the whole page to the kernel first
                    got = harness.read_all(s)
                    if request.startswith(b"POST / HTTP/1.1"):
                        got = b"".join(harness.Reader(_Replay(got)).response())
                    self.assertTrue(got.endswith(body), "%d of %d bytes" % (len(got), len(body)))

    def test_head_of_a_large_page(self):
        self.assertEqual(b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
                         self.page(b"c" * 3000, b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"))


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
