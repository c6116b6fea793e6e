"""Update dialogs on the real program: a required update keeps the start-up from connecting,
and the installer download shows its progress and, when the package does not match its
published digest, the reason in the user's language.

The version document and the package come from a local HTTPS update host (update_host.py,
its certificate signed by this run's test CA). No authorization prompt can run here, so
"pkexec", "dpkg" and "xdg-open" are recording stand-ins first on PATH; a package that fails
its digest check must never reach them."""

import json
import os
import re
import subprocess
import sys
import unittest

from ravu2_desktop import SOURCE_DIR, Desktop, wait_for_port, wait_until
from main_window_desktop_test import click, ipc_trace, sign_in

PACKAGE = "/pkg/ravu2_2.2.0_amd64.deb"


def messages(locale):
    """One message table of the pages, read from its source file."""
    path = os.path.join(SOURCE_DIR, "ui", "src", "shared", "i18n", "messages", f"{locale}.ts")
    with open(path, encoding="utf-8") as f:
        return {k: json.loads(f'"{v}"') for k, v in re.findall(r'^\s*"([^"]+)":\s*"((?:[^"\\]|\\.)*)",?$', f.read(), re.M)}


class UpdateHost:
    """update_host.py on port 0 (it prints the port), serving the files in `state`."""

    def __init__(self, d):
        self.state = os.path.join(d.tmp, "update-host")
        os.makedirs(self.state)
        cert, key = d.sign_server_cert(self.state)
        self.log = open(os.path.join(d.logs, "update-host.log"), "wb")
        self.proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "update_host.py"),
                                      "--cert", cert, "--key", key, "--state", self.state],
                                     stdout=subprocess.PIPE, stderr=self.log)
        self.port = int(self.proc.stdout.readline())
        wait_for_port(self.port)
        # The package: a 4 MiB file whose digest the document never publishes.
        with open(os.path.join(self.state, "package.bin"), "wb") as f:
            f.write(b"!<arch>\ndebian-binary   " + bytes(i % 251 for i in range(4 * 1024 * 1024)))

    def base(self):
        return f"https://127.0.0.1:{self.port}"

    def publish(self, min_version, latest_version):
        doc = {"min_version": min_version, "latest_version": latest_version,
               "download_url": self.base() + PACKAGE, "download_sha256": "0" * 64}
        with open(os.path.join(self.state, "version.json"), "w") as f:
            json.dump(doc, f)

    def release_package(self):
        open(os.path.join(self.state, "release"), "w").close()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def recording_standins(folder):
    """pkexec, dpkg and xdg-open that only append their command line to folder/record.txt."""
    os.makedirs(folder)
    for name in ("pkexec", "dpkg", "xdg-open"):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\necho "{name} $*" >> "{folder}/record.txt"\n')
        os.chmod(path, 0o755)
    return os.path.join(folder, "record.txt")


class UpdateDialogs(unittest.TestCase):
    def test_required_update_blocks_auto_connect_and_download_fails_with_its_reason(self):
        ru = messages("ru-RU")
        with Desktop(standin=True, driver=False, env={"RAVU2_TRACE_IPC": "1"}) as d:
            host = UpdateHost(d)
            try:
                self._run(d, host, ru)
            finally:
                host.close()

    def _run(self, d, host, ru):
        record = recording_standins(os.path.join(d.tmp, "standins"))
        d.env["PATH"] = os.path.dirname(record) + ":" + d.env["PATH"]
        os.makedirs(os.path.join(d.env["HOME"], "Downloads"), exist_ok=True)
        overrides = json.loads(d.env["RAVU2_TEST_OVERRIDES"])
        overrides["versionControlBase"] = host.base()
        d.env["RAVU2_TEST_OVERRIDES"] = json.dumps(overrides)
        host.publish("2.0.0", "2.1.8")
        d.start_program()

        # Signed in with auto-connect on: the next start connects by itself.
        d.wait_css("#email")
        sign_in(d, *d.standin.demo_account())
        d.wait_css(".home-status-ring")
        reply = d.invoke("settings:set", {"autoConnect": True})
        self.assertTrue(reply["ok"] and reply["value"]["ok"], reply)
        mark = len(ipc_trace(d))
        d.restart()
        wait_until(lambda: "vpn:start" in ipc_trace(d)[mark:], what="the automatic connect")

        # With an update required, the same start (in Russian) shows the dialog and never connects.
        self.assertTrue(d.invoke("settings:set", {"language": "ru-RU"})["ok"])
        host.publish("3.0.0", "3.0.0")
        mark = len(ipc_trace(d))
        d.restart()
        title = ru["versionControl.notice.required.title"]
        d.wait_js("return [...document.querySelectorAll('.dialog-title')].some((e) => e.textContent === arguments[0]);",
                  30, title)
        wait_until(lambda: "auth:refreshSessionSummary" in ipc_trace(d)[mark:], what="the start-up refresh")
        d.wait_js("return !document.querySelector('.home-topbar .loading-spinner')")
        # A page-side round trip: whatever the start-up sent after the refresh is logged before it.
        self.assertTrue(d.invoke("auth:getSessionSummary")["ok"])
        trace = ipc_trace(d)[mark:]
        self.assertIn("app:getVersionControl", trace)
        after_refresh = trace[len(trace) - trace[::-1].index("auth:refreshSessionSummary"):]
        self.assertNotIn("vpn:start", trace)
        self.assertNotIn("settings:get", after_refresh)
        self.assertIn("home-status-ring--disconnected", d.wait_css(".home-status-ring").get_attribute("class"))
        d.screenshot("update-required")

        # Download: progress while the package comes in, held half-way by the host.
        click(d, ".dialog-box .dialog-button--accent")
        d.wait_js("const bar = document.querySelector('.update-download-dialog .update-progress');"
                  "return bar && Number(bar.getAttribute('aria-valuenow')) >= 10;")
        speed = d.wait_css(".update-progress-speed").text
        self.assertNotEqual(speed, "0 B/s")
        self.assertEqual(d.wait_css(".update-download-dialog .dialog-title").text,
                         ru["versionControl.notice.downloading.title"])
        # The picture after the view has painted the figures just read.
        d.driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
        d.screenshot("update-progress")

        # The whole package arrives, its digest is not the published one: the reason, and no install.
        host.release_package()
        error = d.wait_css(".update-download-error")
        reason = ru["versionControl.notice.downloading.reason.digestMismatch"]
        self.assertEqual(error.text, f'{ru["versionControl.notice.downloading.error"]} ({reason})')
        d.screenshot("update-failure")
        self.assertFalse(os.path.exists(record), "nothing may be handed to the package tools")


if __name__ == "__main__":
    unittest.main()
