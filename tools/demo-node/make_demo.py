#!/usr/bin/env python3
"""Writes the demo's loopback node server configuration and a stand-in fixture
whose demo account holds one node served by it. Given the port of the
stand-in's probed-sites server, also writes overrides.json: the connect-to list
that sends the client's requests for those sites there.

usage: make_demo.py <state-dir> <node-port> [<sites-port>]
"""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
state_dir, port = sys.argv[1], int(sys.argv[2])
sites_port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
with open(os.path.join(here, "..", "standin-service", "fixture.json"), encoding="utf-8") as f:
    fixture = json.load(f)

demo_email = fixture["demo"]["email"]
uuid = None
for account in fixture["accounts"]:
    if account["email"] != demo_email:
        continue
    package = dict(account["reply"]["package"][0])
    uuid = package["uuid"]
    package["node"] = [{
        "id": "n-loopback", "name": "Loopback Shadowsocks", "country": "HK", "type": "shadowsocks",
        "address": "127.0.0.1", "client_port": port, "server_port": port, "traffic_rate": "1",
        "dynamic_rate_case": "", "encryption": "aes-256-gcm", "tag": "Netflix, ChatGPT, YouTube",
    }]
    account["reply"]["package"] = [package]

node_server = {
    "log": {"level": "info"},
    "inbounds": [{"type": "shadowsocks", "tag": "demo-node", "listen": "127.0.0.1", "listen_port": port,
                  "method": "aes-256-gcm", "password": uuid}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
}
with open(os.path.join(state_dir, "fixture.json"), "w", encoding="utf-8") as f:
    json.dump(fixture, f)
with open(os.path.join(state_dir, "node.json"), "w", encoding="utf-8") as f:
    json.dump(node_server, f)
if sites_port:
    hosts = sorted(fixture.get("local_hosts", {}).get("sites", {}))
    with open(os.path.join(state_dir, "overrides.json"), "w", encoding="utf-8") as f:
        json.dump({"connectTo": ["%s:443:127.0.0.1:%d" % (h, sites_port) for h in hosts]}, f)
