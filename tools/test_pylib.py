#!/usr/bin/env python3
"""Tests of the scripts' shared library: the HTTP response reader (whole buffers, and a socket
that hands the bytes over in pieces) and the wrk parser, on wrk's own output.

    python3 tools/test_pylib.py
"""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pylib  # noqa: E402


class Pieces:
    """A socket whose recv hands over the given pieces, one per call, then end of file."""

    def __init__(self, pieces):
        self.pieces = list(pieces)

    def recv(self, n):
        if not self.pieces:
            return b""
        piece = self.pieces.pop(0)
        if len(piece) > n:
            self.pieces.insert(0, piece[n:])
        return piece[:n]


def bytewise(data):
    return [data[i:i + 1] for i in range(len(data))]


HEAD = b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/html\r\n"
LENGTH = HEAD + b"Content-Length: 11\r\n\r\nhello world"
CHUNKED = (HEAD + b"Transfer-Encoding: chunked\r\n\r\n"
           b"5;name=value\r\nhello\r\n6 ; ext\r\n world\r\n0;last\r\nExpires: never\r\nX-T: 1\r\n\r\n")
TO_EOF = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"x" * 5000


class ParseResponse(unittest.TestCase):
    def test_framings(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
        cases = [
            # bytes, body (None: incomplete), framing
            (head + b"Content-Length: 5\r\n\r\nhello", b"hello", "Content-Length"),
            (head + b"Content-Length: 5\r\n\r\nhell", None, None),
            (head + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n",
             b"hello world", "chunked"),
            (head + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nTrailer: t\r\n\r\n", b"hello", "chunked"),
            (head + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", None, None),
            (head + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhel", None, None),
            (b"HTTP/1.1 200 OK\r\nContent-Length: 2", None, None),
            (b"HTTP/1.0 200 OK\r\n\r\nthe body runs to end of file", None, None),  # until the peer closes
        ]
        for raw, body, framing in cases:
            with self.subTest(raw=raw):
                if body is None:
                    self.assertIsNone(pylib.parse_response(bytearray(raw)))
                    continue
                response, end = pylib.parse_response(bytearray(raw + b"GET"))  # the next bytes stay
                self.assertEqual(response.body, body)
                self.assertEqual(response.framing, framing)
                self.assertEqual(end, len(raw))




class ReadResponses(unittest.TestCase):
    def test_whole_responses(self):
        cases = [
            # name, pieces the socket hands over, HEAD request, status, body, framing
            ("length body", [LENGTH], False, 200, b"hello world", "Content-Length"),
            ("length body a byte at a time", bytewise(LENGTH), False, 200, b"hello world", "Content-Length"),
            ("chunked with extensions and trailers", [CHUNKED], False, 200, b"hello world", "chunked"),
            ("chunked a byte at a time", bytewise(CHUNKED), False, 200, b"hello world", "chunked"),
            ("head split inside its last line break", [LENGTH[:len(HEAD) + 20], LENGTH[len(HEAD) + 20:]],
             False, 200, b"hello world", "Content-Length"),
            ("HTTP/1.0 body that runs to end of file", [TO_EOF[:70], TO_EOF[70:3000], TO_EOF[3000:]],
             False, 200, b"x" * 5000, "close"),
            ("answer to HEAD: no body whatever the length says",
             [HEAD + b"Content-Length: 11\r\n\r\n"], True, 200, b"", "none"),
            ("204 without a body", [b"HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"], False, 204, b"", "none"),
            ("304 with a length but no body", [b"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"],
             False, 304, b"", "none"),
        ]
        for name, pieces, head_request, status, body, framing in cases:
            with self.subTest(name):
                r = pylib.ResponseReader(Pieces(pieces)).response(head_request)
                self.assertEqual((r.status, r.body, r.framing), (status, body, framing))
                self.assertEqual(r.raw, b"".join(pieces))
                self.assertTrue(r.head.endswith(b"\r\n\r\n"))

    def test_fields_and_version(self):
        r = pylib.read_response(Pieces([b"HTTP/1.0 404 Not Found\r\ncontent-LENGTH:  3 \r\nX-A:b:c\r\n\r\nno!"]))
        self.assertEqual((r.version, r.status, r.body), ("HTTP/1.0", 404, b"no!"))
        self.assertEqual(r.fields, {"content-length": "3", "x-a": "b:c"})

    def test_responses_back_to_back_keep_their_bytes(self):
        # Three responses in two reads that cut the second one's head: each comes out whole.
        stream = LENGTH + CHUNKED + LENGTH
        reader = pylib.ResponseReader(Pieces([stream[:len(LENGTH) + 10], stream[len(LENGTH) + 10:]]))
        self.assertEqual([reader.response().framing for _ in range(3)], ["Content-Length", "chunked", "Content-Length"])
        self.assertTrue(reader.closed())

    def test_cut_short(self):
        cases = [
            # name, bytes before the peer closes
            ("inside the head", LENGTH[:len(HEAD) - 3]),
            ("inside a length body", LENGTH[:-1]),
            ("inside a chunk", CHUNKED[:CHUNKED.index(b"hello") + 2]),
            ("inside the trailers", CHUNKED[:-2]),
        ]
        for name, data in cases:
            with self.subTest(name):
                reader = pylib.ResponseReader(Pieces(bytewise(data)))
                with self.assertRaises(pylib.IncompleteResponse):
                    reader.response()

    def test_end_of_file_before_a_response(self):
        reader = pylib.ResponseReader(Pieces([LENGTH]))
        reader.response()
        with self.assertRaises(EOFError) as caught:
            reader.response()
        self.assertNotIsInstance(caught.exception, pylib.IncompleteResponse)

    def test_closed(self):
        cases = [([], True), ([b"HTTP/1.1 200"], False)]
        for pieces, closed in cases:
            with self.subTest(pieces=pieces):
                self.assertEqual(pylib.ResponseReader(Pieces(pieces)).closed(), closed)


# wrk's output, as it printed it here (the servers: ours with 64 connections; a Python server
# that answers in about 40 ms, and one that sleeps 1.1 s before each answer, once with wrk's
# timeout shorter than that; a folder server answering 404; nothing listening).
WRK = {
    "keepalive_64": """\
Running 2s test @ http://127.0.0.1:8000/
  2 threads and 64 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency   316.75us  515.93us  10.29ms   96.09%
    Req/Sec    74.00k     4.88k   84.50k    72.50%
  Latency Distribution
     50%  215.00us
     75%  275.00us
     90%  392.00us
     99%    3.32ms
  294582 requests in 2.00s, 178.96MB read
Requests/sec: 147213.12
Transfer/sec:     89.43MB
""",
    "slow_server_ms": """\
Running 2s test @ http://127.0.0.1:8001/
  2 threads and 8 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency    43.82ms    6.79ms  48.13ms   97.46%
    Req/Sec    78.90     22.73   121.00     75.00%
  Latency Distribution
     50%   43.99ms
     75%   44.13ms
     90%   47.99ms
     99%   48.08ms
  315 requests in 2.00s, 36.55KB read
Requests/sec:    157.39
Transfer/sec:     18.26KB
""",
    "seconds": """\
Running 3s test @ http://127.0.0.1:8002/
  1 threads and 4 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     1.12s    22.32ms   1.15s    87.50%
    Req/Sec     3.00      0.00     3.00    100.00%
  Latency Distribution
     50%    1.14s\x20
     75%    1.14s\x20
     90%    1.15s\x20
     99%    1.15s\x20
  8 requests in 3.01s, 0.91KB read
Requests/sec:      2.66
Transfer/sec:     308.78B
""",
    "timeouts": """\
Running 2s test @ http://127.0.0.1:8002/
  1 threads and 4 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     0.00us    0.00us   0.00us    -nan%
    Req/Sec    10.50     13.44    20.00    100.00%
  Latency Distribution
     50%    0.00us
     75%    0.00us
     90%    0.00us
     99%    0.00us
  4 requests in 2.00s, 464.00B read
  Socket errors: connect 0, read 0, write 0, timeout 4
Requests/sec:      2.00
Transfer/sec:     231.53B
""",
    "not_found": """\
Running 1s test @ http://127.0.0.1:8003/missing
  1 threads and 2 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     1.01ms  444.41us   7.06ms   79.86%
    Req/Sec     1.92k    88.81     2.08k    63.64%
  Latency Distribution
     50%    0.97ms
     75%    1.20ms
     90%    1.46ms
     99%    2.07ms
  2101 requests in 1.10s, 1.04MB read
  Non-2xx or 3xx responses: 2101
Requests/sec:   1910.70
Transfer/sec:      0.95MB
""",
    "refused": """\
unable to connect to 127.0.0.1:8009 Connection refused
""",
}


class ParseWrk(unittest.TestCase):
    def test_samples(self):
        cases = [
            # sample, requests/s, p99, mean latency, one thread's requests/s, requests, bytes read, errors
            ("keepalive_64", 147213.12, 3.32e-3, 316.75e-6, 74.00e3, 294582, 178.96 * (1 << 20), 0),
            ("slow_server_ms", 157.39, 48.08e-3, 43.82e-3, 78.90, 315, 36.55 * (1 << 10), 0),
            ("seconds", 2.66, 1.15, 1.12, 3.00, 8, 0.91 * (1 << 10), 0),
            ("timeouts", 2.00, 0.0, 0.0, 10.50, 4, 464.0, 4),
            ("not_found", 1910.70, 2.07e-3, 1.01e-3, 1.92e3, 2101, 1.04 * (1 << 20), 2101),
        ]
        for name, rps, p99, avg, thread_rps, requests, read, errors in cases:
            with self.subTest(name):
                out = pylib.parse_wrk(WRK[name])
                for key, want in (("rps", rps), ("p99", p99), ("latency_avg", avg), ("thread_rps", thread_rps),
                                  ("bytes", read)):
                    self.assertAlmostEqual(out[key], want, msg=key)
                self.assertEqual((out["requests"], out["errors"]), (requests, errors))

    def test_thread_rate_units(self):
        for text, want in (("74.00k", 74e3), ("1.20M", 1.2e6), ("78.90", 78.9)):
            with self.subTest(text):
                sample = WRK["keepalive_64"].replace("Req/Sec    74.00k", "Req/Sec    " + text)
                self.assertAlmostEqual(pylib.parse_wrk(sample)["thread_rps"], want)

    def test_every_socket_error_counts(self):
        sample = WRK["timeouts"].replace("connect 0, read 0, write 0, timeout 4",
                                         "connect 1, read 20, write 300, timeout 4")
        self.assertEqual(pylib.parse_wrk(sample)["errors"], 325)

    def test_missing_figures(self):
        cases = [
            ("nothing listening", WRK["refused"]),
            ("no rate", WRK["keepalive_64"].replace("Requests/sec:", "Rate:")),
            ("no request count", WRK["keepalive_64"].replace("294582 requests in 2.00s, 178.96MB read\n", "")),
        ]
        for name, text in cases:
            with self.subTest(name):
                with self.assertRaises(pylib.WrkOutputError):
                    pylib.parse_wrk(text)

    def test_without_the_latency_distribution(self):
        text = WRK["keepalive_64"]
        text = text[:text.index("  Latency Distribution")] + text[text.index("  294582 requests"):]
        out = pylib.parse_wrk(text)
        self.assertTrue(math.isnan(out["p99"]))
        self.assertAlmostEqual(out["latency_avg"], 316.75e-6)


if __name__ == "__main__":
    unittest.main(verbosity=2)
