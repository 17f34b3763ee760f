"""Pages that print empty and absent values, empty texts and empty pipelines in every context,
served by the built server (under `make test-asan`, the sanitizer build, which stops at the first
report): each page arrives whole, framed by its size, and the server writes nothing to stderr."""

import unittest

import harness
from harness import normalize

# (layout, the page it renders)
CASES = [
    (b'{{define "t"}}[{{.}}]{{end}}{{template "t"}}', b"[]"),
    (b'{{define "t"}}<a href="{{.}}" title={{.}}>{{.}}</a>{{end}}{{template "t"}}',
     b'<a href="" title=ZunsafeZ></a>'),
    (b'{{define "t"}}<script>var a = {{.}}; var b = "{{.}}";</script>'
     b'<style>p { color: {{.}} } q { font: "{{.}}" }</style>{{end}}{{template "t"}}',
     b'<script>var a =  null ; var b = "";</script><style>p { color:  } q { font: "" }</style>'),
    (b'<p>{{""}}</p><a href="{{""}}" class="{{""}}">x</a><script>x="{{""}}"</script>',
     b'<p></p><a href="" class="">x</a><script>x=""</script>'),
    (b'<p>{{print}}{{printf ""}}{{html ""}}{{js ""}}{{urlquery ""}}</p>', b"<p></p>"),
    (b'{{$x := ""}}<title>{{$x}}</title><textarea>{{$x}}</textarea><a href="?q={{$x}}">{{$x}}</a>',
     b'<title></title><textarea></textarea><a href="?q="></a>'),
    (b'<p {{""}}>{{print nil}}</p><img src="{{""}}" alt={{""}}>',
     b'<p ZunsafeZ>&lt;nil&gt;</p><img src="" alt=ZunsafeZ>'),
    (b'<style>{{""}}</style><script>{{""}}</script><!-- {{""}} --><a onclick="{{""}}">x</a>',
     b'<style></style><script>""</script><a onclick="&#34;&#34;">x</a>'),
    (b'{{define "e"}}{{end}}<p>{{template "e"}}</p><a href="{{template "e"}}">x</a>', b'<p></p><a href="">x</a>'),
    (b'<a href="/{{.PageTitle | len | print | printf "%.0s"}}">{{printf "%.0s" .PageTitle}}</a>',
     b'<a href="/"></a>'),
    (b"{{if false}}x{{end}}{{range $.Todos}}{{end}}{{with $.PageTitle}}{{end}}", b""),
    (b"", b""),
    # Refused by the escaping analysis: every page is empty.
    (b'{{"" | html | urlquery}}', b""),
]


class EmptyValues(unittest.TestCase):
    def test_pages_with_empty_values(self):
        for layout, page in CASES:
            with self.subTest(layout=layout):
                with harness.Server(layout=layout) as srv:
                    for request, version in ((b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1"),
                                             (b"GET / HTTP/1.0\r\n\r\n", b"HTTP/1.0")):
                        got = normalize(harness.exchange(request))
                        head, _, body = got.partition(b"\r\n\r\n")
                        self.assertTrue((head + b"\r\n").startswith(
                            version + b" 200 OK\r\nDate: D\r\nContent-Length: %d\r\n" % len(page)), head)
                        self.assertEqual(body, page)
                    head = normalize(harness.exchange(b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"))
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\nDate: D\r\n"), head)
                    self.assertTrue(head.endswith(b"\r\n\r\n"), head)
                    err = srv.stop()
                self.assertEqual(err, b"")


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
