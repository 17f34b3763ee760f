"""Every relative link and picture in the Markdown documents resolves: in the source tree, in a
`cmake --install` of the build tree, where the guides sit beside the README and the example
layouts and screenshots are installed with them, and (see test_package.py) in the Debian package.
A link to a heading must name a heading of its target.

Needs TODO_BUILD_DIR (a configured and built tree) and CMAKE_COMMAND for the installed documents.
"""

import os
import pathlib
import re
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("TODO_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
SOURCE = pathlib.Path(__file__).resolve().parents[2]

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.M | re.S)
# [text](target "title") and ![alt](target): text may hold one level of brackets.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(.*?)[ \t#]*$", re.M)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def without_code(text):
    """The text without its fenced code blocks, whose examples are not links."""
    return FENCE.sub("", text)


def links(text):
    return [m.group(1) for m in LINK.finditer(without_code(text))]


def anchors(text):
    """The anchors of the document's headings, as a Markdown viewer makes them: lower case, no
    punctuation but hyphens and underscores, spaces as hyphens, a repeated one numbered."""
    seen = {}
    result = set()
    for title in HEADING.findall(without_code(text)):
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", title)  # a link's text only
        slug = re.sub(r"[^\w\- ]", "", title.replace("`", "").lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        result.add(slug if n == 0 else f"{slug}-{n}")
    return result


def broken_links(root):
    """Every relative link of the Markdown files under `root` whose target is missing, or whose
    heading anchor is not in its target, as "FILE: TARGET (why)"."""
    root = pathlib.Path(root)
    broken = []
    for doc in sorted(root.rglob("*.md")):
        for target in links(doc.read_text(encoding="utf-8")):
            if not target or SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            dest = (doc.parent / path).resolve() if path else doc
            where = f"{doc.relative_to(root)}: {target}"
            if not dest.exists():
                broken.append(where + " (no such file)")
            elif anchor and dest.suffix == ".md" and anchor not in anchors(dest.read_text(encoding="utf-8")):
                broken.append(where + " (no such heading)")
    return broken


class LinkFinding(unittest.TestCase):
    """The link reader itself, on small documents."""

    def test_links_and_anchors(self):
        # (document, the link targets found)
        cases = [
            ("[a](b.md) and ![pic](shots/p.png \"title\")", ["b.md", "shots/p.png"]),
            ("[`code` text](../x.html) [with [brackets]](y)", ["../x.html", "y"]),
            ("```\n[not](a-link)\n```\n[but](this)", ["this"]),
            ("[out](https://example.com/) [mail](mailto:x@y) [here](#top)",
             ["https://example.com/", "mailto:x@y", "#top"]),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(links(text), expected)
        self.assertEqual(anchors("# Top\n## Checking a layout\n## `if`, `with`!\n## Top\n"),
                         {"top", "checking-a-layout", "if-with", "top-1"})

    def test_broken_links_are_found(self):
        with tempfile.TemporaryDirectory() as d:
            root = pathlib.Path(d)
            (root / "pics").mkdir()
            (root / "pics" / "a.png").write_bytes(b"")
            (root / "guide.md").write_text("# Start here\n")
            (root / "README.md").write_text(
                "[ok](guide.md#start-here) ![ok](pics/a.png) [ok](pics) [web](https://x/)\n"
                "[gone](missing.md) ![gone](pics/b.png) [bad heading](guide.md#nowhere) [self](#none)\n")
            self.assertEqual(broken_links(root), [
                "README.md: missing.md (no such file)",
                "README.md: pics/b.png (no such file)",
                "README.md: guide.md#nowhere (no such heading)",
                "README.md: #none (no such heading)",
            ])


class SourceTreeLinks(unittest.TestCase):
    def test_every_link_of_the_source_documents_resolves(self):
        with tempfile.TemporaryDirectory() as d:
            # The README and the guides as they stand in the tree, not the tests' own notes.
            root = pathlib.Path(d)
            (root / "README.md").symlink_to(SOURCE / "README.md")
            for name in ("docs", "examples", "packaging"):
                (root / name).symlink_to(SOURCE / name)
            self.assertEqual(broken_links(root), [])


@unittest.skipUnless(BUILD and os.path.isdir(BUILD), "TODO_BUILD_DIR does not name a build tree")
class InstalledLinks(unittest.TestCase):
    def test_every_link_of_the_installed_documents_resolves(self):
        with tempfile.TemporaryDirectory() as prefix:
            env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
            r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True,
                               timeout=120, env=env)
            self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
            docdir = pathlib.Path(prefix) / "share/doc/todo-server"
            self.assertEqual(broken_links(docdir), [])
            # The guide's layouts and screenshots are there, not just links that happen to resolve.
            for name in sorted((SOURCE / "examples").glob("*.html")):
                self.assertEqual((docdir / "examples" / name.name).read_bytes(), name.read_bytes())
            for name in sorted((SOURCE / "docs/screenshots").glob("*")):
                self.assertEqual((docdir / "screenshots" / name.name).read_bytes(), name.read_bytes())
            self.assertGreater(len(links((docdir / "layout-language.md").read_text())), 0)


if __name__ == "__main__":
    unittest.main()
