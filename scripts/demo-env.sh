#!/usr/bin/env bash
# The demo's loopback set-up, sourced by run.sh (and by tests that walk the
# demo): a node server (a second engine serving the demo account's node) and
# the stand-in service on every loopback address of the local build
# configuration, with the probed public sites on a port of their own.
# Needs: $here (the checkout), $engine (the engine binary). Exports
# RAVU2_CA_FILE, SSL_CERT_FILE (the engine's own latency test checks the
# loopback certificate too) and RAVU2_TEST_OVERRIDES (the connect-to list of
# the probed sites); `demo_stop` ends both servers.
standin_dir="${RAVU2_STANDIN_DIR:-${TMPDIR:-/tmp}/ravu2-standin}"
mkdir -p "$standin_dir"
node_port="${RAVU2_DEMO_NODE_PORT:-18461}"
sites_port="${RAVU2_DEMO_SITES_PORT:-18462}"
python3 "$here/tools/demo-node/make_demo.py" "$standin_dir" "$node_port" "$sites_port"
"$engine" run -c "$standin_dir/node.json" > "$standin_dir/node.log" 2>&1 &
demo_node_pid=$!
echo "[demo] loopback node server on 127.0.0.1:$node_port (pid $demo_node_pid, log $standin_dir/node.log)" >&2

RAVU2_CA_FILE="$(RAVU2_STANDIN_FIXTURE="$standin_dir/fixture.json" RAVU2_DEMO_SITES_PORT="$sites_port" \
  bash "$here/tools/standin-service/start-demo.sh" "$standin_dir")"
SSL_CERT_FILE="$RAVU2_CA_FILE"
RAVU2_TEST_OVERRIDES="$(cat "$standin_dir/overrides.json")"
export RAVU2_CA_FILE SSL_CERT_FILE RAVU2_TEST_OVERRIDES

demo_stop() {
  kill "$(cat "$standin_dir/standin.pid")" "$demo_node_pid" 2>/dev/null || true
}
