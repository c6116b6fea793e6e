"""Screenshots of the inspector in the real program while connected (the stand-in service,
the loopback node server, a few connections held through the local proxy), in en-US,
zh-CN and ru-RU, light and dark. Not a test: pictures to look at.

    RAVU2_BUILD_DIR=build RAVU2_ENGINE=<engine> PYTHONPATH=tests/support/desktop \\
        /usr/bin/python3 tests/inspector/screenshots_live.py <output-dir>

Run as root, it runs itself again as uid 65534 (the engine sets the desktop proxy only
for an unprivileged user) and copies the pictures back.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from ravu2_desktop import SOURCE_DIR, Desktop, free_tcp_port, wait_until  # noqa: E402
from inspector_load import HoldingTarget, open_through_proxy  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "views"))
from desktop_views_test import ViewsDesktop, ok  # noqa: E402

LOCALES = ("en-US", "zh-CN", "ru-RU")
THEMES = ("light", "dark")
# Each shot: the tab, a click that opens something (or None), what shows it is ready.
# The media tab is left out: opening it starts probes of the real services' sites,
# and test traffic stays on loopback (tests/inspector/screenshots.py shows it with
# a scenario instead).
SHOTS = {
    "connections": ("connections", None, ".insp-conn-card"),
    "detail": ("connections", ".insp-conn-card", ".insp-detail"),
    "chain": ("chain", None, ".insp-chain-diagram"),
    # The cards are drawn before the tab's status read answers; while connected the
    # VPN card lights up once it has.
    "diagnostics": ("diagnostics", None, "[data-card='vpn'] .insp-dot.is-lit"),
}


def rerun_unprivileged(out):
    shared = tempfile.mkdtemp(prefix="ravu2-shots-")
    os.chmod(shared, 0o777)
    pictures = os.path.join(shared, "pictures")
    env = dict(os.environ, TMPDIR=shared, RAVU2_E2E_ARTIFACTS=pictures, RAVU2_SHOTS_CHILD="1")
    try:
        rc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-u",
                             os.path.abspath(__file__), pictures], env=env, cwd=shared).returncode
        if os.path.isdir(pictures):
            shutil.copytree(pictures, out, dirs_exist_ok=True)
        return rc
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def main(out):
    os.environ["RAVU2_E2E_ARTIFACTS"] = out
    with Desktop(standin=True, node=True) as d, HoldingTarget() as target:
        v = ViewsDesktop(d).sign_in()
        ok(d.invoke("selection:set", {"modeKey": "mode.global"}))
        proxy_port = v.connect(free_tcp_port())["activeMixedPort"]
        held = []
        ok(d.invoke("app:openConnectionsWindow"))
        d.switch_to_url(d.page_url("connections.html"))
        for locale in LOCALES:
            for theme in THEMES:
                ok(d.invoke("settings:set", {"language": locale, "theme": theme}))
                d.wait_js("return document.documentElement.dataset.theme === arguments[0];", 30, theme)
                # A settings change re-applies the engine's selectors, which clears its
                # connections: open a fresh set for each picture round.
                for s in held:
                    s.close()
                held = [open_through_proxy(proxy_port, target.port) for _ in range(6)]
                for name, (tab, click, ready) in SHOTS.items():
                    ok(d.invoke("app:openInspectorWindow", {"tab": tab}))
                    d.wait_css(f".insp-root[data-tab='{tab}']")
                    if tab == "chain":  # the relay's name arrives after the first paint
                        d.wait_js("return document.querySelectorAll('.insp-chain-hop strong')[1]?.textContent === 'Loopback Shadowsocks';")
                    if tab == "connections":
                        d.wait_js("return document.querySelectorAll('.insp-conn-card').length >= 6;")
                    if click:
                        d.driver.execute_script("arguments[0].click();", d.wait_css(click))
                    d.wait_css(ready, timeout=60)
                    if tab == "diagnostics":  # and the LAN read after it
                        d.wait_js("return !document.querySelector('.insp-diagnostics-tab .fa-spin');")
                    d.screenshot(f"{name}-{theme}-{locale}")
                    if click:
                        d.driver.execute_script(
                            "for (const b of document.querySelectorAll('.insp-overlay [aria-label=\"×\"]')) b.click();")
                        wait_until(lambda: not d.driver.find_elements("css selector", ".insp-overlay"), what="no dialog")
        for s in held:
            s.close()


if __name__ == "__main__":
    target_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "inspector-shots")
    os.makedirs(target_dir, exist_ok=True)
    if os.geteuid() == 0 and not os.environ.get("RAVU2_SHOTS_CHILD"):
        sys.exit(rerun_unprivileged(target_dir))
    main(target_dir)
