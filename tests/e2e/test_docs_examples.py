"""Every example of the layout guide, rendered by todo-layout-check and compared with the guide.

The guide marks its examples by the info string of a fenced block:
  ```html layout      a layout
  ```html output      the page body that layout renders (compared byte for byte)
  ```text check       what the checker reports for that layout: "ok", or its first line of errors
  ```text report ARGS all that `todo-layout-check ARGS` prints for that layout: its standard
                      output, then its standard error (ARGS may be empty)
Each output, check or report block belongs to the layout block just before it. A layout block must
be followed by at least one of them, so an example cannot silently go unchecked.

The guide's layouts are mostly parts of a page, and a part seldom begins the way a whole page
must for the server to label it as HTML: that one warning is allowed after an output block. Any
other warning must be shown in a report block.
"""

import os
import pathlib
import re
import subprocess
import tempfile
import unittest

CHECK = os.environ.get("LAYOUT_CHECK", "")
GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "layout-language.md"

FENCE = re.compile(r"^```(?P<info>[^\n`]*)\n(?P<body>.*?)^```[ \t]*$", re.M | re.S)


def examples(markdown):
    """The guide's examples: a list of (line, layout, [(kind, expected)]), in order."""
    found = []
    for m in FENCE.finditer(markdown):
        info = m.group("info").split()
        line = markdown.count("\n", 0, m.start()) + 1
        kind = info[1] if len(info) >= 2 and info[0] in ("html", "text") else None
        if kind == "layout":
            found.append((line, m.group("body"), []))
        elif kind in ("output", "check", "report"):
            if not found:
                raise AssertionError(f"line {line}: a {kind} block before any layout block")
            found[-1][2].append((kind, m.group("body"), info[2:]))
    return found


def sniffing_warning(line):
    return line.startswith("warning: the page would be served as ") and ", not as HTML," in line


class GuideParsingTest(unittest.TestCase):
    def test_blocks_are_paired_with_the_layout_before_them(self):
        text = ("```html layout\n<p>{{.PageTitle}}</p>\n```\n\nprose\n\n"
                "```html output\n<p>My TODO list</p>\n```\n"
                "```html\nnot an example\n```\n"
                "```html layout\n{{x\n```\n```text check\ntemplate: x\n```\n"
                "```text report --explain --strict\nok\n```\n")
        self.assertEqual(examples(text), [
            (1, "<p>{{.PageTitle}}</p>\n", [("output", "<p>My TODO list</p>\n", [])]),
            (13, "{{x\n", [("check", "template: x\n", []), ("report", "ok\n", ["--explain", "--strict"])]),
        ])


@unittest.skipUnless(CHECK and os.access(CHECK, os.X_OK), "LAYOUT_CHECK does not name the checker")
class GuideExamplesTest(unittest.TestCase):
    def test_every_example_renders_as_the_guide_says(self):
        found = examples(GUIDE.read_text())
        self.assertGreater(len(found), 20, "the guide's examples were not found")
        with tempfile.TemporaryDirectory() as d:
            layout_path = pathlib.Path(d) / "layout.html"
            for line, layout, expectations in found:
                with self.subTest(f"{GUIDE.name}:{line}"):
                    self.assertTrue(expectations, "a layout without an output or check block")
                    layout_path.write_bytes(layout.encode())
                    reported = any(kind == "report" for kind, _, _ in expectations)
                    for kind, expected, args in expectations:
                        if kind == "output":
                            r = subprocess.run([CHECK, "--render"], cwd=d, capture_output=True, timeout=60)
                            if not reported:
                                others = [w for w in r.stderr.decode().splitlines() if not sniffing_warning(w)]
                                self.assertEqual(others, [])
                            self.assertEqual(r.stdout.decode(), expected)
                            self.assertEqual(r.returncode, 0)
                        elif kind == "report":
                            r = subprocess.run([CHECK, *args], cwd=d, capture_output=True, timeout=60)
                            self.assertEqual((r.stdout + r.stderr).decode(), expected)
                        else:
                            r = subprocess.run([CHECK], cwd=d, capture_output=True, timeout=60)
                            report = (r.stdout if r.returncode == 0 else r.stderr).decode()
                            first = report.splitlines()[0] if report else ""
                            self.assertEqual(first, expected.rstrip("\n"))


if __name__ == "__main__":
    unittest.main()
