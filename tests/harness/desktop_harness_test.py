"""The end-to-end harnesses themselves, where a fault makes other tests flaky or leaves
processes behind:
- a desktop run ends every process started on its behalf: the program and its helpers, the
  document portal the session bus starts (and its mount), and a bus-started service that
  ignores SIGTERM and whose child left its session (as the portal's mount helper does);
- that holds too when the test itself is ended from outside: SIGTERM or SIGKILL to a test, or
  SIGKILL to the session wrapper of the tray tests, leaves nothing of its run behind;
- the X server starts whatever another account's X server left in the shared /tmp (its
  compiled keyboard map, which this account cannot write over);
- the page preview measures a view only once its dialog has faded in, however slow the fade.
"""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mainwin"))
from private_ns import private_tmp_and_net  # noqa: E402
from ravu2_desktop import BUILD_DIR, SOURCE_DIR, Desktop, run_mounts, run_processes, wait_until  # noqa: E402

# Started by the session bus: ignores SIGTERM, and starts a child in a session of its own that
# ignores it too. Both note their pid in the run's home.
STUBBORN_SERVICE = """#!/bin/sh
trap '' TERM
setsid sh -c 'trap "" TERM; echo $$ >> "$HOME/stubborn.pids"; exec sleep 600' </dev/null >/dev/null 2>&1 &
echo $$ >> "$HOME/stubborn.pids"
exec sleep 600
"""


def noted_pids(home):
    try:
        with open(os.path.join(home, "stubborn.pids")) as f:
            return [int(p) for p in f.read().split()]
    except (OSError, ValueError):
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stubborn_home(root):
    """A home tree under `root` whose session bus knows the stubborn service; answers the home."""
    home = os.path.join(root, "home")
    services = os.path.join(home, ".local", "share", "dbus-1", "services")
    os.makedirs(services)
    script = os.path.join(root, "stubborn.sh")
    with open(script, "w") as f:
        f.write(STUBBORN_SERVICE)
    os.chmod(script, 0o755)
    with open(os.path.join(services, "com.ravu2.test.Stubborn.service"), "w") as f:
        f.write(f"[D-BUS Service]\nName=com.ravu2.test.Stubborn\nExec={script}\n")
    return home


def start_everything(d, home):
    """The program's page, the stubborn service and its child, and the document portal with its
    mount, in the run of `d`; answers the service's two pids and the portal's call."""
    d.driver.get(d.page_url("index.html"))
    d.wait_css("#root")
    # The bus starts the service on request (the reply never comes: it takes no name).
    subprocess.run(["dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
                    "string:com.ravu2.test.Stubborn", "uint32:0"], env=d.env, check=True)
    pids = wait_until(lambda: (lambda p: p if len(p) == 2 else None)(noted_pids(home)),
                      what="the stubborn service and its child")
    # The document portal, as the program's file dialogs start it, with its mount.
    mount = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Documents",
                            "--object-path", "/org/freedesktop/portal/documents",
                            "--method", "org.freedesktop.portal.Documents.GetMountPoint"],
                           env=d.env, capture_output=True, text=True, timeout=60)
    return pids, mount


class DesktopRunEnds(unittest.TestCase):
    def test_every_process_of_the_run_ends_with_it(self):
        root = tempfile.mkdtemp(prefix="ravu2-harness-")
        self.addCleanup(shutil.rmtree, root, True)
        home = stubborn_home(root)

        with Desktop(home=root) as d:
            folder = d.tmp
            pids, mount = start_everything(d, home)
            self.assertEqual(mount.returncode, 0, mount.stderr)
            self.assertIn(os.path.join(folder, "run", "doc"), run_mounts(folder))
            self.assertTrue(all(alive(p) for p in pids))
            self.assertTrue(d.program_pids())
        self.assertEqual([p for p in pids if alive(p)], [])
        self.assertEqual(run_processes(folder), set())
        self.assertEqual(run_mounts(folder), [])


# A test of its own, ended from outside once its run is up: it says where the run lives, then
# waits for an input that never comes.
KILLED_TEST = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from desktop_harness_test import Desktop, start_everything, x_files
with Desktop(home=sys.argv[2]) as d:
    pids, mount = start_everything(d, sys.argv[3])
    print(json.dumps({"folder": d.tmp, "display": d.display, "stubborn": pids, "portal": mount.returncode,
                      "program": d.program_pids(), "x_files": x_files(d.display)}), flush=True)
    sys.stdin.read()
"""


def x_files(display):
    """The X server's files of `display` in the shared /tmp, each as [path, inode, change time],
    which tell this server's file from a later one of the same name."""
    number = display.lstrip(":")
    return file_ids([f"/tmp/.X{number}-lock", f"/tmp/.X11-unix/X{number}"])


def file_ids(paths):
    out = []
    for path in paths:
        with contextlib.suppress(OSError):
            st = os.lstat(path)
            out.append([path, st.st_ino, st.st_ctime_ns])
    return out


def leftovers(folder, files, pids=()):
    """What is left of a run: its processes, mounts, folder and the X server files it had (`files`,
    from `x_files`). Its display is free once it has ended, and a run beside this one may start a
    server there at once: that server's files are not this run's."""
    out = [f"process {p}" for p in sorted(run_processes(folder))] + [f"process {p}" for p in pids if alive(p)]
    out += [f"mount {m}" for m in run_mounts(folder)]
    out += [folder] if os.path.lexists(folder) else []
    still = file_ids([path for path, _, _ in files])
    out += [path for path, ino, ctime in files if [path, ino, ctime] in still]
    return out


def wait_gone(test, what):
    """Waits until `what()` answers nothing left, then asserts so (naming what is left)."""
    try:
        wait_until(lambda: not what(), what="the run to end")
    except TimeoutError:
        pass
    test.assertEqual(what(), [])


class KilledRunEnds(unittest.TestCase):
    def killed(self, signum):
        root = tempfile.mkdtemp(prefix="ravu2-harness-")
        self.addCleanup(shutil.rmtree, root, True)
        home = stubborn_home(root)
        test = subprocess.Popen([sys.executable, "-c", KILLED_TEST, HERE, root, home], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(test.stdout.close)
        self.addCleanup(test.stdin.close)
        line = test.stdout.readline()
        self.assertTrue(line, "the test's run did not come up")
        run = json.loads(line)
        self.assertEqual(run["portal"], 0)
        self.assertTrue(run["program"])
        self.assertTrue(run_processes(run["folder"]))
        self.assertTrue(all(alive(p) for p in run["stubborn"]))
        self.assertTrue(run["x_files"], run["display"])
        test.send_signal(signum)
        test.wait()
        wait_gone(self, lambda: leftovers(run["folder"], run["x_files"], run["stubborn"]))

    def test_a_test_ended_with_sigterm_leaves_nothing(self):
        self.killed(signal.SIGTERM)

    def test_a_test_killed_with_sigkill_leaves_nothing(self):
        self.killed(signal.SIGKILL)

    def test_the_session_wrapper_killed_with_sigkill_leaves_nothing(self):
        wrapper = os.path.join(SOURCE_DIR, "tests", "support", "desktop-session.sh")
        inside = ("import os, sys; print(os.environ['RAVU2_E2E_RUN'], os.environ['DISPLAY'], flush=True); "
                  "sys.stdin.read()")
        session = subprocess.Popen([wrapper, sys.executable, "-c", inside], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(session.stdout.close)
        self.addCleanup(session.stdin.close)
        line = session.stdout.readline()
        self.assertTrue(line, "the session did not come up")
        folder, display = line.split()
        # The X server, the bus and the command.
        self.assertGreaterEqual(len(run_processes(folder)), 3)
        files = x_files(display)
        self.assertTrue(files, display)
        session.kill()
        session.wait()
        wait_gone(self, lambda: leftovers(folder, files))


# Run inside a private /tmp and network namespace as uid 65534, after root has left a compiled
# keyboard map for the first displays there: the X server started as the old harness did
# (numbered by itself), then the harness's own run.
STALE_MAP_TEST = r"""
import json, os, subprocess, sys
sys.path.insert(0, sys.argv[1])
from desktop_harness_test import Desktop
read, write = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"], pass_fds=(write,),
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
os.close(write)
with os.fdopen(read) as f:
    bare = f.readline().strip()
if bare:
    xvfb.terminate()
bare_log = xvfb.communicate()[1]
with Desktop(driver=False, wm=False) as d:
    seen = subprocess.run(["xdpyinfo"], env=d.env, capture_output=True, text=True).returncode
    print(json.dumps({"bare": bare, "bare_log": bare_log[-2000:], "display": d.display, "xdpyinfo": seen}))
"""

# Root's compiled keyboard maps for displays 0 to 2, then the test as uid 65534.
LEAVE_MAPS = 'for n in 0 1 2; do : > "/tmp/server-$n.xkm"; done; exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"'


class XServerStart(unittest.TestCase):
    def test_a_stale_keyboard_map_of_another_account_is_passed_over(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: a private /tmp and network namespace, and a second account")
        private = tempfile.mkdtemp(prefix="ravu2-xkm-")
        self.addCleanup(shutil.rmtree, private, True)
        # A /tmp and network namespace of its own: whose abstract X sockets nobody else uses.
        inside = ["sh", "-c", LEAVE_MAPS, "sh", sys.executable, "-c", STALE_MAP_TEST, HERE]
        argv, env = private_tmp_and_net(private, inside, keep=(SOURCE_DIR, BUILD_DIR),
                                        env=dict(os.environ, TMPDIR="/tmp", RAVU2_E2E_ARTIFACTS="/tmp/artifacts"))
        r = subprocess.run(argv, env=env, cwd="/", capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        run = json.loads(r.stdout.strip().splitlines()[-1])
        # The fault itself: a server on display 0 cannot write root's map over.
        self.assertEqual(run["bare"], "")
        self.assertIn("Failed to activate virtual core keyboard", run["bare_log"])
        self.assertNotIn(run["display"], (":0", ":1", ":2"))
        self.assertEqual(run["xdpyinfo"], 0)


class PreviewMeasuresStillViews(unittest.TestCase):
    def test_a_slow_dialog_fade_is_waited_for(self):
        from page_preview import PagePreview, VIEWS  # the preview's own browser

        scenario, steps, ready = VIEWS["connection-error"]
        with PagePreview() as preview:
            preview.show(scenario, "light", "en-US")
            # A machine so loaded that the overlay takes seconds to fade in.
            preview.driver.execute_script(
                "const s = document.createElement('style');"
                "s.textContent = ':root { --motion-duration-overlay: 2.5s !important; }'; document.head.append(s);")
            for _, selector in steps:
                preview.click(selector)
            preview.wait_css(ready)
            preview.settle()
            opacity = preview.driver.execute_script(
                "return getComputedStyle(document.querySelector('.dialog-overlay')).opacity")
            self.assertEqual(opacity, "1")


if __name__ == "__main__":
    unittest.main()
