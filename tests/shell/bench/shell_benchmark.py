"""Benchmark (not a test): cold start to the main window shown (mapped, and
its first view complete on the screen) and resident memory of the program
with the real pages, beside a bare WebKitGTK window showing the same built
pages; and the program's memory once its main window is closed into the tray.

    RAVU2_BUILD_DIR=build PYTHONPATH=tests/support/desktop \\
        /usr/bin/python3 tests/shell/bench/shell_benchmark.py [runs]
"""

import ctypes
import os
import statistics
import subprocess
import sys
import time

from ravu2_desktop import BUILD_DIR, SOURCE_DIR, Desktop, process_tree_rss_kib, wait_until

# Alt+F4 closes the focused window the way the window manager's button does.
CLOSE_KEY = '<keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>'


def tree_rss_kib(root):
    """Resident memory of a process and all its descendants (web and network processes)."""
    return sum(process_tree_rss_kib(root).values())


def settled_rss(pid, limit=20.0):
    """The tree's memory once two samples half a second apart differ by less than 1 %."""
    last, deadline = tree_rss_kib(pid), time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = tree_rss_kib(pid)
        if abs(now - last) <= last * 0.01:
            return now
        last = now
    return last


def wait_shown(d, title, wm_class, timeout=60.0):
    """Waits for a window of the class to be viewable, then checks its title,
    with one X query every few milliseconds: a full window listing (three tools
    per window) takes tens of milliseconds, which made the figure move in steps
    of about 75 ms."""
    deadline = time.monotonic() + timeout
    while not d.xdotool("search", "--onlyvisible", "--class", wm_class).split():
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out waiting for window {title!r}")
        time.sleep(0.003)


class _XImage(ctypes.Structure):
    # The leading members of Xlib's XImage, up to the ones read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int)]


class ScreenColumn:
    """One column of the root window's pixels, read straight over an X
    connection of its own (no toolkit: nothing to tear down noisily when the
    server goes)."""

    _ZPIXMAP = 2
    _ALL_PLANES = ctypes.c_ulong(0xFFFFFFFFFFFFFFFF)

    def __init__(self, display_name, x, y, height):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError(f"cannot open X display {display_name}")
        self.root = self.x11.XDefaultRootWindow(self.display)
        self.x, self.y, self.height = x, y, height

    def read(self):
        image = self.x11.XGetImage(self.display, self.root, self.x, self.y, 1, self.height, self._ALL_PLANES,
                                   self._ZPIXMAP)
        if not image:
            return b""
        try:
            return ctypes.string_at(image.contents.data, image.contents.bytes_per_line * self.height)
        finally:
            self.x11.XFree(ctypes.cast(image.contents.data, ctypes.c_void_p))
            self.x11.XFree(ctypes.cast(image, ctypes.c_void_p))

    def close(self):
        self.x11.XCloseDisplay(self.display)


def first_view_on_screen(d, wm_class, start, until=3.0):
    """Seconds from `start` until the window's centre column reached what it
    still shows `until` seconds after launch: the first view (both windows end
    on the login view) is complete on the screen. A mapped window shows GTK's
    background, then the page's, before its view is painted."""
    wid = d.xdotool("search", "--onlyvisible", "--class", wm_class).split()[0]
    geometry = dict(line.split("=", 1) for line in d.xdotool("getwindowgeometry", "--shell", wid).split())
    x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
    y, height = int(geometry["Y"]) + 40, int(geometry["HEIGHT"]) - 80
    column = ScreenColumn(d.env["DISPLAY"], x, y, height)
    try:
        samples = []
        while time.monotonic() - start < until:
            samples.append((time.monotonic() - start, column.read()))
            time.sleep(0.003)
    finally:
        column.close()
    final, settled = samples[-1][1], samples[-1][0]
    for when, pixels in reversed(samples):
        if pixels != final:
            break
        settled = when
    return settled


def run_once(binary_args, title, wm_class, env_extra=None, close=False):
    with Desktop(driver=False, wm_config=CLOSE_KEY, env=env_extra) as d:
        env = dict(d.env, **(env_extra or {}))
        start = time.monotonic()
        p = subprocess.Popen(binary_args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_shown(d, title, wm_class)
            shown = time.monotonic() - start
            painted = first_view_on_screen(d, wm_class, start)
            window = d.x_window(title, mapped=True, timeout=60, wm_class=wm_class)
            rss = settled_rss(p.pid)
            tray = None
            if close:
                d.xdotool("windowactivate", "--sync", window["id"])
                d.xdotool("key", "alt+F4")  # through the X server, so the window manager sees it
                wait_until(lambda: not [w for w in d.x_windows(title, wm_class) if w["mapped"]], what="the window to close")
                tray = settled_rss(p.pid)
            return shown, rss, tray, painted
        finally:
            p.terminate()
            p.wait(10)


def hidden_rss():
    """The program before its first window is shown: a page that never reports its boot."""
    with Desktop(driver=False) as d:
        env = dict(d.env, RAVU2_TEST_MAIN_PAGE="__test__/bridge.html")
        p = subprocess.Popen([os.path.join(BUILD_DIR, "ravu2")], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: tree_rss_kib(p.pid) and len(os.listdir(f"/proc/{p.pid}/task")) > 3, what="start")
            wait_until(lambda: any(True for _ in _children(p.pid)), what="the web process")
            return settled_rss(p.pid)
        finally:
            p.terminate()
            p.wait(10)


def _children(pid):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        yield int(entry)
            except (OSError, ValueError):
                pass


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    pages = os.path.join(SOURCE_DIR, "ui", "dist")
    bare = os.path.join(BUILD_DIR, "tests", "shell", "bare_webkit_window")
    program, baseline, trays, hidden = [], [], [], []
    for _ in range(runs):
        baseline.append(run_once([bare, pages], "bare", "bare_webkit_window"))
        program.append(run_once([os.path.join(BUILD_DIR, "ravu2")], "RAVU2", "ravu2", close=True))
        trays.append(program[-1][2])
        hidden.append(hidden_rss())
    med = lambda rows, i: statistics.median(r[i] for r in rows)
    print(f"runs: {runs} (medians)")
    print(f"cold start to shown: ravu2 {med(program, 0) * 1000:.0f} ms, bare WebKitGTK {med(baseline, 0) * 1000:.0f} ms,"
          f" ratio {med(program, 0) / med(baseline, 0):.2f} (target <= 1.2)")
    print(f"cold start to the first view complete on the screen: ravu2 {med(program, 3) * 1000:.0f} ms,"
          f" bare WebKitGTK {med(baseline, 3) * 1000:.0f} ms, ratio {med(program, 3) / med(baseline, 3):.2f}")
    print(f"resident memory (process and its web processes): ravu2 {med(program, 1) / 1024:.1f} MiB,"
          f" bare {med(baseline, 1) / 1024:.1f} MiB, ratio {med(program, 1) / med(baseline, 1):.2f} (target <= 1.2)")
    print(f"tray only after closing the main window: {statistics.median(trays) / 1024:.1f} MiB; before its first window"
          f" was shown: {statistics.median(hidden) / 1024:.1f} MiB, ratio"
          f" {statistics.median(trays) / statistics.median(hidden):.2f} (target <= 1.1)")


if __name__ == "__main__":
    main()
