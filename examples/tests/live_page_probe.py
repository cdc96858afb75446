#!/usr/bin/env python3
"""live_page_probe.py -- opens a page in headless Chromium, waits in real time until it has
received events, then prints its DOM on standard output and saves a screenshot. Talks to
Chromium over the DevTools protocol on a pipe (--remote-debugging-pipe), so it needs
nothing beyond the standard library.

usage: live_page_probe.py PAGE_URL SCREENSHOT_PNG PROFILE_DIR [MIN_EVENTS]
Exit status 0 once the page showed MIN_EVENTS (default 20) events, 1 after 40 s without.
"""
import base64
import json
import os
import subprocess
import sys
import time


class Browser:
    def __init__(self, profile: str):
        # Chromium reads commands from fd 3 and writes answers to fd 4.
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1280,900", "--hide-scrollbars",
                 "--remote-debugging-pipe", "about:blank"]

        def wire_fds():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self.proc = subprocess.Popen(["chromium"] + flags, pass_fds=(3, 4), preexec_fn=wire_fds,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_chrome, 1 << 20)
                if not chunk:
                    raise RuntimeError("chromium went away")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main(url: str, screenshot: str, profile: str, min_events: int) -> int:
    browser = Browser(profile)
    try:
        page = next(t for t in browser.call("Target.getTargets")["targetInfos"] if t["type"] == "page")
        session = browser.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]
        browser.call("Page.navigate", {"url": url}, session)
        probe = ("JSON.stringify({received: Number(document.body.dataset.received || 0),"
                 " state: (document.getElementById('state') || {}).className || ''})")
        status = {}
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            result = browser.call("Runtime.evaluate", {"expression": probe, "returnByValue": True}, session)
            status = json.loads(result["result"].get("value") or "{}")
            if status.get("received", 0) >= min_events and status.get("state") == "state open":
                break
            time.sleep(0.2)
        else:
            print(f"the page showed no events within 40 s: {status}", file=sys.stderr)
            return 1
        time.sleep(0.6)  # let the page redraw once more with everything it has
        dom = browser.call("Runtime.evaluate", {"expression": "document.documentElement.outerHTML",
                                                "returnByValue": True}, session)["result"]["value"]
        shot = browser.call("Page.captureScreenshot", {"format": "png"}, session)["data"]
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot))
        sys.stdout.write(dom)
        return 0
    finally:
        browser.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 20))
