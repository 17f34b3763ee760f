"""todo-layout-check against the server itself: for each layout, the checker's verdict and page
are what the server does with the same file."""

import os
import subprocess
import tempfile
import time
import unittest

import harness

CHECK = os.environ.get("LAYOUT_CHECK", "")
GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"

# (label, layout)
LAYOUTS = [
    ("the example", open(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "layout.html"),
                         "rb").read()),
    ("escaping in every kind of place",
     b"<title>{{.PageTitle}}</title><p title={{.PageTitle}}>{{print nil}}</p>"
     b"<a href='/s?q={{.PageTitle}}'>x</a><script>var t = {{.}};</script>"
     b"<style>p { color: {{\"red\"}} }</style>"),
    ("a page over the response buffer", b"{{range .Todos}}" + b"x" * 3000 + b"{{.Title}}{{end}}"),
    ("parse failure", b"<p>\n{{if .Done}}\n"),
    ("analysis failure: no such template", b"<p>{{template \"row\"}}</p>"),
    ("analysis failure: ends inside an attribute", b"<p title='{{.PageTitle}}"),
    ("evaluation stops midway", b"<p>{{.PageTitle}}</p>{{index .Todos 5}}<p>after</p>"),
    ("empty layout", b""),
    # The checker warns exactly when the server would not label the page as HTML.
    ("a byte-order mark first", b"\xef\xbb\xbf<!DOCTYPE html><p>{{.PageTitle}}</p>"),
    ("text before the first tag", b"Hello\n<p>{{.PageTitle}}</p>"),
    ("a first tag the sniffing does not know", b"<ul>{{range .Todos}}<li>{{.Title}}{{end}}</ul>"),
    ("white space, then a known tag", b"\n\t <HTML lang=en><p>{{.PageTitle}}</p>"),
]


def listening(server, timeout=10.0):
    """Waits until the server listens (True) or exits (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if server.proc.poll() is not None:
            return False
        try:
            harness.connect(timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    raise AssertionError("the server neither listened nor exited")


@unittest.skipUnless(CHECK and os.access(CHECK, os.X_OK), "LAYOUT_CHECK does not name the checker")
class CheckerAgreesWithServer(unittest.TestCase):
    def test_verdict_and_page(self):
        for label, layout in LAYOUTS:
            with self.subTest(label), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "layout.html"), "wb") as f:
                    f.write(layout)
                check = subprocess.run([CHECK, "--render"], cwd=d, capture_output=True, timeout=60)
                server = harness.Server(layout=layout, wait=False)
                if not listening(server):
                    # The server refused the layout at start-up: the checker gives its message.
                    status, _, err = server.finish()
                    self.assertEqual(status, 2)
                    self.assertEqual(check.returncode, 1)
                    self.assertEqual(check.stdout, b"")
                    self.assertEqual(err.split(b"\n")[0], b"panic: " + check.stderr.split(b"\n")[0])
                    continue
                try:
                    with harness.connect() as s:
                        s.sendall(GET)
                        head, body = harness.Reader(s).response()
                finally:
                    server.stop()
                self.assertEqual(check.stdout, body)
                lines = check.stderr.decode().splitlines()
                warnings = [line for line in lines if line.startswith("warning: ")]
                whole = check.returncode == 0
                # A page served whole gets warnings at most; one that is not gets its reason.
                self.assertEqual(len(warnings) == len(lines), whole, check.stderr)
                if not whole:
                    self.assertEqual(check.returncode, 1)
                html = b"Content-Type: text/html; charset=utf-8\r\n" in head
                sniffed = any("not as HTML" in w for w in warnings)
                self.assertEqual(sniffed, bool(body) and not html, (head, warnings))


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
