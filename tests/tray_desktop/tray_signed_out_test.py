"""The tray's "Enable" while nobody is signed in, on the real program over the tray's
D-Bus menu: the start has nothing to connect with, so the main window comes forward at
its sign-in, from the taskbar and after it was closed into the tray."""

import os
import sys
import unittest

from ravu2_desktop import Desktop, wait_until

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_desktop import TrayMenu, Watcher  # noqa: E402

MAIN = "RAVU2"


def active_window(d):
    return d.xdotool("getactivewindow").strip()


class TraySignedOut(unittest.TestCase):
    def test_enable_brings_the_sign_in_forward(self):
        with Desktop(driver=False, settings={"language": "en-US"}) as d:
            watcher = Watcher(env=d.env)
            try:
                d.start_program()
                name, item = watcher.expect("REGISTERED")
                tray = TrayMenu(name, item, env=d.env)
                main = d.x_window(MAIN, mapped=True)
                d.switch_to_url(d.page_url("index.html"))
                d.wait_css("form input[type=email]")

                # Minimised: "Enable" brings it back, in front, at the sign-in.
                d.xdotool("windowminimize", main["id"])
                d.x_window(MAIN, mapped=False)
                tray.click("Enable")
                d.x_window(MAIN, mapped=True)
                wait_until(lambda: active_window(d) == main["id"], what="the main window in front")
                d.wait_css("form input[type=email]")

                # Closed into the tray: "Enable" opens it again, at the sign-in.
                d.driver.execute_script(
                    "setTimeout(() => window.__TOVAN_INTERNALS__.invoke('ipc_invoke',"
                    " {request: {channel: 'window:close'}}), 200); return true;")
                wait_until(lambda: not d.x_windows(MAIN), what="the main window to go")
                tray.click("Enable")
                d.x_window(MAIN, mapped=True)
                d.switch_to_url(d.page_url("index.html"))
                d.wait_css("form input[type=email]")
                d.screen_shot("sign-in-after-enable")
                self.assertEqual(d.app_log_text().count("AUTH_REAUTH_REQUIRED"), 2)
            finally:
                watcher.stop()


if __name__ == "__main__":
    unittest.main()
