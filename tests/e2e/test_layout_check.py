"""todo-layout-check: what it reports for each way a layout can fail, and the page it renders.

Needs only the binary, named by LAYOUT_CHECK. Every case writes its layout into a fresh directory.
"""

import os
import pathlib
import re
import subprocess
import tempfile
import unittest

CHECK = os.environ.get("LAYOUT_CHECK", "")
ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "layout.html"
# The project's version, as the top-level CMakeLists.txt declares it.
VERSION = re.search(r"project\(\S+ VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


# The lines of a code frame in the human format: "  --> FILE:LINE:COL", "   |", "12 | source", and
# the "note: ..." line above the frame of a related place.
FRAME_LINE = re.compile(r"^ *(-->|\d* *\||note: )")


def without_frames(text):
    """The lines of the human format apart from its code frames (test_check_diagnostics.py asserts those)."""
    return [line for line in text.splitlines() if not FRAME_LINE.match(line)]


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

    def test_every_example_passes_strict(self):
        examples = sorted(EXAMPLE.parent.glob("*.html"))
        self.assertGreaterEqual(len(examples), 4)
        for example in examples:
            with self.subTest(example.name):
                r = subprocess.run([CHECK, "--strict", str(example)], capture_output=True, timeout=60)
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

    def test_hints_follow_the_failure(self):
        # (label, layout, the whole standard error: the failure, what the server does, the hints)
        eof = "template: layout.html:4: unexpected EOF"
        cases = [
            ("the open actions at the end of the file, innermost first",
             "<ul>\n{{range .Todos}}\n<li>{{if .Done}}x\n", [
                 eof,
                 "hint: the {{if}} at layout.html:3 has no {{end}}",
                 "hint: the {{range}} at layout.html:2 has no {{end}} either",
             ]),
            ("a define and a block are named",
             '{{define "row"}}\n{{block "cell" .}}\n\n', [
                 eof,
                 'hint: the {{block "cell"}} at layout.html:2 has no {{end}}',
                 'hint: the {{define "row"}} at layout.html:1 has no {{end}} either',
             ]),
            ("an else if belongs to its if",
             "{{if .PageTitle}}\n{{else if .Todos}}\n{{else}}\n", [
                 eof, "hint: the {{if}} at layout.html:1 has no {{end}}",
             ]),
            ("other parse failures have no hint",
             "<p>\n{{end}}", ["template: layout.html:2: unexpected {{end}}"]),
            ("a misspelt field: the nearest name",
             "<p>{{range .Todos}}\n<li>{{.Titel}}</li>{{end}}</p>", [
                 "template: layout.html:2:7: type main.Todo has no field Titel",
                 "(the server would send every page cut short at this point)",
                 "hint: did you mean Title? main.Todo has the fields Title and Done (names are case-sensitive)",
             ]),
            ("a field in the wrong case",
             "<h1>{{.pagetitle}}</h1>", [
                 "template: layout.html:1:7: type main.TodoPageData has no field pagetitle",
                 "(the server would send every page cut short at this point)",
                 "hint: did you mean PageTitle? main.TodoPageData has the fields PageTitle and Todos "
                 "(names are case-sensitive)",
             ]),
            ("a field nothing is near: the fields only",
             "<p>{{.Owner}}</p>", [
                 "template: layout.html:1:6: type main.TodoPageData has no field Owner",
                 "(the server would send every page cut short at this point)",
                 "hint: main.TodoPageData has the fields PageTitle and Todos (names are case-sensitive)",
             ]),
            ("a long name is no slip: the fields only",
             "<p>{{." + "Title" * 20 + "}}</p>", [
                 "template: layout.html:1:6: type main.TodoPageData has no field " + "Title" * 20,
                 "(the server would send every page cut short at this point)",
                 "hint: main.TodoPageData has the fields PageTitle and Todos (names are case-sensitive)",
             ]),
            ("a field of the list",
             "<p>{{.Todos.Title}}</p>", [
                 "template: layout.html:1:6: field Title asked of a value of type []main.Todo",
                 "(the server would send every page cut short at this point)",
                 "hint: a list has no fields: walk it with {{range .Todos}} ... {{end}}, where dot is each item, "
                 "or pick one with (index .Todos 0)",
             ]),
            ("branches that end in different places, in words",
             "<p>\n{{if .PageTitle}}<a href='{{end}}x", [
                 "template: layout.html:2: {{if}} branches end in different contexts: "
                 "{url singleQuote none regexp url none}, {text none none regexp none none}",
                 "(the escaping analysis fails: the server would send every page empty)",
                 "hint: one end is inside a single-quoted URL attribute value, the other in element content",
                 "hint: the branches of an if, range or with, and the end and start of a loop body, must end in "
                 "the same place: close a tag, attribute or string in each of them, or in none",
             ]),
            ("a loop body that does not end where it started",
             '{{range .Todos}}<b title="{{.Title}}{{end}}">', [
                 "template: layout.html:1: on range loop re-entry: {{range}} branches end in different contexts: "
                 "{attrValue doubleQuote none regexp none none}, {attrName none none regexp none none}",
                 "(the escaping analysis fails: the server would send every page empty)",
                 "hint: one end is inside a double-quoted attribute value, the other in an attribute name",
                 "hint: the branches of an if, range or with, and the end and start of a loop body, must end in "
                 "the same place: close a tag, attribute or string in each of them, or in none",
             ]),
            ("other analysis failures have no hint",
             "<ul>{{template \"row\" .}}</ul>", [
                 'template: layout.html:1: no such template "row"',
                 "(the escaping analysis fails: the server would send every page empty)",
             ]),
        ]
        for label, layout, stderr in cases:
            with self.subTest(label):
                r = run(cwd=self.dir, layout=layout)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(without_frames(r.stderr.decode()), stderr)

    def test_warnings_follow_the_verdict(self):
        # (label, layout, the warnings, each as a list of parts that its line holds in order)
        html = "<!DOCTYPE html>\n"
        not_html = "the page would be served as text/plain; charset=utf-8, not as HTML"
        cases = [
            ("a byte-order mark", "\ufeff" + html + "<p>{{.PageTitle}}</p>",
             [[not_html, "byte-order mark", r'begins "\ufeff<!DOCTYPE htm"...']]),
            ("text before the first tag", "My list\n<p>{{.PageTitle}}</p>",
             [[not_html, "begins with text", 'begins "My list\\n<p>My TO"...']]),
            ("a first tag that does not mark HTML", "<ul>{{range .Todos}}<li>{{.Title}}{{end}}</ul>",
             [[not_html, "first tag", 'begins "<ul><li>Task 1<l"...']]),
            ("the first bytes are those of the rendered page", "{{if false}}x{{end}}  {{.PageTitle}}",
             [[not_html, "begins with text", 'begins "  My TODO list"']]),
            ("a literal javascript: URL", html + '<a href="javascript:go()">x</a>',
             [["layout.html:2:10: the URL \"javascript:go()\" inside a double-quoted URL attribute value has "
               "the scheme \"javascript\"", "http, https and mailto"]]),
            ("schemes hidden by case, spaces, tabs and references",
             html + "<a href=' JaVa\tScRipt:x'></a>\n<form action=\"vbscript&#58;x\"></form>"
             "<img src=data:image/png,x>",
             [["layout.html:2:10:", "scheme \"javascript\""], ["layout.html:3:15:", "scheme \"vbscript\""],
              ["layout.html:3:47:", "inside an unquoted URL attribute value", "scheme \"data\""]]),
            ("a literal URL in a branch", html + '<a href="{{if .PageTitle}}data:text/html,x{{end}}">x</a>',
             [["layout.html:2:27:", "scheme \"data\""]]),
            ("a value refused by the URL filter",
             html + '<a href="{{printf "javascript:%s" .PageTitle}}">x</a>',
             [["layout.html:2:12: {{printf \"javascript:%s\" .PageTitle}} printed a value that an escaping "
               "filter refused", "inside a double-quoted URL attribute value",
               "only a URL with the scheme http, https or mailto"]]),
            ("a value refused as an attribute name, once an item",
             html + "{{range .Todos}}<b {{.Title}}>x</b>{{end}}",
             [["layout.html:2:22: {{.Title}} printed a value that an escaping filter refused", "(3 times)",
               "in an attribute name", "only a plain attribute name passes"]]),
            ("a value refused by the style filter",
             html + "<p style=\"color: {{printf \"%s;x\" .PageTitle}}\">x</p>",
             [["{{printf \"%s;x\" .PageTitle}} printed a value", "in style code, within a double-quoted style "
               "attribute value", "only a plain CSS value"]]),
            ("a value in a template called from two places: both",
             html + '{{define "u"}}{{printf "javascript:%s" .}}{{end}}'
             "<a href='{{template \"u\" .PageTitle}}'>x</a><b {{template \"u\" .PageTitle}}>y</b>",
             [["layout.html:2:17:", "in an attribute name"], ["layout.html:2:17:", "single-quoted URL"]]),
            ("safe URLs, safe values and the example: none",
             html + '<a href="https://example.org/">a</a><a href="mailto:me@example.org">b</a>'
             '<a href="/find?q={{.PageTitle}}">c</a><a href="#top">d</a><a href="a/b:c">e</a>'
             "<p title='javascript:x'>{{.PageTitle}}</p>", []),
        ]
        for label, layout, warnings in cases:
            with self.subTest(label):
                r = run(cwd=self.dir, layout=layout)
                self.assertEqual((r.returncode, r.stdout), (0, b"ok\n"), r.stderr)
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), len(warnings), lines)
                for got, parts in zip(lines, warnings):
                    self.assertTrue(got.startswith("warning: "), got)
                    at = 0
                    for part in parts:
                        found = got.find(part, at)
                        self.assertGreaterEqual(found, 0, (part, got))
                        at = found + len(part)
                strict = run("--strict", cwd=self.dir)
                self.assertEqual(strict.returncode, 1 if warnings else 0, strict.stderr)
                self.assertEqual(strict.stderr, r.stderr)

    def test_explain_lists_each_printing_action(self):
        # (label, layout, the lines after "ok")
        cases = [
            ("every kind of place",
             "<title>{{.PageTitle}}</title>\n"
             "<a href='/find?q={{.PageTitle}}' title=\"{{.PageTitle}}\" onclick='go({{.PageTitle}})'>x</a>\n"
             "<img src=\"{{.PageTitle}}\" srcset='{{.PageTitle}}'>\n"
             "<script>var t = {{.PageTitle}}, s = \"{{.PageTitle}}\";</script>\n"
             "<style>p { color: {{.PageTitle}} }</style><!-- {{.PageTitle}} -->",
             [
                 "layout.html:1:10: {{.PageTitle}} in the text of a <title> element; steps: HTML escape for "
                 "element text",
                 "layout.html:2:20: {{.PageTitle}} inside a single-quoted URL attribute value, in its query or "
                 "fragment; steps: URL component escape, attribute value escape",
                 "layout.html:2:43: {{.PageTitle}} inside a double-quoted attribute value; steps: attribute value "
                 "escape",
                 "layout.html:2:71: {{.PageTitle}} in script code, within a single-quoted event-handler attribute "
                 "value; steps: script value (JSON), attribute value escape",
                 "layout.html:3:13: {{.PageTitle}} inside a double-quoted URL attribute value; steps: URL scheme "
                 "filter, URL normalizer, attribute value escape",
                 "layout.html:3:37: {{.PageTitle}} inside a single-quoted srcset attribute value; steps: srcset "
                 "filter, attribute value escape",
                 "layout.html:4:19: {{.PageTitle}} in script code, in a <script> element; steps: script value (JSON)",
                 "layout.html:4:40: {{.PageTitle}} inside a double-quoted string in script, in a <script> element; "
                 "steps: script string escape",
                 "layout.html:5:21: {{.PageTitle}} in style code, in a <style> element; steps: style value filter",
                 "layout.html:5:50: {{.PageTitle}} inside an HTML comment; steps: dropped (comments print nothing)",
             ]),
            ("one line for each place a template is called from, and none for declarations",
             '{{define "t"}}{{.}}{{end}}{{$x := .PageTitle}}<p>{{template "t" $x}}</p>'
             '<p title="{{template "t" $x}}">{{$x | html}}</p>',
             [
                 "layout.html:1:17: {{.}} in element content; steps: HTML escape",
                 'layout.html:1:17: {{.}} inside a double-quoted attribute value; steps: attribute value escape',
                 "layout.html:1:106: {{$x | html}} in element content; steps: HTML escape",
             ]),
            ("nothing to print", "<p>plain</p>", []),
        ]
        for label, layout, lines in cases:
            with self.subTest(label):
                r = run("--explain", cwd=self.dir, layout=layout)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout.decode().splitlines(), ["ok"] + lines)
        with self.subTest("a failure explains nothing"):
            r = run("--explain", cwd=self.dir, layout="<a href='{{.PageTitle}}")
            self.assertEqual((r.returncode, r.stdout), (1, b""))

    def test_step_budget(self):
        # About 180,000 steps (ten nested loops of three items), finished in well under a second
        # whatever the evaluator: it shows whether the evaluator reports its steps at all.
        nested = "{{range $.Todos}}" * 10 + "{{end}}" * 10
        probe = run("--step-budget", "10000", cwd=self.dir, layout="<!DOCTYPE html>" + nested)
        self.assertEqual((probe.returncode, probe.stdout), (0, b"ok\n"), probe.stderr)
        self.assertEqual(run(cwd=self.dir).stderr, b"", "the default budget holds a finite page")
        if not probe.stderr:
            self.skipTest("the evaluator does not call Output::checkpoint yet, so no render can be stopped: "
                          "the runaway layout would hang the checker")
        budget = "warning: the render was stopped past 10000 evaluation steps (--step-budget)"
        self.assertTrue(probe.stderr.decode().startswith(budget), probe.stderr)
        self.assertEqual(run("--step-budget", "10000", "--strict", cwd=self.dir).returncode, 1)

        # Forty nested loops print nothing and would run for 3**40 iterations.
        runaway = "<!DOCTYPE html>" + "{{range $.Todos}}" * 40 + "{{end}}" * 40
        for label, args, status in [("warning", [], 0), ("strict", ["--strict"], 1)]:
            with self.subTest(label):
                r = run("--step-budget", "100000", *args, cwd=self.dir, layout=runaway)
                self.assertEqual((r.returncode, r.stdout), (status, b"ok\n"), r.stderr)
                self.assertTrue(r.stderr.decode().startswith(budget.replace("10000", "100000")), r.stderr)
        with self.subTest("render: the page up to the stop"):
            r = run("--render", "--step-budget", "100000", cwd=self.dir,
                    layout="<p>{{.PageTitle}}</p>" + "{{range $.Todos}}" * 40 + "{{end}}" * 40)
            self.assertEqual((r.returncode, r.stdout), (0, b"<p>My TODO list</p>"))

    def test_command_line(self):
        run(cwd=self.dir, layout="<p>{{.PageTitle}}</p>")
        cases = [
            ("help", ["--help"], 0, b"usage: todo-layout-check"),
            ("render then file", ["--render", "layout.html"], 0, b"<p>My TODO list</p>"),
            ("file then render", ["layout.html", "--render"], 0, b"<p>My TODO list</p>"),
            ("version", ["--version"], 0, b"todo-layout-check " + VERSION.encode() + b"\n"),
            ("strict and a budget, spelt both ways", ["--strict", "--step-budget", "500", "--step-budget=600"],
             0, b"ok\n"),
            ("unknown option", ["--fix"], 2, b""),
            ("two files, neither there: both are checked", ["a.html", "b.html"], 1, b""),
            ("a render of two files", ["--render", "layout.html", "layout.html"], 2, b""),
            ("render and explain", ["--render", "--explain"], 2, b""),
            ("a budget without a number", ["--step-budget"], 2, b""),
            ("a budget of nothing", ["--step-budget", "0"], 2, b""),
            ("a budget that is no number", ["--step-budget=lots"], 2, b""),
        ]
        for label, args, status, stdout in cases:
            with self.subTest(label):
                r = run(*args, cwd=self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(r.stdout.startswith(stdout), r.stdout)
                if label == "version":
                    self.assertEqual(r.stdout, stdout)
                if status == 2:
                    self.assertIn(b"--help", r.stderr)


if __name__ == "__main__":
    unittest.main()
