#!/usr/bin/env python3
"""The guide page in a real browser (headless Chromium over the DevTools pipe).

Renders both openings with the guide_render tool, then checks in the browser:
- the copy buttons: "已复制" when the clipboard write is granted; when it is refused, the code
  box's text becomes the whole selection and the button says "已选中，请按复制快捷键";
- the layout: two columns on a desktop width, one column and no sideways scrolling at 400 px,
  both illustrations loaded from their data URLs;
- screenshots of every case are left in the output folder for a person to look at.

Usage: guide_browser_test.py <guide_render> <output folder>
Skips (exit 0 with a note) when no Chromium is installed.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

BROWSERS = ("chromium", "chromium-browser", "google-chrome")
COPIED = "已复制"
SELECTED = "已选中，请按复制快捷键"
FOLDER = '/home/张伟/文档/a <b> & "c" 长长长长长长长长长长长长长长的目录名/Lumaret'
MAX_MESSAGES = 10000


class Browser:
    """One headless Chromium, spoken to over --remote-debugging-pipe (fd 3 in, fd 4 out)."""

    def __init__(self, executable, profile):
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire():
            # Through fresh descriptors first: a pipe end may itself be 3 or 4.
            reader, writer = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(reader, 3)
            os.dup2(writer, 4)

        self.proc = subprocess.Popen(
            [executable, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--hide-scrollbars", "--remote-debugging-pipe", "--user-data-dir=" + profile,
             "about:blank"],
            pass_fds=(3, 4), preexec_fn=wire,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self.session = None

    def _read_message(self):
        while b"\0" not in self._buffer:
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                raise RuntimeError("browser closed the DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        for _ in range(MAX_MESSAGES):
            reply = self._read_message()
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
        raise RuntimeError("no reply to " + method)

    def open_page(self, width, height):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.call("Emulation.setFocusEmulationEnabled", {"enabled": True})
        return target["targetId"]

    def close_page(self, target_id):
        self.call("Target.closeTarget", {"targetId": target_id}, session=False)
        self.session = None

    def navigate(self, url):
        self.call("Page.enable")
        self.call("Page.navigate", {"url": url})
        for _ in range(MAX_MESSAGES):
            message = self._read_message()
            if message.get("method") == "Page.loadEventFired":
                return
        raise RuntimeError("page did not load")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def click(self, selector):
        box = self.evaluate(
            "(() => { const e = document.querySelector(%s); e.scrollIntoView({block: 'center'});"
            " const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];"
            " })()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                   "button": "left", "clickCount": 1})

    def wait_for(self, expression, attempts=200):
        # Bounded: each attempt is one round trip to the page.
        for _ in range(attempts):
            value = self.evaluate(expression)
            if value:
                return value
        return self.evaluate(expression)

    def screenshot(self, path):
        height = self.evaluate("document.documentElement.scrollHeight")
        shot = self.call("Page.captureScreenshot",
                         {"format": "png", "captureBeyondViewport": True,
                          "clip": {"x": 0, "y": 0, "scale": 1,
                                   "width": self.evaluate("window.innerWidth"),
                                   "height": height}})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except Exception:  # noqa: BLE001 - the browser may already be gone
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)


def check(condition, what, failures):
    print(("ok    " if condition else "FAIL  ") + what)
    if not condition:
        failures.append(what)


def main():
    render, out_dir = sys.argv[1], sys.argv[2]
    executable = next((shutil.which(b) for b in BROWSERS if shutil.which(b)), None)
    if not executable:
        print("skipped: no Chromium installed")
        return 0
    os.makedirs(out_dir, exist_ok=True)
    pages = {}
    for opening, fresh in (("fresh", "1"), ("adopted", "0")):
        page = os.path.join(out_dir, "guide-%s.html" % opening)
        subprocess.run([render, FOLDER, fresh, page], check=True)
        pages[opening] = page

    failures = []
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(executable, profile)
        try:
            browser.call("Browser.getVersion", session=False)
            for opening, page in pages.items():
                url = "file://" + os.path.abspath(page)
                for width in (1280, 400):
                    target = browser.open_page(width, 900)
                    browser.navigate(url)
                    name = "%s-%d" % (opening, width)
                    browser.screenshot(os.path.join(out_dir, "guide-%s.png" % name))
                    images = browser.evaluate(
                        "Array.from(document.images).map(i => i.complete && i.naturalWidth)")
                    check(images == [700, 700], name + ": both illustrations load", failures)
                    overflow = browser.evaluate(
                        "document.documentElement.scrollWidth - window.innerWidth")
                    check(overflow <= 0, name + ": no sideways scrolling", failures)
                    columns = browser.evaluate(
                        "getComputedStyle(document.querySelector('.step'))"
                        ".gridTemplateColumns.split(' ').length")
                    check(columns == (2 if width > 650 else 1),
                          name + ": %d column(s) for the steps" % columns, failures)
                    shown = browser.evaluate("document.getElementById('folder').textContent")
                    check(shown == FOLDER, name + ": folder shown as text", failures)
                    browser.close_page(target)

            url = "file://" + os.path.abspath(pages["fresh"])
            for box in ("folder", "chrome", "edge"):
                button = '[data-copy="%s"]' % box
                for granted in (True, False):
                    target = browser.open_page(1280, 900)
                    origin_note = "granted" if granted else "refused"
                    browser.call("Browser.setPermission",
                                 {"permission": {"name": "clipboard-write"},
                                  "setting": "granted" if granted else "denied"},
                                 session=False)
                    browser.navigate(url)
                    # An earlier selection elsewhere must be replaced, not extended.
                    browser.evaluate(
                        "(() => { const r = document.createRange();"
                        " r.selectNodeContents(document.querySelector('h1'));"
                        " getSelection().addRange(r); })()")
                    browser.click(button)
                    label = browser.wait_for(
                        "(() => { const t = document.querySelector(%s).textContent;"
                        " return t === %s || t === %s ? t : ''; })()"
                        % (json.dumps(button), json.dumps(COPIED), json.dumps(SELECTED)))
                    text = browser.evaluate(
                        "document.getElementById(%s).textContent" % json.dumps(box))
                    selection = browser.evaluate("getSelection().toString()")
                    if granted:
                        check(label == COPIED, "%s %s: label %r" % (box, origin_note, label),
                              failures)
                        browser.call("Browser.setPermission",
                                     {"permission": {"name": "clipboard-read"},
                                      "setting": "granted"}, session=False)
                        copied = browser.evaluate("navigator.clipboard.readText()")
                        check(copied == text,
                              "%s %s: clipboard holds the box's text" % (box, origin_note),
                              failures)
                    else:
                        check(label == SELECTED, "%s %s: label %r" % (box, origin_note, label),
                              failures)
                        check(selection == text,
                              "%s %s: selection is the box's text" % (box, origin_note), failures)
                        browser.screenshot(os.path.join(out_dir, "guide-refused-%s.png" % box))
                    browser.close_page(target)
        finally:
            browser.close()

    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
