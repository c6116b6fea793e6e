#!/usr/bin/python3
"""The tray of the real desktop program, driven over D-Bus.

Runs inside `xvfb-run -a dbus-run-session`: a small StatusNotifierWatcher
(sni_watcher.py) takes the item's registration, the menu is read with
`gdbus call ... com.canonical.dbusmenu.GetLayout` and clicked with
`...Event`, and the clipboard is read back with xclip.

usage: tray_desktop.py <scenario> --gui <ravu2> --headless <ravu2-headless> [--shot <png>]
"""
import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from gi.repository import GLib

HERE = Path(__file__).resolve().parent
WAIT = 30.0


def fail(message):
    raise AssertionError(message)


def copy_if_present(src, dst):
    """shutil.copy2 that skips a file removed or renamed since its folder was listed."""
    try:
        return shutil.copy2(src, dst)
    except FileNotFoundError:
        return dst


def wait_for(check, what, limit=WAIT):
    """Polls `check` until it returns a true value; fails naming `what` after `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def gdbus(*args, timeout=10, env=None):
    """One `gdbus call` on the session bus of `env` (default: this process's)."""
    r = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=timeout,
                       env=env)
    if r.returncode != 0:
        fail(f"gdbus {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout.strip()


class Watcher:
    def __init__(self, env=None):
        self.proc = subprocess.Popen([sys.executable, str(HERE / "sni_watcher.py")], stdout=subprocess.PIPE, text=True,
                                     env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("READY")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def expect(self, prefix, limit=WAIT):
        deadline = time.monotonic() + limit
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                fail(f"the watcher never saw {prefix}")
            if line.startswith(prefix):
                return line.split()[1:]

    def registrations_since_last_look(self):
        """Registrations the watcher took since the previous look (or since READY).

        Everything the program sent before the caller's last answer from it has
        reached the watcher before the Sync call does."""
        gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
              "--method", "org.kde.StatusNotifierWatcher.Sync")
        count = 0
        while True:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                fail("the watcher never answered Sync")
            if line == "SYNC":
                return count
            if line.startswith("REGISTERED"):
                count += 1

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Entry:
    def __init__(self, ident, props, children):
        self.id = ident
        self.label = props.get("label", "")
        self.enabled = props.get("enabled", True)
        self.type = props.get("type", "standard")
        self.toggle = props.get("toggle-state", -1) if props.get("toggle-type") else None
        self.children = children

    def find(self, label):
        for c in self.children:
            if c.label == label:
                return c
            found = c.find(label)
            if found:
                return found
        return None

    def outline(self, depth=0):
        lines = []
        for c in self.children:
            mark = "" if c.toggle is None else (" (x)" if c.toggle == 1 else " ( )")
            text = "---" if c.type == "separator" else f"{c.label}{' +' if c.enabled else ' -'}{mark}"
            lines.append("  " * depth + text)
            lines.extend(c.outline(depth + 1))
        return lines


def to_entry(node):
    ident, props, children = node
    return Entry(ident, props, [to_entry(c) for c in children])


class TrayMenu:
    """The menu of one registered tray item, read and clicked over D-Bus."""

    def __init__(self, name, item, env=None):
        self.name, self.item, self.env = name, item, env
        menu = gdbus("--dest", name, "--object-path", item, "--method", "org.freedesktop.DBus.Properties.Get",
                     "org.kde.StatusNotifierItem", "Menu", env=env)
        self.path = GLib.Variant.parse(GLib.VariantType.new("(v)"), menu, None, None).unpack()[0]
        # The item's registration can reach the watcher before the menu's own object is on the bus
        # (the library exports the two when each gets its bus connection): until the menu answers,
        # GetLayout fails with "Object does not exist".
        wait_for(self._menu_exported, f"the menu object {self.path}")

    def _menu_exported(self):
        r = subprocess.run(["gdbus", "introspect", "--session", "--dest", self.name, "--object-path", self.path],
                           capture_output=True, text=True, timeout=10, env=self.env)
        return r.returncode == 0 and "interface com.canonical.dbusmenu {" in r.stdout

    def prop(self, name):
        out = gdbus("--dest", self.name, "--object-path", self.item, "--method", "org.freedesktop.DBus.Properties.Get",
                    "org.kde.StatusNotifierItem", name, env=self.env)
        return GLib.Variant.parse(GLib.VariantType.new("(v)"), out, None, None).unpack()[0]

    def layout_with_revision(self, timeout=10):
        out = gdbus("--dest", self.name, "--object-path", self.path, "--method", "com.canonical.dbusmenu.GetLayout",
                    "0", "int32 -1", "@as []", timeout=timeout, env=self.env)
        revision, root = GLib.Variant.parse(GLib.VariantType.new("(u(ia{sv}av))"), out, None, None).unpack()
        return revision, to_entry(root)

    def layout(self, timeout=10):
        return self.layout_with_revision(timeout)[1]

    def click(self, label):
        entry = self.layout().find(label)
        if entry is None:
            fail(f"no menu entry {label!r} in:\n" + "\n".join(self.layout().outline()))
        self.click_id(entry.id)

    def click_id(self, ident):
        gdbus("--dest", self.name, "--object-path", self.path, "--method", "com.canonical.dbusmenu.Event",
              str(ident), "clicked", "<int32 0>", "0", env=self.env)


class Desktop:
    """One run of the real program with its own home, seen through its tray item."""

    def __init__(self, args, watcher, lang="en_US.UTF-8", settings=None, path=None, own_home=True):
        self.args = args
        self.watcher = watcher
        self.env = dict(os.environ)
        self.env["LANG"] = lang
        if own_home:
            self.home = Path(tempfile.mkdtemp(prefix="ravu2-tray-"))
            self.env.update({"HOME": str(self.home), "XDG_DATA_HOME": str(self.home / ".local/share"),
                             "XDG_CACHE_HOME": str(self.home / ".cache"), "XDG_CONFIG_HOME": str(self.home / ".config"),
                             "XDG_STATE_HOME": str(self.home / ".local/state")})
        else:
            self.home = Path(os.environ["HOME"])
        self.own_home = own_home
        if settings:
            self.invoke("settings:set", settings)
        run_env = dict(self.env)
        if path is not None:
            run_env["PATH"] = path
        self.log = open(self.home / "desktop.out", "w")
        self.proc = subprocess.Popen([args.gui], env=run_env, stdout=self.log, stderr=subprocess.STDOUT)
        self.name, self.item = watcher.expect("REGISTERED")
        self.tray = TrayMenu(self.name, self.item)
        self.menu = self.tray.path

    def invoke(self, channel, payload=None):
        """One request through the headless host.

        Before the program runs, on its own folders. While it runs, the folders
        belong to it alone: the request then reads a copy of its home, without
        the runtime folder, so the host's start-up touches nothing of the program's."""
        request = {"request": {"channel": channel, "payload": payload}}
        env, copy = self.env, None
        if getattr(self, "proc", None) is not None and self.proc.poll() is None:
            copy = Path(tempfile.mkdtemp(prefix="ravu2-tray-copy-"))
            # The program keeps writing while it runs: its temporary files come and
            # go under the copy (each is renamed over its file once written), and the
            # tray's icon folder is of no use to the host.
            shutil.copytree(self.home, copy / "home", copy_function=copy_if_present,
                            ignore=shutil.ignore_patterns("runtime", "logs", "desktop.out", "ravu2-tray-*"))
            env = dict(self.env)
            for key in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
                if key in self.env and Path(self.env[key]).is_relative_to(self.home):
                    env[key] = str(copy / "home" / Path(self.env[key]).relative_to(self.home))
        try:
            r = subprocess.run([self.args.headless, "invoke", json.dumps(request)], env=env, capture_output=True,
                               text=True, timeout=60)
        finally:
            if copy is not None:
                shutil.rmtree(copy, ignore_errors=True)
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        replies = [line for line in lines if "ok" in line]
        if not replies:
            fail(f"{channel}: no reply in {r.stdout!r} {r.stderr!r}")
        reply = replies[-1]
        if not reply.get("ok"):
            fail(f"{channel}: {reply}")
        return reply["data"]

    def prop(self, name):
        return self.tray.prop(name)

    def layout_with_revision(self, timeout=10):
        return self.tray.layout_with_revision(timeout)

    def layout(self, timeout=10):
        return self.tray.layout(timeout)

    def click(self, label):
        self.tray.click(label)

    def click_toggle(self):
        """Clicks the first entry by its current id; a menu rebuilt in between is read again once."""
        for attempt in range(2):
            toggle = self.layout().children[0]
            r = subprocess.run(["gdbus", "call", "--session", "--dest", self.name, "--object-path", self.menu,
                                "--method", "com.canonical.dbusmenu.Event", str(toggle.id), "clicked", "<int32 0>",
                                "0"], capture_output=True, text=True, timeout=10)
            if r.returncode == 0:
                return
        fail(f"clicking the toggle failed: {r.stderr}")

    def wait_layout(self, check, what):
        return wait_for(lambda: check(self.layout()), what)

    def data_dir(self):
        return Path(self.env.get("XDG_DATA_HOME", str(self.home / ".local/share"))) / "com.ravu2.desktop"

    def log_text(self):
        logs = self.data_dir() / "logs"
        text = ""
        for f in sorted(logs.glob("*")) if logs.exists() else []:
            text += f.read_text(errors="replace")
        return text

    def stored_files(self):
        """The program's own files; the log and WebKit's folder (which it fills in its own time) left out."""
        root = self.data_dir()
        return {str(p): (p.stat().st_mtime_ns, p.read_bytes()) for p in root.rglob("*")
                if p.is_file() and "logs" not in p.parts and "webview" not in p.relative_to(root).parts}

    def quit(self):
        entry = self.layout().children[-1]
        r = subprocess.run(["gdbus", "call", "--session", "--dest", self.name, "--object-path", self.menu,
                            "--method", "com.canonical.dbusmenu.Event", str(entry.id), "clicked", "<int32 0>", "0"],
                           capture_output=True, text=True, timeout=10)
        # The program may end before its menu server has answered the click; the exit code
        # below is what tells whether quitting worked.
        if r.returncode != 0 and "NoReply" not in r.stderr:
            fail(f"clicking {entry.label!r} failed: {r.stderr.strip()}")
        code = self.proc.wait(timeout=WAIT)
        self.watcher.expect("UNREGISTERED")
        self.log.close()
        return code

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


def screenshot(desktop, submenu, path):
    """The menu drawn as a panel would draw it (show_menu.py), saved as PNG."""
    subprocess.run([sys.executable, str(HERE / "show_menu.py"), desktop.name, desktop.menu, submenu, path],
                   check=False, timeout=60)


def scenario_layout(args, watcher):
    """The item registers; the eleven entries with their states and the locale rule."""
    d = Desktop(args, watcher)
    try:
        top = d.layout()
        outline = top.outline()
        expected_top = ["Enable +", "---", "Work Mode +", "Smart +", "Auto select -", "---",
                        "Copy Terminal Proxy (Auto in TUN) -", "---", "Connections Inspector... +", "Window +", "Quit +"]
        got_top = [line for line in outline if not line.startswith("  ")]
        if got_top != expected_top:
            fail("top level:\n" + "\n".join(outline))
        for line in ["  Virtual NIC (TUN) Mode + (x)", "  Local System Proxy Mode + ( )", "  Smart + (x)",
                     "  Global + ( )", "  No available nodes -"]:
            if line not in outline:
                fail(f"missing {line!r} in:\n" + "\n".join(outline))
        if "Smart" not in d.prop("Title"):
            fail(f"title {d.prop('Title')!r}")
        if d.quit() != 0:
            fail("the program did not end with code 0")
    finally:
        d.cleanup()

    for lang, settings, toggle, inspector, quit_label in [
            ("ru_RU.UTF-8", None, "Включить", "Мониторинг соединений...", "Выход"),
            ("ru_RU.UTF-8", {"language": "zh-CN"}, "启动", "实时连接排障...", "退出")]:
        d = Desktop(args, watcher, lang=lang, settings=settings)
        try:
            top = d.layout()
            labels = [c.label for c in top.children]
            if labels[0] != toggle or labels[8] != inspector or labels[-1] != quit_label:
                fail(f"{lang} {settings}: {labels}")
            if d.quit() != 0:
                fail("the program did not end with code 0")
        finally:
            d.cleanup()


def scenario_actions(args, watcher):
    """Global changes the selection and the icon; the current work mode writes nothing and stays checked."""
    d = Desktop(args, watcher)
    try:
        icon_before = d.prop("IconName")
        d.click("Global")
        wait_for(lambda: d.invoke("selection:get")["modeKey"] == "mode.global", "the Global selection")
        d.wait_layout(lambda m: m.children[3].label == "Global", "the mode submenu titled Global")
        wait_for(lambda: d.prop("IconName") != icon_before, "another icon")

        before = d.stored_files()
        revision = d.layout_with_revision()[0]
        d.click("Virtual NIC (TUN) Mode")
        # The click is handled when the menu it redraws is published.
        wait_for(lambda: d.layout_with_revision()[0] > revision, "the redrawn menu")
        if d.layout().find("Virtual NIC (TUN) Mode").toggle != 1:
            fail("the current work mode lost its check mark")
        after = d.stored_files()
        if after != before:
            changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            fail(f"clicking the current work mode wrote to the store: {changed}")
        if d.invoke("settings:get")["proxyMode"] != "tun":
            fail("the work mode changed")
        if args.shot:
            screenshot(d, "Global", args.shot)
        if d.quit() != 0:
            fail("the program did not end with code 0")
    finally:
        d.cleanup()


def scenario_registrations(args, watcher):
    """The item registers once per watcher: refreshes change its properties and its
    menu, and only a watcher that comes back takes a new registration."""
    d = Desktop(args, watcher)
    try:
        if watcher.registrations_since_last_look() != 0:
            fail("more than one registration at start-up")
        icon_first = d.prop("IconName")
        for mode, icon_changes in [("Global", True), ("Smart", False), ("Global", True)]:
            d.click(mode)
            d.wait_layout(lambda m: m.children[3].label == mode, f"the mode submenu titled {mode}")
            wait_for(lambda: (d.prop("IconName") != icon_first) == icon_changes, f"the icon of {mode}")
        seen = watcher.registrations_since_last_look()
        if seen != 0:
            fail(f"{seen} registrations more after three refreshes")

        watcher.stop()
        again = Watcher()
        d.watcher = again
        again.expect("REGISTERED")
        d.click("Smart")
        d.wait_layout(lambda m: m.children[3].label == "Smart", "the mode submenu titled Smart")
        seen = again.registrations_since_last_look()
        if seen != 0:
            fail(f"{seen} registrations more with the restarted watcher")
        if d.quit() != 0:
            fail("the program did not end with code 0")
    finally:
        d.cleanup()
        if d.watcher is not watcher:
            d.watcher.stop()


def scenario_clipboard(args, watcher):
    """Copy proxy command: exactly the command in the clipboard; without tools, a warning and a live menu."""
    d = Desktop(args, watcher, settings={"proxyMode": "system-proxy", "mixedPort": 20931})
    try:
        subprocess.run(["xclip", "-selection", "clipboard"], input="before", text=True, check=True)
        d.wait_layout(lambda m: m.find("Copy Terminal Proxy Command").enabled, "the copy item enabled")
        d.click("Copy Terminal Proxy Command")
        expected = ("export http_proxy=http://127.0.0.1:20931 https_proxy=http://127.0.0.1:20931 "
                    "all_proxy=socks5://127.0.0.1:20931")

        def clipboard():
            r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
            return r.stdout if r.stdout == expected else None
        wait_for(clipboard, "the command in the clipboard")
        wait_for(lambda: "[tray] Terminal proxy command copied to clipboard" in d.log_text(), "the copy log line")
        if d.quit() != 0:
            fail("the program did not end with code 0")
    finally:
        d.cleanup()

    tools = Path(tempfile.mkdtemp(prefix="ravu2-path-"))
    d = Desktop(args, watcher, settings={"proxyMode": "system-proxy"}, path=str(tools))
    try:
        d.click("Copy Terminal Proxy Command")
        wait_for(lambda: "[tray] Failed to copy terminal proxy command to clipboard" in d.log_text(), "the warning")
        d.layout()  # the menu still answers
        if d.quit() != 0:
            fail("the program did not end with code 0")
    finally:
        d.cleanup()
        shutil.rmtree(tools, ignore_errors=True)


def scenario_nolib(args, watcher):
    """Without libayatana-appindicator3 the program runs without a tray and says so once.

    The library is hidden inside a private mount namespace (the machine's copy
    is never touched); start-up smoke mode makes the program end by itself."""
    lib = next(line.split("=>")[1].strip() for line in subprocess.run(
        ["ldconfig", "-p"], capture_output=True, text=True).stdout.splitlines()
        if "libayatana-appindicator3.so.1 " in line)
    home = Path(tempfile.mkdtemp(prefix="ravu2-nolib-"))
    env = dict(os.environ)
    env.update({"HOME": str(home), "XDG_DATA_HOME": str(home / ".local/share"), "XDG_CONFIG_HOME": str(home / ".config"),
                "XDG_CACHE_HOME": str(home / ".cache"), "MIRQ_STARTUP_SMOKE_TEST": "1",
                "MIRQ_STARTUP_SMOKE_MARKER": str(home / "marker.json")})
    try:
        r = subprocess.run(["unshare", "--mount", "--map-root-user", "sh", "-c",
                            'mount --bind /dev/null "$1" && shift && exec "$@"', "sh", lib, args.gui],
                           env=env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            fail(f"the program ended with {r.returncode}: {r.stderr[-2000:]}")
        logs = "".join(f.read_text(errors="replace") for f in (home / ".local/share/com.ravu2.desktop/logs").glob("*"))
        if logs.count("[tray] libayatana-appindicator3 could not be loaded") != 1:
            fail("expected the missing-library line once:\n" + logs)
        if "setup-complete" not in (home / "marker.json").read_text():
            fail("the set-up did not complete")
        if not watcher.lines.empty():
            fail(f"an item registered: {watcher.lines.get()}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def gsetting(schema, key):
    return subprocess.run(["gsettings", "get", schema, key], capture_output=True, text=True).stdout.strip()


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return ") Z" not in f.read()
    except OSError:
        return False


def scenario_connect(args, watcher):
    """Connect and disconnect from the tray (signed in beforehand, loopback node), then quit.

    Runs inside a private dconf session as a user the engine accepts for the
    desktop proxy settings; the account and ports come from the test."""
    d = Desktop(args, watcher, own_home=False)
    try:
        icon_off = d.prop("IconName")
        toggle = d.layout().children[0]
        if (toggle.label, toggle.enabled) != ("Enable", True):
            fail(f"toggle before connecting: {toggle.label} {toggle.enabled}")
        for _ in range(2):  # two clicks 50 ms apart
            d.click_toggle()
            time.sleep(0.05)
        # The menu keeps answering while the engine starts: it shows the toggle
        # disabled at least once before the start ends. The slowest answer is a
        # figure, printed, not a bound (the machine may be loaded).
        seen_disabled = False
        slowest = 0.0
        deadline = time.monotonic() + 90
        while True:
            start = time.monotonic()
            top = d.layout(timeout=5)
            slowest = max(slowest, time.monotonic() - start)
            first = top.children[0]
            seen_disabled = seen_disabled or not first.enabled
            if first.label == "Disable" and first.enabled:
                break
            if time.monotonic() > deadline:
                fail("never connected:\n" + d.log_text())
            time.sleep(0.05)
        print(f"[benchmark] slowest GetLayout while the engine started: {slowest * 1000:.0f} ms", flush=True)
        if not seen_disabled:
            fail("the toggle was never shown disabled while the engine started")
        if d.log_text().count("event=client.runtime.start ") != 1 or "Failed to toggle" in d.log_text():
            fail("the two clicks did not start exactly one engine:\n" + d.log_text())
        wait_for(lambda: "Proxy On" in d.prop("Title"), "the title saying the proxy is on")
        wait_for(lambda: d.prop("IconName") != icon_off, "the icon of a connected VPN")
        if gsetting("org.gnome.system.proxy", "mode") != "'manual'":
            fail("the desktop proxy was not set")
        if args.shot:
            screenshot(d, "Global", args.shot)

        d.click("Disable")
        d.wait_layout(lambda m: m.children[0].label == "Enable" and m.children[0].enabled, "disconnected")
        wait_for(lambda: "Proxy Off" in d.prop("Title"), "the title saying the proxy is off")
        wait_for(lambda: d.prop("IconName") == icon_off, "the icon of a disconnected VPN")
        wait_for(lambda: gsetting("org.gnome.system.proxy", "mode") == "'none'", "the desktop proxy restored")

        d.click("Enable")
        d.wait_layout(lambda m: m.children[0].label == "Disable" and m.children[0].enabled, "connected again")
        pid = int((d.data_dir() / "runtime/linux-sing-box.pid").read_text().strip())
        if not pid_alive(pid):
            fail("no engine after connecting again")
        seen = watcher.registrations_since_last_look()
        if seen != 0:
            fail(f"connecting and disconnecting registered the item {seen} more times")
        code = d.quit()
        if code != 0:
            fail(f"quit ended with code {code}")
        wait_for(lambda: not pid_alive(pid), "the engine stopped")
        if gsetting("org.gnome.system.proxy", "mode") != "'none'":
            fail("the desktop proxy was left set after quitting")
    finally:
        d.cleanup()


SCENARIOS = {"layout": scenario_layout, "actions": scenario_actions, "registrations": scenario_registrations,
             "clipboard": scenario_clipboard,
             "nolib": scenario_nolib, "connect": scenario_connect}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("--gui", required=True)
    p.add_argument("--headless", required=True)
    p.add_argument("--shot")
    args = p.parse_args()
    watcher = Watcher()
    try:
        SCENARIOS[args.scenario](args, watcher)
    except AssertionError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        watcher.stop()
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
