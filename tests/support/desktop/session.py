"""Runs a command on its own virtual X display and D-Bus session bus, with a private runtime
folder (what tests/support/desktop-session.sh does).

    session.py [--x-only] COMMAND [ARG...]

--x-only: the display alone; the command keeps the caller's session bus (a private dconf
session of its own, tests/support/with-dconf.sh).

Whatever the bus starts on the command's behalf (the desktop portals and their document mount)
ends with the command, also what left its group or ignores SIGTERM (the mount helper does
both): left alone, a portal outlives the bus, holds the test's output open and, sharing the
default runtime folder with the portals of tests running beside it, hangs on its mount. The
same holds when this process is ended from outside: SIGTERM ends the command and the rest at
once; after SIGKILL, the kernel's parent-death signal and the run's reaper do (run_end.py).
The command's exit code is this one's (128 + the signal's number for a command ended by one).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

from run_end import RUN_MARK, Reaper, become_subreaper, end_run, end_with_me
from x_server import LoggedServer, start_xvfb


class _Ended(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _end(signum, _frame):
    raise _Ended(signum)


def main(argv):
    x_only = argv[:1] == ["--x-only"]
    if x_only:
        argv = argv[1:]
    if not argv:
        sys.stderr.write(__doc__)
        return 2
    # SIGTERM and SIGINT end the command and everything else at once: the clean-up below runs.
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, _end)
    tmp = tempfile.mkdtemp(prefix="ravu2-session.")
    env = dict(os.environ, **{RUN_MARK: tmp})
    if not x_only:
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["XDG_RUNTIME_DIR"] = os.path.join(tmp, "run")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    become_subreaper()
    reaper = Reaper(tmp)
    groups = []
    status = 1
    try:
        server, number = start_xvfb(lambda a, fds: LoggedServer(a, env, os.path.join(tmp, "xvfb.log"), fds),
                                    ["-nolisten", "tcp"])
        groups.append(server.p.pid)
        env["DISPLAY"] = ":" + number
        command = subprocess.Popen(argv if x_only else ["dbus-run-session", "--", *argv], env=env,
                                   start_new_session=True, preexec_fn=end_with_me())
        groups.append(command.pid)
        code = command.wait()
        status = code if code >= 0 else 128 - code
    except _Ended as e:
        status = 128 + e.signum
    finally:
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        for line in end_run(tmp, groups):
            sys.stderr.write(f"outlived SIGKILL: {line}\n")
        shutil.rmtree(tmp, ignore_errors=True)
        reaper.done()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
