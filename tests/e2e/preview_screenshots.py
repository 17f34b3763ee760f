"""Makes the guide's pictures of the live preview: docs/screenshots/preview-error.png (the error
page for a layout that does not parse) and docs/screenshots/preview-explain.png (the explain view,
one action focused so that its context and escaping steps show).

    python3 tests/e2e/preview_screenshots.py [OUTPUT_FOLDER]

It runs the preview (LAYOUT_CHECK, default build/release/app/todo-layout-check) on
examples/linked.html in a private network namespace and takes the pictures with headless Chromium.
"""

import base64
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import test_browser  # noqa: E402
import test_preview  # noqa: E402


def shoot(browser, url, path, size, prepare=None):
    browser.call("Emulation.setDeviceMetricsOverride",
                 {"width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": False})
    browser.open(url)
    test_preview.wait_until("the page", lambda: browser.eval("document.readyState === 'complete'"))
    if prepare:
        browser.eval(prepare)
    data = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
    path.write_bytes(base64.b64decode(data))
    print(f"wrote {path}")


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / "screenshots"
    os.environ.setdefault("LAYOUT_CHECK", str(ROOT / "build" / "release" / "app" / "todo-layout-check"))
    linked = (ROOT / "examples" / "linked.html").read_text()
    broken = linked.replace("{{len .Todos}}", "{{lenn .Todos}}")
    assert broken != linked, "examples/linked.html no longer has the action this picture breaks"
    browser = test_preview.Chromium(test_browser.shutil.which("chromium"))
    try:
        preview = test_preview.Preview(broken)
        try:
            shoot(browser, test_preview.URL, out / "preview-error.png", (1000, 340))
            preview.save(linked)
            # The action in the link's query, focused as by the keyboard: its explanation shows.
            focus = ("(() => { const a = Array.from(document.querySelectorAll('pre.source .act'))"
                     ".find(e => e.textContent.startsWith('{{.PageTitle}}') && e.className.includes('url'));"
                     " a.focus({preventScroll: true}); })()")
            shoot(browser, test_preview.URL + ".preview/explain", out / "preview-explain.png", (1280, 820), focus)
        finally:
            preview.stop()
    finally:
        browser.close()


if __name__ == "__main__":
    test_browser.enter_namespace()
    main()
