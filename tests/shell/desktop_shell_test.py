"""The desktop shell end to end: the real program on its own display, driven
through WebDriver, showing the shell's test page (served by test builds only)
in place of the main page."""

import base64
import hashlib
import http.server
import json
import os
import re
import subprocess
import threading
import unittest

from ravu2_desktop import DEFAULT_WAIT, SOURCE_DIR, Desktop, wait_until

TEST_PAGE = "__test__/bridge.html"
PAGE_ENV = {"RAVU2_TEST_MAIN_PAGE": TEST_PAGE}
HOSTILE = {
    "quote": "\"'`",
    "script": "</script><script>window.__pwned = 1</script>",
    "separators": "a\u2028b\u2029c",
    "breakout": "');window.__pwned = 2;//",
    "template": "${window.__pwned = 3}",
    "nul_and_backslash": "\\u0000 \\\\ \\",
    "unicode": "节点 узел \U0001F600",
}


def router_channels():
    with open(os.path.join(SOURCE_DIR, "src", "commands", "router.cpp"), encoding="utf-8") as f:
        text = f.read()
    return re.findall(r'\{"([A-Za-z]+:[A-Za-z0-9]+)", "[^"]*"\}', text)


def js(d, body, *args):
    """Runs an async function body in the page (`arguments` are the args) and returns its value."""
    return d.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "(async (...args) => {" + body + "})(...Array.from(arguments).slice(0, -1))"
        ".then((v) => done({ok: true, value: v}), (e) => done({ok: false, error: String(e && e.message || e)}));",
        *args)


def value(result):
    assert result["ok"], result
    return result["value"]


def open_test_page(d):
    d.wait_css("#ready", displayed=False)
    return d


def window_icon(d, wid):
    """The first image of a window's _NET_WM_ICON as (width, height, RGBA bytes)."""
    text = d._run(["xprop", "-id", wid, "-notype", "32c", "_NET_WM_ICON"])
    if "=" not in text:
        return None
    numbers = [int(n) for n in text.split("=", 1)[1].replace("\n", " ").split(",") if n.strip()]
    width, height = numbers[0], numbers[1]
    pixels = bytearray()
    for argb in numbers[2:2 + width * height]:
        pixels += bytes(((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255))
    return width, height, bytes(pixels)


def events_of(d, name):
    return d.driver.execute_script("return window.__shellTest.events.filter((e) => e.name === arguments[0]);", name)


class SharedDesktop(unittest.TestCase):
    """One program for all tests of the class, its main view on the test page."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(env=PAGE_ENV).__enter__()
        open_test_page(cls.desktop)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__(None, None, None)


class MainWindow(unittest.TestCase):
    def test_hidden_until_boot_then_shown_closed_to_tray_and_recreated(self):
        with Desktop(env=PAGE_ENV) as d:
            open_test_page(d)
            # Created hidden: nothing of it is on the screen yet.
            self.assertFalse([w for w in d.x_windows("RAVU2") if w["mapped"]])
            for name in ("vpn:onStatus", "window:onMaximizeChange", "singboxDownload:onStatus"):
                value(js(d, "return window.__shellTest.listen(args[0]);", name))

            reply = value(js(d, "return window.__shellTest.call('app:notifyBootstrapComplete');"))
            self.assertEqual(reply, {"ok": True, "data": {"ok": True}, "error": None})
            window = d.x_window("RAVU2", mapped=True)
            self.assertEqual((window["width"], window["height"]), (400, 760))
            self.assertFalse(window["decorated"])
            self.assertEqual(window["min_size"], (400, 760))
            width, height = d.screen_size()
            self.assertLessEqual(abs(window["x"] - (width - 400) // 2), 1, window)
            self.assertLessEqual(abs(window["y"] - (height - 760) // 2), 1, window)

            # The boot replay: the status without the engine's port, the maximised state.
            status = wait_until(lambda: events_of(d, "vpn:onStatus"), what="vpn:onStatus")[0]["payload"]
            self.assertEqual(set(status), {"state", "detail", "connectedAtMs", "ts"})
            self.assertEqual((status["state"], status["detail"], status["connectedAtMs"]), ("disconnected", None, None))
            maximize = wait_until(lambda: events_of(d, "window:onMaximizeChange"), what="maximize event")
            self.assertEqual(maximize[0]["payload"], {"isMaximized": False})
            self.assertTrue(events_of(d, "singboxDownload:onStatus"))
            d.screenshot("main-window-test-page")
            d.screen_shot("main-window-shown")

            # It can grow but not shrink below its first size.
            d.xdotool("windowsize", window["id"], 300, 500)
            d.xdotool("windowsize", window["id"], 520, 800)
            grown = wait_until(lambda: (lambda w: w if (w["width"], w["height"]) == (520, 800) else None)(
                d.x_window("RAVU2")), what="the grown window")
            self.assertEqual((grown["width"], grown["height"]), (520, 800))
            d.xdotool("windowsize", window["id"], 200, 300)
            wait_until(lambda: d.x_window("RAVU2")["width"] != 520, what="resize")
            small = d.x_window("RAVU2")
            self.assertGreaterEqual(small["width"], 400, small)
            self.assertGreaterEqual(small["height"], 760, small)

            # Local storage lives in the application's folders.
            value(js(d, "localStorage.setItem('shellTest.autoboot', '1'); return true;"))

            # Closing hides into the tray: the window goes, the program stays.
            pids = d.program_pids()
            self.assertEqual(len(pids), 1)
            # (The page goes with its window, so the reply is not awaited.)
            d.driver.execute_script("setTimeout(() => window.__shellTest.call('window:close'), 200); return true;")
            wait_until(lambda: not d.x_windows("RAVU2"), what="the main window to go")
            self.assertEqual(d.program_pids(), pids)

            # A second launch reveals it: a new window, shown once its page has booted.
            second = d.launch_again()
            self.assertEqual(second.returncode, 0, second.stderr)
            window = d.x_window("RAVU2", mapped=True)
            self.assertEqual((window["width"], window["height"]), (400, 760))
            self.assertEqual(d.program_pids(), pids)
            d.switch_to_url(d.page_url(TEST_PAGE))
            open_test_page(d)
            d.screenshot("main-window-recreated")

    def test_local_storage_survives_a_restart(self):
        with Desktop(env=PAGE_ENV) as d:
            open_test_page(d)
            value(js(d, "localStorage.setItem('kept', 'yes'); return true;"))
            # WebKit writes local storage to disk a moment after the call; the
            # restart comes once it is there, as it would for a user who quits later.
            store = os.path.join(d.env["XDG_DATA_HOME"], "com.ravu2.desktop", "webview")

            def on_disk():
                for folder, _, files in os.walk(store):
                    for name in files:
                        try:
                            with open(os.path.join(folder, name), "rb") as f:
                                data = f.read()
                        except OSError:
                            continue
                        if b"kept" in data or "kept".encode("utf-16-le") in data:
                            return True
                return False

            wait_until(on_disk, what="local storage written to disk")
            d.restart()
            open_test_page(d)
            self.assertEqual(value(js(d, "return localStorage.getItem('kept');")), "yes")


class Pages(SharedDesktop):
    def fetch(self, path):
        return value(js(self.desktop, """
            const r = await fetch(args[0]);
            return {status: r.status, type: r.headers.get('content-type'),
                    csp: r.headers.get('content-security-policy'), body: await r.text()};""", path))

    def test_scheme_table_and_fallbacks(self):
        index = self.fetch("/index.html")
        self.assertEqual(index["status"], 200)
        self.assertTrue(index["type"].startswith("text/html"))
        strip = lambda text: re.sub(r"\d{6,}", "N", text)
        for path in ("/", "ravu2://app", "/no/such/file.js", "/index", "/index.html/"):
            with self.subTest(path=path):
                self.assertEqual(strip(self.fetch(path)["body"]), strip(index["body"]))
        inspector = self.fetch("/connections.html?tab=chain")
        expected = "/connections.html" if os.path.exists(os.path.join(SOURCE_DIR, "ui", "dist", "connections.html")) \
            else "/index.html"
        self.assertEqual(strip(inspector["body"]), strip(self.fetch(expected)["body"]))
        script = self.fetch("/__test__/bridge-test.js")
        self.assertEqual(script["type"].split(";")[0], "text/javascript")
        self.assertIsNone(script["csp"])

    def test_style_nonce_is_fresh_per_load_and_matches_the_policy(self):
        seen = set()
        for _ in range(2):
            page = self.fetch("/__test__/bridge.html")
            nonce = re.search(r'<style nonce="(\d+)">', page["body"]).group(1)
            self.assertNotIn("__TOVAN_STYLE_NONCE__", page["body"])
            style_src = re.search(r"style-src ([^;]*)", page["csp"]).group(1).split()
            self.assertEqual(style_src, ["'self'", f"'nonce-{nonce}'"])
            seen.add(nonce)
        self.assertEqual(len(seen), 2)
        policy = dict(d.strip().split(" ", 1) for d in page["csp"].split(";"))
        self.assertEqual(policy["img-src"], "'self' data: blob: https:")
        self.assertEqual(policy["frame-src"], "'none'")
        # The loaded page's inline style (with its nonce) applies.
        self.assertEqual(self.desktop.driver.execute_script("return window.__shellTest.styleApplied();"),
                         "rgb(47, 91, 234)")

    def test_every_script_hash_is_in_script_src_and_foreign_scripts_do_not_run(self):
        page = self.fetch("/__test__/bridge.html")
        script_src = re.search(r"script-src ([^;]*)", page["csp"]).group(1).split()
        self.assertEqual(script_src[0], "'self'")
        with open(os.path.join(SOURCE_DIR, "tests", "shell", "pages", "bridge-test.js"), "rb") as f:
            digest = base64.b64encode(hashlib.sha256(f.read()).digest()).decode()
        self.assertIn(f"'sha256-{digest}'", script_src)
        dist = os.path.join(SOURCE_DIR, "ui", "dist")
        for root, _, files in os.walk(dist):
            for name in files:
                if name.endswith((".js", ".mjs")):
                    with open(os.path.join(root, name), "rb") as f:
                        digest = base64.b64encode(hashlib.sha256(f.read()).digest()).decode()
                    self.assertIn(f"'sha256-{digest}'", script_src, name)
        ran = self.desktop.driver.execute_script(
            "return [window.__inlineScriptRan === true, window.__dataScriptRan === true, typeof window.__shellTest];")
        self.assertEqual(ran, [False, False, "object"])


class Bridge(SharedDesktop):
    def call(self, channel, payload=None):
        return value(js(self.desktop, "return window.__shellTest.call(args[0], args[1] === null ? undefined : args[1]);",
                        channel, payload))

    def test_every_router_channel_answers_an_envelope(self):
        channels = router_channels()
        self.assertGreater(len(channels), 60)
        # Closing and minimising the window under test are checked on their own.
        for channel in channels:
            if channel in ("window:close", "window:minimize"):
                continue
            with self.subTest(channel=channel):
                reply = self.call(channel)
                self.assertEqual(set(reply), {"ok", "data", "error"}, reply)
                self.assertEqual(reply["ok"], reply["error"] is None, reply)
        reply = self.call("vpn:setError", {"detail": "x"})
        self.assertFalse(reply["ok"])
        self.assertEqual(reply["error"]["code"], "UNKNOWN_IPC_CHANNEL")

    def test_linux_answers_of_the_windows_only_channels(self):
        cases = [
            ("process:listRunningApps", None, True, {"apps": []}),
            ("uwp:getApps", None, True, {"apps": []}),
            ("uwp:setLoopback", {"sids": []}, False, "PLATFORM_NOT_SUPPORTED"),
            ("uwp:setLoopback", None, False, "VALIDATION_ERROR"),
            ("uwp:enableAll", None, False, "PLATFORM_NOT_SUPPORTED"),
            ("app:installDotnet", {"lang": "en"}, False, "DOTNET_INSTALL_UNSUPPORTED"),
            ("app:performOneKeyRepair", None, False, "REPAIR_UNSUPPORTED"),
        ]
        for channel, payload, ok, expected in cases:
            with self.subTest(channel=channel, payload=payload):
                reply = self.call(channel, payload)
                self.assertEqual(reply["ok"], ok, reply)
                if ok:
                    self.assertEqual(reply["data"], expected)
                else:
                    self.assertEqual(reply["error"]["code"], expected)

    def test_window_channels_answer_for_the_calling_window(self):
        self.assertEqual(self.call("window:setTitle", {"title": "Renamed"})["data"], {"title": "Renamed"})
        self.assertTrue(self.desktop.x_window("Renamed"))
        self.assertEqual(self.call("window:setTitle", {"title": 5})["data"], {"title": "RAVU2"})
        self.assertEqual(self.call("window:setAlwaysOnTop", {"alwaysOnTop": "yes"})["data"], {"alwaysOnTop": False})
        before = self.call("window:isMaximized")["data"]["isMaximized"]
        self.assertEqual(self.call("window:toggleMaximize")["data"], {"ok": True})
        wait_until(lambda: self.call("window:isMaximized")["data"]["isMaximized"] != before, what="the toggled state")
        self.call("app:consumeStartupAutoRefresh")
        self.assertEqual(self.call("app:consumeStartupAutoRefresh")["data"], {"shouldRefresh": False})

    def test_shell_commands_outside_the_pages_needs_are_refused(self):
        for command in ("plugin:tray|new", "plugin:webview|internal_toggle_devtools", "plugin:window|set_title",
                        "plugin:app|version", "plugin:path|resolve_directory", "ipc_invoke_other"):
            with self.subTest(command=command):
                result = js(self.desktop, "return window.__shellTest.command(args[0], {});", command)
                self.assertFalse(result["ok"], result)
                self.assertIn("not allowed", result["error"])

    def test_hostile_event_payloads_arrive_byte_for_byte_and_run_nothing(self):
        value(js(self.desktop, "return window.__shellTest.listen('shell:hostile');"))
        for key, text in HOSTILE.items():
            payload = {"text": text, key: [text, {"nested": text}]}
            value(js(self.desktop, "return window.__shellTest.command('plugin:event|emit', "
                                   "{event: 'shell:hostile', payload: args[0]});", payload))
        got = wait_until(lambda: (lambda e: e if len(e) == len(HOSTILE) else None)(
            events_of(self.desktop, "shell:hostile")), what="the hostile events")
        for (key, text), event in zip(HOSTILE.items(), got):
            self.assertEqual(event["payload"], {"text": text, key: [text, {"nested": text}]})
        self.assertIsNone(self.desktop.driver.execute_script("return window.__pwned;"))
        # After unlisten nothing more arrives.
        value(js(self.desktop, "return window.__shellTest.unlisten('shell:hostile');"))
        value(js(self.desktop, "return window.__shellTest.listen('shell:after');"))
        value(js(self.desktop, "return window.__shellTest.command('plugin:event|emit', {event: 'shell:hostile', payload: 1});"))
        value(js(self.desktop, "return window.__shellTest.command('plugin:event|emit', {event: 'shell:after', payload: 2});"))
        wait_until(lambda: events_of(self.desktop, "shell:after"), what="the later event")
        self.assertEqual(len(events_of(self.desktop, "shell:hostile")), len(HOSTILE))

    def test_navigation_away_new_views_and_foreign_frames_are_refused(self):
        hits = []

        class Recorder(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"<p id=foreign>foreign</p>")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/away"
            d = self.desktop
            handles = list(d.driver.window_handles)
            d.driver.execute_script("window.open(arguments[0]);", url)
            d.driver.execute_script(
                "const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);", url)
            d.driver.execute_script("location.href = arguments[0];", url + "?top")
            # The page stays: a marker set now is still there after the refused attempts.
            d.driver.execute_script("window.__stillHere = true;")
            value(js(d, "await new Promise((r) => setTimeout(r, 500)); return true;"))
            self.assertTrue(d.driver.execute_script("return window.__stillHere === true;"))
            self.assertEqual(d.driver.current_url, d.page_url(TEST_PAGE))
            self.assertEqual(d.driver.window_handles, handles)
            self.assertEqual(hits, [])
        finally:
            server.shutdown()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


# The page sends `events` payloads of `size` bytes to itself, one after the other, and
# checks each as it comes back (waiting up to `wait` seconds for the last ones), while
# `loops` loops call a channel back to back (answered from the main loop after a worker
# ran them) and compare every answer with the first.
LOAD_SCRIPT = """
const [events, size, loops, calls, wait] = args;
const internals = window.__TOVAN_INTERNALS__;
const received = [];
const handler = internals.transformCallback((e) => {
  const text = e.payload.text;
  const n = e.payload.n;
  received.push(typeof text === 'string' && text.length === size && text.startsWith(n + ':')
                && text.endsWith(':' + n) ? n : -1);
});
await internals.invoke('plugin:event|listen', {event: 'shell:load', target: {kind: 'Any'}, handler});
const filler = 'p'.repeat(size);
async function send() {
  for (let n = 0; n < events; n++) {
    const text = n + ':' + filler.slice(0, size - 2 * (String(n).length + 1)) + ':' + n;
    await internals.invoke('plugin:event|emit', {event: 'shell:load', payload: {n, text}});
  }
}
const first = JSON.stringify(await window.__shellTest.call('settings:get'));
let answered = 0, differing = 0;
async function call() {
  while (answered < calls) {
    answered++;
    if (JSON.stringify(await window.__shellTest.call('settings:get')) !== first) differing++;
  }
}
await Promise.all([send(), ...Array.from({length: loops}, call)]);
const deadline = performance.now() + wait * 1000;
while (received.length < events && performance.now() < deadline) await new Promise((r) => setTimeout(r, 20));
return {received, answered, differing, first: JSON.parse(first).ok};
"""


class Load(unittest.TestCase):
    EVENTS = 120
    EVENT_BYTES = 1_500_000

    def test_answers_and_large_events_arrive_intact_under_load(self):
        with Desktop(env=PAGE_ENV) as d:
            open_test_page(d)
            d.driver.set_script_timeout(max(DEFAULT_WAIT, 180))
            pid = d.program_pids()[0]
            # Warm up, so the figure below compares like with like.
            value(js(d, LOAD_SCRIPT, 10, self.EVENT_BYTES, 1, 100, DEFAULT_WAIT))
            before = resident_kib(pid)
            result = value(js(d, LOAD_SCRIPT, self.EVENTS, self.EVENT_BYTES, 3, 4000, DEFAULT_WAIT))
            after = resident_kib(pid)

            self.assertEqual(d.program_pids(), [pid], "the program ended under load")
            self.assertTrue(result["first"])
            self.assertEqual(result["received"], list(range(self.EVENTS)))
            self.assertEqual(result["answered"], 4000)
            self.assertEqual(result["differing"], 0)
            # A payload kept after its delivery shows here as the whole traffic; a
            # program that keeps none grows by far less.
            delivered_kib = self.EVENTS * self.EVENT_BYTES // 1024
            self.assertLess(after - before, delivered_kib // 2, (before, after))


class Inspector(unittest.TestCase):
    def test_one_inspector_window_that_gets_navigation_and_the_snapshots(self):
        with Desktop(env=PAGE_ENV) as d:
            open_test_page(d)
            main = d.driver.current_window_handle
            value(js(d, "return window.__shellTest.call('settings:set', {language: 'en-US'});"))
            value(js(d, "return window.__shellTest.listen('connections:onSnapshot');"))
            reply = value(js(d, "return window.__shellTest.call('app:openConnectionsWindow');"))
            self.assertEqual(reply["data"], {"opened": True})
            window = d.x_window("RAVU2 Control Center", mapped=True)
            self.assertTrue(window["decorated"])
            self.assertEqual((window["width"], window["height"]), (1060, 680))
            self.assertEqual(window["min_size"], (760, 520))
            # Every window carries the program's default icon.
            with open(os.path.join(SOURCE_DIR, "resources", "window-icon.rgba"), "rb") as f:
                icon = (32, 32, f.read())
            self.assertEqual(window_icon(d, window["id"]), icon)
            value(js(d, "return window.__shellTest.call('app:notifyBootstrapComplete');"))
            self.assertEqual(window_icon(d, d.x_window("RAVU2", mapped=True)["id"]), icon)
            inspector = d.switch_to_url(d.page_url("connections.html?tab=connections"))
            self.assertNotEqual(inspector, main)
            d.screen_shot("inspector-opened")

            # The inspector shows the test page from here on (its label stays).
            d.driver.get(d.page_url(TEST_PAGE))
            open_test_page(d)
            for name in ("inspector:navigate", "connections:onSnapshot"):
                value(js(d, "return window.__shellTest.listen(args[0]);", name))
            d.driver.switch_to.window(main)
            reply = value(js(d, "return window.__shellTest.call('app:openInspectorWindow', {tab: ' chain '});"))
            self.assertEqual(reply["data"], {"opened": True})
            self.assertEqual(len(d.x_windows("RAVU2 Control Center")), 1)
            self.assertEqual(value(js(d, "return window.__shellTest.call('app:getInspectorTargetTab');"))["data"],
                             {"tab": "chain"})

            d.driver.switch_to.window(inspector)
            navigate = wait_until(lambda: events_of(d, "inspector:navigate"), what="inspector:navigate")
            self.assertEqual(navigate[0]["payload"], {"tab": "chain"})
            value(js(d, "return window.__shellTest.call('connections:start', {intervalMs: 500});"))
            wait_until(lambda: len(events_of(d, "connections:onSnapshot")) >= 2, what="two snapshots")
            d.screenshot("inspector-test-page")
            d.driver.switch_to.window(main)
            self.assertEqual(events_of(d, "connections:onSnapshot"), [])


class ColorScheme(unittest.TestCase):
    def test_pages_follow_the_desktop_color_scheme_live(self):
        with Desktop(env=PAGE_ENV) as d:
            open_test_page(d)
            dark = "return window.matchMedia('(prefers-color-scheme: dark)').matches;"
            self.assertFalse(d.driver.execute_script(dark))

            def scheme(value):
                # The desktop portal reads the GNOME setting and announces the change.
                subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "color-scheme", value],
                               env=d.env, check=True, timeout=DEFAULT_WAIT)
            scheme("prefer-dark")
            d.wait_js(dark)
            scheme("default")
            d.wait_js("return !window.matchMedia('(prefers-color-scheme: dark)').matches;")

    def test_a_dark_desktop_at_start_reaches_the_pages_once_the_portal_answers(self):
        # Nothing waits on the portal at start: its answer is applied when it comes.
        with Desktop(env=PAGE_ENV, driver=False) as d:
            subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark"],
                           env=d.env, check=True, timeout=DEFAULT_WAIT)
            d.start_program()
            open_test_page(d)
            d.wait_js("return window.matchMedia('(prefers-color-scheme: dark)').matches;")


class DragRegion(unittest.TestCase):
    def test_press_and_move_moves_the_window_and_double_click_maximises(self):
        with Desktop(env=PAGE_ENV) as d:
            open_test_page(d)
            value(js(d, "return window.__shellTest.listen('window:onMaximizeChange');"))
            value(js(d, "return window.__shellTest.call('app:notifyBootstrapComplete');"))
            before = d.x_window("RAVU2", mapped=True)
            wait_until(lambda: events_of(d, "window:onMaximizeChange"), what="the boot replay")
            x, y = before["x"] + 30, before["y"] + 20
            d.xdotool("mousemove", x, y)
            d.xdotool("mousedown", 1)
            try:
                def moved():
                    d.xdotool("mousemove_relative", "--", 10, 6)
                    w = d.x_window("RAVU2")
                    return w if w["x"] != before["x"] or w["y"] != before["y"] else None
                after = wait_until(moved, interval=0.2, what="the window to move")
            finally:
                d.xdotool("mouseup", 1)
            self.assertGreater(after["x"], before["x"])
            d.screen_shot("dragged")

            now = d.x_window("RAVU2")
            d.xdotool("mousemove", now["x"] + 30, now["y"] + 20)
            d.xdotool("click", "--repeat", 2, "--delay", 80, 1)
            maximized = d.x_window("RAVU2", mapped=True)
            wait_until(lambda: d.x_window("RAVU2")["maximized"], what="the maximised window")
            changes = wait_until(lambda: [e for e in events_of(d, "window:onMaximizeChange")
                                          if e["payload"] == {"isMaximized": True}], what="isMaximized true")
            self.assertTrue(changes)
            self.assertTrue(value(js(d, "return window.__shellTest.call('window:isMaximized');"))["data"]["isMaximized"])
            d.screen_shot("maximised")
            value(js(d, "return window.__shellTest.call('window:toggleMaximize');"))
            wait_until(lambda: not d.x_window("RAVU2")["maximized"], what="the restored window")
            del maximized


if __name__ == "__main__":
    unittest.main()
