"""The first request's escaping analysis of a large layout: the request waits for it, but its
reactor goes on serving the other connections meanwhile; first requests that come at once, on
every reactor, all get the page from the one analysis."""

import os
import socket
import threading
import time
import unittest

import loadlib
from loadlib import harness

HANG_GUARD = 60.0  # seconds: only reached by a server that does not answer at all
OPTIONS = b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"
OPTIONS_REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"
NEIGHBOUR_BOUND_MS = 50.0
SETTLE = 0.2  # seconds between the first request and the neighbour's, well inside the analysis

# A layout of about 8 MB whose bulk sits in a branch that never runs: the analysis walks all of
# it (a second or so on a release build), while the page stays short.
BULK_LINE = (b'<p title="{{.PageTitle}}">{{range .Todos}}<a href="/x?q={{.Task}}" onclick="f({{.Task}})">'
             b"{{.Task}}</a>{{end}}</p>\n")
BULK_BYTES = 8 * 1024 * 1024
LAYOUT = (b"<!DOCTYPE html><h1>{{.PageTitle}}</h1>{{if false}}" + BULK_LINE * (BULK_BYTES // len(BULK_LINE))
          + b"{{end}}<p>end</p>")
PAGE = b"<!DOCTYPE html><h1>My TODO list</h1><p>end</p>"


def answered(s):
    """True when the server has sent something on `s` (or closed it)."""
    s.setblocking(False)
    try:
        return len(s.recv(1, socket.MSG_PEEK)) >= 0
    except BlockingIOError:
        return False
    finally:
        s.setblocking(True)


def cpus(n):
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:n])


class AnalysisHoldsUpNobody(unittest.TestCase):
    def test_neighbour_on_the_same_reactor_is_answered(self):
        # Two reactors; connections are handed to them in turn, so the first and third share one.
        with harness.Server(layout=LAYOUT, wrap=["taskset", "-c", cpus(2)]) as srv:
            first = harness.connect(timeout=HANG_GUARD)
            other = harness.connect(timeout=HANG_GUARD)
            neighbour = harness.connect(timeout=HANG_GUARD)
            started = time.monotonic()
            first.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(SETTLE)
            asked = time.monotonic()
            neighbour.sendall(OPTIONS)
            head, _ = harness.Reader(neighbour).response()
            neighbour_ms = (time.monotonic() - asked) * 1000
            first_waiting = not answered(first)
            head_first, body = harness.Reader(first).response()
            first_s = time.monotonic() - started
            for s in (first, other, neighbour):
                s.close()
            err = srv.stop()
        self.assertEqual(harness.normalize(head), OPTIONS_REPLY)
        self.assertLess(neighbour_ms, NEIGHBOUR_BOUND_MS)
        self.assertTrue(first_waiting, "the analysis ended before the neighbour was answered: make the layout larger")
        self.assertTrue(head_first.startswith(b"HTTP/1.1 200 OK\r\n"), head_first)
        self.assertEqual(body, PAGE)
        loadlib.assert_clean_stderr(self, err)
        loadlib.record("first_render_analysis", layout_mb=round(len(LAYOUT) / 1048576, 1),
                       first_page_s=round(first_s, 2), neighbour_options_ms=round(neighbour_ms, 1))
        print("first render of a %.1f MB layout: page after %.2f s; OPTIONS on its reactor answered in %.1f ms"
              % (len(LAYOUT) / 1048576, first_s, neighbour_ms))

    def test_concurrent_first_requests_all_get_the_page(self):
        # Ten first requests spread over every reactor. The page's compiled program is all that is
        # kept once the analysis is done (the parsed bodies are emptied), so a second analysis
        # would render an empty page, and one beside the first would race on the bodies.
        requests = 10
        with harness.Server(layout=LAYOUT, wrap=["taskset", "-c", cpus(4)]) as srv:
            socks = [harness.connect(timeout=HANG_GUARD) for _ in range(requests)]
            replies = [None] * requests
            go = threading.Barrier(requests)

            def ask(i):
                go.wait()
                socks[i].sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                replies[i] = harness.Reader(socks[i]).response()

            threads = [threading.Thread(target=ask, args=(i,)) for i in range(requests)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(HANG_GUARD * 2)
            for s in socks:
                s.close()
            err = srv.stop()
        for i, reply in enumerate(replies):
            self.assertIsNotNone(reply, "request %d got no reply" % i)
            head, body = reply
            self.assertIn(b"\r\nContent-Length: %d\r\n" % len(PAGE), head)
            self.assertEqual(body, PAGE, "request %d" % i)
        loadlib.assert_clean_stderr(self, err)


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
