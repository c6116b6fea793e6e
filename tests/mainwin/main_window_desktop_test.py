"""The main window end to end: the real program with the stand-in service, the loopback
node server and a private D-Bus session with dconf, driven through WebDriver.

The engine refuses to change the desktop's proxy settings as root, so a root run runs the
connect test again as an unprivileged user (uid 65534)."""

import contextlib
import json
import os
import subprocess
import tempfile
import unittest

from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                        WebDriverException)

from selenium.webdriver.common.action_chains import ActionChains

from ravu2_desktop import SOURCE_DIR, Desktop, replace_text, rerun_as_user, wait_until

EN = {
    "AUTH_INVALID_CREDENTIALS": "Incorrect email or password. Please check and try again.",
    "API_NETWORK_ERROR": "Unable to connect to server. Please check network and retry.",
}

# Records every bridge call the page makes from now on, as "namespace:method" (the channel
# each method sends), and can hold the answers of one channel. The shell's own globals are
# frozen, so the page's `window.app` methods are wrapped.
RECORDER = r"""
if (!window.__rec) {
  window.__rec = { calls: [], hold: null, held: [] };
  for (const [ns, methods] of Object.entries(window.app)) {
    if (!methods || typeof methods !== 'object') continue;
    for (const [name, fn] of Object.entries(methods)) {
      if (typeof fn !== 'function' || /^on[A-Z]/.test(name)) continue;
      const channel = `${ns}:${name}`;
      methods[name] = (payload, ...rest) => {
        window.__rec.calls.push({ channel, payload: payload === undefined ? null : payload });
        const answer = fn.call(methods, payload, ...rest);
        if (window.__rec.hold !== channel) return answer;
        return new Promise((resolve) => window.__rec.held.push(() => answer.then(resolve)));
      };
    }
  }
}
window.__rec.calls = [];
"""


def channels(d):
    return [c["channel"] for c in d.driver.execute_script("return window.__rec.calls;")]


def calls_of(d, channel):
    return [c["payload"] for c in d.driver.execute_script("return window.__rec.calls;") if c["channel"] == channel]


def texts(d, selector):
    return d.driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent.trim());", selector)


# The stand-in's announcement can open over any view at any moment; its close button dismisses it.
DISMISS_NOTICES = "for (const b of document.querySelectorAll('.dialog-overlay .dialog-close')) b.click();"


def click(d, selector):
    """A real click on the element, once no notice lies over it."""
    def attempt():
        d.driver.execute_script(DISMISS_NOTICES)
        try:
            d.wait_css(selector).click()
            return True
        except (ElementClickInterceptedException, ElementNotInteractableException):
            return False
    wait_until(attempt, what=f"a click on {selector}")


def sign_in(d, email, password):
    d.driver.execute_script(DISMISS_NOTICES)
    replace_text(d.wait_css("#email"), email)
    d.wait_css("#password").send_keys(password)
    click(d, ".login-submit")


def gsettings(d, *args):
    r = subprocess.run(["gsettings", *args], env=d.env, capture_output=True, text=True, timeout=20)
    return r.stdout.strip()


def ipc_trace(d):
    """The channels the main window called, in order, from the program's log."""
    out = []
    for line in d.app_log_text().splitlines():
        if "[ipc] call window=main " in line:
            out.append(line.rsplit("channel=", 1)[1].strip())
    return out


def node_fixture(folder, count):
    """The demo account with `count` nodes on closed loopback ports (a TCP test gets no answer)."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "tools", "standin-service", "fixture.json"), encoding="utf-8") as f:
        fixture = json.load(f)
    demo = fixture["demo"]["email"]
    account = next(a for a in fixture["accounts"] if a["email"] == demo)
    package = account["reply"]["package"][0]
    template = package["node"][0]
    countries = ["US", "JP", "HK", "RU", "AU", "AT", "AM", "SG", "DE", "GB", "FR", "CA"]
    names = ["Los Angeles", "Tokyo", "Hong Kong", "Moscow", "Sydney", "Vienna", "Yerevan", "Singapore",
             "Frankfurt", "London", "Paris", "Toronto"]
    package["node"] = [dict(template, id=f"n{i + 1:02d}", name=f"{names[i]} {i + 1:02d}", country=countries[i],
                            address="127.0.0.1", client_port=9, server_port=9) for i in range(count)]
    path = os.path.join(folder, "fixture-nodes.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(fixture, f)
    return path


# The rows of the shown rate table that are not wholly visible: outside the window, cut by an ancestor
# that clips its content, or covered by something else at the row's centre. Hit testing skips an
# element without pointer events (the overlay has none, so it never takes the hover from the name),
# so they are switched on for the probe and off again before the next pointer event.
HIDDEN_RATE_ROWS = """
const mask = document.querySelector('.node-dynamic-rule-mask--visible');
const hidden = [];
const saved = mask.style.pointerEvents;
mask.style.pointerEvents = 'auto';
for (const row of mask.querySelectorAll('tr')) {
  const r = row.getBoundingClientRect();
  const where = `${row.textContent.trim()} at ${Math.round(r.top)}..${Math.round(r.bottom)}`;
  if (r.height <= 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) {
    hidden.push(`${where}: outside the window ${innerWidth}x${innerHeight}`);
    continue;
  }
  for (let a = row.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    if (getComputedStyle(a).overflow === 'visible') continue;
    const c = a.getBoundingClientRect();
    if (r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5 || r.left < c.left - 0.5 || r.right > c.right + 0.5)
      hidden.push(`${where}: cut by ${a.className || a.tagName} at ${Math.round(c.top)}..${Math.round(c.bottom)}`);
  }
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!row.contains(hit)) hidden.push(`${where}: covered by ${hit ? hit.className || hit.tagName : 'nothing'}`);
}
mask.style.pointerEvents = saved;
return hidden;
"""


def rate_rows(d, case_name, at_bottom=False):
    """The rate column of the period table under a node's rate-case name, shown by hovering it
    (with the node's card scrolled to the bottom of the list when `at_bottom`); every row of the
    table must be wholly visible."""
    d.driver.execute_script(DISMISS_NOTICES)
    if d.wait_css(".home-mode:last-child").get_attribute("aria-pressed") != "true":
        click(d, ".home-mode:last-child")  # global mode shows the node card
    click(d, ".home-node-card")
    d.wait_css(".nodes-list .node-row")
    name = wait_until(lambda: next((e for e in d.driver.find_elements("css selector", ".nodes-list .node-dynamic-name")
                                    if e.text.strip() == case_name), None), what=f"a node of the case {case_name!r}")
    if at_bottom:
        d.driver.execute_script("arguments[0].closest('.node-row').scrollIntoView({block: 'end'})", name)
    ActionChains(d.driver).move_to_element(name).perform()
    mask = d.wait_css(".node-dynamic-rule-mask--visible")
    assert not (hidden := d.driver.execute_script(HIDDEN_RATE_ROWS)), f"rate rows not fully visible: {hidden}"
    rates = [td.text.strip() for td in mask.find_elements("css selector", "tbody td.node-dynamic-rate")]
    return rates


class MainWindow(unittest.TestCase):
    def test_start_up_sequences(self):
        """No login cache; a cache with auto-connect; a failed refresh; a window re-created from the tray.
        (A required update blocking auto-connect: update_desktop_test.py.)"""
        session = ("app:consumeStartupAutoRefresh", "auth:getSessionSummary", "auth:getSessionPackages",
                   "app:notifyBootstrapComplete", "auth:refreshSessionSummary", "settings:get", "vpn:start")
        start = ["app:consumeStartupAutoRefresh", "auth:getSessionSummary", "auth:getSessionPackages",
                 "app:notifyBootstrapComplete"]

        def path_since(d, mark):
            seen = [c for c in ipc_trace(d)[mark:] if c in session]
            # settings:get also serves the theme and the language; keep only the one before vpn:start.
            out = [c for c in seen if c != "settings:get"]
            if "vpn:start" in seen:
                out.insert(out.index("vpn:start"), "settings:get")
            return out

        with Desktop(standin=True, env={"RAVU2_TRACE_IPC": "1"}) as d:
            d.wait_css("#email")
            wait_until(lambda: "app:notifyBootstrapComplete" in ipc_trace(d), what="the boot")
            self.assertEqual(path_since(d, 0), ["app:consumeStartupAutoRefresh", "auth:getSessionSummary",
                                                "app:notifyBootstrapComplete"])
            sign_in(d, *d.standin.demo_account())
            d.wait_css(".home-status-ring")
            reply = d.invoke("settings:set", {"autoConnect": True, "proxyMode": "system-proxy"})
            self.assertTrue(reply["ok"] and reply["value"]["ok"], reply)

            # Login cache and auto-connect on the first start of the process.
            mark = len(ipc_trace(d))
            d.restart()
            d.wait_css(".home-status-ring")
            wait_until(lambda: "vpn:start" in ipc_trace(d)[mark:], what="the automatic connect")
            self.assertEqual(path_since(d, mark), start + ["auth:refreshSessionSummary", "settings:get", "vpn:start"])

            # The same start when the refresh fails: the cached session stays, no connect.
            d.standin.set_switch({"primary": {"status": 503}, "backup": {"status": 503}})
            mark = len(ipc_trace(d))
            seen = len(d.standin.requests())
            d.restart()
            d.wait_css(".home-status-ring")
            wait_until(lambda: "auth:refreshSessionSummary" in ipc_trace(d)[mark:], what="the refresh")
            # The service stays refused until the refresh has tried the backup too; on a
            # slow machine its request can come after the page has drawn its spinner.
            wait_until(lambda: any(r.get("role") == "backup" for r in d.standin.requests()[seen:]),
                       what="the refresh's request to the backup service")
            # The refresh button spins while the start-up refresh runs; the start-up ends with it.
            d.wait_js("return !document.querySelector('.home-topbar .loading-spinner')")
            self.assertEqual(path_since(d, mark), start + ["auth:refreshSessionSummary"])
            d.standin.set_switch({"primary": None, "backup": None})

            # A window re-created from the tray boots again without the start-up tasks.
            mark = len(ipc_trace(d))
            # The close button ends the view, which can take the click's answer with it; the
            # X server tells whether the window went (a notice over the button is closed first).
            def closed():
                if not d.x_windows("RAVU2"):
                    return True
                with contextlib.suppress(WebDriverException):
                    d.driver.execute_script(DISMISS_NOTICES)
                    d.driver.find_element("css selector", ".window-control--close").click()
                return False
            wait_until(closed, interval=0.5, what="the main window to go")
            d.launch_again()
            d.switch_to_url(d.page_url("index.html"))
            d.wait_css(".home-status-ring")
            wait_until(lambda: "app:notifyBootstrapComplete" in ipc_trace(d)[mark:], what="the second boot")
            self.assertEqual(path_since(d, mark), start)

    def test_login_errors_show_their_message(self):
        with Desktop(standin=True) as d:
            d.wait_css("#email")
            email, _ = d.standin.demo_account()
            sign_in(d, email, "wrong-password")
            card = d.wait_css(".notice-card-text")
            self.assertEqual(card.text, EN["AUTH_INVALID_CREDENTIALS"])
            d.screenshot("login-wrong-password")
            click(d, ".notice-card-dismiss")
            d.standin.proc.stop()
            sign_in(d, email, "demo-pass-2026")
            card = d.wait_css(".notice-card-text")
            self.assertEqual(card.text, EN["API_NETWORK_ERROR"])
            body = d.driver.execute_script("return document.body.innerText")
            self.assertNotIn("[object Object]", body)
            self.assertNotIn("error.", body)
            d.screenshot("login-service-down")

    def test_nodes_batches_selection_and_search(self):
        folder = tempfile.mkdtemp(prefix="ravu2-nodes-")
        with Desktop(standin=True, fixture=node_fixture(folder, 12)) as d:
            d.wait_css("#email")
            sign_in(d, *d.standin.demo_account())
            d.wait_css(".home-status-ring")
            d.driver.execute_script(RECORDER)
            click(d, ".home-mode[aria-pressed='false']:last-child")  # global mode shows the node card
            click(d, ".home-node-card")
            d.wait_css(".nodes-list .node-row")
            click(d, ".nodes-test-button")
            wait_until(lambda: len(calls_of(d, "nodeLatency:uploadResults")) == 1, what="the upload")
            batches = [p["nodeIds"] for p in calls_of(d, "nodeLatency:test")]
            self.assertEqual([len(b) for b in batches], [5, 5, 2])
            self.assertEqual(sum(batches, []), [f"n{i:02d}" for i in range(1, 13)])
            d.screenshot("nodes-tested")

            # A selection change during a test: the test stops, nothing is uploaded.
            d.driver.execute_script("window.__rec.calls = []; window.__rec.hold = 'nodeLatency:test';")
            click(d, ".nodes-test-button")
            wait_until(lambda: d.driver.execute_script("return window.__rec.held.length") == 1, what="a held batch")
            rows = d.driver.find_elements("css selector", ".nodes-list .node-row")
            rows[3].click()
            d.wait_css(".home-status-ring")
            click(d, ".home-node-card")
            d.wait_css(".nodes-list .node-row")
            # The test stops when the core's word of the new selection ("selection:onChange")
            # reaches the page, which may come after the view has changed: the held batch is
            # let go only then. While it is held, nothing else ends the test.
            wait_until(lambda: d.driver.execute_script(
                "return document.querySelector('.nodes-test-button').getAttribute('aria-busy') !== 'true';"),
                what="the selection change to stop the test")
            d.driver.execute_script("window.__rec.hold = null; for (const go of window.__rec.held.splice(0)) go();")
            self.assertEqual(len(calls_of(d, "nodeLatency:test")), 1)
            self.assertEqual(calls_of(d, "nodeLatency:uploadResults"), [])

            # Search: a country name, an alias and a Chinese name find the same nodes. Each query
            # replaces the last one as typed: the page re-renders the view at any time (the start-up
            # notice check tried again), and a text taken out behind React's back comes back then.
            click(d, ".view-topbar-button[aria-pressed]")
            field = d.wait_css(".nodes-search-input")
            for query, expected in [("us", {"Los Angeles 01", "Moscow 04", "Sydney 05", "Vienna 06"}),
                                    ("usa", {"Los Angeles 01"}),
                                    ("美", {"Los Angeles 01", "Yerevan 07"}),
                                    ("日本", {"Tokyo 02"}),
                                    ("hong", {"Hong Kong 03"})]:
                replace_text(field, query)
                wait_until(lambda: set(texts(d, ".nodes-list .node-row-name")) == expected,
                           what=f"the search {query!r}")

    def test_rate_rows_keep_the_service_order_after_a_restart(self):
        """The demo account's "night" case lists its periods out of sorted order: the rows
        under the node's rate name follow the service, also after a restart with the
        service down (the sealed login cache alone)."""
        with open(os.path.join(SOURCE_DIR, "tools", "standin-service", "fixture.json"), encoding="utf-8") as f:
            fixture = json.load(f)
        reply = next(a["reply"] for a in fixture["accounts"] if a["email"] == fixture["demo"]["email"])
        night = reply["dynamic_rate_case"]["night"]
        periods = list(night["rule"])
        self.assertNotEqual(periods, sorted(periods))
        expected = [f"{rate:g}x" for rate in night["rule"].values()]
        with Desktop(standin=True) as d:
            d.wait_css("#email")
            sign_in(d, *d.standin.demo_account())
            d.wait_css(".home-status-ring")
            self.assertEqual(rate_rows(d, night["name"]), expected)
            d.screenshot("rate-rows")

            d.standin.set_switch({"primary": {"status": 503}, "backup": {"status": 503}})
            d.restart()
            d.wait_css(".home-status-ring")
            self.assertEqual(rate_rows(d, night["name"]), expected)
            d.screenshot("rate-rows-after-restart")

    def test_a_long_rate_table_is_shown_whole_near_the_bottom(self):
        """Half-hour periods make a table taller than the card even in two columns; hovered on a
        card at the bottom of the list, the table opens upwards and every row stays in view."""
        with open(os.path.join(SOURCE_DIR, "tools", "standin-service", "fixture.json"), encoding="utf-8") as f:
            fixture = json.load(f)
        reply = next(a["reply"] for a in fixture["accounts"] if a["email"] == fixture["demo"]["email"])
        night = reply["dynamic_rate_case"]["night"]
        night["rule"] = {f"{h // 2:02d}:{h % 2 * 30:02d}-{(h + 1) // 2:02d}:{(h + 1) % 2 * 30:02d}": (h + 1) / 10
                         for h in range(16)}
        path = os.path.join(tempfile.mkdtemp(prefix="ravu2-rates-"), "fixture-rates.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(fixture, f)
        with Desktop(standin=True, fixture=path) as d:
            d.wait_css("#email")
            sign_in(d, *d.standin.demo_account())
            d.wait_css(".home-status-ring")
            self.assertEqual(rate_rows(d, night["name"], at_bottom=True), [f"{r:g}x" for r in night["rule"].values()])
            d.screenshot("rate-rows-long")

    def test_sign_in_connect_system_proxy_and_disconnect(self):
        if rerun_as_user(self):
            return
        with Desktop(node=True) as d:
            gsettings(d, "set", "org.gnome.system.proxy", "mode", "auto")
            gsettings(d, "set", "org.gnome.system.proxy", "autoconfig-url", "http://127.0.0.1:9/proxy.pac")
            before = (gsettings(d, "get", "org.gnome.system.proxy", "mode"),
                      gsettings(d, "get", "org.gnome.system.proxy", "autoconfig-url"))
            d.wait_css("#email")
            sign_in(d, *d.standin.demo_account())
            d.wait_css(".home-status-ring")
            d.driver.execute_script(RECORDER)
            # Package and node, then a routing mode, then the proxy mode.
            click(d, ".home-mode:nth-child(4)")
            click(d, ".home-node-card")
            click(d, ".nodes-list .node-row")
            d.wait_css(".home-node-card")
            click(d, ".home-mode:nth-child(2)")
            click(d, ".home-proxy-mode-option:nth-child(2)")
            click(d, ".home-status-ring")
            d.wait_css(".home-status-ring--connected", timeout=60)
            # The port line fills in once the status with the active port arrives.
            port_line = d.wait_css(".home-runtime-port")
            try:
                port = int(wait_until(lambda: "".join(ch for ch in port_line.get_attribute("textContent") if ch.isdigit()),
                                      what="the local port on the home view"))
            except TimeoutError:
                d.screenshot("home-connected-no-port")
                raise AssertionError(f"port line: {port_line.get_attribute('outerHTML')}")
            self.assertEqual(gsettings(d, "get", "org.gnome.system.proxy", "mode"), "'manual'")
            self.assertEqual(gsettings(d, "get", "org.gnome.system.proxy.http", "port"), str(port))
            toggles = calls_of(d, "vpn:toggle")
            self.assertEqual(len(toggles), 1)
            self.assertTrue(toggles[0]["profileId"])
            self.assertEqual(calls_of(d, "settings:set"), [{"proxyMode": "system-proxy"}])
            self.assertIn({"modeKey": "mode.split"}, calls_of(d, "selection:set"))
            # The totals count proxied connections only, and the service's rules send every
            # loopback destination direct, so a loopback-only test cannot make them move; the
            # home view's traffic readings are covered by the page suite.
            d.screenshot("home-connected")
            click(d, ".home-status-ring")
            d.wait_css(".home-status-ring--disconnected", timeout=60)
            after = (gsettings(d, "get", "org.gnome.system.proxy", "mode"),
                     gsettings(d, "get", "org.gnome.system.proxy", "autoconfig-url"))
            self.assertEqual(after, before)
            d.screenshot("home-disconnected")


if __name__ == "__main__":
    unittest.main()
