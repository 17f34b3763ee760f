"""The checker's live preview (todo-layout-check --preview), in a real browser and over plain HTTP.

The test re-executes itself in a private network namespace (the preview's port 8001 is fixed),
starts the preview there on a layout in a temporary folder, and drives headless Chromium in the
same namespace through its DevTools protocol on a pipe: it opens a page, saves the layout and
waits (generously) for the page the browser shows to change by itself. Waits end as soon as the
expected state is there; only a state that never comes fails a test.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import pylib  # noqa: E402  (harness puts tools/ on the path)
import test_browser

PORT = 8001
URL = f"http://127.0.0.1:{PORT}/"

PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title></head>
<body><h1 id="heading">{{{{.PageTitle}}}}: {title}</h1>
<ul>{{{{range .Todos}}}}<li>{{{{.Title}}}}</li>{{{{end}}}}</ul>
</body></html>
"""


def checker_binary():
    path = os.environ.get("LAYOUT_CHECK")
    if not path:
        raise unittest.SkipTest("LAYOUT_CHECK is not set")
    return path


def save(path, text):
    """Writes the layout as an editor that saves by replacing the file does."""
    data = text.encode() if isinstance(text, str) else text
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Preview:
    """A preview process on `layout` (layout.html in a fresh folder), or on what `prepare(folder)`
    leaves there; `name` is the file it is given."""

    def __init__(self, layout="", prepare=None, args=(), wrap=(), name="layout.html"):
        self.folder = tempfile.mkdtemp(prefix="todo-preview-")
        self.path = os.path.join(self.folder, name)
        if prepare:
            prepare(self.folder)
        elif layout is not None:
            save(self.path, layout)
        self.proc = subprocess.Popen(list(wrap) + [checker_binary(), "--preview", *args, name],
                                     cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.start_line = self.proc.stdout.readline().decode()
        if self.proc.poll() is not None or not self.start_line:
            raise AssertionError("the preview did not start: %r" % self.proc.stderr.read())

    def save(self, text):
        save(self.path, text)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.communicate(timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)

    def rss_kib(self):
        kib = pylib.rss_kib(self.proc.pid)
        if kib is None:
            raise AssertionError("no VmRSS")
        return kib


def get(path, host="127.0.0.1", host_field=None):
    """One GET over a fresh connection: (status, head, body)."""
    with socket.create_connection((host, PORT), timeout=20) as s:
        field = f"{host}:{PORT}" if host_field is None else host_field
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {field}\r\n\r\n".encode())
        head, body = harness.Reader(s).response()
    return int(head.split(b" ", 2)[1]), head, body


def wait_until(what, probe, timeout=30.0):
    """Calls probe() until it returns something true; returns that. Fails after `timeout`."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.1)
    raise AssertionError(f"{what}: not seen within {timeout} s (last: {last!r})")


class Chromium:
    """Headless Chromium driven over the DevTools protocol on a pipe (file descriptors 3 and 4 of
    the browser): one page, whose document the tests read by evaluating expressions in it."""

    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="todo-chromium-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        flags = list(test_browser.Browser.FLAGS) + [f"--user-data-dir={self.home}/profile",
                                                    "--remote-debugging-pipe", "about:blank"]
        uid, gid = os.environ["TODO_REAL_UID"], os.environ["TODO_REAL_GID"]
        if os.environ["TODO_REAL_EUID"] == "0":
            flags.append("--no-sandbox")
        command = ["unshare", "--user", f"--map-user={uid}", f"--map-group={gid}", binary, *flags]
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.home, XDG_CACHE_HOME=self.home)

        def pipes():
            # Through copies: dup2 onto the same number would keep the close-on-exec flag.
            r, w = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=env, preexec_fn=pipes, close_fds=False, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buf = b""
        self._next = 0
        self.session = None
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

    def call(self, method, params=None, timeout=60.0):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" not in self._buf:
                import select
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self._from_browser], [], [], left)[0]:
                    raise AssertionError(f"chromium did not answer {method}")
                chunk = os.read(self._from_browser, 1 << 20)
                if not chunk:
                    raise AssertionError("chromium closed its pipe")
                self._buf += chunk
            raw, self._buf = self._buf.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self._next:
                if "error" in reply:
                    raise RuntimeError(reply["error"].get("message", "error"))
                return reply["result"]

    def open(self, url):
        self.call("Page.navigate", {"url": url})

    def eval(self, expression):
        """The value of `expression` in the page, or None while no document can answer."""
        try:
            result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        except RuntimeError:
            return None
        if "exceptionDetails" in result:
            return None
        return result["result"].get("value")

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=30)
        os.close(self._to_browser)
        os.close(self._from_browser)
        shutil.rmtree(self.home, ignore_errors=True)


class PreviewInTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        checker_binary()
        binary = shutil.which("chromium")
        if binary is None:
            raise AssertionError("chromium is not installed (scripts/install-deps.sh installs it)")
        cls.binary = binary

    def setUp(self):
        self.browser = Chromium(self.binary)
        self.addCleanup(self.browser.close)

    def start(self, layout):
        preview = Preview(layout)
        self.addCleanup(preview.stop)
        return preview

    def title_becomes(self, title):
        return wait_until(f"the title {title!r}", lambda: self.browser.eval("document.title") == title)

    def mark_document(self):
        """Marks the document the browser shows now, so that a test can tell a new one from it."""
        self.assertTrue(self.browser.eval("window.todoMark = 1, true"))

    def assert_new_document(self):
        self.assertIsNone(self.browser.eval("window.todoMark"), "the document was not loaded again")

    def test_a_save_changes_the_open_page(self):
        preview = self.start(PAGE.format(title="First"))
        self.browser.open(URL)
        self.title_becomes("First")
        self.assertEqual(self.browser.eval("document.getElementById('heading').textContent"), "My TODO list: First")
        for title in ("Second", "Third"):
            with self.subTest(title):
                self.mark_document()
                preview.save(PAGE.format(title=title))
                self.title_becomes(title)
                self.assert_new_document()

    def test_a_parse_error_shows_its_report_and_the_fix_brings_the_page_back(self):
        preview = self.start(PAGE.format(title="Good"))
        self.browser.open(URL)
        self.title_becomes("Good")
        preview.save(PAGE.format(title="Good").replace("{{.Title}}", "{{.Title}"))
        report = wait_until("the error page", lambda: self.browser.eval(
            "(document.querySelector('pre.diagnostic') || {}).textContent"))
        self.assertIn("template: layout.html:4:", report)
        self.assertIn("bad character", report)
        lines = report.splitlines()
        frame = [i for i, line in enumerate(lines) if "{{.Title}" in line and "<li>" in line]
        self.assertTrue(frame, f"no source line in the report: {report!r}")
        self.assertRegex(lines[frame[0] + 1], r"^\s*\|?\s*\^", f"no caret under the source line: {report!r}")
        self.assertIn("does not parse", self.browser.eval("document.querySelector('h1').textContent"))
        self.mark_document()
        preview.save(PAGE.format(title="Fixed"))
        self.title_becomes("Fixed")
        self.assert_new_document()

    def test_an_evaluation_failure_shows_the_cut_page_under_a_banner(self):
        layout = ('<!DOCTYPE html>\n<html><head><title>Cut</title></head><body>\n'
                  '<p id="before">{{.PageTitle}}</p>\n{{.Missing}}<p id="after">never</p>\n</body></html>\n')
        self.start(layout)
        self.browser.open(URL)
        banner = wait_until("the banner", lambda: self.browser.eval(
            "(document.querySelector('header.banner') || {}).textContent"))
        self.assertIn("cut short", banner)
        self.assertIn("Missing", banner)
        frame = "document.querySelector('iframe').contentDocument"
        before = wait_until("the cut page in the frame", lambda: self.browser.eval(
            f"({frame}.getElementById('before') || {{}}).textContent"))
        self.assertEqual(before, "My TODO list")
        self.assertFalse(self.browser.eval(f"!!{frame}.getElementById('after')"))
        # The frame holds exactly the bytes the server sends.
        with harness.Server(layout=layout.encode()):
            _, _, served = get_server_page()
        self.assertEqual(get("/.preview/page")[2], served)

    def test_a_layout_that_allows_only_its_own_scripts_still_reloads(self):
        csp = ('<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
               '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; script-src \'self\'; '
               'connect-src \'self\'">\n<title>{title}</title></head><body><p>{{{{.PageTitle}}}}</p>'
               '<script>document.title = "inline ran";</script></body></html>\n')
        preview = self.start(csp.format(title="Strict"))
        self.browser.open(URL)
        self.title_becomes("Strict")
        self.mark_document()
        preview.save(csp.format(title="Strict again"))
        self.title_becomes("Strict again")
        self.assert_new_document()

    def test_warnings_show_as_a_list_that_can_be_dismissed(self):
        layout = ('<!DOCTYPE html>\n<html><head><title>Warned</title></head><body>\n'
                  '<a href="{{"javascript:alert(1)"}}">{{.PageTitle}}</a>\n</body></html>\n')
        self.start(layout)
        self.browser.open(URL)
        box = "document.getElementById('todo-preview-warnings')"
        text = wait_until("the list of warnings", lambda: self.browser.eval(f"({box} || {{}}).textContent"))
        self.assertIn("1 warning", text)
        self.assertRegex(text, r"warning: layout\.html:3:\d+: ")
        self.assertIn("[filtered-value]", text)
        # The page under it is the page, untouched: the value was replaced by the filter.
        self.assertEqual(self.browser.eval("document.querySelector('a').getAttribute('href')"), "#ZunsafeZ")
        self.assertTrue(self.browser.eval(f"{box}.querySelector('button').click(), true"))
        self.assertFalse(self.browser.eval(f"!!{box}"))
        # Dismissed for this version of the layout: a reload does not bring it back.
        self.mark_document()
        self.browser.call("Page.reload")
        wait_until("the reloaded page", lambda: self.browser.eval("document.readyState === 'complete' && "
                                                                  "window.todoMark === undefined"))
        settled = self.browser.call("Runtime.evaluate", {
            "expression": f"window.todoPreview.warnings.then(() => !!{box})", "awaitPromise": True,
            "returnByValue": True})
        self.assertFalse(settled["result"]["value"])

    def test_the_explain_view_lists_every_action_with_its_context(self):
        layout = ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>{{.PageTitle}}</title>\n'
                  '<style>p { color: {{"red"}}; }</style></head>\n'
                  '<body>{{define "item"}}<li>{{.Title}}</li>{{end}}\n'
                  '<a href="/find?q={{.PageTitle}}" title="{{.PageTitle}}">{{.PageTitle}}</a>\n'
                  '<button onclick="go({{.PageTitle}})">go</button>\n'
                  '<ul>{{range .Todos}}{{template "item" .}}{{end}}</ul>\n'
                  '<p title="{{template "item" index .Todos 0}}"></p>\n'
                  '<script>var t = {{.Todos}};</script></body></html>\n')
        self.start(layout)
        self.browser.open(URL + ".preview/explain")
        rows = wait_until("the table of actions", lambda: self.browser.eval(
            "Array.from(document.querySelectorAll('table.actions tbody tr'))"
            ".map(r => Array.from(r.cells).map(c => c.textContent).concat([r.querySelector('code').className]))"))
        expected = [  # the action, what it prints into, its context, its colour, its call site
            ("{{.PageTitle}}", "<title>", "<title>", "text", None),
            ('{{"red"}}', "<style>", "style", "style", None),
            ("{{.Title}}", "", "element content", "text", "layout.html:7:21"),
            ("{{.Title}}", "title", "attribute value", "attribute-value", "layout.html:8:11"),
            ("{{.PageTitle}}", "href", "URL", "url", None),
            ("{{.PageTitle}}", "title", "attribute value", "attribute-value", None),
            ("{{.PageTitle}}", "", "element content", "text", None),
            ("{{.PageTitle}}", "onclick", "script", "script", None),
            ("{{.Todos}}", "<script>", "script", "script", None),
        ]
        self.assertEqual(len(rows), len(expected), rows)
        for (place, action, into, lands, steps, colour), (want_action, want_into, want_context, want_colour, call) \
                in zip(rows, expected):
            with self.subTest(action=action, lands=lands):
                self.assertRegex(place, r"^\d+:\d+$")
                self.assertEqual((action, into, colour), (want_action, want_into, "ctx-" + want_colour))
                self.assertIn(want_context, lands)
                if call:
                    self.assertTrue(lands.endswith(f", when called from {call}"), lands)
                else:
                    self.assertNotIn("called from", lands)
                self.assertNotEqual(steps, "none")
        # The legend counts every action once, by its context.
        legend = self.browser.eval(
            "Array.from(document.querySelectorAll('ul.legend li'))"
            ".map(li => [li.querySelector('.swatch').className, parseInt(li.querySelector('.count').textContent)])")
        self.assertEqual(sum(n for _, n in legend), len(expected))
        # Each context in the colour of its kind, the kinds together.
        colours = [cls.removeprefix("swatch ctx-") for cls, _ in legend]
        self.assertEqual(colours, ["text", "text", "attribute-value", "url", "script", "script", "style"])
        # Each mark in the source is reachable with the keyboard and shows its context on focus.
        # One mark per action in the source; the define's action, printed in two contexts, is one
        # mark that names both.
        marks = self.browser.eval("Array.from(document.querySelectorAll('pre.source .act[tabindex=\"0\"]'))"
                                  ".map(a => [a.className, a.querySelector('.info').textContent])")
        self.assertEqual(len(marks), len(expected) - 1)
        several = [info for cls, info in marks if "ctx-several" in cls]
        self.assertEqual(len(several), 1, marks)
        self.assertIn("element content", several[0])
        self.assertIn("attribute value", several[0])
        shown = self.browser.eval(
            "(() => { const a = document.querySelectorAll('pre.source .act')[3]; a.focus();"
            " const i = a.querySelector('.info'); return [getComputedStyle(i).display, i.textContent]; })()")
        self.assertEqual(shown[0], "block")
        self.assertTrue(shown[1].startswith("Into href: lands inside a double-quoted URL"), shown[1])
        self.assertIn("Escaping:", shown[1])
        # Every text is legible: at least 4.5:1 against what it is drawn on.
        script = test_browser.CONTRAST.strip().removeprefix("<script>").removesuffix("</script>")
        self.browser.eval(script)
        report = json.loads(self.browser.eval("document.getElementById('contrast-report').textContent"))
        self.assertGreater(report["checked"], 10, report)
        self.assertGreaterEqual(report["min"], 4.5, f"text contrast below 4.5:1: {report['worst']}")


def get_server_page():
    """The page todo-server sends on port 8000 (a harness.Server must be running)."""
    with harness.connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        head, body = harness.Reader(s).response()
    return 200, head, body


class PreviewOverHttp(unittest.TestCase):
    def start(self, layout=PAGE.format(title="Plain"), **kw):
        preview = Preview(layout, **kw)
        self.addCleanup(preview.stop)
        return preview

    def test_the_page_is_the_servers_with_the_script_at_its_end(self):
        layout = PAGE.format(title="Same")
        self.start(layout)
        status, head, body = get("/")
        with harness.Server(layout=layout.encode()):
            _, server_head, served = get_server_page()
        self.assertEqual(status, 200)
        self.assertIn(b"\r\nContent-Type: text/html; charset=utf-8\r\n", head)
        self.assertTrue(body.startswith(served), body)
        self.assertRegex(body[len(served):].decode(), r'^<script src="/\.preview/live\.js" data-generation="\d+">'
                                                      r'</script>\n$')
        # Every path gets the page, as from the server.
        for path in ("/style.css", "/a/b?c=d", "/.preview"):
            with self.subTest(path):
                self.assertEqual(get(path)[2], body)

    def test_a_page_that_cannot_carry_the_script_is_shown_under_a_banner(self):
        cases = [
            ("not HTML", "Hello {{.PageTitle}}\n", "would not serve this page as HTML", b"text/plain; charset=utf-8"),
            ("empty", "", "The page is empty", None),
            ("cut", "<!DOCTYPE html><p>{{.PageTitle}}</p>{{index .Todos 7}}<p>after</p>",
             "index out of range", b"text/html; charset=utf-8"),
        ]
        for name, layout, headline, served_type in cases:
            with self.subTest(name):
                preview = self.start(layout)
                status, head, body = get("/")
                self.assertEqual(status, 200)
                self.assertIn(b"Content-Type: text/html; charset=utf-8", head)
                self.assertIn(headline.encode(), body)
                self.assertIn(b'<iframe class="page"', body)
                self.assertIn(b'<script src="/.preview/live.js"', body)
                # The frame's page is the server's, bytes and type.
                with harness.Server(layout=layout.encode()):
                    _, server_head, served = get_server_page()
                _, frame_head, framed = get("/.preview/page")
                self.assertEqual(framed, served)
                found = re.search(rb"\r\nContent-Type: ([^\r]*)\r\n", frame_head)
                self.assertEqual(found and found.group(1), served_type)
                self.assertEqual(found and found.group(1),
                                 (lambda m: m and m.group(1))(re.search(rb"\r\nContent-Type: ([^\r]*)\r\n", server_head)))
                preview.stop()

    def test_the_start_line_and_the_address(self):
        preview = self.start()
        self.assertEqual(preview.start_line,
                         "todo-layout-check: previewing layout.html at http://127.0.0.1:8001/ (on this machine "
                         "only; --listen ADDR:PORT serves another address); Ctrl-C stops it\n")
        # Loopback only: another address of this machine is refused.
        subprocess.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"], check=False)
        with self.assertRaises(OSError):
            get("/", host="10.77.0.1")
        preview.stop()
        everywhere = self.start(args=("--listen", ":8001"))
        self.assertIn("on every local address", everywhere.start_line)
        self.assertEqual(get("/", host="10.77.0.1")[0], 200)

    def test_on_loopback_only_its_own_names_are_answered(self):
        preview = self.start()
        for host_field in ("127.0.0.1:8001", "localhost:8001", "[::1]:8001"):
            with self.subTest(host_field):
                self.assertEqual(get("/", host_field=host_field)[0], 200)
        # A name that only points at this machine (as a web site's may, to reach the preview
        # through a visitor's browser) is refused, for the page and for the preview's own views.
        for path in ("/", "/.preview/explain", "/.preview/status", "/.preview/events"):
            for host_field in ("attacker.example:8001", "127.0.0.1:9", "localhost", ""):
                with self.subTest(path=path, host=host_field):
                    status, _, body = get(path, host_field=host_field)
                    self.assertEqual(status, 403)
                    self.assertNotIn(b"PageTitle", body)
        preview.stop()
        # On an address given by the user, any name is answered.
        subprocess.run(["ip", "addr", "add", "10.77.0.2/32", "dev", "lo"], check=False)
        self.start(args=("--listen", "10.77.0.2:8001"))
        self.assertEqual(get("/", host="10.77.0.2", host_field="todo.test:8001")[0], 200)

    def test_wrong_command_lines(self):
        cases = [
            (["--listen", "nowhere"], "--listen needs ADDR:PORT"),
            (["--listen", "127.0.0.1:99999"], "port from 0 to 65535"),
            (["--listen", "300.1.1.1:80"], "not an IPv4 address"),
            (["--listen"], "--listen needs ADDR:PORT"),
            (["--bogus"], "unknown option"),
            (["a.html", "b.html"], "one layout file"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = subprocess.run([checker_binary(), "--preview", *args], capture_output=True, timeout=30)
                self.assertEqual((proc.returncode, proc.stdout), (2, b""))
                self.assertIn(message, proc.stderr.decode())
                self.assertTrue(proc.stderr.decode().endswith(
                    "\nusage: todo-layout-check --preview [--listen ADDR:PORT] [FILE]\n"), proc.stderr)

    def test_a_taken_port_is_reported(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", PORT))
            s.listen()
            proc = subprocess.run([checker_binary(), "--preview", "x.html"], capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(),
                         "todo-layout-check: cannot listen on 127.0.0.1:8001: address already in use\n")

    def test_bad_input_shows_the_reason_and_the_preview_keeps_running(self):
        def missing(path):
            if os.path.exists(path):
                os.remove(path)

        def directory(path):
            missing(path)
            os.mkdir(path)

        def unreadable(path):
            save(path, PAGE.format(title="Hidden"))
            os.chmod(path, 0)

        def too_large(path):
            with open(path + ".tmp", "wb") as f:
                f.truncate((4 << 30) + 1)  # sparse: nothing is written, and the preview reads nothing
            os.replace(path + ".tmp", path)

        cases = [
            ("missing", missing, "open layout.html: no such file or directory"),
            ("directory", directory, "read layout.html: is a directory"),
            ("too large", too_large, "the server takes a layout of at most 4294967294"),
        ]
        if shutil.which("setpriv"):
            cases.append(("unreadable", unreadable, "open layout.html: permission denied"))
        # Root reads anything; without these capabilities the mode bits apply.
        drop = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
                "--bounding-set=-dac_override,-dac_read_search", "--"] if shutil.which("setpriv") else []
        preview = self.start(wrap=drop)
        for name, spoil, reason in cases:
            with self.subTest(name):
                spoil(preview.path)
                status, head, body = wait_until("the error page", lambda: (lambda r: r if r[0] == 500 else None)(
                    get("/")))
                self.assertIn(b"Content-Type: text/html; charset=utf-8", head)
                self.assertIn(reason.encode(), body)
                self.assertIn(b"cannot be read", body)
                self.assertTrue(preview.alive())
                if os.path.isdir(preview.path):
                    os.rmdir(preview.path)
                elif os.path.exists(preview.path):
                    os.remove(preview.path)
                preview.save(PAGE.format(title=name))
                _, _, page = get("/")
                self.assertIn(f"<title>{name}</title>".encode(), page)

    def test_the_previews_pages_carry_no_markup_or_control_bytes_from_the_layout(self):
        hostile = '<b id="x">\x00\x01\x1b[31m</b>'
        cases = [
            ("explain view", "<!DOCTYPE html>\n<p>" + hostile + '{{"\\x00"}}{{.PageTitle}}</p>\n', "/.preview/explain", 200),
            ("error page", "<!DOCTYPE html>\n<p>" + hostile + "{{.PageTitle</p>\n", "/", 500),
        ]
        for name, layout, path, want in cases:
            with self.subTest(name):
                preview = self.start(layout)
                status, _, body = get(path)
                preview.stop()
                self.assertEqual(status, want)
                self.assertIsNone(re.search(rb"[\x00-\x08\x0b-\x1f\x7f]", body), body)
                self.assertNotIn(b'<b id="x">', body)
                self.assertIn(b"&lt;b id=&#34;x&#34;&gt;", body)
                self.assertIn(b"\\x00", body)  # shown escaped, by the report or by the page

    def test_only_the_layout_and_the_previews_own_files_are_served(self):
        self.start()
        page = get("/")[2]
        own = {path: get(path)[2] for path in ("/.preview/live.js", "/.preview/preview.css")}
        paths = [
            "/.preview/../../etc/passwd",
            "/.preview/%2e%2e/%2e%2e/etc/passwd",
            "/.preview/..%2f..%2fetc%2fpasswd",
            "/.preview/live.js/../../../../etc/passwd",
            "/.preview//etc/passwd",
            "/.preview/etc/passwd",
            "/.preview/%2fetc%2fpasswd",
            "/../../../../etc/passwd",
            "/etc/passwd",
            "/.preview/layout.html",
            "/layout.html",
        ]
        for path in paths:
            with self.subTest(path):
                hops = 0
                status, head, body = get(path)
                while status == 301 and hops < 5:
                    location = re.search(rb"\r\nLocation: ([^\r]*)\r\n", head).group(1).decode()
                    self.assertTrue(location.startswith("/"), location)
                    status, head, body = get(location)
                    hops += 1
                self.assertNotIn(b"root:", body)
                if status == 200:
                    self.assertIn(body, [page, *own.values()])
                else:
                    self.assertEqual((status, body), (404, b"404 page not found\n"))

    def test_events_report_a_change_and_their_number_is_bounded(self):
        preview = self.start()

        def stream():
            s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
            s.sendall(b"GET /.preview/events?since=1 HTTP/1.1\r\nHost: localhost:8001\r\n\r\n")
            data = b""
            while not re.search(rb"retry: \d+\n\n", data):
                data += s.recv(4096)
            return s, data

        first, data = stream()
        self.assertIn(b"Content-Type: text/event-stream", data)
        self.assertIn(b"retry: 500\n\n", data)
        # Many more streams than the cap: the extra ones end at once, telling the browser to try
        # again later; pages are still served; memory stays bounded.
        before = preview.rss_kib()
        held, refused = [], 0
        for _ in range(200):
            s, data = stream()
            if b"retry: 3000\n\n" in data:
                refused += 1
                s.close()
            else:
                self.assertIn(b"retry: 500\n\n", data)
                held.append(s)  # never read again
        self.assertEqual(len(held), 15)
        self.assertEqual(refused, 185)
        self.assertEqual(get("/")[0], 200)
        self.assertLess(preview.rss_kib() - before, 32 * 1024)
        # A change reaches every held stream as one event, and the stream ends.
        preview.save(PAGE.format(title="Changed"))
        for s in [first] + held[:3]:
            data = b""
            s.settimeout(30)
            while b"0\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertRegex(data, rb"event: reload\ndata: \d+\n\n")
        for s in [first] + held:
            s.close()
        # A change written into the file in place (not by replacing it) is seen as well.
        since = json.loads(get("/.preview/status")[2])["generation"]
        with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
            s.sendall(f"GET /.preview/events?since={since} HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n\r\n".encode())
            data = b""
            while b"retry: 500" not in data:
                data += s.recv(4096)
            with open(preview.path, "r+b") as f:
                f.seek(0, os.SEEK_END)
                f.write(b"<p>appended</p>\n")
            while b"event: reload" not in data:
                chunk = s.recv(4096)
                self.assertTrue(chunk, "the stream ended without an event")
                data += chunk
        self.assertIn(b"<p>appended</p>", get("/")[2])
        # The slots come back: a new stream is held again.
        s, data = wait_until("a free slot", lambda: (lambda r: r if b"retry: 500" in r[1] else r[0].close())(stream()))
        s.close()


if __name__ == "__main__":
    test_browser.enter_namespace()
    unittest.main()
