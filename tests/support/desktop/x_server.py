"""Starting Xvfb on a display whose files in the shared temporary folder this account may write.

Xvfb compiles its keyboard map at start with xkbcomp into `server-<display>.xkm`, in the X
server's own folder for compiled maps (/var/lib/xkb) when this account may write there and in
/tmp otherwise, and reads it back. A file of that name left by another account's X server (one
killed before it removed it) cannot be written over in the sticky /tmp: the server then ends
with "Failed to activate virtual core keyboard". The server cannot be given another folder
for the file, so the display is chosen here instead: the first one whose lock, socket and
compiled map nobody else holds. Two runs that pick the same display at once race for its lock;
the one that loses starts again on the next.
"""

import os
import subprocess

from run_end import end_with_me

# Where Xvfb writes the compiled keyboard map (the server's build value, then its fallback).
XKM_FOLDERS = ("/var/lib/xkb", "/tmp")
HIGHEST_DISPLAY = 999


def display_taken(number, uid=None):
    """Whether display `number` is in use (its lock or socket exists) or its compiled keyboard
    map is another account's, which this account's server could not write over."""
    uid = os.geteuid() if uid is None else uid
    if os.path.lexists(f"/tmp/.X{number}-lock") or os.path.lexists(f"/tmp/.X11-unix/X{number}"):
        return True
    for folder in XKM_FOLDERS:
        try:
            owner = os.lstat(os.path.join(folder, f"server-{number}.xkm")).st_uid
        except OSError:
            continue
        if owner != uid:
            return True
    return False


def start_xvfb(spawn, args=(), attempts=64):
    """Starts Xvfb on the first display that is free for this account, with `args` after the
    display. `spawn(argv, pass_fds)` starts a process and answers an object with `stop()` and
    `output()`. Answers (that object, the display's number as text) once the server accepts
    connections."""
    failures = []
    for number in range(HIGHEST_DISPLAY + 1):
        if len(failures) >= attempts:
            break
        if display_taken(number):
            continue
        read, write = os.pipe()
        try:
            proc = spawn(["Xvfb", f":{number}", "-displayfd", str(write), *args], (write,))
        finally:
            os.close(write)
        # The server writes its number once it listens; it closes the pipe unwritten when it ends.
        with os.fdopen(read) as f:
            ready = f.readline().strip()
        if ready:
            return proc, ready
        proc.stop()
        failures.append(f":{number}: {proc.output().strip()[-2000:]}")
    raise RuntimeError("Xvfb did not start:\n" + "\n".join(failures[-3:]))


class LoggedServer:
    """The X server's process (`p`), its output in `log_path`, ending with this process."""

    def __init__(self, argv, env, log_path, pass_fds):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                      pass_fds=pass_fds, start_new_session=True, preexec_fn=end_with_me())

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
        self.p.wait()
