#!/usr/bin/env python3
"""Fails when a tracked text file has white space at the end of a line or does not end with a line
break. Prints each offence as FILE:LINE: WHAT.

Not checked: binary files (a NUL byte), empty files, the fuzz corpora (inputs kept byte for byte),
and in Markdown the lines of a ```text report block, which show the checker's report as it prints
it (a quoted empty source line ends in the space after its bar).

  check-text.py            every tracked file
  check-text.py FILE...    only these files
"""

import re
import subprocess
import sys

EXEMPT_PREFIXES = ("fuzz/corpus/",)
FENCE = re.compile(rb"^```(.*)$")
TRAILING = re.compile(rb"[ \t\f\v\r]+$")


def report_lines(lines):
    """The indexes of the lines inside Markdown ```text report blocks."""
    inside, exempt = None, set()
    for i, line in enumerate(lines):
        fence = FENCE.match(line)
        if fence:
            inside = None if inside is not None else fence.group(1).split()[:2] == [b"text", b"report"]
        elif inside:
            exempt.add(i)
    return exempt


def offences(path, data):
    """(line number, what) for each offence of one file's bytes."""
    if not data or b"\0" in data:
        return []
    found = []
    lines = data.split(b"\n")
    tail = lines.pop()  # what follows the last line break: empty when the file ends with one
    exempt = report_lines(lines) if path.endswith(".md") else set()
    for i, line in enumerate(lines):
        if i not in exempt and TRAILING.search(line):
            found.append((i + 1, "white space at the end of the line"))
    if tail:
        if TRAILING.search(tail):
            found.append((len(lines) + 1, "white space at the end of the line"))
        found.append((len(lines) + 1, "no line break at the end of the file"))
    return found


def main(argv):
    paths = argv or subprocess.run(["git", "ls-files", "-z"], check=True,
                                   capture_output=True).stdout.decode().split("\0")
    bad = 0
    for path in paths:
        if not path or path.startswith(EXEMPT_PREFIXES):
            continue
        try:
            with open(path, "rb") as f:
                data = f.read()
        except (IsADirectoryError, FileNotFoundError):
            continue  # a submodule, or a file deleted but not yet staged
        for line, what in offences(path, data):
            print(f"{path}:{line}: {what}")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
