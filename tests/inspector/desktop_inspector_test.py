"""The connections inspector on the real program, connected through the stand-in service
and the loopback node server, with connections made through its local proxy: the list
shows them with host and chain, closing one ends it on the engine, "close all" empties
the list, and the tab parameter and "inspector:navigate" switch tabs without losing the
list's state."""

import os
import sys
import unittest

from ravu2_desktop import SOURCE_DIR, Desktop, free_tcp_port, rerun_as_user, wait_until

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "views"))
from desktop_views_test import EN, ViewsDesktop, ok  # noqa: E402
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


if __name__ == "__main__":
    unittest.main()
