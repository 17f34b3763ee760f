"""todo-layout-check's diagnostics: the code frame, places in characters, related places, every
failure in one run, warning codes and how an author accepts them, the machine formats and the
command line.

Needs only the binary, named by LAYOUT_CHECK; the schema tests also need node (the validator and the
SARIF schema are npm packages, installed into tests/e2e/schemas on first use).
"""

import json
import os
import pathlib
import pty
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.environ.get("LAYOUT_CHECK", "")
ROOT = pathlib.Path(__file__).resolve().parents[2]
SCHEMAS = pathlib.Path(__file__).resolve().parent / "schemas"
REPORT_SCHEMA = ROOT / "docs" / "layout-check-report.schema.json"
SARIF_SCHEMA = SCHEMAS / "node_modules" / "@microsoft" / "jest-sarif" / "lib" / "schemas" / "sarif-2.1.0-rtm.5.json"
HTML = "<!DOCTYPE html>\n"


def run(*args, cwd, layout=None, name="layout.html", stdin=None, env=None):
    """Runs the checker in `cwd`, after writing `layout` (text or bytes) there under `name`."""
    if layout is not None:
        data = layout if isinstance(layout, bytes) else layout.encode()
        (pathlib.Path(cwd) / name).write_bytes(data)
    return subprocess.run([CHECK, *args], cwd=cwd, capture_output=True, timeout=60, input=stdin,
                          env={**os.environ, **(env or {})})


def json_report(cwd, *args):
    r = run("--format=json", *args, cwd=cwd)
    return r, json.loads(r.stdout)


@unittest.skipUnless(CHECK and os.access(CHECK, os.X_OK), "LAYOUT_CHECK does not name the checker")
class DiagnosticsTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def test_human_format(self):
        # (label, layout, the whole standard error)
        cases = [
            ("a frame under the field: columns in characters, tabs kept",
             HTML + "<ul>\n{{range .Todos}}\n\t<li>é{{.Titel}}</li>{{end}}</ul>", [
                 "template: layout.html:4:10: type main.Todo has no field Titel",
                 " --> layout.html:4:9",
                 "  |",
                 "4 | \t<li>é{{.Titel}}</li>{{end}}</ul>",
                 "  | \t       ^^^^^^",
                 "(the server would send every page cut short at this point)",
                 "hint: did you mean Title? main.Todo has the fields Title and Done (names are case-sensitive)",
             ]),
            ("a derived copy is named by its template, with the call site",
             HTML + '{{define "tip"}}{{.Titel}}{{end}}<a title="{{template "tip" .}}">x</a>', [
                 "template: tip:2:19: type main.TodoPageData has no field Titel",
                 " --> layout.html:2:19",
                 "  |",
                 '2 | {{define "tip"}}{{.Titel}}{{end}}<a title="{{template "tip" .}}">x</a>',
                 "  |                   ^^^^^^",
                 'note: {{template "tip"}} is called here',
                 " --> layout.html:2:44",
                 "  |",
                 '2 | {{define "tip"}}{{.Titel}}{{end}}<a title="{{template "tip" .}}">x</a>',
                 "  |                                            ^^^^^^^^^^^^^^^^^^^^",
                 "(the server would send every page cut short at this point)",
                 "hint: main.TodoPageData has the fields PageTitle and Todos (names are case-sensitive)",
             ]),
            ("a quote left open in a define: where it opened, and the call site",
             HTML + '{{define "tip"}}<b title="{{.}}>{{end}}\n'
             '{{range .Todos}}<i>{{template "tip" .Title}}</i>{{end}}\n', [
                 "template: layout.html:3: on range loop re-entry: {{range}} branches end in different contexts: "
                 "{attrValue doubleQuote none regexp none none}, {text none none regexp none none}",
                 " --> layout.html:2:26",
                 "  |",
                 '2 | {{define "tip"}}<b title="{{.}}>{{end}}',
                 "  |                          ^",
                 'note: {{template "tip"}} is called here',
                 " --> layout.html:3:20",
                 "  |",
                 '3 | {{range .Todos}}<i>{{template "tip" .Title}}</i>{{end}}',
                 "  |                    ^^^^^^^^^^^^^^^^^^^^^^^^^",
                 "(the escaping analysis fails: the server would send every page empty)",
                 "hint: one end is inside a double-quoted attribute value, the other in element content",
                 "hint: the branches of an if, range or with, and the end and start of a loop body, must end in "
                 "the same place: close a tag, attribute or string in each of them, or in none",
                 'hint: the {{define "tip"}} ends inside a double-quoted attribute value: the quote opened at '
                 "layout.html:2:26 is not closed before its {{end}}, so every call of it leaves the page there",
             ]),
            ("branches that end in different places: the {{if}}, and its end as a related place",
             "<p>\n{{if .PageTitle}}<a href='{{end}}x", [
                 "template: layout.html:2: {{if}} branches end in different contexts: "
                 "{url singleQuote none regexp url none}, {text none none regexp none none}",
                 " --> layout.html:2:1",
                 "  |",
                 "2 | {{if .PageTitle}}<a href='{{end}}x",
                 "  | ^^^^^^^^^^^^^^^^^",
                 "note: the {{if}} body ends here; without an {{else}}, the other branch is empty and ends where "
                 "the {{if}} starts",
                 " --> layout.html:2:27",
                 "  |",
                 "2 | {{if .PageTitle}}<a href='{{end}}x",
                 "  |                           ^^^^^^^",
                 "(the escaping analysis fails: the server would send every page empty)",
                 "hint: one end is inside a single-quoted URL attribute value, the other in element content",
                 "hint: the branches of an if, range or with, and the end and start of a loop body, must end in "
                 "the same place: close a tag, attribute or string in each of them, or in none",
             ]),
            ("an {{end}} that closed the inner action: both related",
             "<ul>\n{{range .Todos}}\n  <li>{{if .Done}}done\n{{end}}\n", [
                 "template: layout.html:5: unexpected EOF",
                 " --> layout.html:5:1",
                 "  |",
                 "5 | ",
                 "  | ^",
                 "note: this {{range}} has no {{end}}",
                 " --> layout.html:2:1",
                 "  |",
                 "2 | {{range .Todos}}",
                 "  | ^^^^^^^^^^^^^^^^",
                 "note: this {{end}} closes the {{if}} at layout.html:3:7",
                 " --> layout.html:4:1",
                 "  |",
                 "4 | {{end}}",
                 "  | ^^^^^^^",
                 "hint: the {{range}} at layout.html:2 has no {{end}}",
                 "hint: the {{end}} at layout.html:4:1 closes the {{if}} at layout.html:3:7, not the {{range}} at "
                 "layout.html:2:1: if it was meant for the {{range}}, the {{if}} is the one that lacks its {{end}}",
             ]),
            ("a byte that is not UTF-8: escaped in the frame, its value and column in a hint",
             b"<p>\xc3\xa9 {{.Page\xffTitle}}</p>", [
                 "template: layout.html:1: bad character U+FFFD '\ufffd'",
                 " --> layout.html:1:13",
                 "  |",
                 "1 | <p>é {{.Page\\xffTitle}}</p>",
                 "  |             ^^^^",
                 "hint: the byte 0xFF at column 13 is not UTF-8 (the message shows it as U+FFFD): save the layout "
                 "as UTF-8, or write the character another way",
             ]),
            ("a type name said in the layout's words",
             HTML + "{{range .Todos}}{{range .}}x{{end}}{{end}}", [
                 "template: layout.html:2:25: range over a value of type main.Todo",
                 " --> layout.html:2:25",
                 "  |",
                 "2 | {{range .Todos}}{{range .}}x{{end}}{{end}}",
                 "  |                         ^",
                 "(the server would send every page cut short at this point)",
                 "hint: main.Todo is an item of .Todos (dot inside {{range .Todos}}), with .Title and .Done",
             ]),
            ("a comparison of two kinds that cannot be compared: the two kinds in words",
             HTML + "<p>{{if lt .PageTitle 3}}x{{end}}</p>", [
                 "template: layout.html:2:9: calling lt: incompatible types for comparison",
                 " --> layout.html:2:9",
                 "  |",
                 "2 | <p>{{if lt .PageTitle 3}}x{{end}}</p>",
                 "  |         ^^",
                 "(the server would send every page cut short at this point)",
                 "hint: the comparison was given a text and an integer: eq, ne, lt, le, gt and ge compare values "
                 "of one kind (a text with a text, an integer with an integer or a byte, a floating-point number "
                 "with another)",
             ]),
            ("a field asked of the list: how to walk it",
             HTML + "<p>{{.Todos.Title}}</p>", [
                 "template: layout.html:2:6: field Title asked of a value of type []main.Todo",
                 " --> layout.html:2:6",
                 "  |",
                 "2 | <p>{{.Todos.Title}}</p>",
                 "  |      ^^^^^^^^^^^^",
                 "(the server would send every page cut short at this point)",
                 "hint: a list has no fields: walk it with {{range .Todos}} ... {{end}}, where dot is each item, "
                 "or pick one with (index .Todos 0)",
             ]),
            ("a warning: one line, with its place and code",
             HTML + '<a href="javascript:go()">x</a>', [
                 'warning: layout.html:2:10: the URL "javascript:go()" inside a double-quoted URL attribute value '
                 'has the scheme "javascript", which runs code (a script, or a page of its own) when the browser '
                 "follows it; the server lets values have only http, https and mailto [script-url]",
             ]),
        ]
        for label, layout, stderr in cases:
            with self.subTest(label):
                r = run(cwd=self.dir, layout=layout)
                self.assertEqual(r.stderr.decode().splitlines(), stderr)
                self.assertNotIn(b"\x1b[", r.stderr, "no colour when standard error is no terminal")

    def test_gcc_and_json_carry_the_same_place(self):
        # (label, layout, the gcc line, (code, line, column, endColumn))
        cases = [
            ("evaluation", "<p>é{{.Owner}}</p>",
             "layout.html:1:7: error: template: layout.html:1:8: type main.TodoPageData has no field Owner "
             "[eval-failure]", ("eval-failure", 1, 7, 13)),
            ("parse", "<p>\n\n{{nosuch 1}}</p>",
             'layout.html:3:3: error: template: layout.html:3: function "nosuch" not defined [parse-error]',
             ("parse-error", 3, 3, 9)),
            ("an undefined variable: the variable", "{{$task := 1}}\n<p>é{{template \"x\" $tsak}}</p>",
             'layout.html:2:20: error: template: layout.html:2: undefined variable "$tsak" [parse-error]',
             ("parse-error", 2, 20, 25)),
            ("analysis", "<ul>\n<p title={{.PageTitle | html}}>x</p>",
             'layout.html:2:10: error: template: layout.html:2: predefined escaper "html" disallowed in template '
             "[analysis-failure]", ("analysis-failure", 2, 10, 31)),
            ("warning", HTML + "<p>\t{{printf \"%d\"}}</p>",
             'layout.html:2:7: warning: {{printf "%d"}} prints "%!d(MISSING)" into the page: a verb has no '
             "argument left to print [bad-verb]", ("bad-verb", 2, 7, 20)),
        ]
        for label, layout, gcc, (code, line, column, end) in cases:
            with self.subTest(label):
                r = run("--format=gcc", cwd=self.dir, layout=layout)
                self.assertEqual(r.stdout.decode().splitlines()[0], gcc)
                _, report = json_report(self.dir)
                d = report["files"][0]["diagnostics"][0]
                self.assertEqual((d["code"], d["file"], d["line"], d["column"], d["endColumn"]),
                                 (code, "layout.html", line, column, end))

    def test_every_diagnostic_has_a_place_and_no_derived_name(self):
        layouts = [
            "", "<p>{{.PageTitle}</p>", "{{if .PageTitle}}\n", "<ul>{{template \"row\" .}}</ul>",
            "<p>ok</p>\n<script>var x = 1;\n", '{{define "t"}}{{.X}}{{end}}<a href="/{{template "t" .}}">a</a>',
            '{{define "t"}}<a href="{{end}}<p title="{{template "t" .}}">', "<p>{{.Todos.Title}}</p>",
            HTML + "<img src=\"data:x\">{{printf \"%!\"}}", "{{range $.Todos}}" * 30 + "{{end}}" * 30,
        ]
        for layout in layouts:
            with self.subTest(layout[:40]):
                (pathlib.Path(self.dir) / "layout.html").write_text(layout)
                _, report = json_report(self.dir, "--step-budget", "20000")
                diagnostics = report["files"][0]["diagnostics"]
                self.assertTrue(diagnostics)
                for d in diagnostics:
                    self.assertGreaterEqual(d["line"], 1, d)
                    self.assertGreaterEqual(d["column"], 1, d)
                    self.assertGreater(d["endColumn"], d["column"], d)
                    self.assertNotIn("$in", json.dumps(d), d)

    def test_every_failure_in_one_run(self):
        # (label, layout, the first line of each failure, the fixes in order). After each fix the
        # checker must report what it reported before less the first failure, in the same order: a
        # later failure is never one that the search for more caused. It may find more once an
        # opener it had to stand in for is fixed.
        cases = [
            ("parse mistakes, then the evaluation",
             HTML + "<title>{{.PageTitle}</title>\n<p>{{lenn .Todos}}</p>\n{{end}}\n<p>{{.Titel}}</p>\n",
             ["template: layout.html:2: bad character U+007D '}'",
              'template: layout.html:3: function "lenn" not defined',
              "template: layout.html:4: unexpected {{end}}",
              "template: layout.html:5:6: type main.TodoPageData has no field Titel"],
             [("{{.PageTitle}<", "{{.PageTitle}}<"), ("lenn", "len"), ("{{end}}\n", "\n"), ("Titel", "PageTitle")]),
            ("a bad opener keeps its {{end}}; what dot is inside it waits for the fix",
             HTML + "{{range}}x{{end}}\n{{range .Todos}}{{.Nope | nosuch}}{{end}}\n{{with}}y{{end}}",
             ["template: layout.html:2: missing value for range",
              'template: layout.html:3: function "nosuch" not defined',
              "template: layout.html:4: missing value for with"],
             [("{{range}}", "{{range .Todos}}"), (" | nosuch", ""), ("{{with}}", "{{with 1}}"), ("{{.Nope}}", "")]),
            ("an opener too short to stand in for: blanked with its {{else}} and {{end}}",
             HTML + "<p>{{if}}x{{else}}y{{end}}</p>\n<p>{{$x}}</p>\n<p>{{range .Todos}}{{end}}{{end}}</p>",
             ["template: layout.html:2: missing value for if",
              'template: layout.html:3: undefined variable "$x"',
              "template: layout.html:4: unexpected {{end}}"],
             [("{{if}}", "{{if 1}}"), ("{{$x}}", "{{$}}"), ("{{end}}</p>", "</p>")]),
            ("a bad {{end}} or {{else}} still closes or divides its action",
             HTML + "{{if .Todos}}a{{end if}}\n{{if .Todos}}b{{else junk}}c{{end}}\n"
             "{{if .Todos}}d{{else if   }}e{{else}}f{{end}}\n{{nosuch}}",
             ["template: layout.html:2: unexpected <if> in end",
              'template: layout.html:3: unexpected "junk" in else',
              "template: layout.html:4: missing value for if",
              'template: layout.html:5: function "nosuch" not defined'],
             [("{{end if}}", "{{end}}"), ("{{else junk}}", "{{else}}"), ("{{else if   }}", "{{else if 1}}"),
              ("{{nosuch}}", "")]),
            ("the search stops at the end of the file",
             HTML + "{{.PageTitle | nosuch}}\n{{if .Todos}}\n{{nosuch2}}\n",
             ['template: layout.html:2: function "nosuch" not defined',
              'template: layout.html:4: function "nosuch2" not defined',
              "template: layout.html:5: unexpected EOF"],
             [(" | nosuch", ""), ("{{nosuch2}}", ""), ("{{if .Todos}}", "")]),
            ("evaluation failures, one after another",
             HTML + "<p>{{.Owner}}</p>\n{{range .Todos}}<i>{{.Titel}}</i>{{end}}\n<p>{{index .Todos 7}}</p>",
             ["template: layout.html:2:6: type main.TodoPageData has no field Owner",
              "template: layout.html:3:22: type main.Todo has no field Titel",
              "template: layout.html:4:6: calling index: index out of range: 7"],
             [("{{.Owner}}", ""), ("Titel", "Title"), ("7", "0")]),
        ]
        for label, layout, expected, fixes in cases:
            with self.subTest(label):
                def failures():
                    (pathlib.Path(self.dir) / "layout.html").write_text(layout)
                    _, report = json_report(self.dir)
                    return [d["message"] for d in report["files"][0]["diagnostics"] if d["severity"] == "error"]
                before = failures()
                self.assertEqual(before, expected)
                self.assertEqual(run(cwd=self.dir).stderr.decode().splitlines()[0], expected[0])
                for wrong, right in fixes:
                    self.assertIn(wrong, layout)
                    layout = layout.replace(wrong, right, 1)
                    after = failures()
                    self.assertEqual(after[:len(before) - 1], before[1:], (wrong, layout))
                    before = after
                self.assertEqual(before, [])

    def test_at_most_twenty_failures(self):
        layout = HTML + "".join(f"<p>{{{{nosuch{i}}}}}</p>\n" for i in range(30))
        (pathlib.Path(self.dir) / "layout.html").write_text(layout)
        _, report = json_report(self.dir)
        messages = [d["message"] for d in report["files"][0]["diagnostics"]]
        self.assertEqual(messages, [f'template: layout.html:{i + 2}: function "nosuch{i}" not defined'
                                    for i in range(20)])

    def test_warning_codes_and_accepting_them(self):
        # (label, layout, the codes warned, in order)
        cases = [
            ("not-html", "<ul><li>{{.PageTitle}}</li></ul>", ["not-html"]),
            ("filtered-value", HTML + '<a href="{{printf "javascript:%s" .PageTitle}}">x</a>', ["filtered-value"]),
            ("script-url: javascript, vbscript and data", HTML + '<a href="javascript:go()">a</a>'
             '<a href="vbscript:x">b</a><img src="data:image/png,x">', ["script-url"] * 3),
            ("tel:, sms:, ftp: and the like are silent", HTML + '<a href="tel:+1555">a</a><a href="sms:+1555">b</a>'
             '<a href="ftp://example.org/">c</a><a href="geo:1,2">d</a>', []),
            ("bad-verb: each kind of marker", HTML + '{{printf "%s %s" 1}}{{printf "%d" "x"}}{{printf "%"}}'
             '{{printf "%*d" "a" 1}}{{printf "%[3]d" 1}}{{printf "x" 1}}', ["bad-verb"] * 6),
            ("empty-page", "", ["empty-page"]),
            ("empty-page: white space only", "  \n{{/* nothing */}}\n", ["not-html", "empty-page"]),
            ("step-budget", HTML + "{{range $.Todos}}" * 30 + "{{end}}" * 30, ["step-budget"]),
        ]
        for label, layout, codes in cases:
            with self.subTest(label):
                (pathlib.Path(self.dir) / "layout.html").write_text(layout)
                r, report = json_report(self.dir, "--step-budget", "20000")
                self.assertEqual([d["code"] for d in report["files"][0]["diagnostics"]], codes)
                self.assertEqual(r.returncode, 0)
                strict = run("--strict", "--step-budget", "20000", cwd=self.dir)
                self.assertEqual(strict.returncode, 1 if codes else 0)
                for code in sorted(set(codes)):
                    allowed = run("--strict", "--step-budget", "20000", "--allow", code, cwd=self.dir)
                    self.assertNotIn(f"[{code}]".encode(), allowed.stderr)
                    self.assertEqual(allowed.returncode, 1 if set(codes) - {code} else 0)
                    denied = run("--deny", code, "--step-budget", "20000", cwd=self.dir)
                    self.assertEqual(denied.returncode, 1, denied.stderr)

    def test_a_value_inside_a_script_url_is_explained(self):
        r = run(cwd=self.dir, layout=HTML + "<a href=\"javascript:go('{{.PageTitle}}')\">x</a>")
        self.assertEqual(r.returncode, 0)
        self.assertIn("{{.PageTitle}} prints inside it, escaped as a part of a URL, not as script, so the value "
                      "it prints can run as code [script-url]", r.stderr.decode())

    def test_the_accepting_comment(self):
        accept = "{{/* todo-layout-check: allow script-url */}}"
        # (label, layout, the lines warned about)
        cases = [
            ("the line after the comment", HTML + accept + '\n<a href="javascript:a()">a</a>', []),
            ("after the comment on its own line", HTML + accept + '<a href="javascript:a()">a</a>', []),
            ("only the next line", HTML + accept + '\n<a href="javascript:a()">a</a>\n<a href="javascript:b()">b</a>',
             [4]),
            ("only its code", HTML + "{{/* todo-layout-check: allow bad-verb */}}\n<a href=\"javascript:a()\">a</a>",
             [3]),
            ("several codes", HTML + "{{/* todo-layout-check: allow bad-verb, script-url */}}\n"
             '<a href="javascript:{{printf "%d"}}">a</a>', []),
            ("a trimmed comment", HTML + "{{- /* todo-layout-check: allow script-url */ -}}\n"
             '<a href="javascript:a()">a</a>', []),
            ("the comment before a page-wide warning", "{{/* todo-layout-check: allow not-html */}}<ul></ul>", []),
        ]
        for label, layout, lines in cases:
            with self.subTest(label):
                (pathlib.Path(self.dir) / "layout.html").write_text(layout)
                _, report = json_report(self.dir)
                self.assertEqual([d["line"] for d in report["files"][0]["diagnostics"]], lines)
                without = run("--render", cwd=self.dir, layout=layout.replace(accept, ""))
                self.assertEqual(run("--render", cwd=self.dir, layout=layout).stdout.strip(), without.stdout.strip(),
                                 "the comment renders nothing")

    def test_several_files_and_standard_input(self):
        (pathlib.Path(self.dir) / "good.html").write_text(HTML + "<p>{{.PageTitle}}</p>")
        (pathlib.Path(self.dir) / "bad.html").write_text(HTML + "<p>{{.Owner}}</p>")
        r = run("good.html", "bad.html", "missing.html", cwd=self.dir)
        self.assertEqual((r.returncode, r.stdout), (1, b"good.html: ok\n"))
        firsts = [line for line in r.stderr.decode().splitlines() if line.startswith(("template:", "open"))]
        self.assertEqual(firsts, ["template: bad.html:2:6: type main.TodoPageData has no field Owner",
                                  "open missing.html: no such file or directory"])
        _, report = json_report(self.dir, "good.html", "bad.html")
        self.assertEqual([(f["file"], f["rendersWhole"]) for f in report["files"]],
                         [("good.html", True), ("bad.html", False)])
        stdin = run("-", cwd=self.dir, stdin=b"<p>\n{{end}}")
        self.assertEqual(stdin.returncode, 1)
        self.assertEqual(stdin.stderr.decode().splitlines()[:2],
                         ["template: stdin.html:2: unexpected {{end}}", " --> stdin.html:2:1"])
        ok = run("--render", "-", cwd=self.dir, stdin=b"<p>{{.PageTitle}}</p>")
        self.assertEqual((ok.returncode, ok.stdout), (0, b"<p>My TODO list</p>"))

    def test_a_wrong_command_line_prints_the_usage(self):
        cases = [
            ["--format=xml"], ["--format"], ["--allow", "nosuch-code"], ["--deny", "parse-error"], ["--allow"],
            ["--render", "a.html", "b.html"], ["--render", "--format=json"], ["-", "-"], ["--listen", "x:1"],
            ["--preview", "a.html", "b.html"],
        ]
        for args in cases:
            with self.subTest(args):
                r = run(*args, cwd=self.dir)
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertIn(b"usage: todo-layout-check", r.stderr)
                self.assertIn(b"--preview [--listen ADDR:PORT] [FILE]", r.stderr)

    def test_colour_only_on_a_terminal_without_no_color(self):
        (pathlib.Path(self.dir) / "layout.html").write_text("<p>{{.Owner}}</p>")
        for label, env, coloured in [("a terminal", {}, True), ("NO_COLOR set", {"NO_COLOR": "1"}, False)]:
            with self.subTest(label):
                leader, follower = pty.openpty()
                environment = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
                environment.update(env)
                p = subprocess.run([CHECK], cwd=self.dir, stdout=subprocess.PIPE, stderr=follower, env=environment,
                                   timeout=60)
                os.close(follower)
                out = b""
                try:
                    while chunk := os.read(leader, 65536):
                        out += chunk
                except OSError:
                    pass
                os.close(leader)
                self.assertEqual(p.returncode, 1)
                self.assertIn(b"type main.TodoPageData has no field Owner", out)
                self.assertEqual(b"\x1b[" in out, coloured, out)

    def test_explain_names_the_attribute_or_element_and_the_call_site(self):
        layout = ("<title>{{.PageTitle}}</title>\n"
                  "<a HREF='/f?q={{.PageTitle}}' onclick=\"go({{.PageTitle}})\" title={{.PageTitle}}>x</a>\n"
                  '{{define "t"}}{{.}}{{end}}<p>{{template "t" .PageTitle}}</p><p data-x="{{template "t" .PageTitle}}">'
                  "</p>\n<style>p { color: {{.PageTitle}} }</style><script>var t = {{.PageTitle}};</script>\n"
                  # A define's own attribute, called after another tag's attribute.
                  '{{define "u"}}<b title="{{.}}">{{end}}<p alt="{{.PageTitle}}">{{template "u" .PageTitle}}</p>')
        # (line, column, where, group, the call site's line and column)
        rows = [
            (1, 10, "<title>", "text", None), (2, 17, "href", "url", None), (2, 45, "onclick", "script", None),
            (2, 68, "title", "attribute-value", None), (3, 17, "", "text", (3, 30)),
            (3, 17, "data-x", "attribute-value", (3, 72)), (4, 21, "<style>", "style", None),
            (4, 61, "<script>", "script", None), (5, 27, "title", "attribute-value", (5, 63)),
            (5, 49, "alt", "attribute-value", None),
        ]
        (pathlib.Path(self.dir) / "layout.html").write_text(layout)
        _, report = json_report(self.dir, "--explain")
        got = [(r["line"], r["column"], r["where"], r["group"],
                r["callSite"] and (r["callSite"]["line"], r["callSite"]["column"]))
               for r in report["files"][0]["explain"]]
        self.assertEqual(got, rows)
        grouped = run("--explain=grouped", cwd=self.dir)
        self.assertEqual(grouped.returncode, 0, grouped.stderr)
        lines = grouped.stdout.decode().splitlines()
        headings = [line for line in lines[1:] if not line.startswith("  ")]
        self.assertEqual(headings, ["In URLs: 1", "In script: 2", "In style: 1", "In other attribute values: 4",
                                    "In element content and text: 2"])
        self.assertIn("  layout.html:3:17: {{.}} in data-x: inside a double-quoted attribute value; steps: attribute "
                      "value escape (called at layout.html:3:72)", lines)

    def test_explain_shows_control_bytes_escaped(self):
        r = run("--explain", cwd=self.dir, layout=HTML + '<p>{{"a\x00b\x1b"}}</p>')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"\x00", r.stdout)
        self.assertNotIn(b"\x1b", r.stdout)
        self.assertIn(b'{{"a\\x00b\\x1b"}}', r.stdout)


def sanitized():
    """Whether the checker is a sanitizer build: its allocator keeps freed memory, and it reserves
    more address space than any limit a test could set."""
    binary = pathlib.Path(CHECK).read_bytes()
    return b"__asan_init" in binary or b"__tsan_init" in binary


@unittest.skipUnless(CHECK and os.access(CHECK, os.X_OK), "LAYOUT_CHECK does not name the checker")
class MemoryTest(unittest.TestCase):
    """The checker renders into an output that keeps no page: a page of about 250 MB (five nested
    loops over a 1 MB value: 3**5 copies) costs what printing the value once costs."""

    VALUE = "x" * (1 << 20)

    def layout(self, depth):
        return (HTML + '{{$v := "' + self.VALUE + '"}}' + "{{range $.Todos}}" * depth + "{{$v}}" +
                "{{end}}" * depth)

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self._dir.name)
        (self.dir / "once.html").write_text(self.layout(0))
        (self.dir / "big.html").write_text(self.layout(5))

    def tearDown(self):
        self._dir.cleanup()

    def peak_kb(self, *args):
        """The checker's peak resident memory in KiB, measured by a process of its own."""
        probe = ("import resource, subprocess, sys\n"
                 "r = subprocess.run(sys.argv[1:], capture_output=True)\n"
                 "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, r.stdout[:3], r.stderr[:200])")
        out = subprocess.run([sys.executable, "-c", probe, CHECK, *args], cwd=self.dir, capture_output=True,
                             timeout=300, text=True).stdout.split(" ", 2)
        return int(out[0]), int(out[1]), out[2]

    @unittest.skipIf(CHECK and sanitized(), "a sanitizer build keeps freed memory in quarantine")
    def test_peak_memory_does_not_grow_with_the_page(self):
        # (label, args): the verdict, the explanation, and the page written to /dev/null.
        for label, args in [("verdict", []), ("explain", ["--explain"]), ("json", ["--format=json"])]:
            with self.subTest(label):
                status, once, _ = self.peak_kb(*args, "once.html")
                self.assertEqual(status, 0)
                status, big, rest = self.peak_kb(*args, "big.html")
                self.assertEqual(status, 0, rest)
                self.assertLess(big, once + 8 * 1024, f"{big} KiB for a 243 MiB page, {once} KiB for the value once")

    @unittest.skipIf(CHECK and sanitized(), "a sanitizer build reserves terabytes of address space")
    def test_the_same_verdict_under_a_memory_limit(self):
        # The least address space (in steps of 16 MiB) in which the value printed once is checked;
        # the 243 MiB page must pass with 32 MiB more.
        def check(name, limit_mb):
            def limit():
                resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))
            return subprocess.run([CHECK, name], cwd=self.dir, capture_output=True, timeout=300, preexec_fn=limit)
        fits = next((mb for mb in range(64, 4096, 16) if check("once.html", mb).stdout == b"ok\n"), None)
        self.assertIsNotNone(fits)
        r = check("big.html", fits + 32)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"ok\n", b""))


def validator_missing():
    """Empty when node and the validator are there (installing them if needed); else why not."""
    if shutil.which("node") is None or shutil.which("npm") is None:
        return "node is not installed"
    r = subprocess.run(["flock", ".install.lock", "sh", "-c",
                        "[ -e node_modules/ajv-draft-04/package.json ] || npm ci --no-audit --no-fund --silent"],
                       cwd=SCHEMAS, capture_output=True, timeout=600)
    if r.returncode != 0:
        return "the validator could not be installed: " + (r.stdout + r.stderr).decode()
    return ""


@unittest.skipUnless(CHECK and os.access(CHECK, os.X_OK), "LAYOUT_CHECK does not name the checker")
class SchemaTest(unittest.TestCase):
    LAYOUTS = {
        "ok.html": HTML + "<p>{{.PageTitle}}</p><a href='/f?q={{.PageTitle}}'>x</a>",
        "parse.html": "<p>\n{{if .PageTitle}}\n",
        "eval.html": HTML + '{{define "tip"}}{{.Titel}}{{end}}<a title="{{template "tip" .}}">x</a>',
        "warn.html": HTML + '<a href="javascript:go()">x</a>{{printf "%d"}}',
        "dir with space/é.html": "<ul>\n",
    }

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self._dir.name)
        for name, text in self.LAYOUTS.items():
            (self.dir / name).parent.mkdir(parents=True, exist_ok=True)
            (self.dir / name).write_text(text)
        missing = validator_missing()
        self.assertEqual(missing, "")

    def tearDown(self):
        self._dir.cleanup()

    def validate(self, schema, documents):
        return subprocess.run(["node", str(SCHEMAS / "validate.mjs"), str(schema), *map(str, documents)],
                              capture_output=True, timeout=120)

    def test_reports_match_their_schemas(self):
        files = [*self.LAYOUTS, "missing.html"]
        for label, args, schema in [
            ("sarif", ["--format=sarif"], SARIF_SCHEMA),
            ("json", ["--format=json"], REPORT_SCHEMA),
            ("json with the explanation", ["--format=json", "--explain"], REPORT_SCHEMA),
        ]:
            with self.subTest(label):
                r = subprocess.run([CHECK, *args, *files], cwd=self.dir, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 1)
                document = self.dir / f"{label}.json"
                document.write_bytes(r.stdout)
                v = self.validate(schema, [document])
                self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
                log = json.loads(r.stdout)
                if label == "sarif":
                    results = log["runs"][0]["results"]
                    self.assertEqual(sorted({x["ruleId"] for x in results}),
                                     ["bad-verb", "eval-failure", "file-error", "not-html", "parse-error", "script-url"])
                    uris = {x["locations"][0]["physicalLocation"]["artifactLocation"]["uri"] for x in results}
                    self.assertIn("dir%20with%20space/%C3%A9.html", uris)

    def test_the_validators_catch_a_bad_document(self):
        # The check above means something only if a document that breaks the schema fails.
        bad = self.dir / "bad.json"
        for schema, document in [(SARIF_SCHEMA, {"version": "2.1.0", "runs": [{"results": []}]}),
                                 (REPORT_SCHEMA, {"version": 1, "files": [{"file": "x"}]})]:
            with self.subTest(schema.name):
                bad.write_text(json.dumps(document))
                self.assertEqual(self.validate(schema, [bad]).returncode, 1)


if __name__ == "__main__":
    unittest.main()
