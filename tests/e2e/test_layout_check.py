"""todo-layout-check: what it reports for each way a layout can fail, and the page it renders.

Needs only the binary, named by LAYOUT_CHECK. Every case writes its layout into a fresh directory.
"""

import os
import pathlib
import subprocess
import tempfile
import unittest

CHECK = os.environ.get("LAYOUT_CHECK", "")
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "layout.html"


def run(*args, cwd, layout=None, name="layout.html"):
    """Runs the checker in `cwd`, after writing `layout` there under `name` when given."""
    if layout is not None:
        path = pathlib.Path(cwd) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(layout.encode())
    return subprocess.run([CHECK, *args], cwd=cwd, capture_output=True, timeout=60)


@unittest.skipUnless(CHECK and os.access(CHECK, os.X_OK), "LAYOUT_CHECK does not name the checker")
class LayoutCheckTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def test_the_example_layout_is_served(self):
        r = run(cwd=self.dir, layout=EXAMPLE.read_text())
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"ok\n", b""))

    def test_each_failure_is_named_with_its_template_and_line(self):
        # (label, layout, first line of standard error)
        cases = [
            ("parse: action left open at the end",
             "<p>\n{{if .PageTitle}}\n", "template: layout.html:3: unexpected EOF"),
            ("parse: an unknown function",
             "<p>\n\n{{nosuch 1}}</p>", 'template: layout.html:3: function "nosuch" not defined'),
            ("analysis: a template the layout never defines",
             "<ul>\n{{template \"row\" .}}</ul>", 'template: layout.html:2: no such template "row"'),
            ("analysis: html in an unquoted attribute",
             "<h1>\n<p title={{.PageTitle | html}}>x</p>",
             'template: layout.html:2: predefined escaper "html" disallowed in template'),
            ("analysis: a loop body that does not end where it started",
             "{{range .Todos}}<a title='{{.Title}}{{end}}'>",
             "template: layout.html:1: on range loop re-entry: {{range}} branches end in different contexts: "),
            ("analysis: the page ends inside a script",
             "<p>ok</p>\n<script>var x = 1;\n",
             "template: layout.html: ends in a non-text context: "),
            ("evaluation: a field the page record does not have",
             "<p>{{.PageTitle}}</p>\n<p>{{.Owner}}</p>", "template: layout.html:2:"),
        ]
        for label, layout, first_line in cases:
            with self.subTest(label):
                r = run(cwd=self.dir, layout=layout)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                lines = r.stderr.decode().splitlines()
                self.assertTrue(lines and lines[0].startswith(first_line), r.stderr)

    def test_file_errors_use_the_path_as_given(self):
        os.mkdir(os.path.join(self.dir, "dir.html"))
        cases = [
            ("missing", [], "open layout.html: no such file or directory"),
            ("missing, named", ["sub/page.html"], "open sub/page.html: no such file or directory"),
            ("a directory", ["dir.html"], "read dir.html: is a directory"),
        ]
        for label, args, message in cases:
            with self.subTest(label):
                r = run(*args, cwd=self.dir)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(r.stderr.decode().splitlines()[0], message)

    def test_the_template_is_named_by_the_base_name_of_the_path(self):
        r = run("site/v2/layout.html", cwd=self.dir, layout="a\n{{end}}", name="site/v2/layout.html")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode().splitlines()[0], "template: layout.html:2: unexpected {{end}}")

    def test_render_prints_the_escaped_page(self):
        layout = ("<title>{{.PageTitle}}</title>"
                  "{{range .Todos}}<li{{if .Done}} class='done'{{end}}>{{.Title}}</li>{{end}}\n"
                  "<a href='/find?q={{.PageTitle}}' title={{.PageTitle}}>{{\"<b>\"}}</a>"
                  "<script>var t = {{.PageTitle}};</script>")
        expected = ("<title>My TODO list</title>"
                    "<li>Task 1</li><li class='done'>Task 2</li><li class='done'>Task 3</li>\n"
                    "<a href='/find?q=My%20TODO%20list' title=My&#32;TODO&#32;list>&lt;b&gt;</a>"
                    '<script>var t = "My TODO list";</script>')
        r = run("--render", cwd=self.dir, layout=layout)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout.decode(), expected)

    def test_render_prints_what_the_server_would_send_on_failure(self):
        cases = [
            ("analysis fails: nothing", "<p>{{.PageTitle}}</p><a href='", ""),
            ("evaluation fails: the page up to the failure", "<p>{{.PageTitle}}</p>{{.Owner}}<p>after</p>",
             "<p>My TODO list</p>"),
        ]
        for label, layout, body in cases:
            with self.subTest(label):
                r = run("--render", cwd=self.dir, layout=layout)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout.decode(), body)
                self.assertTrue(r.stderr.startswith(b"template: layout.html"), r.stderr)

    def test_command_line(self):
        run(cwd=self.dir, layout="<p>{{.PageTitle}}</p>")
        cases = [
            ("help", ["--help"], 0, b"usage: todo-layout-check"),
            ("render then file", ["--render", "layout.html"], 0, b"<p>My TODO list</p>"),
            ("file then render", ["layout.html", "--render"], 0, b"<p>My TODO list</p>"),
            ("unknown option", ["--fix"], 2, b""),
            ("two files", ["a.html", "b.html"], 2, b""),
        ]
        for label, args, status, stdout in cases:
            with self.subTest(label):
                r = run(*args, cwd=self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(r.stdout.startswith(stdout), r.stdout)
                if status == 2:
                    self.assertIn(b"--help", r.stderr)


if __name__ == "__main__":
    unittest.main()
