"""Hostile heads: 200 connections sending malformed, oversized and smuggling-shaped heads in a
loop while 50 well-behaved keep-alive connections keep getting the correct page; each smuggling
shape, alone, getting exactly its reply; bodies framed two ways never leading to a second
request; and connections due to close that never see their body ending anyway."""

import threading
import time
import unittest

import loadlib
from loadlib import harness

LAYOUT = b"<p>{{.PageTitle}}: {{len .Todos}} items</p>"
PAGE = b"<p>My TODO list: 3 items</p>"
TWO = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"


def early(code_reason, reason=None):
    if reason is None:
        return b"HTTP/1.1 " + code_reason + TWO + code_reason
    text = code_reason + b": " + reason
    return b"HTTP/1.1 " + text + TWO + text


BAD = early(b"400 Bad Request")
BAD_VALUE = early(b"400 Bad Request", b"invalid header value")
BAD_NAME = early(b"400 Bad Request", b"invalid header name")
NO_HOST = early(b"400 Bad Request", b"missing required Host header")
NOT_IMPLEMENTED = b"HTTP/1.1 501 Not Implemented" + TWO + b"Unsupported transfer encoding"
TOO_LARGE = early(b"431 Request Header Fields Too Large")
VERSION = early(b"505 HTTP Version Not Supported", b"unsupported protocol version")

# Heads a server must refuse, each with the one reply it gets; the connection then closes.
REFUSED = [
    ("two different lengths", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd", BAD),
    ("length list", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4, 5\r\n\r\nabcd", BAD),
    ("signed length", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +4\r\n\r\nabcd", BAD),
    ("folded length", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n 4\r\n\r\nabcd", BAD),
    ("fold after the request line", b"GET / HTTP/1.1\r\n Host: x\r\n\r\n", BAD),
    ("coding list", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
     NOT_IMPLEMENTED),
    ("two codings", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     NOT_IMPLEMENTED),
    ("coding with a length", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc",
     NOT_IMPLEMENTED),
    ("bare CR in a value", b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", BAD_VALUE),
    ("bare CR in a name", b"GET / HTTP/1.1\r\nHost: x\r\nX\r-A: b\r\n\r\n", BAD),
    ("bare CR in the request line", b"GET / HTTP/1.1\rHost: x\r\n\r\n", BAD),
    ("NUL in a value", b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", BAD_VALUE),
    ("NUL in a name", b"GET / HTTP/1.1\r\nHost: x\r\nX\x00A: b\r\n\r\n", BAD),
    ("NUL in the target", b"GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n", BAD),
    ("DEL in a value, HTTP/1.0", b"GET / HTTP/1.0\r\nX-A: a\x7fb\r\n\r\n", BAD_VALUE),
    ("space before the colon", b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length : 4\r\n\r\nabcd", BAD_NAME),
    ("tab in a name", b"GET / HTTP/1.1\r\nHost: x\r\nX\tA: b\r\n\r\n", BAD),
    ("two hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", BAD),
    ("no host", b"GET / HTTP/1.1\r\n\r\n", NO_HOST),
    ("version 3.0", b"GET / HTTP/3.0\r\nHost: x\r\n\r\n", VERSION),
    ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", BAD),
]


def oversized():
    return b"GET / HTTP/1.1\r\nHost: x\r\n" + (b"X-Filler: " + b"a" * 1000 + b"\r\n") * 1100


def exchange(data):
    with harness.connect(timeout=30) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server answered and closed before taking everything
        return harness.read_all(s)


class SmugglingShapes(unittest.TestCase):
    def test_refused_heads_get_their_reply(self):
        with harness.Server(layout=LAYOUT) as srv:
            for note, data, want in REFUSED:
                with self.subTest(note):
                    self.assertEqual(exchange(data), want)
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)

    def test_accepted_shapes_frame_the_body_once(self):
        # Each request carries a body, then a second request on the same connection: "/a/../b",
        # which gets a redirect. A server framing the body any other way answers the leftover
        # bytes with a 400 or swallows the second request.
        second = b"GET /a/../b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        cases = [
            ("coding in capitals", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n"),
            ("equal lengths merge",
             b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"),
            ("folded field", b"POST / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\nContent-Length: 2\r\n\r\nab"),
            ("bare line feeds", b"POST / HTTP/1.1\nHost: x\nContent-Length: 2\n\nab"),
        ]
        with harness.Server(layout=LAYOUT) as srv:
            for note, first in cases:
                with self.subTest(note):
                    with harness.connect(timeout=30) as s:
                        s.sendall(first + second)
                        r = harness.Reader(s)
                        head, body = r.response()
                        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                        self.assertEqual(body, PAGE)
                        head, _ = r.response()
                        self.assertTrue(head.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), head)
                        self.assertIn(b"\r\nLocation: /b\r\n", head)
                        self.assertTrue(r.closed())
            # HTTP/1.0 ignores the coding: the length frames the body, and the connection closes.
            reply = exchange(b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc")
            self.assertEqual(harness.normalize(reply),
                             b"HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: %d\r\n"
                             b"Content-Type: text/html; charset=utf-8\r\n\r\n%s" % (len(PAGE), PAGE))
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)


SMUGGLED = b"GET /a/../smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


def with_length(head, body):
    """`head` (without its empty line) with a Content-Length covering `body`, as a peer in front
    that reads the length would forward it."""
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


# Bodies framed in a way a peer in front may read differently; each is followed by a request that
# such a peer would take for the body's bytes, and that must never be answered.
AMBIGUOUS = [
    ("length and coding",
     with_length(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + SMUGGLED), b""),
    ("coding after the length",
     b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", SMUGGLED),
    ("HTTP/1.0 keep-alive, coding and length",
     b"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
     b"0\r\n\r\n", SMUGGLED),
    ("HTTP/1.0 keep-alive with a coding only",
     b"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", b"0\r\n\r\n" + SMUGGLED),
    ("bare LF after a chunk size",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n", SMUGGLED),
    ("bare CR in a chunk extension",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;a\rb\r\nabc\r\n0\r\n\r\n", SMUGGLED),
    ("text after a chunk size",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3 abc\r\nabc\r\n0\r\n\r\n", SMUGGLED),
    ("bare LF ending the last chunk",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\n\r\n", SMUGGLED),
    ("bare LF in the trailer",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\n\r\n", SMUGGLED),
    ("space ending a chunk size",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n", SMUGGLED),
    ("tab ending a chunk size",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\t\r\nabc\r\n0\r\n\r\n", SMUGGLED),
    ("space ending the last chunk's size",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0 \r\n\r\n", SMUGGLED),
    ("NUL in the trailer",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: a\x00b\r\n\r\n", SMUGGLED),
]


class AmbiguousFraming(unittest.TestCase):
    def test_smuggled_requests_are_never_answered(self):
        with harness.Server(layout=LAYOUT) as srv:
            for note, first, smuggled in AMBIGUOUS:
                with self.subTest(note):
                    # The generous socket time-out is only a hang guard.
                    with harness.connect(timeout=30) as s:
                        s.sendall(first + smuggled)
                        got = harness.read_all(s)  # until the server closes
                    version = first.split(b"\r\n", 1)[0][-8:]
                    self.assertTrue(got.startswith(version + b" 200 OK\r\n"), got[:200])
                    self.assertTrue(got.endswith(PAGE), got[-200:])
                    self.assertEqual(got.count(b"HTTP/1."), 1, got)  # nothing answered the second request
                    if version == b"HTTP/1.1":
                        self.assertIn(b"\r\nConnection: close\r\n", got)
                    else:
                        self.assertNotIn(b"keep-alive", got)
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("ambiguous_framing", shapes=len(AMBIGUOUS), smuggled_answered=0)


# Requests due to close (or given no 100 Continue) whose declared body never comes, or never ends:
# the peer keeps its connection open and must see the page, then the end of the stream.
WITHHELD = [
    ("100-continue, body withheld",
     b"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", b"200 OK"),
    ("HTTP/1.0, body withheld", b"POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\n", b"200 OK"),
    ("Connection: close, body withheld",
     b"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\nabc", b"200 OK"),
    ("Connection: close, chunk never ends",
     b"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"ffffffffffffffff\r\n" + b"a" * 300000, b"200 OK"),
    ("keep-alive, chunk never ends",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n" + b"a" * 300000,
     b"200 OK"),
    ("unknown expectation, body withheld",
     b"POST / HTTP/1.1\r\nHost: x\r\nExpect: x\r\nContent-Length: 10\r\n\r\n", b"417 Expectation Failed"),
]


class WithheldBodies(unittest.TestCase):
    def test_page_then_end_of_stream(self):
        seconds = {}
        with harness.Server(layout=LAYOUT) as srv:
            for note, request, status in WITHHELD:
                with self.subTest(note):
                    with harness.connect(timeout=30) as s:  # the time-out is only a hang guard
                        s.sendall(request)
                        start = time.monotonic()
                        got = harness.read_all(s)  # never shuts down its own sending side
                        seconds[note] = time.monotonic() - start
                    self.assertRegex(got, rb"^HTTP/1\.[01] " + status + rb"\r\n")
                    self.assertNotIn(b"100 Continue", got)
                    if status == b"200 OK":
                        self.assertTrue(got.endswith(PAGE), got[-200:])
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("withheld_bodies", ms_to_eof={k: round(v * 1000) for k, v in seconds.items()})
        print("time to the end of stream, ms: %s" % {k: round(v * 1000) for k, v in seconds.items()})


class HostileFlood(unittest.TestCase):
    HOSTILE = 200
    GOOD = 50

    def test_hostile_connections_do_not_disturb_good_ones(self):
        loadlib.raise_nofile()
        hostile = loadlib.connections_wanted(self.HOSTILE * 50) // 50
        rounds = 20
        big = oversized()
        want = loadlib.page_response(PAGE)
        failures = []
        refused = [0]
        lock = threading.Lock()

        def attacker(k):
            # Each attacker loops through the refused heads; one in ten rounds sends an oversized
            # head instead.
            for i in range(rounds):
                note, data, reply = REFUSED[(k + i) % len(REFUSED)]
                if (k + i) % 10 == 0:
                    note, data, reply = "oversized", big, TOO_LARGE
                got = exchange(data)
                with lock:
                    if got != reply:
                        failures.append((note, got[:200]))
                    else:
                        refused[0] += 1

        with harness.Server(layout=LAYOUT, preexec_fn=loadlib.server_nofile) as srv:
            fleet = loadlib.Fleet()
            fleet.open(self.GOOD)
            threads = [threading.Thread(target=attacker, args=(k,)) for k in range(hostile)]
            for t in threads:
                t.start()
            good = 0
            while any(t.is_alive() for t in threads) or good == 0:
                for r in fleet.round(loadlib.GET):
                    self.assertEqual(harness.normalize(r), want)
                    good += 1
            for t in threads:
                t.join()
            peak_kib = loadlib.rss_kib(srv.proc.pid)
            fleet.close()
            err = srv.stop()
        self.assertEqual(failures[:3], [])
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("hostile_heads", hostile_connections=hostile, refused_heads=refused[0], good_connections=self.GOOD,
                       good_requests=good, errors=len(failures), rss_kib=peak_kib)
        print("hostile %d x %d heads refused as specified: %d; good requests served: %d; RSS %d KiB"
              % (hostile, rounds, refused[0], good, peak_kib))

    def test_repeated_oversized_heads_level_off(self):
        # Every oversized head grows its connection's read buffer to the head limit; the memory
        # must come back for reuse once the connection is gone, so waves of them level off
        # instead of adding up.
        loadlib.raise_nofile()
        wave = loadlib.connections_wanted(self.HOSTILE * 50) // 50
        waves = 8
        big = oversized()
        rss = []
        with harness.Server(layout=LAYOUT, preexec_fn=loadlib.server_nofile) as srv:
            for _ in range(waves):
                replies = []
                threads = [threading.Thread(target=lambda: replies.append(exchange(big))) for _ in range(wave)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(replies, [TOO_LARGE] * wave)
                time.sleep(0.2)
                rss.append(loadlib.rss_kib(srv.proc.pid))
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("oversized_waves", connections_per_wave=wave, waves=waves, rss_kib=rss)
        print("waves of %d oversized heads, RSS KiB after each: %s" % (wave, rss))
        # A wave holds at most two head limits per connection; eight waves that added up would
        # hold eight times one wave's worth.
        one_wave_kib = wave * 2 * 1052672 // 1024
        self.assertLess(rss[-1], 2 * one_wave_kib + 64 * 1024, rss)


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
