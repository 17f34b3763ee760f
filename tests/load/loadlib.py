"""Pieces of the load and fault scenarios: many non-blocking connections driven by one selector,
the server's memory as the kernel reports it, and figures for the reliability report."""

import json
import os
import re
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import pylib  # noqa: E402  (harness puts tools/ on the path)

PORT = harness.PORT
GET = b"GET / HTTP/1.1\r\nHost: load\r\n\r\n"
SANITIZER_REPORT = re.compile(rb"ERROR: (Address|Thread|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer")


def raise_nofile():
    """Lifts this process's open-file limit to its hard limit; returns the new soft limit."""
    return pylib.raise_nofile()


def server_nofile():
    """preexec_fn giving the server as many descriptors as the hard limit allows."""
    raise_nofile()


def connections_wanted(default):
    """The number of connections a scenario holds; TODO_LOAD_CONNECTIONS scales it down for slow
    (sanitizer) builds."""
    return int(os.environ.get("TODO_LOAD_CONNECTIONS", default))


def sanitized():
    """Whether the server under test is a sanitizer build: its allocator keeps freed memory in a
    quarantine and maps terabytes of shadow memory, so RSS goals and data limits do not apply."""
    with open(harness.server_binary(), "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def rss_kib(pid):
    kib = pylib.rss_kib(pid)
    if kib is None:
        raise AssertionError("no VmRSS for %d" % pid)
    return kib


def record(scenario, **figures):
    """Appends the scenario's figures to the file named by TODO_LOAD_FIGURES, if any."""
    path = os.environ.get("TODO_LOAD_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"scenario": scenario, **figures}) + "\n")


def response_end(buf):
    """Length of the first complete response in `buf` (Content-Length or chunked framing), or
    None while it is incomplete."""
    parsed = pylib.parse_response(buf)
    return parsed and parsed[1]


class Fleet:
    """Many keep-alive connections on one selector. Every call drives all of them at once."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.socks = []

    def open(self, n, batch=1000, timeout=120.0):
        """Opens `n` connections, `batch` handshakes at a time, and waits until all are up."""
        deadline = time.monotonic() + timeout
        while len(self.socks) < n:
            pending = []
            for _ in range(min(batch, n - len(self.socks))):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PORT))
                self.sel.register(s, selectors.EVENT_WRITE)
                pending.append(s)
            left = set(pending)
            while left:
                if time.monotonic() > deadline:
                    raise AssertionError("%d connections not established" % len(left))
                for key, _ in self.sel.select(timeout=1.0):
                    s = key.fileobj
                    if s in left:
                        err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if err:
                            raise AssertionError("connect failed: %s" % os.strerror(err))
                        self.sel.unregister(s)
                        left.discard(s)
            self.socks.extend(pending)

    def round(self, request, timeout=120.0):
        """Sends `request` on every connection and returns each one's complete response, in the
        order of the connections. Fails if a connection closes or the round takes too long."""
        out = {}
        bufs = {s: b"" for s in self.socks}
        for s in self.socks:
            s.sendall(request)  # a small request always fits an empty send buffer
            self.sel.register(s, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        try:
            while len(out) < len(self.socks):
                if time.monotonic() > deadline:
                    raise AssertionError("%d responses missing" % (len(self.socks) - len(out)))
                for key, _ in self.sel.select(timeout=1.0):
                    s = key.fileobj
                    chunk = s.recv(262144)
                    if not chunk:
                        raise AssertionError("connection closed before its response: %r" % bufs[s][:200])
                    bufs[s] += chunk
                    n = response_end(bufs[s])
                    if n is not None:
                        out[s] = bufs[s][:n]
                        if len(bufs[s]) > n:
                            raise AssertionError("bytes after the response: %r" % bufs[s][n:n + 100])
                        self.sel.unregister(s)
        finally:
            for s in self.socks:
                if s not in out:
                    try:
                        self.sel.unregister(s)
                    except (KeyError, ValueError):
                        pass
        return [out[s] for s in self.socks]

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []


def page_response(body, content_type=b"text/html; charset=utf-8"):
    """The exact response (Date normalized) to a GET of the page on HTTP/1.1."""
    if len(body) > 2048:
        raise ValueError("use a small page")
    return (b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: %d\r\nContent-Type: %s\r\n\r\n" % (len(body), content_type)
            + body)


def assert_clean_stderr(test, err, allowed=()):
    """No sanitizer report and no line beyond the `allowed` patterns on the server's stderr."""
    test.assertIsNone(SANITIZER_REPORT.search(err), err[-4000:])
    for line in err.decode("utf-8", "replace").splitlines():
        test.assertTrue(any(re.search(p, line) for p in allowed), "unexpected server output: %r" % line)

