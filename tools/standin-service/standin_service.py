#!/usr/bin/env python3
"""Local stand-in for the subscription service, for tests and local runs.

Speaks the client protocol: one POST path on a primary and a backup base
address (action in X-User-Act, credentials in X-User-Email/X-User-Password,
replies {"result": "success"|"error", ...}), the signed device report, the
avatar images and the client announcement document. Everything is served over
HTTPS with the certificate and key given on the command line.

Control endpoints (on every port, for tests):
  POST /__standin/switch    {"primary": S, "backup": S, "report": R}   (null clears one)
      S: {"status": 503} | {"hang": true} | {"html": true} | {"cut": true}   (also "media": {"cut": true})
      R: {"status": "banned", "http": 500} | {"hang": true} | {"raw": "text", "http": 200}
  GET  /__standin/requests  every request seen so far (role, method, path, headers, body, signatureValid)
  POST /__standin/reset     forget requests and switches

With --local-hosts it also answers on every other loopback address that the
build configuration names (latency and health checks, the connectivity test's
documents, tag pictures, IP lookups, the version document, the physical probe
endpoints), from the fixture's "local_hosts" section, and with --sites-port it
stands in for the probed public sites (answers by Host from the same section;
the client reaches it through a connect-to override).
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API_PATH = "/modules/addons/kestrova_nodes/api/kestrova_client.php"
REPORT_PATH = "/device/report_device.php"
ANNOUNCEMENT_PATH = "/RAVU/2.0/announcement.json"


class State:
    def __init__(self, fixture, report_token, report_key):
        self.fixture = fixture
        self.report_token = report_token
        self.report_key = report_key
        self.lock = threading.Lock()
        self.requests = []
        self.switches = {}
        self.stopping = threading.Event()
        self.checker_prefix = ""

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def switch(self, role):
        with self.lock:
            return self.switches.get(role)


def make_handler(state, role):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "standin"

        def log_message(self, fmt, *args):
            sys.stderr.write("[standin:%s] %s\n" % (role, fmt % args))

        def _body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length > 0 else b""

        def _send(self, status, payload, content_type="application/json"):
            data = payload if isinstance(payload, bytes) else json.dumps(payload, ensure_ascii=False).encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def _cut(self):
            # A 200 status line and headers announcing a longer body, the start of
            # that body, then the connection is closed.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "4096")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b'{"result":"succ')
            self.wfile.flush()
            self.close_connection = True

        def _hang(self):
            # Holds the connection until the client gives up or the server stops.
            state.stopping.wait(120)

        def _record(self, body, extra=None):
            entry = {
                "role": role,
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "time": time.time(),
            }
            if extra:
                entry.update(extra)
            state.record(entry)

        # --- control -------------------------------------------------------
        def _control(self, body):
            if self.path == "/__standin/requests":
                with state.lock:
                    self._send(200, list(state.requests))
                return True
            if self.path == "/__standin/reset":
                with state.lock:
                    state.requests.clear()
                    state.switches.clear()
                self._send(200, {"ok": True})
                return True
            if self.path == "/__standin/switch":
                update = json.loads(body or b"{}")
                with state.lock:
                    for k, v in update.items():
                        if v is None:
                            state.switches.pop(k, None)
                        else:
                            state.switches[k] = v
                self._send(200, {"ok": True})
                return True
            return False

        def do_GET(self):
            if self.path.startswith("/__standin/") and self._control(b""):
                return
            self._record(b"")
            if self.path.startswith("/avatar/"):
                self._send(200, base64.b64decode(state.fixture["avatar_png_base64"]), "image/png")
            elif self.path == ANNOUNCEMENT_PATH:
                sw = state.switch(role)
                if sw and sw.get("cut"):
                    self._cut()
                    return
                self._send(200, state.fixture["announcement"])
            elif self.path.startswith("/autoauth"):
                self._send(200, b"<html><body>signed in</body></html>", "text/html")
            elif role == "sites":
                self._site()
            else:
                self._local()

        def do_HEAD(self):
            # The engine's latency test asks with HEAD.
            self._record(b"")
            if urllib.parse.urlsplit(self.path).path == "/generate_204":
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
            else:
                self._send(404, b"", "text/plain")

        # --- the build's other loopback addresses -----------------------------
        def _local(self):
            local = state.fixture.get("local_hosts", {})
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            if url.path == "/generate_204":
                self._send(204, b"", "text/plain")
            elif state.checker_prefix and url.path.startswith(state.checker_prefix + "/json/"):
                name = url.path[len(state.checker_prefix) + 6:]
                doc = local.get("checker", {}).get(name)
                self._send(200, doc) if doc is not None else self._send(404, {"error": "not found"})
            elif url.path == "/tag/" and "img" in query:
                picture = tag_picture(query["img"][0], local.get("tag_pictures", {}))
                if picture is None:
                    self._send(404, b"", "text/plain")
                else:
                    self._send(200, picture, "image/svg+xml")
            elif url.path == "/ip/" and "ip" in query:
                answer = dict(local.get("ip_lookup", {}))
                answer["ip"] = query["ip"][0]
                self._send(200, answer)
            elif url.path == "/" and query.get("format") == ["json"]:
                self._send(200, {"ip": local.get("ipv6_address", "2001:db8::7")})
            elif url.path == "/RAVU/2.0/version.php" and "version" in local:
                self._send(200, local["version"])
            else:
                self._send(404, {"error": "not found"})

        def _site(self):
            host = (self.headers.get("Host") or "").split(":")[0].lower()
            pages = state.fixture.get("local_hosts", {}).get("sites", {}).get(host, {})
            reply = pages.get(self.path) or pages.get(urllib.parse.urlsplit(self.path).path)
            if reply is None:
                self._send(404, b"not found", "text/plain")
                return
            body = reply.get("body", "")
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            self.send_response(int(reply.get("status", 200)))
            kind = "application/json" if not isinstance(body, str) or body.startswith("{") else "text/html"
            self.send_header("Content-Type", reply.get("type", kind))
            for k, v in reply.get("headers", []):
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            body = self._body()
            if self.path.startswith("/__standin/") and self._control(body):
                return
            if self.path == API_PATH and role in ("primary", "backup"):
                self._record(body)
                self._api(body)
            elif self.path == REPORT_PATH:
                self._report(body)
            else:
                self._record(body)
                self._send(404, {"error": "not found"})

        # --- service API ---------------------------------------------------
        def _account(self):
            email = self.headers.get("X-User-Email")
            password = self.headers.get("X-User-Password")
            for acc in state.fixture["accounts"]:
                if acc["email"] == email and acc["password"] == password:
                    return acc
            return None

        def _api(self, body):
            sw = state.switch(role)
            if sw:
                if sw.get("hang"):
                    self._hang()
                    return
                if sw.get("cut"):
                    self._cut()
                    return
                if sw.get("html"):
                    self._send(200, b"<html>maintenance</html>", "text/html")
                    return
                if "status" in sw:
                    self._send(int(sw["status"]), {"error": "switched"})
                    return
                if "reply" in sw:
                    self._send(200, sw["reply"])
                    return
            action = self.headers.get("X-User-Act", "")
            invalid = {"result": "error", "message": "Email or Password Invalid."}
            if action == "login":
                acc = self._account()
                if acc is None:
                    self._send(200, invalid)
                    return
                reply = {"result": "success"}
                reply.update(acc["reply"])
                self._send(200, reply)
            elif action == "getautoauth":
                acc = self._account()
                if acc is None:
                    self._send(200, invalid)
                    return
                host = self.headers.get("Host", "127.0.0.1")
                redirect = self.headers.get("X-Redirect-Path")
                token = hashlib.sha256((acc["email"] + str(time.time())).encode()).hexdigest()[:32]
                client_id = acc["reply"].get("client_detail", {}).get("client", {}).get("client_id", 0)
                self._send(200, {"result": "success", "client_id": client_id, "access_token": token,
                                 "autoauth_url": "https://%s/autoauth?token=%s" % (host, token),
                                 "redirect_path": redirect})
            elif action == "getproducts":
                products = state.fixture["products"]
                self._send(200, {"result": "success", "products": products, "totalresults": len(products)})
            elif action == "uploadnodelatency":
                if self._account() is None:
                    self._send(200, invalid)
                    return
                self._send(200, {"result": "success"})
            else:
                self._send(200, {"result": "error", "message": "Invalid action"})

        # --- device report -------------------------------------------------
        def _report(self, body):
            sig = self.headers.get("X-Signature", "")
            ts = self.headers.get("X-Timestamp", "")
            nonce = self.headers.get("X-Nonce", "")
            valid = False
            token_ok = False
            try:
                doc = json.loads(body)
                signed = "%s:%s:%s" % (doc["device_id"], ts, nonce)
                expect = hmac.new(state.report_key.encode(), signed.encode(), hashlib.sha256).hexdigest()
                valid = hmac.compare_digest(expect, sig) and re.fullmatch(r"[A-Za-z0-9]{16}", nonce) is not None
                token_ok = doc.get("token") == state.report_token
            except (ValueError, KeyError, TypeError):
                doc = None
            self._record(body, {"signatureValid": valid, "tokenValid": token_ok})
            sw = state.switch("report")
            if sw:
                if sw.get("hang"):
                    self._hang()
                    return
                http = int(sw.get("http", 200))
                if "raw" in sw:
                    self._send(http, sw["raw"].encode(), "text/plain")
                    return
                self._send(http, {"status": sw.get("status", "ok")})
                return
            if not valid or not token_ok:
                self._send(403, {"status": "invalid_signature"})
                return
            self._send(200, {"status": "ok"})

    return Handler


def serve_stun(port, stopping):
    """A STUN binding responder on UDP (RFC 5389): answers each binding request with
    the sender's address, as a public STUN server tells a client its mapped address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(0.5)

    def loop():
        while not stopping.is_set():
            try:
                data, (host, sport) = sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 20 or data[0:2] != b"\x00\x01" or data[4:8] != STUN_COOKIE:
                continue
            xport = sport ^ (int.from_bytes(STUN_COOKIE, "big") >> 16)
            xaddr = bytes(a ^ b for a, b in zip(socket.inet_aton(host), STUN_COOKIE))
            attr = struct.pack("!HHBBH", 0x0020, 8, 0, 1, xport) + xaddr
            sock.sendto(struct.pack("!HH", 0x0101, len(attr)) + data[4:20] + attr, (host, sport))

    threading.Thread(target=loop, daemon=True).start()
    return sock


STUN_COOKIE = b"\x21\x12\xa4\x42"


def tag_picture(key, pictures):
    """A small round badge for a node tag, as SVG; None for an unknown tag."""
    picture = pictures.get(key)
    if picture is None:
        return None
    text = picture.get("text", key[:2].upper())
    svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">'
           '<circle cx="32" cy="32" r="30" fill="%s"/>'
           '<text x="32" y="41" font-family="sans-serif" font-size="24" font-weight="700" '
           'text-anchor="middle" fill="#ffffff">%s</text></svg>') % (picture.get("color", "#475569"), text)
    return svg.encode()


def local_addresses(cfg):
    """(port, tls, required) of every loopback address the build configuration names.
    The physical probe endpoints are not required: the client takes whichever of them
    answers, and a test of the suite may be holding one."""
    out = []
    urls = [cfg.get(k) for k in ("latencyTestUrl", "resourceBase", "avatarBase", "announcementUrl",
                                  "versionControlBase", "healthEgressUrl", "ipLookupUrlPrefix", "ipv6LookupUrl")]
    for url in urls:
        if not isinstance(url, str):
            continue
        u = urllib.parse.urlsplit(url.strip())
        if u.hostname == "127.0.0.1" and u.port:
            out.append((u.port, u.scheme == "https", True))
    for endpoint in cfg.get("physicalProbeEndpoints", []):
        host, _, port = endpoint.rpartition(":")
        if host == "127.0.0.1" and port.isdigit():
            out.append((int(port), False, False))
    seen, unique = set(), []
    for entry in out:
        if entry[0] not in seen:
            seen.add(entry[0])
            unique.append(entry)
    return unique


def load_build_config(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cert", required=True, help="server certificate (PEM)")
    p.add_argument("--key", required=True, help="server private key (PEM)")
    p.add_argument("--fixture", default=os.path.join(here, "fixture.json"))
    p.add_argument("--build-config", default=os.path.join(here, "..", "..", "config", "build", "local.json"),
                   help="build configuration holding reportToken and reportSecretKey")
    p.add_argument("--primary-port", type=int, default=18443)
    p.add_argument("--backup-port", type=int, default=18444)
    p.add_argument("--report-port", type=int, default=18445)
    p.add_argument("--media-port", type=int, default=18448, help="avatar images and the announcement document")
    p.add_argument("--demo", action="store_true", help="print the demo account's e-mail and password")
    p.add_argument("--local-hosts", action="store_true",
                   help="also answer on the build configuration's other loopback addresses")
    p.add_argument("--sites-port", type=int, default=0, help="stand in for the probed public sites on this port")
    p.add_argument("--stun-port", type=int, default=0, help="answer STUN binding requests on this UDP port")
    args = p.parse_args()

    with open(args.fixture, encoding="utf-8") as f:
        fixture = json.load(f)
    cfg = load_build_config(args.build_config)
    state = State(fixture, cfg["reportToken"], cfg["reportSecretKey"])
    state.checker_prefix = urllib.parse.urlsplit(cfg.get("engineDownloadPrefix", "")).path.rstrip("/")

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    roles = [("primary", args.primary_port, True, True), ("backup", args.backup_port, True, True),
             ("report", args.report_port, True, True), ("media", args.media_port, True, True)]
    if args.local_hosts:
        taken = {r[1] for r in roles}
        roles += [("local", port, tls, required) for port, tls, required in local_addresses(cfg) if port not in taken]
    if args.sites_port:
        roles.append(("sites", args.sites_port, True, True))
    servers = []
    ports = {}
    for role, port, tls, required in roles:
        try:
            srv = ThreadingHTTPServer(("127.0.0.1", port), make_handler(state, role))
        except OSError as e:
            if required:
                raise
            sys.stderr.write("[standin] port %d left out: %s\n" % (port, e))
            continue
        srv.daemon_threads = True
        if tls:
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        servers.append(srv)
        ports[role if role != "local" else "local:%d" % port] = port
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    if args.stun_port:
        serve_stun(args.stun_port, state.stopping)
        ports["stun"] = args.stun_port
    if args.demo:
        demo = fixture["demo"]
        print("Stand-in service ready. Demo account:")
        print("  e-mail:   %s" % demo["email"])
        print("  password: %s" % demo["password"])
    print(json.dumps({"ready": True, "ports": ports}))
    sys.stdout.flush()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        state.stopping.set()
        for s in servers:
            s.shutdown()


if __name__ == "__main__":
    main()
