"""Benchmark (not a test): the client at rest, run as a user would, pinned to CPUs.

Three scenes, each measured for a settable window after a short settling time:
- headless, connected: `ravu2-headless session` signed in at the stand-in service and
  connected (system-proxy mode) through the loopback node server;
- headless, signed in, not connected;
- desktop: the real `ravu2` under Xvfb, signed in and not connected, its main window
  closed so only the tray is left (GTK and WebKit add threads of their own: the figures
  show the threads by name, the core's own are "ravu2-runtime" (its event loop), "ravu2-blocking" (its pool
  for blocking work) and "ravu2-spawn" (the engine's starter)).
For each scene: threads, CPU time and context switches (voluntary + involuntary, from
/proc/<pid>/task/*/status and /stat) per minute, per thread name, and resident memory
sampled every 10 s (the slope over the window tells a leak from warm-up).

    RAVU2_BUILD_DIR=build RAVU2_ENGINE=<engine> PYTHONPATH=tests/support/desktop \\
        /usr/bin/python3 tests/shell/bench/idle_benchmark.py [minutes] [scenes] [cpus]

`scenes` is a comma list of connected,signed-in,desktop (default all); `cpus` the taskset
list (default 2-3). Run as root, it runs itself again as uid 65534 (the engine sets the
desktop proxy only for an unprivileged user).
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support", "desktop"))

from ravu2_desktop import BUILD_DIR, Desktop, free_tcp_port, rerun_script_unprivileged, wait_until  # noqa: E402

# The figures before this work (25-minute window on a shared machine).
BASELINE = {
    "connected": {"switches": 475, "cpu_ms": 30, "threads": 31},
    "signed-in": {"switches": 100, "cpu_ms": None, "threads": None},
}
TARGET = {"connected": {"switches": 100, "threads": 12}, "signed-in": {"switches": 30, "threads": 12}}
SETTLE_S = 20
# The window manager closes the focused window on Alt+F4 (the program then stays in its tray).
CLOSE_KEY = '<keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>'
RSS_EVERY_S = 10


def thread_stats(pid):
    """{tid: (name, cpu_ticks, switches)} of every thread of `pid`."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
            name = head.split("(", 1)[1]
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu = int(f.read().split()[0])  # ns on the CPU (finer than utime + stime)
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[int(tid)] = (name, cpu, switches)
        except (OSError, ValueError, IndexError):
            pass
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def measure(pid, seconds, label):
    """Samples the process for `seconds`; answers the figures per minute."""
    first = thread_stats(pid)
    rss = [(0.0, rss_kib(pid))]
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        time.sleep(min(RSS_EVERY_S, max(0.0, seconds - (time.monotonic() - start))))
        rss.append((time.monotonic() - start, rss_kib(pid)))
    last = thread_stats(pid)
    minutes = (time.monotonic() - start) / 60
    by_name = {}
    busiest = []
    for tid, (name, cpu, sw) in last.items():
        _, cpu0, sw0 = first.get(tid, (name, 0, 0))
        busiest.append((sw - sw0, tid, name))
        entry = by_name.setdefault(name, [0, 0, 0])
        entry[0] += 1
        entry[1] += (cpu - cpu0) / 1e6
        entry[2] += sw - sw0
    # Threads that ended inside the window count with what they did before they ended.
    for tid, (name, cpu, sw) in first.items():
        if tid not in last:
            by_name.setdefault(name + " (ended)", [0, 0, 0])[0] += 1
    total_cpu = sum(v[1] for v in by_name.values())
    total_sw = sum(v[2] for v in by_name.values())
    slope = 0.0
    if len(rss) > 2:
        n = len(rss)
        mx = sum(t for t, _ in rss) / n
        my = sum(r for _, r in rss) / n
        den = sum((t - mx) ** 2 for t, _ in rss)
        slope = sum((t - mx) * (r - my) for t, r in rss) / den * 60 / 1024 if den else 0.0
    return {
        "label": label, "minutes": minutes, "threads": len(last),
        "cpu_ms": total_cpu / minutes, "switches": total_sw / minutes,
        "by_name": {k: (v[0], v[1] / minutes, v[2] / minutes) for k, v in by_name.items()},
        "rss_first": rss[0][1] / 1024, "rss_last": rss[-1][1] / 1024,
        "rss_min": min(r for _, r in rss) / 1024, "rss_max": max(r for _, r in rss) / 1024,
        "rss_slope": slope, "rss": rss,
        "busiest": [(tid, name, n / minutes) for n, tid, name in sorted(busiest, reverse=True)[:8] if n],
    }


def report(scene, f):
    base = BASELINE.get(scene, {})
    target = TARGET.get(scene, {})

    def beside(key, fmt):
        parts = []
        if base.get(key) is not None:
            parts.append(f"baseline {fmt.format(base[key])}")
        if target.get(key) is not None:
            parts.append(f"target <= {fmt.format(target[key])}")
        return f" ({', '.join(parts)})" if parts else ""

    print(f"== {f['label']}: {f['minutes']:.1f} min window")
    print(f"threads: {f['threads']}{beside('threads', '{}')}")
    print(f"context switches: {f['switches']:.0f}/min{beside('switches', '{:.0f}/min')}")
    print(f"CPU time: {f['cpu_ms']:.1f} ms/min{beside('cpu_ms', '{:.0f} ms/min')}")
    print(f"resident memory: {f['rss_first']:.1f} -> {f['rss_last']:.1f} MiB (min {f['rss_min']:.1f}, "
          f"max {f['rss_max']:.1f}), slope {f['rss_slope']:+.3f} MiB/min (baseline +0.1 MiB/min)")
    print("per thread name: threads, CPU ms/min, switches/min")
    for name, (n, cpu, sw) in sorted(f["by_name"].items(), key=lambda kv: -kv[1][2]):
        print(f"  {name:24} {n:3} {cpu:8.1f} {sw:8.1f}")
    print("busiest threads (tid, name, switches/min): "
          + ", ".join(f"{tid} {name} {n:.0f}" for tid, name, n in f["busiest"]))
    print("resident memory series (s, MiB): " + " ".join(f"{t:.0f}:{r / 1024:.2f}" for t, r in f["rss"]))
    sys.stdout.flush()


class Session:
    """`ravu2-headless session` pinned with taskset; requests go in line by line."""

    def __init__(self, env, cpus, log_dir):
        self.log = open(os.path.join(log_dir, "headless.log"), "wb")
        self.p = subprocess.Popen(["taskset", "-c", cpus, os.path.join(BUILD_DIR, "ravu2-headless"), "session"],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        self.pid = self.p.pid

    def request(self, channel, payload=None):
        line = {"request": {"channel": channel, **({"payload": payload} if payload is not None else {})}}
        self.p.stdin.write((json.dumps(line) + "\n").encode())
        self.p.stdin.flush()
        while True:  # event lines come between the replies
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError(f"{channel}: the session ended")
            msg = json.loads(line)
            if "reply" in msg:
                break
        reply = msg["reply"]
        if not reply.get("ok"):
            raise RuntimeError(f"{channel}: {reply}")
        return reply.get("data")

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()  # end of input: graceful exit
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()


def sign_in(s, d):
    email, password = d.standin.demo_account()
    s.request("auth:login", {"email": email, "password": password})


def connect(s):
    s.request("settings:set", {"proxyMode": "system-proxy", "mixedPort": free_tcp_port()})
    package = s.request("auth:getSessionPackages")["packages"][0]
    node_id = package["node"][0]["id"]
    s.request("selection:set", {"modeKey": "mode.global", "productSid": package["sid"], "nodeId": node_id})
    s.request("vpn:start", {"profileId": node_id})
    wait_until(lambda: s.request("vpn:getStatus")["state"] == "connected", what="the engine connected")


def headless_scene(scene, minutes, cpus):
    with Desktop(standin=True, node=True, driver=False) as d:
        s = Session(d.env, cpus, d.logs)
        try:
            sign_in(s, d)
            if scene == "connected":
                connect(s)
            time.sleep(SETTLE_S)
            f = measure(s.pid, minutes * 60, f"headless, {'connected' if scene == 'connected' else 'signed in, not connected'}")
            report(scene, f)
            return f
        finally:
            s.close()


def desktop_scene(minutes, cpus):
    with Desktop(standin=True, node=True, driver=False, wm_config=CLOSE_KEY) as d:
        # Signed in through the headless host on the same data folders, then ended.
        s = Session(d.env, cpus, d.logs)
        try:
            sign_in(s, d)
        finally:
            s.close()
        log = open(os.path.join(d.logs, "ravu2.log"), "wb")
        p = subprocess.Popen(["taskset", "-c", cpus, os.path.join(BUILD_DIR, "ravu2")], env=d.env,
                             stdout=log, stderr=subprocess.STDOUT)
        try:
            window = d.x_window("RAVU2", mapped=True, timeout=60)
            d.xdotool("windowactivate", "--sync", window["id"])
            d.xdotool("key", "alt+F4")  # through the X server, so the window manager sees it
            wait_until(lambda: not [w for w in d.x_windows("RAVU2") if w["mapped"]], what="the main window closed")
            time.sleep(SETTLE_S)
            f = measure(p.pid, minutes * 60, "desktop ravu2, tray only, signed in, not connected")
            report("desktop", f)
            return f
        finally:
            p.terminate()
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            log.close()


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 3
    scenes = (sys.argv[2] if len(sys.argv) > 2 else "connected,signed-in,desktop").split(",")
    cpus = sys.argv[3] if len(sys.argv) > 3 else "2-3"
    print(f"idle benchmark: {minutes:g} min per scene after {SETTLE_S} s settling, pinned to CPUs {cpus}")
    for scene in scenes:
        if scene == "desktop":
            desktop_scene(minutes, cpus)
        else:
            headless_scene(scene, minutes, cpus)


if __name__ == "__main__":
    if os.geteuid() == 0 and not os.environ.get("RAVU2_BENCH_CHILD"):
        sys.exit(rerun_script_unprivileged())
    main()
