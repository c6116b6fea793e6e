"""The README's headless example, as a newcomer runs it: the demo's servers alone
(scripts/demo-servers.sh, which `scripts/run.sh --servers-only` starts after its build) under
the test's account (root, as the quick start says), then the README's block as it is written,
as uid 65534 when the test runs as root, in a fresh home, from a folder whose build/ is this
build. Also what the README says around it: outside a GNOME-like desktop, and as root,
system-proxy mode does not connect.

The demo takes the build configuration's fixed ports, and the example the client's own: run as
root, the test runs in a network and /tmp namespace of its own, where those ports and the
stand-in's folder are free whatever else runs (the demo walk, a demo started by hand). Run
as another user, it takes turns at the ports with the demo walk and skips while a demo started
by hand holds them."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from demo_ports import DEMO_PORTS, demo_ports_in_turn, ports_free
from private_ns import private_tmp_and_net
from ravu2_desktop import BUILD_DIR, ENGINE, RUN_MARK, SOURCE_DIR, Reaper, end_run, end_with_me

README = os.path.join(SOURCE_DIR, "README.md")
# The README's trust file: start-demo.sh's state folder when no other is given.
STANDIN_DIR = "/tmp/ravu2-standin"
# The client's own mixed port and engine control port, which the example leaves as they are.
EXAMPLE_PORTS = (20808, 16756)
# Set in the run inside the test's own namespaces.
INSIDE = "RAVU2_README_OWN_NAMESPACES"


def example_block():
    """The shell block of the README that runs a headless session."""
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"^```sh\n(.*?)^```", f.read(), re.S | re.M)
    found = [b for b in blocks if "ravu2-headless session <<'EOF'" in b]
    if len(found) != 1:
        raise AssertionError(f"expected one headless session block in README.md, found {len(found)}")
    return found[0]


def replies(stdout):
    return [json.loads(line)["reply"] for line in stdout.splitlines() if line.startswith('{"reply"')]


class ReadmeHeadlessExample(unittest.TestCase):
    def setUp(self):
        self.block = example_block()
        self.requests = [json.loads(line)["request"] for line in self.block.splitlines() if line.startswith('{"request"')]
        self.assertTrue(self.requests)

    def test_the_example_runs_as_written(self):
        if os.geteuid() == 0 and not os.environ.get(INSIDE):
            self.run_in_own_namespaces()
            return
        with demo_ports_in_turn(held_by_parent=bool(os.environ.get(INSIDE))):
            if not ports_free(DEMO_PORTS + EXAMPLE_PORTS):
                self.skipTest("the demo's ports are taken (a demo started by hand is running)")
            self.folder = tempfile.mkdtemp(prefix="ravu2-readme-")
            os.chmod(self.folder, 0o755)
            reaper = Reaper(self.folder)
            had_standin_dir = os.path.exists(STANDIN_DIR)
            servers = self.start_servers()
            try:
                self.check_the_example()
            finally:
                servers.terminate()
                servers.wait()
                servers.stderr.close()
                end_run(self.folder)
                shutil.rmtree(self.folder, ignore_errors=True)
                if not had_standin_dir:
                    shutil.rmtree(STANDIN_DIR, ignore_errors=True)
                reaper.done()

    def run_in_own_namespaces(self):
        private = tempfile.mkdtemp(prefix="ravu2-readme-ns-")
        self.addCleanup(shutil.rmtree, private, True)
        name = self.id().split(".", 1)[1] if self.id().startswith("__main__.") else self.id()
        argv, env = private_tmp_and_net(private, [sys.executable, "-u", os.path.abspath(__file__), "-v", name],
                                        keep=(SOURCE_DIR, BUILD_DIR, os.path.dirname(ENGINE)),
                                        env=dict(os.environ, TMPDIR="/tmp", **{INSIDE: "1"}))
        r = subprocess.run(argv, env=env, cwd="/", stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=540, preexec_fn=end_with_me())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # It ran there: nothing holds the ports of a namespace of its own.
        self.assertNotIn("skipped", r.stderr)

    def start_servers(self):
        env = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "RAVU2_STANDIN_DIR")}
        env.update({"RAVU2_ENGINE": ENGINE, RUN_MARK: self.folder})
        servers = subprocess.Popen(["bash", os.path.join(SOURCE_DIR, "scripts", "demo-servers.sh")], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True, preexec_fn=end_with_me())
        said = []
        for line in servers.stderr:
            said.append(line)
            if line.startswith("[demo] servers ready"):
                return servers
        servers.wait()
        raise AssertionError("the demo's servers did not start:\n" + "".join(said))

    def run_block(self, block, unprivileged=True):
        """The block in bash as a newcomer's shell would run it: from a folder whose build/ is this
        build, with a home of its own and nothing of the test's environment but PATH and LANG."""
        place = tempfile.mkdtemp(dir=self.folder)
        os.chmod(place, 0o755)
        os.symlink(os.path.realpath(BUILD_DIR), os.path.join(place, "build"))
        home = os.path.join(place, "home")
        os.mkdir(home, 0o700)
        prefix = []
        if unprivileged and os.geteuid() == 0:
            os.chown(home, 65534, 65534)
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig=TERM"]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": home,
               RUN_MARK: self.folder}
        r = subprocess.run([*prefix, "bash", "-e", "-c", block], cwd=place, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=300, preexec_fn=end_with_me())
        return r, replies(r.stdout)

    def check_the_example(self):
        r, answers = self.run_block(self.block)
        self.assertEqual(r.returncode, 0, r.stderr[-4000:])
        self.assertEqual(len(answers), len(self.requests), r.stdout[-4000:])
        for request, answer in zip(self.requests, answers):
            self.assertTrue(answer["ok"], f"{request['channel']}: {answer}")
        by_channel = {req["channel"]: answer for req, answer in zip(self.requests, answers)}
        self.assertEqual(by_channel["vpn:getStatus"]["data"]["state"], "connected")
        self.assertEqual(by_channel["vpn:getStatus"]["data"]["activeMixedPort"], 20808)
        self.assertEqual(by_channel["vpn:stop"]["data"]["state"], "disconnected")

        # Outside a GNOME-like desktop the mode does not connect: no local proxy either.
        self.assertIn("XDG_CURRENT_DESKTOP=GNOME", self.block)
        r, answers = self.run_block(self.block.replace("XDG_CURRENT_DESKTOP=GNOME", "XDG_CURRENT_DESKTOP=KDE"))
        by_channel = {req["channel"]: answer for req, answer in zip(self.requests, answers)}
        self.assertEqual(by_channel["vpn:start"]["error"]["code"], "LINUX_SYSTEM_PROXY_UNSUPPORTED_DESKTOP", r.stdout[-4000:])
        self.assertIsNone(by_channel["vpn:getStatus"]["data"]["activeMixedPort"])

        # As root the engine will not set the desktop's proxy: the start fails.
        if os.geteuid() == 0:
            r, answers = self.run_block(self.block, unprivileged=False)
            by_channel = {req["channel"]: answer for req, answer in zip(self.requests, answers)}
            self.assertEqual(by_channel["vpn:start"]["error"]["code"], "VPN_START_FAILED", r.stdout[-4000:])


if __name__ == "__main__":
    unittest.main()
