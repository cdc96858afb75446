#!/usr/bin/env python3
"""live_page_probe.py -- opens a page in headless Chromium, waits in real time until it has
received events, then prints its DOM on standard output and saves a screenshot. Talks to
Chromium over the DevTools protocol on a pipe (--remote-debugging-pipe), so it needs
nothing beyond the standard library.

usage: live_page_probe.py PAGE_URL SCREENSHOT_PNG PROFILE_DIR [MIN_EVENTS]
Exit status 0 once the page showed MIN_EVENTS (default 20) events, 1 after 40 s without.

usage: live_page_probe.py --narrow PAGE_URL SCREENSHOT_PNG PROFILE_DIR WIDTH
Opens the page in a viewport WIDTH pixels wide (a phone's), waits until it has shown
events, saves a screenshot and prints what the layout looks like as "name: value" lines:
the page's width against the viewport, the boxes that stick out of it, the collection
names the rate table cuts, and the colour scheme of the scrolling list. Exit status 1
when no events came within 40 s.

usage: live_page_probe.py --messages PAGE_URL PROFILE_DIR
With ?messages=1, changes the filter on the open connection and prints what it saw, and
what the page concluded from the events that followed (the daemon took the filter, or
seems to ignore messages).
usage: live_page_probe.py --controls PAGE_URL PROFILE_DIR DIDS
Uses the page's controls as a person would, in one browser session, and prints what it saw
as "name: value" lines: pause and resume, the collection filter (com.example.feed.post),
the DID filter (DIDS, comma-separated; give ones the stream carries often) and the page
opened with compress=true. Exit status 1 when a step's condition never came.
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


class Page:
    """One tab of the browser, driven by JavaScript expressions."""

    def __init__(self, browser):
        self.browser = browser
        page = next(t for t in browser.call("Target.getTargets")["targetInfos"] if t["type"] == "page")
        self.session = browser.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]

    def open(self, url):
        self.browser.call("Page.navigate", {"url": url}, self.session)

    def js(self, expression):
        result = self.browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                                   self.session)["result"]
        return result.get("value")

    def wait(self, what, expression, timeout=40):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.js(expression):
                return
            time.sleep(0.1)
        raise TimeoutError(f"{what}: not within {timeout} s")

    def submit(self, collections, dids):
        self.js(f"document.getElementById('collections').value = {json.dumps(collections)};"
                f"document.getElementById('dids').value = {json.dumps(dids)};"
                "document.getElementById('connect').requestSubmit()")


RECEIVED = "Number(document.body.dataset.received || 0)"
STATE = "document.getElementById('state')"
ROWS = "[...document.querySelectorAll('#events li')]"


def session(profile: str, steps) -> int:
    """Runs `steps(page, seen)` in one browser session, then prints what it saw (also when a
    wait timed out, which makes the status 1)."""
    browser = Browser(profile)
    seen = {}
    try:
        steps(Page(browser), seen)
    except TimeoutError as e:
        print(e, file=sys.stderr)
        return 1
    finally:
        for name, value in seen.items():
            print(f"{name}: {value}")
        browser.close()
    return 0


def controls(url: str, profile: str, dids: str) -> int:
    return session(profile, lambda page, seen: controls_steps(page, seen, url, dids))


def controls_steps(page, seen, url, dids):
    page.open(url)
    page.wait("events shown", f"{RECEIVED} >= 20 && {STATE}.className == 'state open'")

    # Pause: the list holds still while events keep arriving; Resume shows newer ones.
    # The click and the snapshot run in one evaluation: no redraw can come between them.
    frozen = page.js("document.getElementById('pause').click();"
                     f"{ROWS}.map((li) => li.textContent).join('\\n')")
    at_pause = page.js(RECEIVED)
    # The count shown is updated by the same redraw that would update the list.
    page.wait("events while paused", f"{RECEIVED} >= {at_pause + 100}")
    seen["paused_list_unchanged"] = page.js(f"{ROWS}.map((li) => li.textContent).join('\\n')") == frozen
    seen["paused_note"] = page.js("document.getElementById('pauseNote').textContent")
    seen["pause_button"] = page.js("document.getElementById('pause').textContent")
    page.js("document.getElementById('pause').click()")
    page.wait("the list after resuming",
              f"{ROWS}.map((li) => li.textContent).join('\\n') != {json.dumps(frozen)}", 10)
    seen["resumed_button"] = page.js("document.getElementById('pause').textContent")

    # The collection filter reconnects with wantedCollections.
    page.submit("com.example.feed.post", "")
    page.wait("filtered events", f"{STATE}.className == 'state open' && {RECEIVED} >= 20")
    seen["collection_state"] = page.js(f"{STATE}.textContent")
    seen["collection_page_url"] = page.js("location.search")
    seen["collection_rows"] = page.js(f"{ROWS}.length")
    seen["collection_rows_other"] = page.js(
        f"{ROWS}.filter((li) => !/ com\\.example\\.feed\\.post\\//.test(li.querySelector('.what').textContent)).length")

    # The DID filter, the collections cleared.
    page.submit("", dids)
    page.wait("events of the wanted DIDs", f"{STATE}.className == 'state open' && {RECEIVED} >= 2")
    wanted = json.dumps([d.strip() for d in dids.split(",")])
    seen["did_state"] = page.js(f"{STATE}.textContent")
    seen["did_rows"] = page.js(f"{ROWS}.length")
    seen["did_rows_other"] = page.js(
        f"{ROWS}.filter((li) => !{wanted}.includes(li.querySelector('.did').textContent)).length")

    # compress=true: a clear message instead of a connection that shows nothing.
    page.open(url.replace("/subscribe", "/subscribe?compress=true"))
    page.wait("the page with compress=true", f"{STATE}.textContent.includes('compress=true')", 10)
    seen["compress_state_class"] = page.js(f"{STATE}.className")
    seen["compress_state"] = page.js(f"{STATE}.textContent")


def messages(url: str, profile: str) -> int:
    """With ?messages=1: the filter fields send a filter message on the open connection
    (the counts go on, the state says the filter was sent), then the page says what the
    events that follow show. Against a daemon that reads messages, the newest rows are all
    of the new filter; against one that does not, events outside it keep coming."""
    return session(profile, lambda page, seen: messages_steps(page, seen, url))


def messages_steps(page, seen, url):
    page.open(url + "&messages=1")
    page.wait("events shown", f"{RECEIVED} >= 20 && {STATE}.className == 'state open'")
    before = page.js(RECEIVED)
    page.submit("com.example.feed.post", "")
    page.wait("the filter message sent", f"{STATE}.textContent.startsWith('filter sent on')", 10)
    seen["counts_kept"] = page.js(RECEIVED) >= before
    seen["state"] = page.js(f"{STATE}.textContent")
    seen["page_url"] = page.js("location.search")
    # The verdict needs events from after the grace the page gives events in flight.
    page.wait("the page's verdict on the filter",
              f"/ match it$| ignore messages /.test({STATE}.textContent)", 30)
    seen["verdict_state"] = page.js(f"{STATE}.textContent")
    seen["verdict_class"] = page.js(f"{STATE}.className")
    # Events the daemon sent before it took the message may still be on their way in (a
    # loaded browser reads late): wait until the newest 30 rows are all posts, which the
    # whole stream, posts a fraction of it, does not give by chance. Against a daemon that
    # ignores messages they never are: count the others among them.
    other = (f"{ROWS}.slice(0, 30).filter((li) => !/ com\\.example\\.feed\\.post\\//.test("
             "li.querySelector('.what').textContent)).length")
    if "match it" in seen["verdict_state"]:
        page.wait("the newest rows all of the new filter", f"{ROWS}.length >= 30 && {other} == 0", 30)
    seen["newest_other"] = page.js(other)


LAYOUT = """(() => {
  const width = document.documentElement.clientWidth;
  const boxes = ['header', 'form', '#url', '#collections', '#dids', '#state', '.totals > div', '.rates > div',
                 '.latest', 'table', 'ol#events'];
  const outside = [];
  for (const selector of boxes) {
    for (const el of document.querySelectorAll(selector)) {
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.right > width + 0.5) outside.push(selector + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
    }
  }
  const cut = [...document.querySelectorAll('#byCollection td.name, #byKind td.name')]
    .filter((td) => td.scrollWidth > td.clientWidth + 1 || td.getBoundingClientRect().right > width + 0.5)
    .map((td) => td.textContent);
  const list = getComputedStyle(document.getElementById('events'));
  // Commit rows whose operation and collection ("create com.example.feed.post/") do not
  // show whole: cut by the row's clip or beyond the viewport.
  let commitRows = 0;
  let collectionHidden = 0;
  for (const li of document.querySelectorAll('#events li')) {
    const what = li.querySelector('.what');
    if (!what || !li.querySelector('.kind-commit')) continue;
    commitRows++;
    const text = what.firstChild;
    const range = document.createRange();
    range.setStart(text, 0);
    range.setEnd(text, text.textContent.indexOf('/') + 1);
    const edge = range.getBoundingClientRect().right;
    let clip = width;
    for (let el = what; el && el !== li.parentElement; el = el.parentElement) {
      if (getComputedStyle(el).overflowX !== 'visible') clip = Math.min(clip, el.getBoundingClientRect().right);
    }
    if (edge > clip + 0.5) collectionHidden++;
  }
  return JSON.stringify({
    commit_rows: commitRows,
    collection_hidden: collectionHidden,
    viewport: width,
    page_width: document.documentElement.scrollWidth,
    outside: outside.join('; '),
    collections: document.querySelectorAll('#byCollection td.name').length,
    cut_names: cut.join(', '),
    list_color_scheme: list.colorScheme,
    list_scrollbar_color: list.scrollbarColor,
  });
})()"""


def narrow(url: str, screenshot: str, profile: str, width: int) -> int:
    return session(profile, lambda page, seen: narrow_steps(page, seen, url, screenshot, width))


def narrow_steps(page, seen, url, screenshot, width):
    page.browser.call("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": 800, "deviceScaleFactor": 1, "mobile": True}, page.session)
    page.open(url)
    # Several collections in the rate table, and enough rows to scroll the list.
    page.wait("events shown", f"{RECEIVED} >= 150 && {STATE}.className == 'state open' && "
                              "document.querySelectorAll('#byCollection td.name').length >= 3")
    time.sleep(0.6)  # one more redraw with everything
    seen.update(json.loads(page.js(LAYOUT)))
    shot = page.browser.call("Page.captureScreenshot", {"format": "png"}, page.session)["data"]
    with open(screenshot, "wb") as f:
        f.write(base64.b64decode(shot))


if __name__ == "__main__":
    if sys.argv[1] == "--controls":
        sys.exit(controls(sys.argv[2], sys.argv[3], sys.argv[4]))
    if sys.argv[1] == "--messages":
        sys.exit(messages(sys.argv[2], sys.argv[3]))
    if sys.argv[1] == "--narrow":
        sys.exit(narrow(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])))
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 20))
