"""The page in a real browser: headless Chromium loads it from a running server.

The test re-executes itself in a private network namespace (port 8000 is fixed), starts the server
there and runs Chromium in the same namespace, with --dump-dom to read the DOM the browser built
and --screenshot to keep a picture of the page under the build tree.
"""

import html.parser
import json
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
import zlib

import harness

URL = f"http://127.0.0.1:{harness.PORT}/"
ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "layout.html"


def enter_namespace():
    """Enters the private network namespace, remembering who the real user is: inside it every
    process is uid 0."""
    os.environ.setdefault("TODO_REAL_UID", str(os.getuid()))
    os.environ.setdefault("TODO_REAL_GID", str(os.getgid()))
    os.environ.setdefault("TODO_REAL_EUID", str(os.geteuid()))
    harness.enter_namespace()


class Browser:
    """Headless Chromium with a new empty profile; runs in this namespace."""

    FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--hide-scrollbars", "--window-size=800,600"]

    def __init__(self, binary):
        self.binary = binary
        self.home = tempfile.mkdtemp(prefix="todo-chromium-")

    def run(self, *args):
        profile = tempfile.mkdtemp(dir=self.home)
        flags = list(self.FLAGS) + [f"--user-data-dir={profile}"]
        # Inside the namespace every process is uid 0; Chromium runs as the real user in a nested
        # user namespace, so its sandbox stays on unless the real user is root.
        uid, gid = os.environ["TODO_REAL_UID"], os.environ["TODO_REAL_GID"]
        if os.environ["TODO_REAL_EUID"] == "0":
            flags.append("--no-sandbox")
        command = ["unshare", "--user", f"--map-user={uid}", f"--map-group={gid}",
                   self.binary, *flags, *args]
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.home, XDG_CACHE_HOME=self.home)
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                start_new_session=True)
        try:
            out, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise AssertionError("chromium did not finish within 120 s")
        if proc.returncode != 0:
            raise AssertionError(f"chromium failed ({proc.returncode}): {err.decode(errors='replace')[-2000:]}")
        return out.decode()

    def close(self):
        shutil.rmtree(self.home, ignore_errors=True)


class Dom(html.parser.HTMLParser):
    """The parts of a DOM dump the tests read: the title, the list items, elements by id."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.title = ""
        self.items = []  # (text, class attribute)
        self.ids = {}    # id -> (attributes, text)
        self._open = []  # (tag, attributes, collected text)
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self._open.append((tag, dict(attrs), []))

    def handle_startendtag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids[attrs["id"]] = (attrs, "")

    def handle_data(self, data):
        for _, _, text in self._open:
            text.append(data)

    def handle_endtag(self, tag):
        while self._open:
            t, attrs, text = self._open.pop()
            content = "".join(text)
            if t == "title":
                self.title = content
            if t == "li":
                self.items.append((content.strip(), attrs.get("class")))
            if "id" in attrs:
                self.ids[attrs["id"]] = (attrs, content)
            if t == tag:
                break


def png_pixels(data):
    """The RGB(A) rows of an 8-bit truecolour PNG, unfiltered: (width, height, channels, rows)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, f"unexpected PNG format {header}"
    channels = 3 if colour == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, channels, rows


# Every layout in examples/ (the deployer's starting points).
EXAMPLES = sorted((ROOT / "examples").glob("*.html"))

# Appended to an example (after its end, where the browser still runs it): measures the contrast
# of every visible element that holds text against the background it is drawn on (the element's
# and its ancestors' backgrounds over the canvas) by the WCAG formula, and leaves the result in a
# hidden element for --dump-dom to read.
CONTRAST = r"""<script>
(function () {
  function parse(s) {
    var m = s.match(/[0-9.]+/g) || [0, 0, 0, 0];
    return [+m[0], +m[1], +m[2], m.length > 3 ? +m[3] : 1];
  }
  function over(top, bottom) {
    var a = top[3];
    return [0, 1, 2].map(function (i) { return top[i] * a + bottom[i] * (1 - a); }).concat([1]);
  }
  function luminance(c) {
    var v = c.slice(0, 3).map(function (x) {
      x = x / 255;
      return x <= 0.04045 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
  }
  var dark = matchMedia("(prefers-color-scheme: dark)").matches &&
             getComputedStyle(document.documentElement).colorScheme.indexOf("dark") >= 0;
  var canvas = dark ? [18, 18, 18, 1] : [255, 255, 255, 1];
  function background(el) {
    var layers = [];
    for (; el; el = el.parentElement) layers.push(parse(getComputedStyle(el).backgroundColor));
    var c = canvas;
    for (var i = layers.length - 1; i >= 0; i--) c = over(layers[i], c);
    return c;
  }
  var report = {min: 100, worst: "", checked: 0, dark: dark,
                viewport: !!document.querySelector('meta[name="viewport"][content*="width=device-width"]')};
  document.querySelectorAll("body, body *").forEach(function (el) {
    if (el.tagName === "SCRIPT" || el.tagName === "STYLE") return;
    var text = Array.prototype.some.call(el.childNodes, function (n) {
      return n.nodeType === 3 && n.textContent.trim() !== "";
    });
    if (!text || el.getClientRects().length === 0) return;
    var bg = background(el), fg = over(parse(getComputedStyle(el).color), bg);
    var a = luminance(fg), b = luminance(bg);
    var ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    report.checked++;
    if (ratio < report.min) {
      report.min = ratio;
      report.worst = el.tagName + " " + JSON.stringify(el.textContent.trim().slice(0, 30)) + ": " +
                     getComputedStyle(el).color + " on rgb(" + bg.slice(0, 3).join(", ") + ")";
    }
  });
  var out = document.createElement("pre");
  out.id = "contrast-report";
  out.hidden = true;
  out.textContent = JSON.stringify(report);
  document.body.appendChild(out);
})();
</script>
"""

# Values that try to break out of each place they are printed in.
HOSTILE = "</script><b id=\"injected\">'\"&amp;<>+\\ é </title></textarea>"
PROBE = """<!DOCTYPE html>
{{- $v := "</script><b id=\\"injected\\">'\\"&amp;<>+\\\\ é </title></textarea>"}}
<html><head><meta charset="utf-8"><title>{{$v}}</title></head><body>
<p id="text">{{$v}}</p>
<p id="quoted" title="{{$v}}"></p>
<p id="unquoted" title={{$v}}></p>
<textarea id="area">{{$v}}</textarea>
<a id="link" href="/find?q={{$v}}&amp;page=1"></a>
<button id="button" onclick='window.fromAttribute = {{$v}}'></button>
<pre id="out"></pre>
<script>
var fromValue = {{$v}}, fromString = '{{$v}}', fromDouble = "{{$v}}";
document.getElementById("button").click();
document.getElementById("out").textContent = JSON.stringify({
  fromValue: fromValue, fromString: fromString, fromDouble: fromDouble,
  fromAttribute: window.fromAttribute,
  query: new URL(document.getElementById("link").href).searchParams.get("q"),
  title: document.title,
  injected: document.getElementById("injected") !== null,
});
</script>
</body></html>
"""


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.server_binary()
        binary = shutil.which("chromium")
        if binary is None:
            raise AssertionError("chromium is not installed (scripts/install-deps.sh installs it)")
        cls.browser = Browser(binary)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def serve(self, layout: bytes):
        server = harness.Server(layout=layout)
        self.addCleanup(server.stop)

    def test_the_example_page(self):
        self.serve(EXAMPLE.read_bytes())
        # Every path gets the same HTML page, also those a browser asks for on its own (as the
        # guide tells layout authors).
        pages = {}
        for path in ("/", "/style.css", "/favicon.ico", "/lists/My%20TODO%20list?x=1"):
            with harness.connect() as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                head, pages[path] = harness.Reader(s).response()
            with self.subTest(path):
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                self.assertIn(b"\r\nContent-Type: text/html; charset=utf-8\r\n", head)
                self.assertEqual(pages[path], pages["/"])
        dom = Dom(self.browser.run("--dump-dom", URL))
        self.assertEqual(dom.title, "My TODO list")
        self.assertEqual(dom.items, [("Task 1", None), ("Task 2", "done"), ("Task 3", "done")])

        out = pathlib.Path(os.environ.get("TODO_BUILD_DIR", tempfile.gettempdir())) / "browser"
        out.mkdir(parents=True, exist_ok=True)
        shot = out / "example-page.png"
        shot.unlink(missing_ok=True)
        self.browser.run(f"--screenshot={shot}", URL)
        width, height, channels, rows = png_pixels(shot.read_bytes())
        self.assertEqual((width, height), (800, 600))
        # Text was drawn: some pixels are dark (#222 headings and open items) on the white page.
        dark = sum(1 for row in rows for i in range(0, len(row), channels)
                   if max(row[i:i + 3]) < 0x60)
        self.assertGreater(dark, 200, f"the screenshot {shot} shows no text")

    def test_every_example_renders_legibly_in_both_colour_schemes(self):
        # A screenshot of each goes under the build tree, and also to TODO_SCREENSHOTS when it
        # names a folder (the dark one only for a page with a dark scheme): docs/screenshots
        # holds the ones the guide shows.
        out = pathlib.Path(os.environ.get("TODO_BUILD_DIR", tempfile.gettempdir())) / "browser"
        out.mkdir(parents=True, exist_ok=True)
        keep = os.environ.get("TODO_SCREENSHOTS")
        self.assertGreaterEqual(len(EXAMPLES), 4, "examples/ holds the example and three more layouts")
        for example in EXAMPLES:
            for scheme, flags in [("light", []), ("dark", ["--force-dark-mode"])]:
                with self.subTest(example=example.name, scheme=scheme):
                    server = harness.Server(layout=example.read_bytes() + CONTRAST.encode())
                    try:
                        dom = Dom(self.browser.run(*flags, "--dump-dom", URL))
                        shot = out / f"{example.stem}-{scheme}.png"
                        shot.unlink(missing_ok=True)
                        self.browser.run(*flags, f"--screenshot={shot}", URL)
                    finally:
                        server.stop()
                    self.assertEqual(dom.title, "My TODO list")
                    texts = [text for text, _ in dom.items]
                    self.assertEqual(len(texts), 3, texts)
                    for text, title in zip(texts, ["Task 1", "Task 2", "Task 3"]):
                        self.assertIn(title, text)
                    report = json.loads(dom.ids["contrast-report"][1])
                    self.assertTrue(report["viewport"], "no viewport meta for small screens")
                    self.assertGreater(report["checked"], 3, report)
                    self.assertGreaterEqual(report["min"], 4.5, f"text contrast below 4.5:1: {report['worst']}")
                    self.assertEqual(png_pixels(shot.read_bytes())[:2], (800, 600))
                    if keep and (scheme == "light" or report["dark"]):
                        shutil.copyfile(shot, pathlib.Path(keep) / shot.name)

    def test_escaped_values_reach_the_browser_unchanged(self):
        self.serve(PROBE.encode())
        dom = Dom(self.browser.run("--dump-dom", URL))
        self.assertNotIn("injected", dom.ids, "a value made an element")
        results = json.loads(dom.ids["out"][1])
        self.assertFalse(results.pop("injected"))
        for place, value in results.items():
            with self.subTest(place):
                self.assertEqual(value, HOSTILE)
        for place in ("text", "area"):
            with self.subTest(place):
                self.assertEqual(dom.ids[place][1], HOSTILE)
        for place in ("quoted", "unquoted"):
            with self.subTest(place):
                self.assertEqual(dom.ids[place][0].get("title"), HOSTILE)


if __name__ == "__main__":
    enter_namespace()
    unittest.main()
