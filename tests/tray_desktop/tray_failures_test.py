"""Engine operations started from the tray that fail while the user looks elsewhere, on the real
program over the tray's D-Bus menu: the main window comes forward with the connection error (re-created
when it was closed into the tray, in front of the inspector when that had the focus) and the tray offers
what the resulting status allows.

The TUN set-up is the failure: the test runs as an unprivileged user, without sudo rights, and the
privilege prompts cannot be answered by a test. Failing stand-ins for pkexec and the password dialogs
sit first on PATH so that a machine that has them installed shows no prompt."""

import os
import shutil
import sys
import tempfile
import unittest

from ravu2_desktop import SOURCE_DIR, Desktop, free_tcp_port, rerun_as_user, wait_until

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "views"))
from desktop_views_test import EN, FIXTURE, RU, ZH, ViewsDesktop, ok  # noqa: E402
from tray_desktop import TrayMenu, Watcher  # noqa: E402

MAIN = "RAVU2"
INSPECTOR = "RAVU2 Control Center"
TABLES = {"en-US": EN, "zh-CN": ZH, "ru-RU": RU}
# The tray's own texts (the core's table, not the pages').
ENABLE = {"en-US": "Enable", "zh-CN": "启动", "ru-RU": "Включить"}
TUN_MODE = "Virtual NIC (TUN) Mode"
INSPECTOR_ENTRY = "Connections Inspector..."


def active_window(d):
    return d.xdotool("getactivewindow").strip()


def prompt_stand_ins():
    folder = tempfile.mkdtemp(prefix="ravu2-no-prompt-")
    for name in ("pkexec", "zenity", "kdialog"):
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho 'not available in this test' >&2\nexit 1\n")
        os.chmod(path, 0o755)
    os.chmod(folder, 0o755)
    return folder


class TrayFailures(unittest.TestCase):
    def setUp(self):
        self.bin_dir = prompt_stand_ins()
        self.env = {"PATH": self.bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

    def tearDown(self):
        shutil.rmtree(self.bin_dir, ignore_errors=True)

    def signed_in(self, d, settings):
        """The program with its tray item, signed in, the announcement already shown as often as it asks."""
        watcher = Watcher(env=d.env)
        d.start_program()
        tray = TrayMenu(*watcher.expect("REGISTERED"), env=d.env)
        v = ViewsDesktop(d).sign_in()
        ok(d.invoke("settings:set", settings))
        for _ in range(FIXTURE["announcement"]["notify_times"]):
            d.invoke("app:markClientAnnouncementShown", {"id": FIXTURE["announcement"]["id"]})
        d.driver.refresh()
        d.wait_css(".home-status-ring")
        language = settings["language"]
        wait_until(lambda: d.driver.execute_script("return document.documentElement.lang") == language, what=f"the page in {language}")
        v.dismiss_notices()
        return watcher, tray

    def assert_error_in_front(self, d, table):
        """The main window in front, showing the connection error of the refused TUN set-up."""
        main = d.x_window(MAIN, mapped=True)
        wait_until(lambda: active_window(d) == main["id"], what="the main window in front")
        d.switch_to_url(d.page_url("index.html"))
        detail = d.wait_css(".vpn-error-detail")
        title = detail.find_element("xpath", "ancestor::div[contains(@class, 'dialog-box')]//h2")
        self.assertEqual(title.text, table["app.error.vpnActionFailed"])
        status = ok(d.invoke("vpn:getStatus"))
        self.assertEqual(status["state"], "error")
        self.assertTrue(status["errorCode"].startswith("LINUX_"), status)
        d.wait_still(detail)
        return main

    def assert_tray_offers_enable(self, tray, language):
        def offered():
            toggle = tray.layout().children[0]
            return toggle.label == ENABLE[language] and toggle.enabled
        wait_until(offered, what="the tray offering Enable again")

    def test_enable_with_the_window_closed_into_the_tray(self):
        if rerun_as_user(self):
            return
        for language, theme in (("en-US", "dark"), ("zh-CN", "light"), ("ru-RU", "dark")):
            with self.subTest(language=language), Desktop(standin=True, driver=False, env=self.env) as d:
                watcher, tray = self.signed_in(d, {"language": language, "theme": theme, "proxyMode": "tun"})
                try:
                    d.driver.execute_script(
                        "setTimeout(() => window.__TOVAN_INTERNALS__.invoke('ipc_invoke',"
                        " {request: {channel: 'window:close'}}), 200); return true;")
                    wait_until(lambda: not d.x_windows(MAIN), what="the main window to go")
                    toggle = tray.layout().children[0]
                    self.assertEqual(toggle.label, ENABLE[language])
                    tray.click_id(toggle.id)
                    self.assert_error_in_front(d, TABLES[language])
                    self.assert_tray_offers_enable(tray, language)
                    self.assertEqual(len(d.x_windows(MAIN)), 1)
                    d.screenshot(f"tray-enable-failed-{language}-{theme}")
                    self.assertIn("[tray] Failed to toggle VPN from tray", d.app_log_text())
                finally:
                    watcher.stop()

    def test_work_mode_switch_in_front_of_the_inspector(self):
        if rerun_as_user(self):
            return
        with Desktop(standin=True, node=True, driver=False, env=self.env) as d:
            watcher, tray = self.signed_in(d, {"language": "en-US", "theme": "light"})
            try:
                ViewsDesktop(d).connect(free_tcp_port())
                tray.click(INSPECTOR_ENTRY)
                inspector = d.x_window(INSPECTOR, mapped=True)
                wait_until(lambda: active_window(d) == inspector["id"], what="the inspector in front")

                # The working connection ends for the restart in TUN mode, which is refused.
                tray.click(TUN_MODE)
                main = self.assert_error_in_front(d, EN)
                self.assertNotEqual(main["id"], inspector["id"])
                self.assertTrue(d.x_window(INSPECTOR)["mapped"])
                self.assert_tray_offers_enable(tray, "en-US")
                modes = next(e for e in tray.layout().children if e.find(TUN_MODE))
                self.assertEqual([c.toggle for c in modes.children], [1, 0])
                d.screen_shot("work-mode-failed-over-inspector")
                self.assertIn("[tray] Failed to restart VPN runtime after work mode switch", d.app_log_text())
            finally:
                watcher.stop()


if __name__ == "__main__":
    unittest.main()
