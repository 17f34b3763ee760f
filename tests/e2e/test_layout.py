"""The layout as the server serves it: parse failures at start-up, escaped values, pages cut
short by a failing action, the call depth limit, and layouts that fail the escaping analysis."""

import threading
import unittest

import harness
from harness import normalize

GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def page(layout: bytes) -> bytes:
    """The body the server sends for one GET of / with `layout` as its layout file."""
    with harness.Server(layout=layout):
        with harness.connect() as s:
            s.sendall(GET)
            _, body = harness.Reader(s).response()
            return body


class StartUp(unittest.TestCase):
    def test_parse_failures_stop_start_up(self):
        cases = [
            (b"{{ .Title\n\n", b"template: layout.html:3: unclosed action started at layout.html:1"),
            (b"a\n{{if .Done}}\n", b"template: layout.html:3: unexpected EOF"),
            (b"{{upper .Title}}", b'template: layout.html:1: function "upper" not defined'),
            (b'{{define "layout.html"}}Hi{{end}}\nHello', b"template: layout.html:2: template: "
             b'multiple definition of template "layout.html"'),
        ]
        for layout, message in cases:
            with self.subTest(layout):
                server = harness.Server(layout=layout, wait=False)
                status, out, err = server.finish()
                self.assertEqual(2, status)
                self.assertEqual(b"", out)
                self.assertTrue(err.startswith(b"panic: " + message + b"\n\n"), err)


class Rendering(unittest.TestCase):
    def test_pages(self):
        cases = [
            ("fields and items",
             b"{{.PageTitle}}:{{range $i, $t := .Todos}} {{$i}}={{.Title}}{{if .Done}}!{{end}}{{end}}",
             b"My TODO list: 0=Task 1 1=Task 2! 2=Task 3!"),
            ("values are escaped for where they land",
             b"<p title={{.PageTitle}}>{{print nil}}</p><a href='/s?q={{.PageTitle}}'>",
             b"<p title=My&#32;TODO&#32;list>&lt;nil&gt;</p><a href='/s?q=My%20TODO%20list'>"),
            ("script values in their script form",
             b"<script>var t = {{.PageTitle}}, d = {{(index .Todos 1).Done}};</script>",
             b'<script>var t = "My TODO list", d =  true ;</script>'),
            ("a failing action cuts the page where it stands",
             b"before{{index .Todos 5}}after", b"before"),
            ("literal text is rewritten", b"<p>1 < 2<!-- gone --></p>", b"<p>1 &lt; 2</p>"),
        ]
        for note, layout, want in cases:
            with self.subTest(note):
                self.assertEqual(want, page(layout))

    def test_call_depth_limit(self):
        # Every nested call writes one byte; the 100001st nested call fails and ends the page.
        body = page(b'{{define "r"}}x{{template "r"}}{{end}}{{template "r"}}')
        self.assertEqual(b"x" * 100000, body)


class FailedAnalysis(unittest.TestCase):
    def test_every_page_is_empty(self):
        empty = b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"
        layouts = [
            b'<p>{{template "missing"}}</p>',         # a template the layout never defines
            b"<p title='{{.PageTitle}}>",             # ends inside an attribute value
            b"<p title={{.PageTitle | html}}>",       # html in an unquoted attribute
        ]
        for layout in layouts:
            with self.subTest(layout), harness.Server(layout=layout):
                with harness.connect() as s:
                    r = harness.Reader(s)
                    for _ in range(3):  # the outcome of the first render stands
                        s.sendall(GET)
                        self.assertEqual(empty, normalize(b"".join(r.response())))

    def test_first_requests_arriving_together(self):
        layout = b"<ul>{{range .Todos}}<li title='{{.Title}}'>{{.Title}}</li>{{end}}</ul>"
        want = (b"<ul><li title='Task 1'>Task 1</li><li title='Task 2'>Task 2</li>"
                b"<li title='Task 3'>Task 3</li></ul>")
        with harness.Server(layout=layout):
            sockets = [harness.connect() for _ in range(32)]
            start = threading.Barrier(len(sockets))
            bodies = [None] * len(sockets)

            def fetch(i):
                start.wait()
                sockets[i].sendall(GET)
                bodies[i] = harness.Reader(sockets[i]).response()[1]

            threads = [threading.Thread(target=fetch, args=(i,)) for i in range(len(sockets))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for s in sockets:
                s.close()
            self.assertEqual([want] * len(sockets), bodies)


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
