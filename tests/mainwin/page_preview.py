"""The built main-window page in a real WebKit view (MiniBrowser driven by WebKitWebDriver
under its own Xvfb), with the shell's globals replaced by a fixed scenario
(preview/scenario-shell.js). Used by the screenshot script and the text-fit test.
"""

import contextlib
import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading


from png_crop import crop_png

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "desktop"))
from ravu2_desktop import (DEFAULT_WAIT, RUN_MARK, Reaper, become_subreaper, end_on_sigterm, end_run,  # noqa: E402
                           end_with_me, free_tcp_port, reduce_motion, wait_still, wait_until, webdriver_session)
from x_server import LoggedServer, start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("RAVU2_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

LOCALES = ("en-US", "zh-CN", "ru-RU")
THEMES = ("light", "dark")


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class PagePreview:
    """One browser for many scenarios: `show(scenario, theme, lang)` loads the page."""

    def __init__(self, dist=None):
        self.dist = dist or os.path.join(SOURCE_DIR, "ui", "dist")
        self.procs = []

    def __enter__(self):
        if not os.path.exists(os.path.join(self.dist, "index.html")):
            raise RuntimeError(f"no built pages in {self.dist} (run the page build first)")
        end_on_sigterm()
        self.tmp = tempfile.mkdtemp(prefix="ravu2-preview-")
        # Should this process be killed, the run's reaper ends what it started (run_end.py).
        self._reaper = Reaper(self.tmp)
        site = os.path.join(self.tmp, "site")
        shutil.copytree(self.dist, site)
        shutil.copy(os.path.join(HERE, "preview", "scenario-shell.js"), site)
        shutil.copy(os.path.join(HERE, "preview", "host.html"), site)
        index = os.path.join(site, "index.html")
        with open(index, encoding="utf-8") as f:
            html = f.read()
        html = html.replace("<head>", '<head>\n<script src="./scenario-shell.js"></script>', 1)
        with open(index, "w", encoding="utf-8") as f:
            f.write(html)
        handler = functools.partial(_QuietHandler, directory=site)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        # The page runs in a 400 x 760 frame, the size of the product's window.
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}/host.html"
        try:
            self._start_display()
            self._start_driver()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if getattr(self, "driver", None):
            with contextlib.suppress(Exception):
                self.driver.quit()
        for p in reversed(self.procs):
            with contextlib.suppress(Exception):
                p.terminate()
                p.wait(5)
        if getattr(self, "tmp", None):
            # The browser's own helpers and whatever the bus started for it end too.
            end_run(self.tmp, [p.pid for p in self.procs])
        for p in self.procs:
            if p.stdout:
                p.stdout.close()
        if getattr(self, "server", None):
            self.server.shutdown()
            self.server.server_close()
        shutil.rmtree(getattr(self, "tmp", ""), ignore_errors=True)
        if getattr(self, "_reaper", None):
            self._reaper.done()
            self._reaper = None
        return False

    def _start_display(self):
        become_subreaper()
        # A private runtime folder and session bus: without a bus the browser would have one
        # started for its display, and the portals on it would share the default runtime folder.
        runtime = os.path.join(self.tmp, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "WAYLAND_"))}
        # The browser's own GTK settings: reduced motion, as the desktop harness asks for it.
        config = os.path.join(self.tmp, "config")
        reduce_motion(config)
        env.update({RUN_MARK: self.tmp, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": config})
        # On a display whose files in /tmp no other account's X server left behind (x_server.py).
        xvfb, number = start_xvfb(lambda argv, fds: LoggedServer(argv, env, os.path.join(self.tmp, "xvfb.log"), fds),
                                  ["-screen", "0", "1280x1024x24", "-nolisten", "tcp"])
        self.procs.append(xvfb.p)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True,
                               preexec_fn=end_with_me())
        self.procs.append(bus)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("the session bus did not start")
        # CPU painting for the same reason as the desktop harness (no GPU under Xvfb).
        self.env = dict(env, DISPLAY=":" + number, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                        WEBKIT_SKIA_ENABLE_CPU_RENDERING="1", DBUS_SESSION_BUS_ADDRESS=address)

    def _start_driver(self):
        # A port of this process's own block: the previews of a CTest run start side by side,
        # and a port the kernel handed out once may be handed to the next one too, which then
        # drives this browser instead of its own.
        port = free_tcp_port()
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                                  preexec_fn=end_with_me())
        self.procs.append(driver)
        self.driver = webdriver_session(port, MINIBROWSER)
        self.driver.set_window_size(1000, 900)

    def show(self, scenario, theme="dark", lang="en-US", ready=".app-window"):
        self.driver.switch_to.default_content()
        self.driver.get(f"{self.base}?scenario={scenario}&theme={theme}&lang={lang}")
        frame = wait_until(lambda: self.driver.execute_script("return document.getElementById('page')"), what="frame")
        self.driver.switch_to.frame(frame)
        self.wait_css(ready)
        # The language's table arrives after the first frame.
        wait_until(lambda: self.driver.execute_script("return document.documentElement.lang") == lang, what="language")
        wait_until(lambda: self.driver.execute_script("return document.documentElement.dataset.theme") == theme, what="theme")
        self.settle()

    def settle(self):
        """Waits until no text changes for a few frames (tables loaded, dialogs opened), then
        until nothing moves (a dialog's fade-in)."""
        last, stable = None, 0
        def quiet():
            nonlocal last, stable
            text = self.driver.execute_script("return document.body.innerText + document.querySelectorAll('*').length")
            stable = stable + 1 if text == last else 0
            last = text
            return stable >= 4
        wait_until(quiet, interval=0.1, what="a settled page")
        wait_still(self.driver)

    def wait_css(self, selector, timeout=DEFAULT_WAIT):
        return wait_until(lambda: self.driver.execute_script("return document.querySelector(arguments[0])", selector),
                          timeout=timeout, what=selector)

    def click(self, selector):
        self.wait_css(selector)
        self.driver.execute_script("document.querySelector(arguments[0]).click()", selector)

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.driver.switch_to.default_content()
        frame = self.driver.find_element("css selector", "#page")
        png = self.driver.get_screenshot_as_png()
        with open(path, "wb") as f:
            f.write(crop_png(png, 0, 0, 400, 760))
        self.driver.switch_to.frame(frame)


# A status event of an error the core raised by itself: code, detail, details.
STATUS_ERROR_JS = ("window.__scenarioEmit('vpn:onStatus', {state: 'error', detail: arguments[1], connectedAtMs: null,"
                   " activeMixedPort: null, ts: Date.now(), errorCode: arguments[0], errorDetails: arguments[2]}); return true")

# Each view: the scenario, then the steps that reach it, then the element that shows it.
VIEWS = {
    "login": ("login", [], ".login-form"),
    "login-error": ("login", [("type", "#email", "demo@ravu2.local"), ("type", "#password", "wrong-pass"),
                               ("click", ".login-submit")], ".notice-card"),
    "login-signed-out": ("reauth", [], ".login-signed-out"),
    "home-disconnected": ("home-disconnected", [], ".home-product-card"),
    "home-connected": ("home-connected", [("js", "const p = document.querySelector('.home-chart-line--download');"
                                               " return p && p.getAttribute('d').split('L').length > 4")],
                       ".home-runtime-chart path"),
    "nodes": ("home-disconnected", [("click", ".home-node-card"), ("click", ".nodes-test-button")], ".node-latency"),
    "nodes-search": ("home-disconnected", [("click", ".home-node-card"), ("click", ".view-topbar-button:has(.fa-magnifying-glass)")],
                     ".nodes-search-input"),
    "update-required": ("update-required", [], ".dialog-box"),
    "update-optional": ("update-optional", [], ".dialog-box"),
    "update-downloading": ("update-required", [("click", ".dialog-button--accent")], ".update-progress"),
    "update-failed": ("update-failed", [("click", ".dialog-button--accent")], ".update-download-error"),
    "settings": ("workspace", [("click", ".home-top-button:has(.fa-gear)")], ".settings-build-info"),
    "settings-lan": ("workspace-moved", [("click", ".home-top-button:has(.fa-gear)"),
                                         ("click", "article:has(.fa-share-nodes) .settings-option-button"),
                                         ("scroll", "article:has(.fa-server)")], ".settings-lan-address"),
    "settings-dns": ("workspace", [("click", ".home-top-button:has(.fa-gear)"), ("click", ".settings-dns-detail-box"),
                                   ("click", ".dns-option-row:last-of-type input")], ".dns-custom-text-input"),
    "settings-diagnostics": ("workspace", [("click", ".home-top-button:has(.fa-gear)"), ("click", ".settings-diagnostics-export"),
                                           ("scroll", ".settings-diagnostics-export")], ".settings-action-result"),
    "products": ("workspace", [("click", ".home-product-card")], ".products-row"),
    "store": ("workspace", [("click", ".home-product-card"), ("click", ".app-topbar-button:has(.fa-cart-shopping)")], ".store-card"),
    "user-center": ("workspace", [("click", ".home-top-button:has(.fa-user)")], ".user-center-avatar-initial"),
    "notice-center": ("workspace", [("click", ".home-top-button:has(.fa-bell)")], ".notice-center-announcement"),
    "notice-center-check-failed": ("workspace-offline", [("click", ".home-top-button:has(.fa-bell)")], ".notice-center-check-failed"),
    "traffic-records": ("workspace", [("click", ".home-top-button:has(.fa-chart-column)")], ".recent-usage-table"),
    "checker": ("workspace", [("click", ".home-top-button:has(.fa-stethoscope)")], ".checker-services"),
    "connection-error": ("home-disconnected", [("click", ".home-status-ring")], ".vpn-error-detail"),
    # Errors the core raises by itself, as their status events name them.
    "connection-error-device-limit": ("home-disconnected", [("js", STATUS_ERROR_JS, "DEVICE_LIMIT_EXCEEDED", "账号同时在线设备数已达上限", None)],
                                      ".vpn-error-detail"),
    "connection-error-engine-exit": ("home-disconnected", [("js", STATUS_ERROR_JS, "SINGBOX_PROCESS_EXITED", "sing-box exited with code=None",
                                                            {"exitCode": None, "signal": 9})], ".vpn-error-detail"),
    "connection-error-tun-recovery": ("home-disconnected", [("js", STATUS_ERROR_JS, "TUN_RECOVERY_FAILED",
                                                             "TUN tunnel lost real connectivity and automatic recovery failed repeatedly; "
                                                             "please reconnect manually", {"attempts": 3})], ".vpn-error-detail"),
    "settings-dns-invalid": ("workspace", [("click", ".home-top-button:has(.fa-gear)"), ("click", ".settings-dns-detail-box"),
                                           ("click", ".dns-option-row:last-of-type input"),
                                           ("type", ".dns-custom-text-input", "not a dns address!!"),
                                           ("click", ".dns-dialog .confirm-dialog-button--confirm-accent")], ".dns-input-error-msg"),
    "store-order-failed": ("workspace", [("click", ".home-product-card"), ("click", ".app-topbar-button:has(.fa-cart-shopping)"),
                                         ("click", ".store-order-button")], ".dialog-box"),
}


def open_view(preview, name, theme, lang):
    scenario, steps, ready = VIEWS[name]
    preview.show(scenario, theme, lang, ready=".app-window")
    for step in steps:
        if step[0] == "click":
            preview.click(step[1])
        elif step[0] == "scroll":
            preview.wait_css(step[1])
            preview.driver.execute_script("document.querySelector(arguments[0]).scrollIntoView({block: 'start'})", step[1])
        elif step[0] == "js":
            wait_until(lambda: preview.driver.execute_script(step[1], *step[2:]), what=step[1])
        elif step[0] == "type":
            preview.wait_css(step[1])
            element = preview.driver.find_element("css selector", step[1])
            element.send_keys(step[2])
    preview.wait_css(ready)
    preview.settle()


RAW_KEY = re.compile(r"^[a-z][A-Za-z0-9]*(\.[A-Za-z0-9_-]+)+$")

# Text nodes that are visible, and elements whose content is wider than their box.
PROBLEMS_SCRIPT = r"""
const raw = new RegExp(arguments[0]);
const problems = [];
const visible = (el) => {
  const style = getComputedStyle(el);
  if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
  const r = el.getBoundingClientRect();
  return r.width > 1 && r.height > 1;
};
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const text = node.nodeValue.trim();
  const el = node.parentElement;
  if (!text || !el || !visible(el) || el.closest('script,style')) continue;
  if (raw.test(text)) problems.push('raw key: ' + text);
  if (text.includes('{')) problems.push('placeholder: ' + text);
}
for (const el of document.querySelectorAll('[aria-label],[title],[placeholder],img[alt]')) {
  for (const attr of ['aria-label', 'title', 'placeholder', 'alt']) {
    const v = (el.getAttribute(attr) || '').trim();
    if (v && (raw.test(v) || v.includes('{'))) problems.push(attr + ': ' + v);
  }
}
for (const el of document.querySelectorAll('body *')) {
  if (!visible(el) || !el.textContent.trim()) continue;
  const style = getComputedStyle(el);
  if (['auto', 'scroll'].includes(style.overflowX)) continue;
  if (el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) {
    const cls = typeof el.className === 'string' ? el.className : '';
    problems.push('overflow: <' + el.tagName.toLowerCase() + ' class="' + cls + '"> ' + el.scrollWidth + ' > ' + el.clientWidth + ' "' + el.textContent.trim().slice(0, 60) + '"');
  }
}
// A card line is an icon and its text side by side: the text wraps beside the icon, never below it.
for (const line of document.querySelectorAll('.view-card-text')) {
  const icon = line.querySelector(':scope > i');
  const text = icon && icon.nextElementSibling;
  if (!text || !visible(line)) continue;
  if (text.getBoundingClientRect().top >= icon.getBoundingClientRect().bottom)
    problems.push('icon alone on its line: "' + line.textContent.trim().slice(0, 60) + '"');
}
return problems;
"""


def page_problems(preview):
    return preview.driver.execute_script(PROBLEMS_SCRIPT, RAW_KEY.pattern)
