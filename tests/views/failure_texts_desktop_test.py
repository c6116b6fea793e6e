"""Failures in the main window as the real program shows them: their texts (error details,
the commands they give, paths, addresses) can be selected with the pointer and copied, and a
settings card's failure is drawn where the user acted, in view."""

import contextlib
import os
import shutil
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains

from desktop_views_test import EN, FIXTURE, RU, ZH, ViewsDesktop, fill, ok
from ravu2_desktop import Desktop, wait_until

# The core's refusal when the TUN privileges could not be set up: its message is in one language,
# the details carry the commands the user is asked to run in a terminal.
COMMAND = ('sudo install -D -o root -g root -m 0755 "/opt/ravu2/sing-box" "/var/lib/ravu2-tun/1.12/sing-box"'
           ' && sudo /usr/sbin/setcap cap_net_admin,cap_net_bind_service+ep "/var/lib/ravu2-tun/1.12/sing-box"')
RULE_COMMAND = ('echo "$USER ALL=(root) NOPASSWD: /usr/sbin/setcap cap_net_admin\\,cap_net_bind_service+ep'
                ' /var/lib/ravu2-tun/1.12/sing-box" | sudo tee /etc/sudoers.d/ravu2-singbox && sudo chmod 440 /etc/sudoers.d/ravu2-singbox')
REFUSAL = {
    "ok": False,
    "data": None,
    "error": {
        "code": "LINUX_SETCAP_SUDO_PROMPT_FAILED",
        "message": "自动配置 Linux TUN 特权失败。",
        "details": {"command": COMMAND, "rule_command": RULE_COMMAND,
                    "pkexec_details": "status=Some(126), stderr=", "sudo_details": "status=Some(1), stderr=a password is required"},
    },
}

# Selects the text under the pointer as a person does, with three quick clicks (a whole line of
# text), and answers the selected text.
SPOT = """
const [box, text] = arguments;
const node = [...box.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.includes(text)) || box.firstChild;
const at = node.data.indexOf(text);
const range = document.createRange();
range.setStart(node, at + 2);
range.setEnd(node, at + 3);
// A long detail scrolls in its box: bring the text's line into the box's visible part.
box.scrollTop += range.getBoundingClientRect().top - box.getBoundingClientRect().top - 8;
const r = range.getBoundingClientRect();
const b = box.getBoundingClientRect();
return [r.left + r.width / 2 - (b.left + b.width / 2), r.top + r.height / 2 - (b.top + b.height / 2)];
"""



@contextlib.contextmanager
def failing_openers(prefix):
    """A PATH whose openers (xdg-open, gio, gnome-open, kde-open) all exit with status 2."""
    bin_dir = tempfile.mkdtemp(prefix=prefix)
    try:
        for name in ("xdg-open", "gio", "gnome-open", "kde-open"):
            path = os.path.join(bin_dir, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nexit 2\n")
            os.chmod(path, 0o755)
        yield bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
    finally:
        shutil.rmtree(bin_dir, ignore_errors=True)

class FailureTexts(unittest.TestCase):
    def select_by_pointer(self, d, element, text):
        """Three clicks on the text's first characters; the page's selection afterwards."""
        d.driver.execute_script("window.getSelection().removeAllRanges();")
        dx, dy = d.driver.execute_script(SPOT, element, text)
        ActionChains(d.driver).move_to_element_with_offset(element, int(dx), int(dy)).click().click().click().perform()
        return d.driver.execute_script("return window.getSelection().toString();")

    def user_select(self, d, element):
        return d.driver.execute_script("const s = getComputedStyle(arguments[0]); return s.webkitUserSelect || s.userSelect;", element)

    def in_view(self, d, element):
        """Whether the element lies inside its scrolling area's visible part."""
        return d.driver.execute_script(
            "const e = arguments[0].getBoundingClientRect(); const a = document.querySelector('.settings-section').getBoundingClientRect();"
            " return e.height > 0 && e.top >= a.top && e.bottom <= a.bottom;", element)

    def quiet_start(self, d, language, theme):
        """Signed in, the announcement shown as often as it asks, the page in a language and theme."""
        v = ViewsDesktop(d).sign_in()
        ok(d.invoke("settings:set", {"language": language, "theme": theme, "proxyMode": "tun", "customRulesEnabled": True}))
        for _ in range(FIXTURE["announcement"]["notify_times"]):
            d.invoke("app:markClientAnnouncementShown", {"id": FIXTURE["announcement"]["id"]})
        d.driver.refresh()
        d.wait_css(".home-status-ring")
        wait_until(lambda: d.driver.execute_script("return document.documentElement.lang") == language, what=f"the page in {language}")
        v.dismiss_notices()
        return v

    def test_the_tun_commands_and_settings_failures_can_be_selected(self):
        # A desktop without an editor for text files: every opener fails.
        with failing_openers("ravu2-no-editor-") as path:
            for language, theme, table in (("en-US", "dark", EN), ("ru-RU", "light", RU)):
                with self.subTest(language=language), Desktop(standin=True, env={"PATH": path}) as d:
                    self.check_run(d, language, theme, table)

    def check_run(self, d, language, theme, table):
        v = self.quiet_start(d, language, theme)

        # The connect is refused for the TUN set-up; the dialog gives the commands to run.
        d.driver.execute_script("const refusal = arguments[0]; window.app.vpn.toggle = () => Promise.resolve(refusal);", REFUSAL)
        d.driver.execute_script("arguments[0].click();", d.wait_css(".home-status-ring"))
        detail = d.wait_css(".vpn-error-detail")
        wait_until(lambda: COMMAND in detail.text and RULE_COMMAND in detail.text, what="the commands in the dialog")
        for command in (COMMAND, RULE_COMMAND):
            self.assertEqual(self.select_by_pointer(d, detail, command).strip(), command)
        self.assertEqual(self.user_select(d, detail), "text")
        d.screenshot(f"tun-commands-{language}-{theme}")
        # The home behind the dialog shows no session: no traffic panel, the package in reach.
        self.assertEqual(d.driver.find_elements("css selector", ".home-runtime-card"), [])
        self.assertTrue(d.driver.find_elements("css selector", ".home-product-card"))
        d.driver.execute_script("arguments[0].click();", d.wait_css(".dialog-box .dialog-button--accent"))
        wait_until(lambda: not d.driver.find_elements("css selector", ".vpn-error-detail"), what="the dialog closed")
        d.screenshot(f"home-after-failed-start-{language}-{theme}")

        # The rule file cannot be opened: the failure shows on the rules card, in view, with the
        # file's path, which can be selected.
        v.click(table["home.settings.aria"])
        v.wait_label("div", table["settings.list.aria"])
        direct = wait_until(lambda: next((b for b in d.driver.find_elements("css selector", ".settings-custom-rules-button")
                                         if b.text.strip() == table["settings.customRules.editDirect"]), None),
                            what="the direct rules button")
        d.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", direct)
        ActionChains(d.driver).move_to_element(direct).click().perform()
        line = d.wait_css(".settings-card .settings-action-result--error")
        rules_file = os.path.join(d.env["XDG_DATA_HOME"], "com.ravu2.desktop", "sing-box", "rules", "direct.txt")
        wait_until(lambda: rules_file in line.text, what="the rule file's path on the card")
        self.assertEqual(line.text.strip(), fill(table["settings.customRules.openFailed"], path=rules_file))
        self.assertTrue(self.in_view(d, line))
        self.assertEqual(d.driver.find_elements("css selector", ".settings-save-feedback"), [])
        self.assertEqual(self.user_select(d, line), "text")
        self.assertIn(rules_file, self.select_by_pointer(d, line.find_element("css selector", "span"), rules_file))
        d.screenshot(f"rule-file-failure-{language}-{theme}")
        # The opener's own words went to the log.
        wait_until(lambda: "exit status: 2" in d.app_log_text(), what="the opener's failure in the log")

    def test_pages_that_cannot_be_opened_name_their_address(self):
        """No browser can be opened: the connection error's "Submit Ticket" and the home's
        "Official Website" say so with the page's address, which can be selected; a signed-in
        link is named by its plain page, and the log has the opener's words."""
        runs = (("en-US", "dark", EN), ("en-US", "light", EN), ("zh-CN", "light", ZH), ("zh-CN", "dark", ZH),
                ("ru-RU", "dark", RU), ("ru-RU", "light", RU))
        with failing_openers("ravu2-no-browser-") as path:
            for language, theme, table in runs:
                with self.subTest(language=language, theme=theme), Desktop(standin=True, env={"PATH": path}) as d:
                    self.check_links(d, language, theme, table)

    def link_failure(self, d, table, address_part):
        """The open failure dialog: its message, and the address box holding `address_part`."""
        box = wait_until(lambda: next((b for b in d.driver.find_elements("css selector", ".link-failure-address")
                                       if b.is_displayed() and address_part in b.text), None), what="the page's address")
        dialog = box.find_element("xpath", "ancestor::div[contains(@class, 'dialog-box')]")
        self.assertIn(table["app.error.openExternalFailed"], dialog.text)
        self.assertIn(table["app.error.openExternalAddress"], dialog.text)
        self.assertEqual(self.user_select(d, box), "text")
        address = box.text.strip()
        self.assertEqual(self.select_by_pointer(d, box, address).strip(), address)
        return dialog, address

    def check_links(self, d, language, theme, table):
        self.quiet_start(d, language, theme)
        # A connect the engine configuration refuses (a Shadowsocks 2022 key that is no key).
        ok(d.invoke("settings:set", {"proxyMode": "system-proxy", "proxyChainMode": "custom", "proxyChainCustomServer": "203.0.113.10",
                                     "proxyChainCustomProtocol": "shadowsocks", "proxyChainCustomMethod": "2022-blake3-aes-128-gcm",
                                     "proxyChainCustomPassword": "not-a-key"}))
        d.driver.execute_script("arguments[0].click();", d.wait_css(".home-status-ring"))
        d.wait_css(".vpn-error-detail")
        ticket = wait_until(lambda: next((b for b in d.driver.find_elements("css selector", ".dialog-box .dialog-button")
                                          if b.text.strip() == table["app.error.submitTicket"]), None), what="the ticket button")
        d.driver.execute_script("arguments[0].click();", ticket)
        dialog, address = self.link_failure(d, table, "supporttickets.php")
        self.assertRegex(address, r"^https://127\.0\.0\.1:\d+/supporttickets\.php$")
        d.screenshot(f"ticket-link-failed-{language}-{theme}")
        wait_until(lambda: f"[app] Could not open {address} in the browser: xdg-open exit status: 2" in d.app_log_text(),
                   what="the opener's words in the log")
        self.assertNotIn("token=", d.app_log_text())
        # Confirmed, the connection error it came from is still there.
        d.driver.execute_script("arguments[0].click();", dialog.find_element("css selector", ".dialog-button--accent"))
        wait_until(lambda: not [b for b in d.driver.find_elements("css selector", ".link-failure-address") if b.is_displayed()],
                   what="the failure closed")
        self.assertTrue(d.wait_css(".vpn-error-detail").is_displayed())
        d.driver.execute_script("arguments[0].click();", d.wait_css(".dialog-box .dialog-button--accent"))
        wait_until(lambda: not d.driver.find_elements("css selector", ".vpn-error-detail"), what="the error closed")

        # The official website: its signed-in link fails, and so does the plain address.
        d.driver.execute_script("arguments[0].click();", d.wait_css(f'button[aria-label="{table["home.officialWebsite.aria"]}"]'))
        _, address = self.link_failure(d, table, "clientarea.php")
        self.assertTrue(address.startswith("https://") and address.endswith("/clientarea.php"), address)


if __name__ == "__main__":
    unittest.main()
