"""Screenshots of the built inspector page (tabs x light/dark x en-US/zh-CN/ru-RU) in a real
WebKit view with the shell's globals replaced by preview/inspector-shell.js.
Usage: python3 tests/inspector/screenshots.py <output-dir>
"""

import functools
import http.server
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mainwin"))
from page_preview import LOCALES, THEMES, PagePreview, _QuietHandler, wait_still, wait_until  # noqa: E402
from png_crop import crop_png  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# Each shot: the tab, steps (clicks), and the element that shows it is ready.
SHOTS = {
    "connections": ("connections", [], ".insp-conn-card"),
    "grouped": ("connections", [".insp-toolbar [data-action='group']", "[data-action='expand-all']"], ".insp-group-body"),
    "detail": ("connections", [".insp-conn-card"], ".insp-detail"),
    "close-all": ("connections", ["[data-action='close-all']"], ".insp-confirm"),
    "chain": ("chain", [], ".insp-chain-form"),
    "chain-test-refused": ("chain", [".insp-chain-tab .insp-tab-actions .insp-secondary-btn"], ".insp-tab-actions .insp-inline-error"),
    "media": ("media_unlock", [], ".status-unlocked"),
    "diagnostics": ("diagnostics", [], ".insp-diag-card"),
    "diagnostics-export-failed": ("diagnostics", [".insp-diagnostics-tab .insp-primary-btn"], ".insp-banner.is-error"),
}


class InspectorPreview(PagePreview):
    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="ravu2-inspector-preview-")
        site = os.path.join(self.tmp, "site")
        shutil.copytree(self.dist, site)
        shutil.copy(os.path.join(HERE, "preview", "inspector-shell.js"), site)
        shutil.copy(os.path.join(HERE, "preview", "host.html"), site)
        page = os.path.join(site, "connections.html")
        with open(page, encoding="utf-8") as f:
            html = f.read()
        with open(page, "w", encoding="utf-8") as f:
            f.write(html.replace("<head>", '<head>\n<script src="./inspector-shell.js"></script>', 1))
        handler = functools.partial(_QuietHandler, directory=site)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}/host.html"
        self._start_display()
        self._start_driver()
        self.driver.set_window_size(1200, 820)
        return self

    def open(self, name, theme, lang):
        """Shows the shot's tab with its steps done, settled, and leaves the session in the
        page's frame (for the checks that measure it without a picture)."""
        tab, steps, ready = SHOTS[name]
        self.driver.switch_to.default_content()
        self.driver.get(f"{self.base}?tab={tab}&theme={theme}&lang={lang}")
        frame = wait_until(lambda: self.driver.execute_script("return document.getElementById('page')"), what="frame")
        self.driver.switch_to.frame(frame)
        self.wait_css(".insp-root")
        wait_until(lambda: self.driver.execute_script("return document.documentElement.lang") == lang, what="language")
        wait_until(lambda: self.driver.execute_script("return document.documentElement.dataset.theme") == theme, what="theme")
        for selector in steps:
            self.click(selector)
        self.wait_css(ready)
        self.settle_quiet()

    def shoot(self, name, theme, lang, out):
        self.open(name, theme, lang)
        self.driver.switch_to.default_content()
        png = self.driver.get_screenshot_as_png()
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, f"{name}-{theme}-{lang}.png"), "wb") as f:
            f.write(crop_png(png, 0, 0, 1060, 680))

    def settle_quiet(self):
        # Snapshots arrive every second, so only the structure must settle, not every figure.
        last, stable = None, 0
        def quiet():
            nonlocal last, stable
            n = self.driver.execute_script("return document.querySelectorAll('*').length + ':' + document.documentElement.lang")
            stable = stable + 1 if n == last else 0
            last = n
            return stable >= 4
        wait_until(quiet, interval=0.15, what="a settled page")
        wait_still(self.driver)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), "inspector-shots")
    only = sys.argv[2:] or list(SHOTS)
    with InspectorPreview() as preview:
        for name in only:
            for theme in THEMES:
                for lang in LOCALES:
                    preview.shoot(name, theme, lang, out)
    print(out)


if __name__ == "__main__":
    main()
