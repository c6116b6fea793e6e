"""The end-to-end harnesses themselves, where a fault makes other tests flaky or leaves
processes behind:
- a desktop run ends every process started on its behalf: the program and its helpers, the
  document portal the session bus starts (and its mount), and a bus-started service that
  ignores SIGTERM and whose child left its session (as the portal's mount helper does);
- the page preview measures a view only once its dialog has faded in, however slow the fade.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mainwin"))
from ravu2_desktop import Desktop, run_mounts, run_processes, wait_until  # noqa: E402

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


class DesktopRunEnds(unittest.TestCase):
    def test_every_process_of_the_run_ends_with_it(self):
        root = tempfile.mkdtemp(prefix="ravu2-harness-")
        self.addCleanup(shutil.rmtree, root, True)
        home = os.path.join(root, "home")
        services = os.path.join(home, ".local", "share", "dbus-1", "services")
        os.makedirs(services)
        script = os.path.join(root, "stubborn.sh")
        with open(script, "w") as f:
            f.write(STUBBORN_SERVICE)
        os.chmod(script, 0o755)
        with open(os.path.join(services, "com.ravu2.test.Stubborn.service"), "w") as f:
            f.write(f"[D-BUS Service]\nName=com.ravu2.test.Stubborn\nExec={script}\n")

        with Desktop(home=root) as d:
            d.driver.get(d.page_url("index.html"))
            d.wait_css("#root")
            folder = d.tmp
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
            self.assertEqual(mount.returncode, 0, mount.stderr)
            self.assertIn(os.path.join(folder, "run", "doc"), run_mounts(folder))
            self.assertTrue(all(alive(p) for p in pids))
            self.assertTrue(d.program_pids())
        self.assertEqual([p for p in pids if alive(p)], [])
        self.assertEqual(run_processes(folder), set())
        self.assertEqual(run_mounts(folder), [])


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
