"""Connections through the program's local proxy, for the inspector's end-to-end test
and its benchmark.

`HoldingTarget` is a loopback TCP server that accepts any number of connections and
keeps them open (it answers each with one line, then waits for the peer to go).
`open_through_proxy` makes one connection to it through the proxy's HTTP CONNECT.
"""

import selectors
import socket
import threading

# The name the proxy is asked for. A name rather than an address: the service's rules
# send loopback addresses direct, while a name goes through the chain to the node server,
# which resolves it to 127.0.0.1.
TARGET_HOST = "localhost"


class HoldingTarget:
    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.open = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ)
        while not self._stop.is_set():
            for key, _ in sel.select(0.2):
                if key.fileobj is self.listener:
                    try:
                        conn, _ = self.listener.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ)
                    with self._lock:
                        self.accepted += 1
                        self.open += 1
                    continue
                conn = key.fileobj
                try:
                    data = conn.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    if b"\n" in data:
                        try:
                            conn.send(b"held\n")
                        except OSError:
                            pass
                    continue
                sel.unregister(conn)
                conn.close()
                with self._lock:
                    self.open -= 1
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def open_through_proxy(proxy_port, target_port, timeout=10.0):
    """One connection to the holding target through the proxy; returns the connected socket
    once the target has answered through it."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    try:
        s.sendall(f"CONNECT {TARGET_HOST}:{target_port} HTTP/1.1\r\nHost: {TARGET_HOST}:{target_port}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1024)
            if not chunk:
                raise ConnectionError(f"the proxy closed the CONNECT: {head!r}")
            head += chunk
        status = head.split(b"\r\n", 1)[0]
        if b" 200" not in status:
            raise ConnectionError(f"the proxy refused the CONNECT: {status!r}")
        s.sendall(b"hello\n")
        answer = head.split(b"\r\n\r\n", 1)[1]
        while b"held\n" not in answer:
            chunk = s.recv(64)
            if not chunk:
                raise ConnectionError("the target's answer never came")
            answer += chunk
        return s
    except BaseException:
        s.close()
        raise


def closed_by_peer(sock, timeout):
    """True once the other end has closed `sock` (within `timeout` seconds)."""
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(64)
            if not data:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
