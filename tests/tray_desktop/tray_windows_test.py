"""The tray's window entries on the real program, clicked over the tray's D-Bus
menu (a test StatusNotifierWatcher takes the item's registration): "Connections
Inspector..." opens the inspector, and brings a minimised one on another tab
forward on its connections tab; "Window" brings a minimised main window back,
and after the window was closed into the tray two quick clicks make one window."""

import os
import sys
import unittest

from ravu2_desktop import Desktop, wait_until

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_desktop import TrayMenu, Watcher  # noqa: E402

MAIN = "RAVU2"
INSPECTOR = "RAVU2 Control Center"
INSPECTOR_PAGE = "connections.html"


def active_window(d):
    return d.xdotool("getactivewindow").strip()


def click_checked_mode(tray):
    """Clicks the routing mode that is already chosen: it changes nothing but
    redraws the menu, which tells that every click before it was handled."""
    revision, top = tray.layout_with_revision()
    modes = next(e for e in top.children if any(c.toggle == 1 and c.label == e.label for c in e.children))
    current = next(c for c in modes.children if c.toggle == 1)
    tray.click_id(current.id)
    wait_until(lambda: tray.layout_with_revision()[0] > revision, what="the redrawn menu")


class TrayWindows(unittest.TestCase):
    def test_inspector_and_main_window_entries(self):
        # The language setting, not the desktop's locale, names the entries.
        with Desktop(driver=False, settings={"language": "en-US"}, env={"LANG": "ru_RU.UTF-8"}) as d:
            watcher = Watcher(env=d.env)
            try:
                d.start_program()
                name, item = watcher.expect("REGISTERED")
                tray = TrayMenu(name, item, env=d.env)
                main = d.x_window(MAIN, mapped=True)

                # The inspector opens on the connections tab.
                tray.click("Connections Inspector...")
                inspector = d.x_window(INSPECTOR, mapped=True)
                d.switch_to_url(d.page_url(INSPECTOR_PAGE))
                d.wait_css('.insp-root[data-tab="connections"]')
                d.screen_shot("inspector-opened")

                # On another tab and minimised, it comes forward on the connections tab.
                self.assertTrue(d.invoke("app:openInspectorWindow", {"tab": "diagnostics"})["ok"])
                d.wait_css('.insp-root[data-tab="diagnostics"]')
                d.xdotool("windowminimize", inspector["id"])
                d.x_window(INSPECTOR, mapped=False)
                tray.click("Connections Inspector...")
                d.x_window(INSPECTOR, mapped=True)
                d.wait_css('.insp-root[data-tab="connections"]')
                wait_until(lambda: active_window(d) == inspector["id"], what="the inspector in front")
                self.assertEqual([w["id"] for w in d.x_windows(INSPECTOR)], [inspector["id"]])

                # A minimised main window comes back, in front.
                d.xdotool("windowminimize", main["id"])
                d.x_window(MAIN, mapped=False)
                tray.click("Window")
                d.x_window(MAIN, mapped=True)
                wait_until(lambda: active_window(d) == main["id"], what="the main window in front")

                # Closed into the tray, two quick clicks make one window.
                d.switch_to_url(d.page_url("index.html"))
                d.driver.execute_script(
                    "setTimeout(() => window.__TOVAN_INTERNALS__.invoke('ipc_invoke',"
                    " {request: {channel: 'window:close'}}), 200); return true;")
                wait_until(lambda: not d.x_windows(MAIN), what="the main window to go")
                tray.click("Window")
                tray.click("Window")
                click_checked_mode(tray)
                d.x_window(MAIN, mapped=True)
                self.assertEqual(len(d.x_windows(MAIN)), 1, d.x_windows(MAIN))
                d.switch_to_url(d.page_url("index.html"))
                d.screen_shot("main-window-back")
            finally:
                watcher.stop()


if __name__ == "__main__":
    unittest.main()
