"""The main window's global style rules as WebKit applies them (the built page with the
preview shell): the type scale, hidden scroll bars, no dragging, the focus ring only
while signed out, the loading spinner, and selection kept where texts may be copied.

    global_rules_test.py
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from page_preview import PagePreview, open_view, wait_until  # noqa: E402

STYLE = "const s = getComputedStyle(arguments[0], arguments[1] || null); return s[arguments[2]];"


class GlobalRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.preview = PagePreview().__enter__()
        cls.driver = cls.preview.driver

    @classmethod
    def tearDownClass(cls):
        cls.preview.__exit__(None, None, None)

    def style(self, selector, prop, pseudo=None):
        el = self.preview.wait_css(selector)
        return self.driver.execute_script(STYLE, el, pseudo, prop)

    def tab_to_button(self):
        """Moves the keyboard focus forward until a button holds it; returns its outline style."""
        def focused_button():
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            return self.driver.execute_script(
                "const a = document.activeElement; return a && a.tagName === 'BUTTON' && a.matches(':focus-visible')"
                " ? getComputedStyle(a).outlineStyle : null")
        return wait_until(focused_button, interval=0.05, what="a button with the keyboard focus")

    def test_type_scale_in_a_760_px_high_window(self):
        # The page's frame is 400 x 760: the short-window clamps apply, times the scale .9.
        open_view(self.preview, "settings", "dark", "en-US")
        cases = [(".app-topbar-title", 22 * 0.9), (".settings-card-title", 14 * 0.9), (".settings-card-description", 11 * 0.9)]
        for selector, size in cases:
            with self.subTest(selector=selector):
                self.assertAlmostEqual(float(self.style(selector, "fontSize").rstrip("px")), size, places=1)
        self.assertIn("DIN Next", self.style("body", "fontFamily"))

    def test_scroll_bars_hidden_and_nothing_draggable(self):
        open_view(self.preview, "settings", "light", "en-US")
        # The scroll bars here are overlays that take no width either way: what tells is that
        # the area still scrolls and WebKit draws no bar for it.
        area = self.preview.wait_css(".settings-section")
        bars = self.driver.execute_script(
            "const a = arguments[0]; return [a.scrollHeight > a.clientHeight, getComputedStyle(a).scrollbarWidth,"
            " getComputedStyle(a, '::-webkit-scrollbar').width]", area)
        self.assertEqual(bars, [True, "none", "0px"])
        for selector in (".settings-option-flag img", ".settings-option-button", "body"):
            with self.subTest(selector=selector):
                self.assertEqual(self.style(selector, "webkitUserDrag"), "none")

    def test_focus_ring_only_while_signed_out(self):
        open_view(self.preview, "login", "dark", "en-US")
        self.assertNotEqual(self.tab_to_button(), "none")
        open_view(self.preview, "settings", "dark", "en-US")
        self.assertEqual(self.driver.execute_script("return document.documentElement.dataset.appFocus"), "workspace")
        self.assertEqual(self.tab_to_button(), "none")

    def test_loading_spinner(self):
        open_view(self.preview, "settings", "light", "en-US")
        values = self.driver.execute_script(
            "const box = document.createElement('span'); box.style.fontSize = '20px';"
            "box.innerHTML = '<span class=\"loading-spinner\"></span>'; document.body.append(box);"
            "const s = getComputedStyle(box.firstChild); const r = box.firstChild.getBoundingClientRect();"
            "const out = [r.width, r.height, s.borderLeftWidth, s.borderLeftColor, s.borderTopColor, s.animationDuration,"
            " s.animationTimingFunction, s.animationIterationCount]; box.remove(); return out;")
        accent_login = self.driver.execute_script(
            "const p = document.createElement('i'); p.style.color = 'var(--color-accent-login)'; document.body.append(p);"
            "const c = getComputedStyle(p).color; p.remove(); return c;")
        self.assertEqual(values, [20, 20, "2px", "rgba(31, 233, 150, 0.22)", accent_login, "0.9s", "linear", "infinite"])


    def test_failures_paths_and_addresses_stay_selectable(self):
        # Selection is off for the page but on where a person may need to copy: WebKitGTK
        # reads only the prefixed property, so that is the one checked.
        cases = [
            ("connection-error", ".vpn-error-detail", "text"),
            ("connection-error", ".dialog-title", "text"),
            ("login-error", ".notice-card", "text"),
            ("settings-lan", ".settings-lan-address", "text"),
            ("settings-diagnostics", ".settings-action-result", "text"),
            ("settings-dns-invalid", ".dns-input-error-msg", "text"),
            ("update-failed", ".update-download-error", "text"),
            ("user-center", ".user-center-email", "text"),
            ("home-disconnected", ".home-mode", "none"),
            ("settings", ".settings-card-title", "none"),
        ]
        for view, selector, expected in cases:
            with self.subTest(view=view, selector=selector):
                open_view(self.preview, view, "light", "en-US")
                self.assertEqual(self.style(selector, "webkitUserSelect"), expected)

if __name__ == "__main__":
    unittest.main()
