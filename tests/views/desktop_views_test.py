"""The main window's secondary views on the real program: settings (routing,
local port, LAN sharing, diagnostics), store, user center and notice center,
driven through WebDriver against the stand-in service and, where the engine must
run, the loopback node server."""

import json
import os
import re
import socket
import sys
import unittest

from selenium.webdriver.common.keys import Keys

from ravu2_desktop import SOURCE_DIR, Desktop, free_tcp_port, rerun_as_user, wait_until

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tray_desktop"))
from tray_desktop import TrayMenu, Watcher  # noqa: E402

with open(os.path.join(SOURCE_DIR, "tools", "standin-service", "fixture.json"), encoding="utf-8") as f:
    FIXTURE = json.load(f)
MESSAGES_DIR = os.path.join(SOURCE_DIR, "ui", "src", "shared", "i18n", "messages")


def messages(locale):
    """The page's message table of one language, read from its source."""
    with open(os.path.join(MESSAGES_DIR, f"{locale}.ts"), encoding="utf-8") as f:
        text = f.read()
    return {k: json.loads(f'"{v}"') for k, v in re.findall(r'^\s*"([^"]+)":\s*"((?:[^"\\]|\\.)*)",?\s*$', text, re.M)}


EN = messages("en-US")
ZH = messages("zh-CN")
RU = messages("ru-RU")


# The window manager's close on a key, as desktops offer it.
CLOSE_KEY = '<keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>'


def close_control(d):
    """The page's own close control in the title bar."""
    d.driver.execute_script("document.querySelector('.window-control--close').click();")


def window_manager_close(d):
    """The window manager's close (its Alt+F4 here), which the program did not start itself."""
    window = d.x_windows("RAVU2")[0]
    d.xdotool("windowactivate", "--sync", str(window["id"]))
    d.xdotool("key", "alt+F4")


# The tray's entry as the program names it (its own table, not the pages').
EN_TRAY_QUIT = "Quit"


def fill(text, **params):
    return re.sub(r"\{(\w+)\}", lambda m: str(params.get(m.group(1), m.group(0))), text)


def demo_reply():
    email = FIXTURE["demo"]["email"]
    return next(a["reply"] for a in FIXTURE["accounts"] if a["email"] == email)


def ok(reply):
    assert reply["ok"], reply
    envelope = reply["value"]
    assert envelope["ok"], envelope
    return envelope["data"]


class ViewsDesktop:
    """A signed-in main window on the demo account, with small page helpers."""

    def __init__(self, d):
        self.d = d

    def sign_in(self):
        d = self.d
        d.driver.get(d.page_url("index.html"))
        d.wait_css("#root")
        email, password = d.standin.demo_account()
        ok(d.invoke("auth:login", {"email": email, "password": password}))
        d.driver.refresh()
        self.wait_label("button", EN["home.settings.aria"])
        return self

    def wait_label(self, tag, label, timeout=30):
        return self.d.wait_css(f'{tag}[aria-label="{label}"]', timeout=timeout)

    def dismiss_notices(self):
        """Closes the start-up notices (announcement, update) that lie over the views."""
        self.d.driver.execute_script(
            "for (const b of document.querySelectorAll('.dialog-overlay .dialog-close, .dialog-overlay .dialog-button--accent')) b.click();")

    def click(self, label, tag="button"):
        self.dismiss_notices()
        element = self.wait_label(tag, label)
        wait_until(lambda: element.is_enabled(), what=f"{label} enabled")
        # A notice can open at any moment over the page; the click goes to the element itself.
        self.d.driver.execute_script("arguments[0].click();", element)
        return element

    def text(self, selector):
        return self.d.wait_css(selector).text

    def spy_settings_set(self):
        """Records every payload the page hands to "settings:set" (the page's own bridge call)."""
        self.d.driver.execute_script(
            "window.__settingsSets = [];"
            "const set = window.app.settings.set;"
            "window.app.settings.set = (payload) => { window.__settingsSets.push(payload); return set(payload); };")

    def settings_sets(self):
        return self.d.driver.execute_script("return window.__settingsSets;")

    def open_settings(self):
        self.click(EN["home.settings.aria"])
        self.wait_label("div", EN["settings.list.aria"])

    def leave_settings(self):
        self.click(EN["settings.back.aria"])
        self.wait_label("button", EN["home.settings.aria"])

    def set_port_field(self, port):
        self.dismiss_notices()
        field = self.d.wait_css(".settings-port-input")
        # A controlled input: type as a person would.
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        field.send_keys(str(port))
        wait_until(lambda: field.get_attribute("value") == str(port), what="the port field")

    def connect(self, mixed_port):
        d = self.d
        ok(d.invoke("settings:set", {"proxyMode": "system-proxy", "mixedPort": mixed_port}))
        # The loopback node server's package as the core holds it (its node replaces the fixture's).
        package = ok(d.invoke("auth:getSessionPackages"))["packages"][0]
        node_id = package["node"][0]["id"]
        ok(d.invoke("selection:set", {"modeKey": "mode.global", "productSid": package["sid"], "nodeId": node_id}))
        ok(d.invoke("vpn:start", {"profileId": node_id}))
        return wait_until(lambda: (lambda s: s if s["state"] == "connected" else None)(ok(d.invoke("vpn:getStatus"))),
                          what="the engine connected")


class Settings(unittest.TestCase):
    def test_routing_and_port_are_saved_as_changed_keys(self):
        with Desktop(standin=True) as d:
            v = ViewsDesktop(d).sign_in()
            port = free_tcp_port()
            v.open_settings()
            v.spy_settings_set()
            v.click(fill(EN["settings.usageRegion.option.aria"], label=EN["settings.usageRegion.option.russia"]))
            v.set_port_field(port)
            d.screenshot("settings-edited")
            v.leave_settings()
            self.assertEqual(v.settings_sets(), [{"usageRegion": "russia", "mixedPort": port}])
            saved = ok(d.invoke("settings:get"))
            self.assertEqual((saved["usageRegion"], saved["mixedPort"]), ("russia", port))

    def test_a_picked_language_is_saved_and_kept_after_a_restart(self):
        with Desktop(standin=True) as d:
            v = ViewsDesktop(d).sign_in()
            self.assertNotEqual(ok(d.invoke("settings:get"))["language"], "zh-CN")
            v.open_settings()
            v.spy_settings_set()
            v.click(fill(EN["settings.language.option.aria"], label=EN["settings.language.option.zh-CN"]))
            # The page speaks the picked language at once; leaving is the Chinese back button.
            v.click(ZH["settings.back.aria"])
            v.wait_label("button", ZH["home.settings.aria"])
            self.assertEqual(v.settings_sets(), [{"language": "zh-CN"}])
            self.assertEqual(ok(d.invoke("settings:get"))["language"], "zh-CN")

            d.restart()
            d.driver.get(d.page_url("index.html"))
            v.wait_label("button", ZH["home.settings.aria"])
            wait_until(lambda: d.driver.execute_script("return document.documentElement.lang") == "zh-CN", what="the page in Chinese")
            v.click(ZH["home.settings.aria"])
            chosen = v.wait_label("button", fill(ZH["settings.language.option.aria"], label=ZH["settings.language.option.zh-CN"]))
            self.assertEqual(chosen.get_attribute("aria-pressed"), "true")
            d.screenshot("settings-language-kept")

    def test_closing_the_window_from_settings_keeps_the_edits(self):
        for close in (close_control, window_manager_close):
            with self.subTest(close=close.__name__), Desktop(standin=True, wm_config=CLOSE_KEY) as d:
                v = ViewsDesktop(d).sign_in()
                ok(d.invoke("settings:set", {"allowLan": True, "adBlockPrimaryEnabled": False, "language": "en-US"}))
                d.driver.refresh()
                v.open_settings()
                v.click(fill(EN["settings.option.ariaOn"], title=EN["settings.adBlock.title"]))
                v.click(fill(EN["settings.option.ariaOff"], title=EN["settings.allowLan.title"]))
                v.click(fill(EN["settings.language.option.aria"], label=EN["settings.language.option.ru-RU"]))
                wait_until(lambda: d.driver.execute_script("return document.documentElement.lang") == "ru-RU", what="the Russian preview")
                d.screenshot(f"settings-edited-before-{close.__name__}")
                v.dismiss_notices()
                close(d)
                # The window goes once the page has saved.
                wait_until(lambda: not d.x_windows("RAVU2"), interval=0.5, what="the main window to go")

                # Reopened as the tray does: the new window shows the saved edits.
                d.launch_again()
                d.switch_to_url(d.page_url("index.html"))
                saved = ok(d.invoke("settings:get"))
                self.assertEqual((saved["adBlockPrimaryEnabled"], saved["allowLan"], saved["language"]), (True, False, "ru-RU"))
                v.click(RU["home.settings.aria"])
                chosen = v.wait_label("button", fill(RU["settings.language.option.aria"], label=RU["settings.language.option.ru-RU"]))
                self.assertEqual(chosen.get_attribute("aria-pressed"), "true")
                ad_on = v.wait_label("button", fill(RU["settings.option.ariaOn"], title=RU["settings.adBlock.title"]))
                self.assertEqual(ad_on.get_attribute("aria-pressed"), "true")
                lan_off = v.wait_label("button", fill(RU["settings.option.ariaOff"], title=RU["settings.allowLan.title"]))
                self.assertEqual(lan_off.get_attribute("aria-pressed"), "true")
                d.screenshot(f"settings-after-{close.__name__}")

    def test_a_refused_port_keeps_the_window_open_when_it_is_closed(self):
        for close in (window_manager_close, close_control):
            with self.subTest(close=close.__name__), Desktop(standin=True, wm_config=CLOSE_KEY) as d:
                v = ViewsDesktop(d).sign_in()
                v.open_settings()
                v.spy_settings_set()
                v.set_port_field(80)
                v.dismiss_notices()
                close(d)
                wait_until(lambda: EN["settings.mixedPort.invalid"] in d.wait_css(".settings-save-feedback").text, what="the port error")
                self.assertTrue(d.x_windows("RAVU2")[0]["mapped"])
                self.assertEqual(v.settings_sets(), [])
                d.screenshot(f"settings-close-refused-port-{close.__name__}")

    def test_quitting_from_the_tray_keeps_the_edits(self):
        """The tray's Quit lets the settings screen save first; a refused edit keeps the program
        running with the window in front, saying why, and nothing is sent."""
        for refused in (False, True):
            with self.subTest(refused=refused), Desktop(standin=True, driver=False) as d:
                watcher = Watcher(env=d.env)
                try:
                    d.start_program()
                    tray = TrayMenu(*watcher.expect("REGISTERED"), env=d.env)
                    v = ViewsDesktop(d).sign_in()
                    ok(d.invoke("settings:set", {"adBlockPrimaryEnabled": False, "language": "en-US"}))
                    d.driver.refresh()
                    v.open_settings()
                    v.spy_settings_set()
                    if refused:
                        v.set_port_field(80)
                    else:
                        v.click(fill(EN["settings.option.ariaOn"], title=EN["settings.adBlock.title"]))
                    v.dismiss_notices()
                    tray.click(EN_TRAY_QUIT)
                    if refused:
                        wait_until(lambda: EN["settings.mixedPort.invalid"] in d.wait_css(".settings-save-feedback").text,
                                   what="the port error")
                        self.assertTrue(d.x_windows("RAVU2")[0]["mapped"])
                        self.assertTrue(d.program_pids(), "the program kept running")
                        self.assertEqual(v.settings_sets(), [])
                        d.screenshot("tray-quit-refused-port")
                        continue
                    wait_until(lambda: not d.program_pids(), interval=0.5, what="the program to end")
                    d.restart()
                    d.switch_to_url(d.page_url("index.html"))
                    self.assertTrue(ok(d.invoke("settings:get"))["adBlockPrimaryEnabled"])
                finally:
                    watcher.stop()

    def test_a_page_that_never_answers_does_not_keep_the_window(self):
        """The shell alone bounds the wait, whichever close asks: a page whose answer never
        comes, and the settings screen's own save that hangs."""
        def hung_answer(d, v):
            # A promise that is kept but never settles.
            d.driver.execute_script("window.__hungSave = new Promise(() => {}); window.__TOVAN_BEFORE_CLOSE__ = () => window.__hungSave;")

        def hung_settings_save(d, v):
            v.open_settings()
            v.click(fill(EN["settings.option.ariaOn"], title=EN["settings.adBlock.title"]))
            d.driver.execute_script("window.__settingsSets = []; window.app.settings.set = (payload) => {"
                                    " window.__settingsSets.push(payload); return new Promise(() => {}); };")
            v.dismiss_notices()

        for hang, close in ((hung_answer, window_manager_close), (hung_settings_save, close_control)):
            with self.subTest(hang=hang.__name__, close=close.__name__), Desktop(standin=True, wm_config=CLOSE_KEY) as d:
                v = ViewsDesktop(d).sign_in()
                ok(d.invoke("settings:set", {"adBlockPrimaryEnabled": False}))
                hang(d, v)
                close(d)
                if hang is hung_settings_save:
                    # The shell asked the page, which began its save (and never hears back).
                    wait_until(lambda: d.driver.execute_script("return window.__settingsSets;") == [{"adBlockPrimaryEnabled": True}],
                               what="the page's save before closing")
                wait_until(lambda: not d.x_windows("RAVU2"), interval=0.5, what="the main window to go after the bound")
                wait_until(lambda: "The page did not answer before closing" in d.app_log_text(), what="the bound's log line")

    def test_an_out_of_range_port_is_not_sent(self):
        with Desktop(standin=True) as d:
            v = ViewsDesktop(d).sign_in()
            v.open_settings()
            v.spy_settings_set()
            v.set_port_field(80)
            v.click(EN["settings.back.aria"])
            wait_until(lambda: EN["settings.mixedPort.invalid"] in d.wait_css(".settings-save-feedback").text, what="the port error")
            self.assertEqual(v.settings_sets(), [])

    def test_the_engine_moves_to_the_new_port_when_connected(self):
        # The engine sets the desktop proxy only for an unprivileged user.
        if rerun_as_user(self):
            return
        with Desktop(standin=True, node=True) as d:
            v = ViewsDesktop(d).sign_in()
            first, second = free_tcp_port(), free_tcp_port()
            self.assertEqual(v.connect(first)["activeMixedPort"], first)
            v.open_settings()
            v.spy_settings_set()
            v.click(fill(EN["settings.usageRegion.option.aria"], label=EN["settings.usageRegion.option.iran"]))
            v.set_port_field(second)
            v.leave_settings()
            self.assertEqual(v.settings_sets(), [{"usageRegion": "iran", "mixedPort": second}])
            wait_until(lambda: (lambda s: s if s["state"] == "connected" and s["activeMixedPort"] == second else None)(
                ok(d.invoke("vpn:getStatus"))), what="the engine on the new port")

    def test_moved_port_badge(self):
        if rerun_as_user(self):
            return
        with Desktop(standin=True, node=True) as d:
            v = ViewsDesktop(d).sign_in()
            wanted = free_tcp_port()
            # Another program holds the preferred port, so the start moves on.
            blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind(("127.0.0.1", wanted))
            blocker.listen(1)
            try:
                active = v.connect(wanted)["activeMixedPort"]
                self.assertNotEqual(active, wanted)
                v.open_settings()
                badge = d.wait_css(".settings-lan-fallback-badge")
                self.assertEqual(badge.text.strip(), fill(EN["settings.mixedPort.activePortBadge"], port=active))
                warning = d.wait_css(".settings-lan-warning-box").text
                self.assertIn(str(wanted), warning)
                self.assertIn(str(active), warning)
                d.screenshot("settings-moved-port")
            finally:
                blocker.close()

    def test_lan_sharing_lists_this_machines_addresses(self):
        with Desktop(standin=True) as d:
            v = ViewsDesktop(d).sign_in()
            v.open_settings()
            port = ok(d.invoke("settings:get"))["mixedPort"]
            v.click(fill(EN["settings.option.ariaOn"], title=EN["settings.allowLan.title"]))
            lan = ok(d.invoke("app:getLanIpAddresses"))
            ips = [i["ip"] for i in lan.get("items") or []] or list(lan.get("addresses") or [])
            if ips:
                shown = wait_until(lambda: [e.text for e in d.driver.find_elements("css selector", ".settings-lan-address")] or None,
                                   what="the LAN addresses")
                self.assertEqual(sorted(shown), sorted(f"{ip}:{port}" for ip in ips))
            else:
                wait_until(lambda: EN["settings.allowLan.noAddress"] in d.wait_css(".settings-lan-panel").text,
                           what="the no-address line")
            d.screenshot("settings-lan")

    def test_diagnostics_export_answers_in_the_chosen_language(self):
        with Desktop(standin=True) as d:
            # The user's desktop folder, as a desktop session's user-dirs.dirs names it.
            os.makedirs(os.path.join(d.env["HOME"], "Desktop"), exist_ok=True)
            with open(os.path.join(d.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w", encoding="utf-8") as f:
                f.write('XDG_DESKTOP_DIR="$HOME/Desktop"\n')
            v = ViewsDesktop(d).sign_in()
            v.open_settings()
            v.click(fill(EN["settings.language.option.aria"], label=EN["settings.language.option.zh-CN"]))
            v.wait_label("div", ZH["settings.list.aria"])
            v.dismiss_notices()
            d.driver.execute_script("arguments[0].click();", d.wait_css(".settings-diagnostics-export"))
            result = wait_until(lambda: "".join(e.text for e in d.driver.find_elements("css selector", ".settings-action-result")) or None,
                                what="the export result")
            # The archive was written where the message says, and it is a zip file.
            before, after = ZH["settings.diagnostics.exportSuccess"].split("{path}")
            self.assertTrue(result.startswith(before) and result.endswith(after), result)
            path = result[len(before):len(result) - len(after)]
            self.assertEqual(os.path.dirname(path), os.path.join(d.env["HOME"], "Desktop"))
            with open(path, "rb") as f:
                self.assertEqual(f.read(4), b"PK\x03\x04", path)
            d.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", d.wait_css(".settings-action-result"))
            d.screenshot("settings-diagnostics-zh")


class Secondary(unittest.TestCase):
    def test_store_shows_sanitised_descriptions(self):
        with Desktop(standin=True) as d:
            v = ViewsDesktop(d).sign_in()
            title = d.driver.title
            v.click(EN["home.product.selectorAria"])
            v.click(EN["products.store.aria"])
            card = v.wait_label("li", fill(EN["store.product.aria"], name="Streaming Plus"))
            description = card.find_element("css selector", ".store-card-description")
            html = description.get_attribute("innerHTML")
            self.assertEqual(html, "<p>Streaming <strong>4K</strong> routes</p><ul><li>Video sites</li><li>Music</li></ul>")
            self.assertEqual(d.driver.execute_script(
                "return document.querySelectorAll('.store-list script, .store-list img, .store-list iframe, .store-list a, .store-list [onclick]').length;"), 0)
            self.assertEqual(d.driver.title, title)
            self.assertIn(fill(EN["store.product.averageMonthlyPrice"], price="7.50", unit="USD"), card.text)
            d.screenshot("store")

    def test_user_center_and_notice_center_show_the_account(self):
        with Desktop(standin=True) as d:
            v = ViewsDesktop(d).sign_in()
            reply = demo_reply()
            v.click(EN["home.userCenter.aria"])
            profile = v.wait_label("article", EN["userCenter.profile.aria"])
            wait_until(lambda: reply["name"] in profile.text, what="the account name")
            self.assertIn(FIXTURE["demo"]["email"], profile.text)
            self.assertIn(fill(EN["userCenter.profile.clientId"], id=reply["client_detail"]["client"]["client_id"]), profile.text)
            balance = v.wait_label("article", EN["userCenter.balance.aria"]).text
            self.assertIn(f'{reply["balance"]:.2f}', balance)
            self.assertIn(reply["currency"], balance)
            affiliate = v.wait_label("article", EN["userCenter.affiliate.aria"]).text
            self.assertIn(str(reply["affiliate"]["visitors"]), affiliate)
            self.assertIn("3.25", affiliate)
            tickets = v.wait_label("article", EN["userCenter.ticket.aria"]).text
            self.assertIn(str(int(reply["client_detail"]["stats"]["numactivetickets"])), tickets)
            d.screenshot("user-center")
            v.click(EN["userCenter.back.aria"])

            v.click(EN["home.notice.aria"])
            announcement = v.wait_label("article", EN["noticeCenter.card.announcement"])
            wait_until(lambda: FIXTURE["announcement"]["message"]["english"] in announcement.text, what="the announcement")
            invoices = v.wait_label("article", EN["billing.notice.title"]).text
            self.assertIn(fill(EN["billing.notice.cardMessage"], count=int(reply["client_detail"]["stats"]["numdueinvoices"])), invoices)
            d.screenshot("notice-center")


class ConnectionError(unittest.TestCase):
    def test_a_refused_connect_is_worded_by_its_code_and_stays_dismissed(self):
        with Desktop(standin=True) as d:
            v = ViewsDesktop(d).sign_in()
            # A landing proxy the engine configuration refuses (a Shadowsocks 2022 key that is no key),
            # stored behind the chain form's back.
            ok(d.invoke("settings:set", {"proxyMode": "system-proxy", "proxyChainMode": "custom", "proxyChainCustomServer": "203.0.113.10",
                                         "proxyChainCustomProtocol": "shadowsocks", "proxyChainCustomMethod": "2022-blake3-aes-128-gcm",
                                         "proxyChainCustomPassword": "not-a-key", "language": "ru-RU"}))
            # The operator's announcement, shown as often as it asks, no longer lies above the error.
            for _ in range(FIXTURE["announcement"]["notify_times"]):
                d.invoke("app:markClientAnnouncementShown", {"id": FIXTURE["announcement"]["id"]})
            d.driver.refresh()
            ring = d.wait_css(".home-status-ring")
            wait_until(lambda: d.driver.execute_script("return document.documentElement.lang") == "ru-RU", what="the page in Russian")
            d.driver.execute_script(
                "window.__statusReads = 0;"
                "const read = window.app.vpn.getStatus;"
                "window.app.vpn.getStatus = () => { window.__statusReads += 1; return read(); };")
            d.driver.execute_script("arguments[0].click();", ring)
            shown = wait_until(lambda: (lambda e: e[0].text if e else None)(d.driver.find_elements("css selector", ".vpn-error-detail")),
                               what="the connection error")
            # The headline is the code's wording; the engine's own reason may follow as a detail.
            self.assertEqual(shown.splitlines()[0], RU["error.PROXY_CHAIN_CUSTOM_INVALID"])
            d.screenshot("connection-error-ru")
            status = ok(d.invoke("vpn:getStatus"))
            self.assertEqual((status["state"], status["errorCode"]), ("error", "PROXY_CHAIN_CUSTOM_INVALID"))

            confirm = d.wait_css(".dialog-box .dialog-button--accent")
            self.assertEqual(confirm.text, RU["common.confirm"])
            d.driver.execute_script("arguments[0].click();", confirm)
            wait_until(lambda: not d.driver.find_elements("css selector", ".vpn-error-detail"), what="the dialog closed")
            # The core reports the same error on every read until a connect succeeds; the page has
            # read it again twice and the dialog stays closed.
            reads = d.driver.execute_script("return window.__statusReads;")
            wait_until(lambda: d.driver.execute_script("return window.__statusReads;") >= reads + 2, what="two more status reads")
            self.assertEqual(d.driver.find_elements("css selector", ".vpn-error-detail"), [])
            self.assertEqual(ok(d.invoke("vpn:getStatus"))["state"], "error")

    def test_the_services_device_limit_is_worded_in_the_users_language(self):
        with Desktop(standin=True) as d:
            ViewsDesktop(d).sign_in()
            ok(d.invoke("settings:set", {"language": "zh-CN", "theme": "light"}))
            for _ in range(FIXTURE["announcement"]["notify_times"]):
                d.invoke("app:markClientAnnouncementShown", {"id": FIXTURE["announcement"]["id"]})
            d.driver.refresh()
            d.wait_css(".home-status-ring")
            wait_until(lambda: d.driver.execute_script("return document.documentElement.lang") == "zh-CN", what="the page in Chinese")
            # The service answers the next device report: too many devices of this account are online.
            d.standin.set_switch({"report": {"status": "limit_exceeded"}})
            shown = wait_until(lambda: (lambda e: e[0].text if e else None)(d.driver.find_elements("css selector", ".vpn-error-detail")),
                               timeout=90, what="the device limit error")
            self.assertEqual(shown, ZH["error.DEVICE_LIMIT_EXCEEDED"])
            d.screenshot("device-limit-zh-light")
            status = ok(d.invoke("vpn:getStatus"))
            # The status keeps the service's own words; the device report sends them back.
            self.assertEqual((status["state"], status["detail"], status["errorCode"]),
                             ("error", "账号同时在线设备数已达上限", "DEVICE_LIMIT_EXCEEDED"))


if __name__ == "__main__":
    unittest.main()
