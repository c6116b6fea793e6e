"""End-to-end harness: the real `ravu2` on its own X display, driven through WebDriver.

Use (from a test script registered with `ravu2_add_desktop_test` in tests/CMakeLists.txt,
which runs it with /usr/bin/python3 and sets RAVU2_BUILD_DIR, RAVU2_SOURCE_DIR and
RAVU2_ENGINE):

    import unittest
    from ravu2_desktop import Desktop

    class Login(unittest.TestCase):
        def test_signs_in(self):
            with Desktop(standin=True) as d:          # node=True adds the loopback node server
                d.driver.get(d.page_url("index.html"))
                d.wait_css("form input[type=email]")  # always wait for an element first
                d.screenshot("login")                 # then the picture is not blank
                reply = d.invoke("auth:getSessionSummary")

    if __name__ == "__main__":
        unittest.main()

What one `Desktop` gives a test:
- a private HOME and XDG tree (data, config, cache, state, runtime), so settings, the
  session and the pages' local storage start empty; `Desktop(home=...)` reuses a tree
  (a restart of the program);
- a desktop that asks for reduced motion (`reduce_motion`);
- its own Xvfb display (the first one free for this account: x_server.py) with the openbox
  window manager, and its own D-Bus session bus (dconf settings backend, the desktop portal);
- the stand-in service (`standin=True`) on ports from this process's port block, with a
  test CA made for this run; `d.standin` talks to its control endpoints;
- the loopback node server (`node=True`): the real engine serving the demo account's node;
  the program's own engine then gets its control endpoint on a port of the block;
- WebKitWebDriver on a port of the block; `d.driver` is a selenium session whose
  browser is `ravu2 --automation` (refused by builds that do not allow test overrides).
  The first window handle is the main window's view; views the program opens later
  (the inspector) appear as further window handles;
- `d.x_window(title)` / `d.x_windows()` read what the X server shows (mapped state,
  geometry, size hints, decorations) and `d.xdotool(...)` moves the real pointer;
- `d.screenshot(name)` (the current view) and `d.screen_shot(name)` (the whole display)
  write PNG files to RAVU2_E2E_ARTIFACTS (default <build>/e2e-artifacts/<script>/).
Readiness is always waited for (`wait_css`, `wait_until`), never slept. What a test measures or
pictures must also have stopped moving: `d.wait_still(element)` waits until the element's, its
ancestors' and its descendants' animations and transitions have run to their end (a dialog's
fade-in), and `d.screenshot` does so for the whole page first. Waits scale with RAVU2_E2E_WAIT
(seconds, default 30) on a slow or loaded machine.

Every process the run starts ends with it, whatever started it: the program's helpers, the
portals the session bus starts on its behalf (and the document portal's mount), processes that
left their group or ignore SIGTERM (SIGKILL follows after a bounded wait). The harness finds them
by a variable in the environment they inherit and by the run's folder on their command line.
That holds however the test ends: SIGTERM to the test ends it as Ctrl-C does (each `Desktop`
closes), and when it is killed outright the processes it started get SIGTERM from the kernel
and a reaper process of the run's own ends what they started in turn (run_end.py).
"""

import contextlib
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

from run_end import RUN_MARK, Reaper, become_subreaper, end_run, end_with_me, run_mounts, run_processes  # noqa: F401
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options as WebKitGTKOptions
from x_server import start_xvfb

BUILD_DIR = os.environ.get("RAVU2_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("RAVU2_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
ENGINE = os.environ.get("RAVU2_ENGINE", "")
SCHEME_ORIGIN = "ravu2://app"
DEFAULT_WAIT = float(os.environ.get("RAVU2_E2E_WAIT", "30"))
# Every WebDriver call of the run gets its answer within this or fails: a browser that lost
# its page (or a driver that went away) then ends the test with a clear error instead of
# holding it until CTest's own limit. It lies above the longest script time-out a test sets.
WEBDRIVER_CALL_LIMIT = max(8 * DEFAULT_WAIT, 240)
RemoteConnection.set_timeout(WEBDRIVER_CALL_LIMIT)


def webdriver_session(port, binary, args=(), browser_name=None):
    """A session of the WebKitWebDriver listening (or about to) on `port`, driving `binary` started
    with `--automation` and `args`; its page loads and scripts end within the run's waits, well
    inside the call limit."""
    wait_for_port(port)
    opts = WebKitGTKOptions()
    opts.binary_location = binary
    for a in ["--automation", *args]:
        opts.add_argument(a)
    if browser_name:
        opts.set_capability("browserName", browser_name)
    driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=opts)
    driver.set_page_load_timeout(2 * DEFAULT_WAIT)
    driver.set_script_timeout(DEFAULT_WAIT)
    return driver


# ---------------------------------------------------------------- ports ----
# The same per-process port blocks as tests/support/ports.cpp (lock files in
# /tmp/ravu2-test-ports), so C++ and Python tests never share a port.
_BLOCK = 40
_LOWEST = 21000


class _PortBlock:
    def __init__(self):
        self.fd = None
        self.first = self.next = 0
        self.index = -1

    def _usable(self):
        lo, hi = 32768, 60999
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
                lo, hi = (int(x) for x in f.read().split())
        except OSError:
            pass
        if lo - 1 - _LOWEST >= _BLOCK * 16:
            return _LOWEST, lo - 1
        return hi + 1, 65535

    def _claim(self):
        lo, hi = self._usable()
        blocks = (hi - lo + 1) // _BLOCK
        d = "/tmp/ravu2-test-ports"
        os.makedirs(d, mode=0o1777, exist_ok=True)
        with contextlib.suppress(OSError):
            os.chmod(d, 0o1777)
        start = os.getpid() % blocks if self.index < 0 else self.index + 1
        for i in range(blocks):
            index = (start + i) % blocks
            try:
                # Another user's lock file (a root run beside an unprivileged one) is not ours to take.
                fd = os.open(f"{d}/block-{lo}-{index}.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            if self.fd is not None:
                os.close(self.fd)
            self.fd, self.index = fd, index
            self.first = self.next = lo + index * _BLOCK
            return
        raise RuntimeError("no free test port block")

    def take(self):
        for _ in range(64):
            if self.fd is None or self.next + 1 > self.first + _BLOCK:
                self._claim()
            port = self.next
            self.next += 1
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                    return port
                except OSError:
                    continue
        raise RuntimeError("no free test port")


_ports = _PortBlock()


def free_tcp_port():
    return _ports.take()


def replace_text(field, text):
    """Puts `text` in place of what a text field holds, as a person does: select all, then type
    (Backspace for no text). WebDriver's own clear sets the field's value from a script, which a
    React field never hears of: its state keeps the old text and writes it back at its next
    render, before or between the keys that follow."""
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text or Keys.BACKSPACE)


def wait_until(check, timeout=DEFAULT_WAIT, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


# The animations and transitions still under way on an element, its ancestors (a dialog's
# overlay fading in) and its descendants, or on the whole page without an element, as the
# next frame finds them. Looked at from a frame's callback: between frames WebKit may call an
# animation finished while the element's style still holds a value from its middle. One that
# repeats without end (a spinner, a breathing ring) never finishes and is not waited for.
MOVING_JS = r"""
const el = arguments[0] || document.documentElement;
const done = arguments[arguments.length - 1];
const moving = () => document.getAnimations().filter((a) => {
  if (a.playState === 'idle' || a.playState === 'paused') return false;
  const timing = a.effect && a.effect.getComputedTiming();
  if (!timing || !Number.isFinite(timing.endTime)) return false;
  if (a.playState === 'finished' && ['forwards', 'both'].includes(timing.fill)) return false;
  const target = a.effect.target;
  return target && (el.contains(target) || target.contains(el));
}).map((a) => {
  const t = a.effect.target;
  const cls = typeof t.className === 'string' && t.className ? '.' + t.className.trim().split(/\s+/).join('.') : '';
  return (a.animationName || a.transitionProperty || a.constructor.name) + ' ' + a.playState + ' on ' +
    t.tagName.toLowerCase() + cls;
});
const late = setTimeout(() => done(['no frame drawn']), 2000);
requestAnimationFrame(() => { clearTimeout(late); done(moving()); });
"""


def wait_still(driver, element=None, timeout=DEFAULT_WAIT):
    """Waits until nothing moves on `element` (or the whole page): no finite animation or
    transition of it, its ancestors or its descendants is under way in two frames in a row.
    Measure or picture a thing only then: a dialog fading in reads paler than it is drawn.
    Answers `element`."""
    quiet = 0
    last = []

    def still():
        nonlocal quiet, last
        last = driver.execute_async_script(MOVING_JS, element)
        quiet = quiet + 1 if not last else 0
        return quiet >= 2

    try:
        wait_until(still, timeout, interval=0.02, what="animations to end")
    except TimeoutError as e:
        raise TimeoutError(f"still moving after {timeout} s: {last}") from e
    return element


def process_tree_rss_kib(root, skip=()):
    """Resident memory (KiB) of a process and all its descendants, summed per process name;
    processes named in `skip` are left out together with their own children."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = {}, [root]
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            if name in skip:
                continue
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            continue
        todo.extend(children.get(pid, []))
        out[name] = out.get(name, 0) + rss
    return out


def wait_for_port(port, timeout=DEFAULT_WAIT):
    def connectable():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    wait_until(connectable, timeout, what=f"127.0.0.1:{port}")


# ------------------------------------------------------------ desktop ------
def reduce_motion(config_home):
    """Lets the GTK settings of the XDG config tree `config_home` ask for reduced motion, which
    WebKit hands to the pages as prefers-reduced-motion. The pages then stop the animations
    that never end (the notice dot's pulse, the connecting ring's pulse and spin): under Xvfb
    each of their frames repaints and sends the whole window with the CPU painter, more than a
    core while the home page with its dot is shown, and the tests look at no motion."""
    folder = os.path.join(config_home, "gtk-3.0")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "settings.ini")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write("[Settings]\ngtk-enable-animations=false\n")


# ------------------------------------------------------------ processes ----
def end_on_sigterm():
    """SIGTERM to the test ends it as Ctrl-C does: the `with Desktop(...)` blocks close, ending
    what they started (a test killed outright leaves that to the kernel and the run's reaper)."""
    with contextlib.suppress(ValueError):  # only the main thread may set it
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, signal.default_int_handler)


class _Proc:
    def __init__(self, name, argv, env, log_dir, **kw):
        self.name = name
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self.log = open(self.log_path, "wb")
        self.p = subprocess.Popen(argv, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                  start_new_session=True, preexec_fn=end_with_me(), **kw)

    def alive(self):
        return self.p.poll() is None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, grace=3.0):
        if self.p.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.p.pid, 15)
            try:
                self.p.wait(grace)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.p.pid, 9)
                self.p.wait()
        self.log.close()


def _make_ca(folder):
    """A throw-away CA and a 127.0.0.1 server certificate, made with openssl for this run."""
    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=RAVU2 test CA", "-keyout", ca_key, "-out", ca,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return (ca,) + sign_server_cert(folder, ca, ca_key)


def sign_server_cert(folder, ca, ca_key, name="server"):
    """A 127.0.0.1 server certificate and key in `folder`, signed by the CA `ca` / `ca_key`."""
    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    key, csr, cert = (os.path.join(folder, f"{name}.{n}") for n in ("key", "csr", "pem"))
    ext = os.path.join(folder, f"{name}.ext")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
         "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    ossl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
         "-extfile", ext, "-out", cert)
    return cert, key


class Standin:
    """The stand-in service (tools/standin-service) on four ports of this process's block."""

    def __init__(self, folder, env, fixture=None):
        self.ca, cert, key = _make_ca(folder)
        self.ca_key = os.path.join(folder, "ca.key")
        self.ports = {r: free_tcp_port() for r in ("primary", "backup", "report", "media")}
        argv = ["python3", os.path.join(SOURCE_DIR, "tools", "standin-service", "standin_service.py"),
                "--cert", cert, "--key", key]
        for role, port in self.ports.items():
            argv += [f"--{role}-port", str(port)]
        if fixture:
            argv += ["--fixture", fixture]
        self.proc = _Proc("standin", argv, env, folder)
        for port in self.ports.values():
            wait_for_port(port)

    def base(self, role):
        return f"https://127.0.0.1:{self.ports[role]}"

    def overrides(self):
        media = self.base("media")
        return {"apiPrimaryBase": self.base("primary"), "apiBackupBase": self.base("backup"),
                "reportUrl": self.base("report") + "/device/report_device.php",
                "avatarBase": media + "/avatar", "announcementUrl": media + "/RAVU/2.0/announcement.json"}

    def control(self, path, body=None):
        ctx = ssl.create_default_context(cafile=self.ca)
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base("media") + path, data=data,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            return json.loads(r.read())

    def set_switch(self, update):
        return self.control("/__standin/switch", update)

    def requests(self):
        return self.control("/__standin/requests")

    def demo_account(self):
        with open(os.path.join(SOURCE_DIR, "tools", "standin-service", "fixture.json"), encoding="utf-8") as f:
            demo = json.load(f)["demo"]
        return demo["email"], demo["password"]


# -------------------------------------------------------------- desktop ----
class Desktop:
    """One run of the real program on a private display, bus and XDG tree (see the module text)."""

    def __init__(self, standin=False, node=False, home=None, env=None, wm=True, size=(1280, 1024),
                 args=(), settings=None, fixture=None, driver=True, wm_config=""):
        self.want_standin, self.want_node, self.want_wm = standin or node, node, wm
        self.extra_env, self.size, self.args = dict(env or {}), size, list(args)
        self.settings, self.fixture = settings, fixture
        self.want_driver, self.wm_config = driver, wm_config
        self.home_root = home
        self.procs = []
        self.standin = None
        self.driver = None
        name = os.path.splitext(os.path.basename(sys.argv[0] or "desktop"))[0]
        self.artifacts = os.environ.get("RAVU2_E2E_ARTIFACTS") or os.path.join(BUILD_DIR or tempfile.gettempdir(),
                                                                               "e2e-artifacts", name)
        os.makedirs(self.artifacts, exist_ok=True)

    # -- life ---------------------------------------------------------------
    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._dump_logs()
            self.close()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self._dump_logs()
            with contextlib.suppress(Exception):
                self.screen_shot("failure")
        self.close()
        return False

    def _start(self):
        become_subreaper()
        end_on_sigterm()
        self.tmp = tempfile.mkdtemp(prefix="ravu2-e2e-")
        self._reaper = Reaper(self.tmp)
        self.logs = os.path.join(self.tmp, "logs")
        os.makedirs(self.logs)
        self.home_root = self.home_root or os.path.join(self.tmp, "home-tree")
        self.env = self._private_env(self.home_root)
        self._start_x()
        self._start_bus()
        if self.want_standin:
            self.standin = Standin(self.logs, self.env, self._node_fixture() if self.want_node else self.fixture)
            self.procs.append(self.standin.proc)  # stopped with the rest when the run ends
            self.env["RAVU2_TEST_OVERRIDES"] = json.dumps(self.standin.overrides())
            self.env["RAVU2_CA_FILE"] = self.standin.ca
        if self.want_node:
            # The engine's control endpoint would otherwise be the product's fixed port,
            # which a test running beside this one may hold.
            self.env["SINGBOX_CLASH_API_EXTERNAL_CONTROLLER"] = f"127.0.0.1:{free_tcp_port()}"
        self.env.update(self.extra_env)
        if self.settings is not None:
            self.write_settings(self.settings)
        if self.want_driver:
            self._start_driver()

    def close(self):
        if self.driver is not None:
            with contextlib.suppress(Exception):
                self.driver.quit()
            self.driver = None
        # Their groups are looked at right after they end (a group's number is soon reused).
        groups = [p.p.pid for p in self.procs]
        for p in reversed(self.procs):
            p.stop()
        self.procs = []
        if getattr(self, "tmp", None):
            # What the run's processes started in turn (bus-started portals, the program's
            # helpers), also when it left their group or ignores SIGTERM.
            left = end_run(self.tmp, groups)
            if left:
                sys.stderr.write("processes of the run outlived SIGKILL:\n  " + "\n  ".join(left) + "\n")
            if not os.environ.get("RAVU2_E2E_KEEP"):
                shutil.rmtree(self.tmp, ignore_errors=True)
        if getattr(self, "_reaper", None):
            self._reaper.done()
            self._reaper = None

    def start_program(self):
        """Starts the program of a `Desktop(driver=False)` once the test has set up what it reads at start
        (`d.env`, settings, servers signed with `d.standin.ca_key`)."""
        self._start_driver()

    def sign_server_cert(self, folder, name="server"):
        """A 127.0.0.1 certificate and key signed by this run's test CA, for a further test server."""
        return sign_server_cert(folder, self.standin.ca, self.standin.ca_key, name)

    def restart(self):
        """Ends the program and starts it again on the same home tree, display and bus."""
        if self.driver is not None:
            with contextlib.suppress(Exception):
                self.driver.quit()
        driver_proc = self._driver_proc
        driver_proc.stop()
        self.procs.remove(driver_proc)
        self._start_driver()

    def _private_env(self, root):
        home = os.path.join(root, "home")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND_"))}
        env.update({
            # Xvfb has no GPU: WebKit's GPU painting then runs on Mesa's software GL,
            # whose painting thread crashes now and then; paint on the CPU instead.
            "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"),
            RUN_MARK: self.tmp,
            "XDG_CURRENT_DESKTOP": "GNOME",
            "GSETTINGS_BACKEND": "dconf",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LANG": env.get("LANG", "C.UTF-8"),
        })
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(env[key], exist_ok=True)
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        reduce_motion(env["XDG_CONFIG_HOME"])
        return env

    def _start_x(self):
        # On a display whose files in /tmp no other account's X server left behind (x_server.py).
        p, number = start_xvfb(lambda argv, fds: _Proc("xvfb", argv, self.env, self.logs, pass_fds=fds),
                               ["-screen", "0", f"{self.size[0]}x{self.size[1]}x24", "-nolisten", "tcp", "-noreset"])
        self.procs.append(p)
        self.display = ":" + number
        self.env["DISPLAY"] = self.display
        if self.want_wm:
            rc = os.path.join(self.tmp, "openbox-rc.xml")
            with open(rc, "w") as f:
                f.write('<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc">'
                        '<focus><focusNew>yes</focusNew></focus><desktops><number>1</number></desktops>'
                        + self.wm_config + '</openbox_config>')
            self.procs.append(_Proc("openbox", ["openbox", "--sm-disable", "--config-file", rc], self.env, self.logs))
            wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self._run(["xprop", "-root"]),
                       what="the window manager")

    def _start_bus(self):
        p = _Proc("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"], self.env, self.logs)
        self.procs.append(p)
        address = wait_until(lambda: p.output().strip().splitlines()[0] if p.output().strip() else None,
                             what="the session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _node_fixture(self):
        if not ENGINE:
            raise RuntimeError("RAVU2_ENGINE is not set: the loopback node server needs the engine")
        self.node_port = free_tcp_port()
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "demo-node", "make_demo.py"),
                        self.logs, str(self.node_port)], check=True)
        node = _Proc("node", [ENGINE, "run", "-c", os.path.join(self.logs, "node.json")], self.env, self.logs)
        self.procs.append(node)
        wait_for_port(self.node_port)
        return os.path.join(self.logs, "fixture.json")

    def _start_driver(self):
        port = free_tcp_port()
        binary = os.path.join(BUILD_DIR, "ravu2")
        p = _Proc("webdriver", ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], self.env, self.logs)
        self.procs.append(p)
        self._driver_proc = p
        self.driver = webdriver_session(port, binary, self.args, browser_name="RAVU2")

    def _dump_logs(self):
        logs = getattr(self, "logs", None)
        if not logs or not os.path.isdir(logs):
            return
        for name in sorted(os.listdir(logs)):
            if name.endswith(".log"):
                with open(os.path.join(logs, name), "rb") as f:
                    text = f.read().decode("utf-8", "replace")[-6000:]
                sys.stderr.write(f"----- {name} -----\n{text}\n")
        for log in self.app_logs():
            with open(log, errors="replace") as f:
                sys.stderr.write(f"----- {log} -----\n{f.read()[-6000:]}\n")

    # -- folders ------------------------------------------------------------
    def data_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "com.ravu2.desktop")

    def app_logs(self):
        folder = os.path.join(self.data_dir(), "logs")
        if not os.path.isdir(folder):
            return []
        return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]

    def app_log_text(self):
        out = []
        for p in self.app_logs():
            with open(p, errors="replace") as f:
                out.append(f.read())
        return "".join(out)

    def write_settings(self, settings):
        """Stores settings before the program starts (keys the program reads at start), through the
        headless host's "settings:set" on this run's folders: the settings live in the sealed store."""
        request = json.dumps({"request": {"channel": "settings:set", "payload": settings}})
        r = subprocess.run([os.path.join(BUILD_DIR, "ravu2-headless"), "invoke", request], env=self.env,
                           capture_output=True, text=True, timeout=60)
        replies = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        if not any(reply.get("ok") for reply in replies):
            raise RuntimeError(f"settings:set {settings}: {r.stdout}{r.stderr}")

    # -- pages --------------------------------------------------------------
    @staticmethod
    def page_url(path):
        return f"{SCHEME_ORIGIN}/{path.lstrip('/')}"

    def wait_css(self, selector, timeout=DEFAULT_WAIT, displayed=True):
        """The first element matching `selector` once it exists and is displayed (a window
        that is not shown yet displays nothing: pass displayed=False there)."""
        def found(driver):
            for e in driver.find_elements(By.CSS_SELECTOR, selector):
                with contextlib.suppress(WebDriverException):
                    if not displayed or e.is_displayed():
                        return e
            return None
        return WebDriverWait(self.driver, timeout).until(found, f"no visible element {selector!r}")

    def wait_js(self, script, timeout=DEFAULT_WAIT, *args):
        """Waits until `script` (a function body) returns a truthy value, and returns it."""
        return WebDriverWait(self.driver, timeout).until(lambda d: d.execute_script(script, *args),
                                                         f"script never held: {script}")

    def invoke(self, channel, payload=None):
        """Sends one request through the page's bridge and returns the envelope (needs window.app's shell)."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const req = {channel: arguments[0]}; if (arguments[1] !== null) req.payload = arguments[1];"
            "window.__TOVAN_INTERNALS__.invoke('ipc_invoke', {request: req})"
            ".then((v) => done({ok: true, value: v}), (e) => done({ok: false, error: String(e && e.message || e)}));",
            channel, payload)

    def switch_to_url(self, prefix, timeout=DEFAULT_WAIT):
        """Switches the session to the view whose address starts with `prefix` (waits for it)."""
        def find(_):
            for handle in self.driver.window_handles:
                self.driver.switch_to.window(handle)
                if self.driver.current_url.startswith(prefix):
                    return handle
            return None
        return WebDriverWait(self.driver, timeout).until(find, f"no view at {prefix}")

    def wait_still(self, target=None, timeout=DEFAULT_WAIT):
        """`target` (a selector or an element; the whole page without one) once nothing on it,
        around it or in it moves any more (see `wait_still` above); answers the element."""
        element = self.wait_css(target, timeout) if isinstance(target, str) else target
        return wait_still(self.driver, element, timeout)

    def screenshot(self, name):
        """The current view as PNG (wait for an element first: an early picture is blank), once
        the page's animations have ended. The view's window must be shown: WebKit never answers
        for a view that does not paint."""
        self.wait_still()
        path = os.path.join(self.artifacts, f"{name}.png")
        self.driver.save_screenshot(path)
        return path

    def screen_shot(self, name):
        """The whole display (windows, placement, decorations) as PNG."""
        path = os.path.join(self.artifacts, f"{name}-screen.png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    # -- the X server's view ------------------------------------------------
    def _run(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True).stdout

    def xdotool(self, *args):
        return self._run(["xdotool", *[str(a) for a in args]])

    def x_windows(self, title=None, wm_class="ravu2"):
        """Top-level client windows of the program (or of another program's window class):
        [{id, title, mapped, x, y, width, height, ...}]."""
        out = []
        ids = self.xdotool("search", "--all", "--class", wm_class).split()
        for wid in ids:
            info = self._x_info(wid)
            if info is None or (title is not None and info["title"] != title):
                continue
            out.append(info)
        return out

    def x_window(self, title, timeout=DEFAULT_WAIT, mapped=None, wm_class="ravu2"):
        """The one window titled `title` (waits until it exists, and is mapped when mapped=True)."""
        def look():
            for w in self.x_windows(title, wm_class):
                if mapped is None or w["mapped"] == mapped:
                    return w
            return None
        return wait_until(look, timeout, what=f"window {title!r}")

    def _x_info(self, wid):
        text = self._run(["xwininfo", "-id", wid])
        if "Map State" not in text:
            return None
        props = self._run(["xprop", "-id", wid, "WM_NAME", "_NET_WM_NAME", "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS",
                           "WM_CLASS", "_NET_WM_STATE"])
        # A window that goes away between the two reads leaves xprop's answer cut
        # short: only a whole class line counts.
        if not re.search(r"^WM_CLASS\(STRING\) = \S", props, re.M):
            return None

        def num(label):
            m = re.search(label + r":\s+(-?\d+)", text)
            return int(m.group(1)) if m else None
        title = self.xdotool("getwindowname", wid).rstrip("\n")
        min_size = re.search(r"program specified minimum size: (\d+) by (\d+)", props)
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
        decorated = True
        if motif:
            fields = [int(x, 0) for x in motif.group(1).split(",")]
            if len(fields) >= 3 and fields[0] & 2:
                decorated = fields[2] != 0
        # The frame the window manager adds sits around the client window.
        frame = self._frame_geometry(wid)
        return {
            "id": wid, "title": title, "mapped": "IsViewable" in text,
            "x": num("Absolute upper-left X"), "y": num("Absolute upper-left Y"),
            "width": num("Width"), "height": num("Height"),
            "min_size": (int(min_size.group(1)), int(min_size.group(2))) if min_size else None,
            "decorated": decorated, "maximized": "_NET_WM_STATE_MAXIMIZED_VERT" in props,
            "frame": frame,
        }

    def _frame_geometry(self, wid):
        tree = self._run(["xwininfo", "-id", wid, "-tree"])
        m = re.search(r"Parent window id: (0x[0-9a-f]+)", tree)
        root = re.search(r"Root window id: (0x[0-9a-f]+)", tree)
        if not m or not root or m.group(1) == root.group(1):
            return None
        text = self._run(["xwininfo", "-id", m.group(1)])

        def num(label):
            mm = re.search(label + r":\s+(-?\d+)", text)
            return int(mm.group(1)) if mm else None
        return {"x": num("Absolute upper-left X"), "y": num("Absolute upper-left Y"),
                "width": num("Width"), "height": num("Height")}

    def screen_size(self):
        return self.size

    def program_pids(self):
        """Pids of the program running on this display (whatever started it)."""
        binary = os.path.realpath(os.path.join(BUILD_DIR, "ravu2"))
        marker = f"DISPLAY={self.display}".encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.realpath(f"/proc/{entry}/exe") != binary:
                    continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                continue
        return pids

    def launch_again(self, *args, timeout=DEFAULT_WAIT):
        """Starts the program a second time in this session (it hands over to the running one)."""
        return subprocess.run([os.path.join(BUILD_DIR, "ravu2"), *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout)


# ------------------------------------------------------ unprivileged runs ----
AS_USER = "RAVU2_E2E_AS_USER"


def rerun_as_user(test, timeout=600):
    """The engine refuses to change the desktop's proxy settings as root. A root run calls
    this at the top of such a test: it runs that one test again as uid 65534 (in a folder
    both can use, screenshots copied back) and returns True, so the caller returns; in the
    unprivileged run (or a run that is not root) it returns False and the test goes on."""
    if os.geteuid() != 0 or os.environ.get(AS_USER):
        return False
    shared = tempfile.mkdtemp(prefix="ravu2-e2e-user-")
    os.chmod(shared, 0o777)
    artifacts = os.path.join(shared, "artifacts")
    env = dict(os.environ, **{AS_USER: "1", "TMPDIR": shared, "RAVU2_E2E_ARTIFACTS": artifacts})
    name = test.id().split(".", 1)[1] if test.id().startswith("__main__.") else test.id()
    try:
        # The unprivileged run ends with this one (the parent-death signal, set after the uid change).
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig=TERM",
                            sys.executable, "-u", os.path.abspath(sys.argv[0]), "-v", name],
                           env=env, cwd=shared, capture_output=True, text=True, timeout=timeout)
        if os.path.isdir(artifacts):
            target = os.environ.get("RAVU2_E2E_ARTIFACTS") or os.path.join(
                BUILD_DIR or tempfile.gettempdir(), "e2e-artifacts", os.path.splitext(os.path.basename(sys.argv[0]))[0])
            shutil.copytree(artifacts, target, dirs_exist_ok=True)
        test.assertEqual(r.returncode, 0, f"as uid 65534:\n{r.stdout}{r.stderr}")
    finally:
        shutil.rmtree(shared, ignore_errors=True)
    return True


def rerun_script_unprivileged():
    """For a script (a benchmark) run as root: runs the whole script again as uid 65534, in a
    folder both can use, and answers its exit code. The engine refuses to change the desktop's
    proxy settings as root."""
    shared = tempfile.mkdtemp(prefix="ravu2-bench-")
    os.chmod(shared, 0o777)
    env = dict(os.environ, TMPDIR=shared, RAVU2_E2E_ARTIFACTS=os.path.join(shared, "artifacts"),
               RAVU2_BENCH_CHILD="1")
    # The run goes on in the shared folder: paths given relative to here must still hold there.
    for key in ("PYTHONPATH", "RAVU2_BUILD_DIR", "RAVU2_ENGINE"):
        if env.get(key):
            env[key] = os.pathsep.join(os.path.abspath(p) for p in env[key].split(os.pathsep))
    try:
        return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig=TERM",
                               sys.executable, "-u", os.path.abspath(sys.argv[0]), *sys.argv[1:]],
                              env=env, cwd=shared).returncode
    finally:
        shutil.rmtree(shared, ignore_errors=True)
