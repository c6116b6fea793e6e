"""Ending every process of one test run, whatever started it.

A run marks what it starts with RUN_MARK=<its folder> in the environment; every process
started from there inherits it (a program's helpers, the services a session bus starts on
the run's behalf). `end_run` ends the marked processes, the members of the run's groups and
all their descendants, SIGKILL following SIGTERM after a bounded wait, and detaches what is
mounted under the run's folder (the document portal's FUSE mount).

    run_end.py FOLDER [GROUP...]     # the same from a shell script

A run that is itself ended from outside (SIGTERM, or SIGKILL, which leaves it no say) must
not leave its processes behind: each process it starts gets SIGTERM when the run's process
ends (`end_with_me`, the kernel's parent-death signal), and `Reaper` keeps a process of its
own that ends the rest of the run (what those started in turn) once the run's process is gone
without having done so itself.
"""

import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


# The variable that marks every process of one run (its value is the run's folder).
RUN_MARK = "RAVU2_E2E_RUN"


def become_subreaper():
    """Processes of a run whose parent ends (a bus-started portal, its mount helper) are handed to
    this process instead of init, so they stay where the run's end can find and reap them."""
    with contextlib.suppress(OSError, AttributeError):
        _libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def end_with_me():
    """A `preexec_fn` for the processes a run starts: the child gets SIGTERM when the thread that
    started it ends (the run's process: tests start their processes from the main thread), and
    does not start at all when that has happened before the call."""
    parent = os.getpid()

    def preexec():
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
    return preexec


class Reaper:
    """A process of its own (its own session, outside the run's mark) that ends the run whose
    folder is `folder` once this process is gone without calling `done()`: it waits on a pipe
    whose writing end only this process holds, which the kernel closes however it ends. It also
    removes the folder then (unless RAVU2_E2E_KEEP is set)."""

    def __init__(self, folder):
        read, self._write = os.pipe()
        env = {k: v for k, v in os.environ.items() if k != RUN_MARK}
        try:
            self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--reap", folder], stdin=read,
                                         stdout=subprocess.DEVNULL, env=env, start_new_session=True)
        finally:
            os.close(read)

    def done(self):
        """The run has ended its processes itself: the reaper ends without doing anything."""
        if self._write is None:
            return
        with contextlib.suppress(OSError):
            os.write(self._write, b"done\n")
        os.close(self._write)
        self._write = None
        self.proc.wait()


def _reap(folder):
    """The reaper's side: it waits for "done" (nothing to do) or the end of its input (the run's
    process is gone); then it ends the run's marked processes and removes the run's folder."""
    for line in sys.stdin:
        if line.strip() == "done":
            return
    for line in end_run(folder):
        sys.stderr.write(f"outlived SIGKILL: {line}\n")
    if not os.environ.get("RAVU2_E2E_KEEP"):
        shutil.rmtree(folder, ignore_errors=True)


def _process_table():
    """pid -> (ppid, pgid, state) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            table[int(entry)] = (int(fields[1]), int(fields[2]), fields[0].decode())
        except (OSError, ValueError, IndexError):
            continue
    return table


def _marked(pid, folder):
    """Whether the process carries the run's mark in its environment or the run's folder on its
    command line (a set-user-ID helper's environment cannot be read, its arguments can)."""
    needles = {"environ": f"{RUN_MARK}={folder}\0".encode(), "cmdline": folder.rstrip("/").encode() + b"/"}
    for name, needle in needles.items():
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/{name}", "rb") as f:
                if needle in f.read():
                    return True
    return False


def run_processes(folder, groups=()):
    """Live processes of the run whose folder is `folder`: marked ones, members of `groups` and
    all their descendants (never this process)."""
    table = _process_table()
    me = os.getpid()
    found = {pid for pid, (_, pgid, state) in table.items()
             if pid != me and state != "Z" and (pgid in groups or _marked(pid, folder))}
    children = {}
    for pid, (ppid, _, state) in table.items():
        if state != "Z":
            children.setdefault(ppid, []).append(pid)
    todo = list(found)
    while todo:
        for child in children.get(todo.pop(), ()):
            if child != me and child not in found:
                found.add(child)
                todo.append(child)
    return found


def _reap_children():
    """Collects the exit status of this process's ended children that no Popen waits for (the
    run's processes handed over to this one)."""
    me = os.getpid()
    for pid, (ppid, _, state) in _process_table().items():
        if ppid == me and state == "Z":
            with contextlib.suppress(ChildProcessError, OSError):
                os.waitpid(pid, os.WNOHANG)


def end_run(folder, groups=(), grace=5.0):
    """Ends every process of the run (SIGTERM, SIGKILL for what is left after `grace` seconds),
    then detaches FUSE mounts under `folder` (the document portal's). Answers what outlived even
    SIGKILL (a process stuck in the kernel), as "pid command" lines."""
    sent = set()

    def signal_all(sig, again):
        pids = run_processes(folder, groups)
        for pid in pids:
            if again or pid not in sent:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.kill(pid, sig)
                sent.add(pid)
        _reap_children()
        return pids

    def detach_mounts():
        for mount in run_mounts(folder):
            if subprocess.run(["fusermount3", "-u", "-z", mount], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", mount], capture_output=True)

    signal_all(signal.SIGTERM, False)
    # The document portal, told to end, waits for its file system thread, which waits in the
    # kernel until the mount is gone; the mount helper waits for the portal: only detaching the
    # mount (or SIGKILL) ends the three.
    detach_mounts()
    deadline = time.monotonic() + grace
    while signal_all(signal.SIGTERM, False) and time.monotonic() < deadline:
        time.sleep(0.05)
    deadline = time.monotonic() + grace
    while signal_all(signal.SIGKILL, True) and time.monotonic() < deadline:
        time.sleep(0.05)
    detach_mounts()
    left = []
    for pid in run_processes(folder, groups):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            left.append(f"{pid} {argv}")
    return left


def run_mounts(folder):
    """Mount points at or under `folder`."""
    prefix = os.path.realpath(folder).rstrip("/") + "/"
    out = []
    with open("/proc/self/mounts") as f:
        for line in f:
            point = line.split()[1].replace("\\040", " ")
            if (point + "/").startswith(prefix):
                out.append(point)
    return out



if __name__ == "__main__":
    if sys.argv[1:2] == ["--reap"]:
        _reap(sys.argv[2])
        sys.exit(0)
    for line in end_run(sys.argv[1], [int(g) for g in sys.argv[2:]]):
        sys.stderr.write(f"outlived SIGKILL: {line}\n")
