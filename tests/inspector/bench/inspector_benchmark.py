"""Benchmark (not a test): the inspector with the engine holding 3,000 live connections.

The real program runs connected through the stand-in service and the loopback node
server; a load generator opens the connections through the program's local proxy to a
loopback server that holds them, and sends a byte on each now and then so they stay
busy. The inspector receives snapshots at 1 Hz (its default interval). Printed beside
the targets:
- frame time while the list scrolls, from the page's own animation-frame timestamps
  (kept as performance marks), after the first paint of the full list;
- resident memory of the program and its web processes with the inspector open on an
  idle connection (the empty inspector), 1 minute after the load is up and after 10
  minutes, with the growth over the empty inspector per 1,000 connections.

    RAVU2_BUILD_DIR=build RAVU2_ENGINE=<engine> PYTHONPATH=tests/support/desktop \\
        /usr/bin/python3 tests/inspector/bench/inspector_benchmark.py [connections] [minutes]

Run as root, it runs itself again as uid 65534 (the engine sets the desktop proxy only
for an unprivileged user).
"""

import concurrent.futures
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from ravu2_desktop import (SOURCE_DIR, Desktop, free_tcp_port, process_tree_rss_kib,  # noqa: E402
                           rerun_script_unprivileged, wait_until)
from inspector_load import HoldingTarget, open_through_proxy  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "shell", "bench"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "views"))
from desktop_views_test import ViewsDesktop, ok  # noqa: E402

FRAME_TARGET_MS = 50
GROWTH_TARGET = 0.10
PER_THOUSAND_TARGET_MIB = 50

# Scrolls the list for `seconds`, one step per animation frame, and answers the
# frame intervals. Each frame is also a performance mark, so the page's own
# performance timeline holds the figures.
SCROLL_SCRIPT = """
const [seconds, step, done] = arguments;
const scroller = document.querySelector('[data-virtuoso-scroller]');
if (!scroller) { done({error: 'no list scroller'}); return; }
performance.clearMarks('insp-frame');
let down = true;
const end = performance.now() + seconds * 1000;
function frame(now) {
  performance.mark('insp-frame', {startTime: now});
  const max = scroller.scrollHeight - scroller.clientHeight;
  if (down && scroller.scrollTop >= max - 1) down = false;
  if (!down && scroller.scrollTop <= 0) down = true;
  scroller.scrollTop += down ? step : -step;
  if (now < end) { requestAnimationFrame(frame); return; }
  const marks = performance.getEntriesByName('insp-frame').map((e) => e.startTime);
  const gaps = [];
  for (let i = 1; i < marks.length; i++) gaps.push(marks[i] - marks[i - 1]);
  done({gaps, rendered: document.querySelectorAll('.insp-conn-card').length,
        count: Number(document.querySelector('[data-testid=connection-list]').dataset.count)});
}
requestAnimationFrame(frame);
"""


def rss_kib(root):
    """Resident memory of the program and its web processes by name (the engine, also
    its child, is left out)."""
    return process_tree_rss_kib(root, skip=("sing-box",))


def print_rss(label, rss):
    parts = ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in sorted(rss.items()))
    print(f"resident memory {label}: {sum(rss.values()) / 1024:.1f} MiB ({parts})")


def print_per_thousand(label, rss, empty, connections):
    grown = (sum(rss.values()) - sum(empty.values())) / 1024
    per = grown * 1000 / max(1, connections)
    print(f"growth over the empty inspector {label}: {grown:+.1f} MiB for {connections} connections,"
          f" {per:+.1f} MiB per 1,000 (target <= {PER_THOUSAND_TARGET_MIB})")


def settled_rss(pid, limit=30.0):
    """The memory once two samples a second apart differ by less than 1 %."""
    last, deadline = rss_kib(pid), time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = rss_kib(pid)
        if abs(sum(now.values()) - sum(last.values())) <= sum(last.values()) * 0.01:
            return now
        last = now
    return last


def program_pid(d):
    """The program the WebDriver session started (its child named ravu2)."""
    driver = d._driver_proc.p.pid
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    name, rest = f.read().rsplit(")", 1)
                if int(rest.split()[1]) == driver and name.endswith("(ravu2"):
                    return int(entry)
            except (OSError, ValueError):
                pass
    raise RuntimeError("the program is not running")


def scroll_figures(d, seconds=10, step=120):
    reply = d.driver.execute_async_script(SCROLL_SCRIPT, seconds, step)
    if "error" in reply:
        raise RuntimeError(reply["error"])
    gaps = reply["gaps"]
    gaps_sorted = sorted(gaps)
    return {
        "frames": len(gaps), "max": max(gaps), "p95": gaps_sorted[int(len(gaps_sorted) * 0.95) - 1],
        "median": statistics.median(gaps), "over": sum(1 for g in gaps if g > FRAME_TARGET_MS),
        "rendered": reply["rendered"], "count": reply["count"],
    }


def print_scroll(label, f):
    print(f"{label}: {f['frames']} frames while scrolling {f['count']} listed connections ({f['rendered']} cards drawn):"
          f" median {f['median']:.1f} ms, p95 {f['p95']:.1f} ms, max {f['max']:.1f} ms,"
          f" {f['over']} frames over {FRAME_TARGET_MS} ms (target: none)")


def main():
    wanted = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    with Desktop(standin=True, node=True) as d, HoldingTarget() as target:
        v = ViewsDesktop(d).sign_in()
        ok(d.invoke("selection:set", {"modeKey": "mode.global"}))
        proxy_port = v.connect(free_tcp_port())["activeMixedPort"]

        # The empty inspector: open on the idle connection, before any load.
        ok(d.invoke("app:openConnectionsWindow"))
        d.switch_to_url(d.page_url("connections.html"))
        opened = time.monotonic()
        d.wait_js("return document.querySelector('[data-testid=connection-list]') !== null;", 60)
        pid = program_pid(d)
        wait_until(lambda: time.monotonic() - opened >= 10, timeout=30, interval=1, what="the inspector to settle")
        rss_empty = settled_rss(pid)
        print_rss("with the empty inspector", rss_empty)

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            held = list(pool.map(lambda _: open_through_proxy(proxy_port, target.port, timeout=60), range(wanted)))
        print(f"{len(held)} connections held through the proxy in {time.monotonic() - started:.1f} s")

        stop = threading.Event()

        def keep_busy():
            # One byte on every connection every ~5 s, spread evenly.
            i = 0
            while not stop.wait(5.0 / max(1, len(held))):
                try:
                    held[i % len(held)].send(b".")
                except OSError:
                    pass
                i += 1
        busy = threading.Thread(target=keep_busy, daemon=True)
        busy.start()

        opened = time.monotonic()
        d.wait_js(f"return Number(document.querySelector('[data-testid=connection-list]')?.dataset.count) >= {wanted};",
                  120)
        print(f"first paint of the full list {time.monotonic() - opened:.1f} s after the load was up")
        d.screenshot("inspector-3000")

        wait_until(lambda: time.monotonic() - opened >= 60, timeout=120, interval=1, what="1 minute")
        rss_1 = rss_kib(pid)
        print_rss("after 1 minute", rss_1)
        print_per_thousand("after 1 minute", rss_1, rss_empty, wanted)
        print_scroll("after 1 minute", scroll_figures(d))
        # Baseline: the same scrolling with the list paused (no snapshot is applied).
        pause = d.wait_css('[data-action="pause"]')
        d.driver.execute_script("arguments[0].click();", pause)
        d.wait_css('[data-action="pause"].is-on')
        print_scroll("baseline, same list paused", scroll_figures(d))
        d.driver.execute_script("arguments[0].click();", pause)
        d.wait_css('[data-action="pause"]:not(.is-on)')
        for minute in range(2, int(minutes)):
            wait_until(lambda: time.monotonic() - opened >= minute * 60, timeout=120, interval=1, what=f"{minute} minutes")
            print_rss(f"after {minute} minutes", rss_kib(pid))
        wait_until(lambda: time.monotonic() - opened >= minutes * 60, timeout=minutes * 60 + 60, interval=5,
                   what=f"{minutes} minutes")
        rss_10 = rss_kib(pid)
        print_rss(f"after {minutes:g} minutes", rss_10)
        print_per_thousand(f"after {minutes:g} minutes", rss_10, rss_empty, wanted)
        print_scroll(f"after {minutes:g} minutes", scroll_figures(d))
        growth = (sum(rss_10.values()) - sum(rss_1.values())) / sum(rss_1.values())
        print(f"memory growth from 1 to {minutes:g} minutes: {growth * 100:+.1f} % (target <= {GROWTH_TARGET * 100:.0f} %)")
        alive = sum(1 for c in ok(d.invoke("connections:getSnapshot"))["connections"]
                    if str((c.get("metadata") or {}).get("destinationPort")) == str(target.port))
        print(f"connections still on the engine at the end: {alive}")
        stop.set()
        for s in held:
            s.close()


if __name__ == "__main__":
    if os.geteuid() == 0 and not os.environ.get("RAVU2_BENCH_CHILD"):
        sys.exit(rerun_script_unprivileged())
    main()
