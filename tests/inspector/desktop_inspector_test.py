"""The connections inspector on the real program, connected through the stand-in service
and the loopback node server, with connections made through its local proxy: the list
shows them with host and chain, closing one ends it on the engine, "close all" empties
the list, and the tab parameter and "inspector:navigate" switch tabs without losing the
list's state."""

import contextlib
import json
import os
import socket
import sys
import threading
import unittest

from ravu2_desktop import SOURCE_DIR, Desktop, free_tcp_port, rerun_as_user, wait_until

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "views"))
from desktop_views_test import EN, ViewsDesktop, messages, ok  # noqa: E402
from inspector_load import TARGET_HOST, HoldingTarget, closed_by_peer, open_through_proxy  # noqa: E402

INSPECTOR = "connections.html"


def engine_connections(d, port):
    """{id: record} of the engine's connections to `port`: the core's snapshot channel
    reads them from the engine's GET /connections (the secret never leaves the program)."""
    snapshot = ok(d.invoke("connections:getSnapshot"))
    assert snapshot["state"] == "connected", snapshot
    return {c["id"]: c for c in snapshot["connections"] if str((c.get("metadata") or {}).get("destinationPort")) == str(port)}


def cards(d, host):
    """{id: card text} of the cards the list shows for `host`."""
    return d.driver.execute_script(
        "const out = {};"
        "for (const c of document.querySelectorAll('.insp-conn-card')) if (c.dataset.host === arguments[0]) out[c.dataset.id] = c.textContent;"
        "return out;", host)


def open_inspector(d, tab):
    ok(d.invoke("app:openInspectorWindow", {"tab": tab}))
    d.switch_to_url(d.page_url(INSPECTOR))
    d.wait_css(f'.insp-root[data-tab="{tab}"]')


class Inspector(unittest.TestCase):
    def test_connections_through_the_proxy(self):
        # The engine sets the desktop proxy only for an unprivileged user.
        if rerun_as_user(self):
            return
        with Desktop(standin=True, node=True) as d, HoldingTarget() as target:
            v = ViewsDesktop(d).sign_in()
            ok(d.invoke("selection:set", {"modeKey": "mode.global"}))
            proxy_port = v.connect(free_tcp_port())["activeMixedPort"]
            held = [open_through_proxy(proxy_port, target.port) for _ in range(3)]
            on_engine = wait_until(lambda: (lambda ids: ids if len(ids) == 3 else None)(set(engine_connections(d, target.port))),
                                   what="three connections on the engine")

            # Opened on a named tab; the page takes it from the address.
            open_inspector(d, "chain")
            self.assertIn("tab=chain", d.driver.current_url)
            # A second open switches the same window's tab.
            handles = len(d.driver.window_handles)
            open_inspector(d, "connections")
            self.assertEqual(len(d.driver.window_handles), handles)

            shown = wait_until(lambda: (lambda c: c if set(c) == on_engine else None)(cards(d, TARGET_HOST)),
                               what="the three connections in the list")
            records = engine_connections(d, target.port)
            node_id = ok(d.invoke("auth:getSessionPackages"))["packages"][0]["node"][0]["id"]
            for cid in shown:
                chains = records[cid]["chains"]
                # Through the node (the chain ends there), not straight out.
                self.assertEqual(chains[0], node_id, chains)
                outbound = d.driver.find_element("css selector", f'.insp-conn-card[data-id="{cid}"] .insp-chip.is-outbound')
                self.assertEqual(outbound.get_attribute("title"), EN["connections.modal.sourcePrefix"] + node_id)
            # The detail dialog names the whole chain.
            first = sorted(shown)[0]
            d.driver.execute_script("arguments[0].click();", d.wait_css(f'.insp-conn-card[data-id="{first}"]'))
            detail = d.wait_css(".insp-detail")
            self.assertIn("[" + " → ".join(records[first]["chains"]) + "]", detail.text)
            d.screenshot("inspector-detail")
            d.driver.execute_script("arguments[0].click();", d.wait_css('.insp-detail .insp-dialog-head [aria-label="×"]'))
            wait_until(lambda: not d.driver.find_elements("css selector", ".insp-detail"), what="the dialog closed")
            d.screenshot("inspector-live")

            # Closing one ends it on the engine and at the client.
            victim = sorted(on_engine)[0]
            button = d.wait_css(f'.insp-conn-card[data-id="{victim}"] [data-action="close-connection"]')
            d.driver.execute_script("arguments[0].click();", button)
            wait_until(lambda: victim not in engine_connections(d, target.port), what="the closed connection leaving the engine")
            wait_until(lambda: victim not in cards(d, TARGET_HOST), what="the closed connection leaving the list")
            self.assertEqual(sum(closed_by_peer(s, 10) for s in held), 1)
            self.assertEqual(set(cards(d, TARGET_HOST)), on_engine - {victim})

            # "Close all" after its confirmation empties the list and the engine.
            d.driver.execute_script("arguments[0].click();", d.wait_css('[data-action="close-all"]'))
            d.driver.execute_script("arguments[0].click();", d.wait_css('[data-action="confirm-close-all"]'))
            wait_until(lambda: not engine_connections(d, target.port), what="the engine without the target's connections")
            d.wait_css('[data-testid="connection-list"][data-count="0"]')
            self.assertTrue(all(closed_by_peer(s, 10) for s in held))

            # The closed list keeps all three while the window switches tabs and back.
            d.driver.execute_script("arguments[0].click();",
                                    d.wait_css(f'.insp-segment button:nth-child(2)'))
            wait_until(lambda: set(cards(d, TARGET_HOST)) == on_engine, what="three records in the closed list")
            ok(d.invoke("app:openInspectorWindow", {"tab": "diagnostics"}))
            d.wait_css('.insp-root[data-tab="diagnostics"]')
            ok(d.invoke("app:openInspectorWindow", {"tab": "connections"}))
            d.wait_css('.insp-root[data-tab="connections"]')
            wait_until(lambda: set(cards(d, TARGET_HOST)) == on_engine, what="the closed list after switching tabs")
            d.screenshot("inspector-closed")
            for s in held:
                s.close()

    def test_media_tab_fits_the_default_window_in_every_language(self):
        # Every probed site's address leads to a loopback port that closes each connection
        # unanswered, so every probe fails with the HTTP library's long TLS error; the rows
        # say it in the user's language, keep the library's text on demand, and stay
        # inside the window.
        for lang in ("en-US", "zh-CN", "ru-RU"):
            with self.subTest(lang=lang), ClosingListener() as closing, \
                    Desktop(standin=True, driver=False) as d:
                overrides = json.loads(d.env["RAVU2_TEST_OVERRIDES"])
                overrides["connectTo"] = [f"{host}:443:127.0.0.1:{closing.port}" for host in PROBED_HOSTS]
                d.env["RAVU2_TEST_OVERRIDES"] = json.dumps(overrides)
                d.start_program()
                ViewsDesktop(d).sign_in()
                ok(d.invoke("settings:set", {"language": lang}))
                open_inspector(d, "media_unlock")
                d.wait_js("return document.querySelector('.insp-media-tab h2')?.textContent === arguments[0];",
                          30, MESSAGES[lang]["diagnostics.mediaUnlock.title"])
                d.driver.execute_script("arguments[0].click();", d.wait_css(".insp-media-tab .insp-primary-btn"))
                wait_until(lambda: d.driver.execute_script(
                    "const rows = document.querySelectorAll('.insp-media-row');"
                    "return rows.length > 0 && !document.querySelector('.insp-status-badge.status-pending');"),
                    timeout=120, what="every probe answered")
                # Two animation frames: the picture shows the answered rows.
                d.driver.execute_async_script(
                    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
                d.screenshot(f"media-{lang}")
                words = {MESSAGES[lang]["diagnostics.mediaUnlock.details." + k] for k in ("connectionFailed", "timedOut")}
                layout = d.driver.execute_script(MEDIA_LAYOUT_SCRIPT)
                self.assertEqual(layout["windowWidth"], 1060)
                self.assertLessEqual(layout["pageWidth"], layout["windowWidth"])
                self.assertEqual(layout["outside"], [])
                # (A probe the core fails without a text shows none.)
                failed = [row for row in layout["failed"] if row["detail"] or row["title"]]
                self.assertGreater(len(failed), 20)
                for row in failed:
                    self.assertIn(row["detail"], words, row)
                    self.assertTrue(row["title"] and row["title"] not in words, row)


MESSAGES = {lang: messages(lang) for lang in ("en-US", "zh-CN", "ru-RU")}
with open(os.path.join(SOURCE_DIR, "tools", "standin-service", "fixture.json"), encoding="utf-8") as _f:
    PROBED_HOSTS = sorted(json.load(_f)["local_hosts"]["sites"])


class ClosingListener:
    """A loopback port that accepts connections, reads what the client sends first
    (a TLS client's hello) and closes without an answer."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", free_tcp_port()))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                with contextlib.suppress(OSError):
                    conn.recv(4096)

    def __exit__(self, *exc):
        self.sock.close()
        return False

# The window's and the page's widths, the status badges that are not wholly inside
# the window, and the detail line and tooltip of each failed row.
MEDIA_LAYOUT_SCRIPT = r"""
const width = window.innerWidth;
const outside = [];
for (const badge of document.querySelectorAll('.insp-media-row .insp-status-badge')) {
  const r = badge.getBoundingClientRect();
  if (r.width < 1 || r.left < 0 || r.right > width) outside.push(badge.closest('.insp-media-row').dataset.id + ' ' + r.right);
}
const failed = [...document.querySelectorAll('.insp-media-row')]
  .filter((row) => row.querySelector('.insp-status-badge.status-failed'))
  .map((row) => ({ id: row.dataset.id, detail: (row.querySelector('.insp-media-name small') || {}).textContent || '', title: row.title }));
return { windowWidth: width, pageWidth: document.documentElement.scrollWidth, outside, failed };
"""


if __name__ == "__main__":
    unittest.main()
