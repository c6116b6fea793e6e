"""The demo as `scripts/run.sh` sets it up (scripts/demo-env.sh: the loopback node
server and the stand-in service on every loopback address of the local build
configuration), walked view by view in every language on the real program while
connected: no view shows a failure that the demo could have served (a connectivity
test request, node latency, the update check, tag pictures, prices, the package).

The demo takes the build configuration's fixed ports, so this test cannot run beside
a demo started by hand; it says so and skips then. Runs of other checkouts at the same
time take turns at those ports."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from ravu2_desktop import (AS_USER, DEFAULT_WAIT, ENGINE, RUN_MARK, SOURCE_DIR, Desktop, Reaper, become_subreaper, end_run,
                           free_tcp_port, rerun_as_user, wait_until)

from demo_ports import demo_ports_in_turn, ports_free
from desktop_views_test import EN, FIXTURE, messages, ok

LANGS = ("en-US", "zh-CN", "ru-RU")
MESSAGES = {"en-US": EN, "zh-CN": messages("zh-CN"), "ru-RU": messages("ru-RU")}

# Texts that only show when something the demo serves did not answer.
FAILURE_KEYS = (
    "checker.status.failed", "checker.error.loadConfig", "checker.status.unreachable",
    "nodes.test.noResults", "error.API_NETWORK_ERROR", "common.failed",
    "diagnostics.mediaUnlock.status.failed", "product.unnamed", "product.resetDays.unknown",
)

# Each view: whether the walk is connected there, the clicks that reach it from home,
# then the element that shows it ready. (The package card is on the home view only
# while disconnected.)
VIEWS = [
    (False, "home-package", [], ".home-product-card"),
    (False, "products", [".home-product-card"], ".products-row"),
    (False, "store", [".home-product-card", ".app-topbar-button:has(.fa-cart-shopping)"], ".store-card"),
    (True, "home", [], ".home-node-card img.node-tag-picture"),
    (True, "nodes", [".home-node-card", ".nodes-test-button"], ".node-row .node-latency"),
    (True, "settings", [".home-top-button:has(.fa-gear)"], ".settings-build-info"),
    (True, "user-center", [".home-top-button:has(.fa-user)"], ".user-center-avatar img"),
    (True, "notice-center", [".home-top-button:has(.fa-bell)"], ".notice-center-announcement"),
    (True, "traffic-records", [".home-top-button:has(.fa-chart-column)"], ".recent-usage-table"),
    (True, "checker", [".home-top-button:has(.fa-stethoscope)"], ".checker-services"),
]

# Shown icons whose glyph never resolved (an icon class with no rule in the page's sheet).
MISSING_ICONS_JS = r"""
(() => [...document.querySelectorAll('i[class*="fa-"]')]
  .filter((i) => i.getClientRects().length && ['none', 'normal', ''].includes(getComputedStyle(i, '::before').content))
  .map((i) => 'icon: ' + i.className))
"""

# What a view shows that is wrong: a failure text, a picture that did not load, an icon
# without its glyph, a probe still waiting (views that run checks are given time to
# finish first).
PROBLEMS_SCRIPT = r"""
const MISSING_ICONS = """ + MISSING_ICONS_JS + r""";
const failures = arguments[0];
const parts = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const el = node.parentElement;
  if (!el || !el.getClientRects().length) continue;
  parts.push(node.nodeValue);
}
const text = parts.join(' ');
const out = failures.filter((f) => text.includes(f)).map((f) => 'text: ' + f);
for (const img of document.querySelectorAll('img')) {
  const r = img.getBoundingClientRect();
  if (img.loading === 'lazy' && r.bottom > innerHeight + 200) continue;
  if (img.complete && img.naturalWidth === 0) out.push('picture: ' + img.src);
}
out.push(...MISSING_ICONS());
return out;
"""

# The start-up notices (the announcement) lie over the views; they are read and closed.
DISMISS_NOTICES = ("for (const b of document.querySelectorAll("
                   "'.dialog-overlay .dialog-close, .dialog-overlay .dialog-button--accent')) b.click();")

# Views that first wait on the core, shown by a spinner in place of their content: the
# condition that holds once they are done, and the longest the core may take, in seconds, from
# its own request time limits (a timed-out request is tried once more on the backup service).
# The traffic records ask for a session refresh each time they open (the demo's packages answer
# is always older than the view's five minutes): a sign-in (12 s) and a packages read (10 s).
WAITS_ON_CORE = {
    "traffic-records": ("const v = document.querySelector('.traffic-records-view');"
                        "return !!v && !v.querySelector('.view-status .loading-spinner');", 2 * (12 + 10)),
}
# Waits scale with the harness's own (RAVU2_E2E_WAIT) on a slow or loaded machine.
LOAD = DEFAULT_WAIT / 30

SETTLED = {
    "nodes": "return [...document.querySelectorAll('.node-row .node-latency')].every((e) => /\\d+ ms/.test(e.textContent));",
    "checker": "return !document.querySelector('.checker-status-text--loading');",
    "home": "return [...document.querySelectorAll('img.node-tag-picture')].every((i) => i.complete);",
    # The package: its remaining share and traffic, and its due date.
    "home-package": "const card = document.querySelector('.home-product-card');"
                    "return /\\d+%/.test(card.textContent) && /\\d[\\d.]* GB/.test(card.textContent) && "
                    "!!card.querySelector('.product-card-due-green, .product-card-due-red');",
    # Every product of the store with its price.
    "store": "return document.querySelectorAll('.store-card').length === arguments[0] && "
             "document.querySelectorAll('.store-card .store-card-price').length === arguments[0];",
}


class DemoSetup:
    """scripts/demo-env.sh in a folder of its own; its exported variables."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="ravu2-demo-walk-")
        script = ('source scripts/demo-env.sh >&2; echo "$demo_node_pid" > "$standin_dir/node.pid";'
                  'python3 -c "import json, os; print(json.dumps({k: os.environ[k] for k in '
                  "('RAVU2_CA_FILE', 'SSL_CERT_FILE', 'RAVU2_TEST_OVERRIDES')}))\"")
        # Marked as this set-up's, so that its servers end with it however they were started.
        become_subreaper()
        # The servers hold the demo's fixed ports: they end with this process however it ends.
        self.reaper = Reaper(self.dir)
        env = dict(os.environ, here=SOURCE_DIR, engine=ENGINE, RAVU2_STANDIN_DIR=self.dir, **{RUN_MARK: self.dir})
        out = subprocess.run(["bash", "-c", script], cwd=SOURCE_DIR, env=env, capture_output=True, text=True,
                             check=True, timeout=120)
        self.env = json.loads(out.stdout.strip().splitlines()[-1])
        return self

    def __exit__(self, *exc):
        # The stand-in and the node server, which hold the demo's fixed ports.
        end_run(self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.reaper.done()
        return False


class DemoWalk(unittest.TestCase):
    def test_every_view_works_on_loopback(self):
        with demo_ports_in_turn(held_by_parent=bool(os.environ.get(AS_USER))):
            self.walk()

    def walk(self):
        if not ports_free():
            self.skipTest("the demo's ports are taken (a demo started by hand is running)")
        # Connecting sets the desktop's proxy, which the engine refuses to do as root.
        if rerun_as_user(self):
            return
        email, password = FIXTURE["demo"]["email"], FIXTURE["demo"]["password"]
        with DemoSetup() as demo:
            env = dict(demo.env, SINGBOX_CLASH_API_EXTERNAL_CONTROLLER=f"127.0.0.1:{free_tcp_port()}")
            with Desktop(env=env) as d:
                d.driver.get(d.page_url("index.html"))
                d.wait_css("#root")
                ok(d.invoke("auth:login", {"email": email, "password": password}))
                ok(d.invoke("settings:set", {"proxyMode": "system-proxy", "mixedPort": free_tcp_port()}))
                package = ok(d.invoke("auth:getSessionPackages"))["packages"][0]
                node_id = package["node"][0]["id"]
                ok(d.invoke("selection:set", {"modeKey": "mode.global", "productSid": package["sid"], "nodeId": node_id}))

                def connected(on):
                    want = "connected" if on else "disconnected"
                    if ok(d.invoke("vpn:getStatus"))["state"] == want:
                        return
                    ok(d.invoke("vpn:start", {"profileId": node_id}) if on else d.invoke("vpn:stop"))
                    wait_until(lambda: ok(d.invoke("vpn:getStatus"))["state"] == want, what=want)

                # The addresses behind the views, through the core's own channels.
                version = ok(d.invoke("app:getVersionControl"))
                self.assertEqual(version["latestVersion"], version["currentVersion"])
                for name in ("stun.json", "reachable.json", "split.json"):
                    self.assertIsInstance(ok(d.invoke("checker:getConfig", {"filename": name})), list)

                store_size = len(ok(d.invoke("product:list"))["products"])
                problems = {}
                for lang in LANGS:
                    ok(d.invoke("settings:set", {"language": lang}))
                    failures = [MESSAGES[lang][k] for k in FAILURE_KEYS]
                    state = None
                    for online, view, clicks, ready in VIEWS:
                        if online != state:
                            connected(online)
                            state = online
                        d.driver.get(d.page_url("index.html"))
                        d.wait_js("return document.documentElement.lang === arguments[0];", DEFAULT_WAIT, lang)
                        d.wait_css(".home-top-button")
                        d.driver.execute_script(DISMISS_NOTICES)
                        for selector in clicks:
                            d.driver.execute_script(DISMISS_NOTICES)
                            d.driver.execute_script("arguments[0].click();", d.wait_css(selector))
                        if view in WAITS_ON_CORE:
                            done, bound = WAITS_ON_CORE[view]
                            d.wait_js(done, bound * LOAD + DEFAULT_WAIT)
                        d.wait_css(ready, timeout=2 * DEFAULT_WAIT)
                        if view in SETTLED:
                            d.wait_js(SETTLED[view], 3 * DEFAULT_WAIT, store_size)
                        d.screenshot(f"{view}-{lang}")
                        found = d.driver.execute_script(PROBLEMS_SCRIPT, failures)
                        if found:
                            problems[f"{view} {lang}"] = found
                    # The inspector's media tab, through the connected node.
                    problems.update(self.media_tab(d, lang))
                    connected(False)
                self.assertEqual(problems, {})

    def media_tab(self, d, lang):
        ok(d.invoke("app:openInspectorWindow", {"tab": "media_unlock"}))
        main = d.driver.current_window_handle
        d.switch_to_url(d.page_url("connections.html"))
        d.wait_js("return document.querySelector('.insp-media-tab h2')?.textContent === arguments[0];", 30,
                  MESSAGES[lang]["diagnostics.mediaUnlock.title"])
        d.driver.execute_script("arguments[0].click();", d.wait_css(".insp-media-tab .insp-primary-btn"))
        d.wait_js("return document.querySelectorAll('.insp-media-row').length > 0 && "
                  "!document.querySelector('.insp-status-badge.status-pending') && "
                  "!document.querySelector('.insp-media-tab .insp-primary-btn[disabled]');", 4 * DEFAULT_WAIT)
        d.driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        d.screenshot(f"media-{lang}")
        icons = d.driver.execute_script("return " + MISSING_ICONS_JS.strip() + "();")
        failed = d.driver.execute_script(
            "return [...document.querySelectorAll('.insp-media-row')]"
            ".filter((r) => r.querySelector('.insp-status-badge.status-failed, .insp-status-badge.status-blocked'))"
            ".map((r) => r.dataset.id + ': ' + r.title);")
        d.driver.close()
        d.driver.switch_to.window(main)
        return {f"media {lang}": failed + icons} if failed or icons else {}


if __name__ == "__main__":
    unittest.main()
