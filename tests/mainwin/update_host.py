"""A small HTTPS update host for the desktop tests: the version document and one package.

    update_host.py --cert C --key K --state DIR

Binds 127.0.0.1 on port 0 and prints the port on the first line of its output.
- GET /RAVU/2.0/version.php answers DIR/version.json as it stands at that moment;
- GET /pkg/<name> answers DIR/package.bin in 64 KiB pieces about 30 ms apart; half-way it
  waits until the file DIR/release exists, so a test sees the download in progress for as
  long as it needs.
"""

import argparse
import http.server
import os
import ssl
import sys
import time

PIECE = 64 * 1024


def handler_for(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            sys.stderr.write("update-host: " + (fmt % args) + "\n")

        def answer(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/RAVU/2.0/version.php":
                with open(os.path.join(state, "version.json"), "rb") as f:
                    self.answer(200, f.read(), "application/json")
            elif path.startswith("/pkg/"):
                with open(os.path.join(state, "package.bin"), "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/vnd.debian.binary-package")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                release = os.path.join(state, "release")
                for offset in range(0, len(body), PIECE):
                    if offset >= len(body) // 2:
                        while not os.path.exists(release):
                            time.sleep(0.05)
                    self.wfile.write(body[offset:offset + PIECE])
                    self.wfile.flush()
                    time.sleep(0.03)
            else:
                self.answer(404, b"missing", "text/plain")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--state", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(args.state))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
