"""The demo's fixed ports (the build configuration's loopback addresses, scripts/demo-env.sh),
which the tests that run the demo itself take in turn."""

import contextlib
import fcntl
import os
import socket

# The stand-in's, the node server's and the probed sites' (the probe endpoints may be held).
DEMO_PORTS = (*range(18443, 18449), 18450, 18459, 18460, 18461, 18462)
LOCK = "/tmp/ravu2-demo-ports.lock"


def ports_free(ports=DEMO_PORTS):
    for port in ports:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


@contextlib.contextmanager
def demo_ports_in_turn(held_by_parent=False):
    """Held while a test uses the demo's fixed ports: a test of another run (or checkout) that
    needs them waits for it. An unprivileged rerun is covered by its parent's hold."""
    if held_by_parent:
        yield
        return
    fd = os.open(LOCK, os.O_RDONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)
