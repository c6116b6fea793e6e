#!/usr/bin/env bash
# Installs what is needed, builds the client with the local configuration and
# starts it against the local stand-in service.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/build.sh
build="${RAVU2_BUILD_DIR:-$here/build}"
engine="$(bash scripts/build-engine.sh)"

# A node server on loopback (a second engine) serving the demo account's one node.
standin_dir="${RAVU2_STANDIN_DIR:-${TMPDIR:-/tmp}/ravu2-standin}"
mkdir -p "$standin_dir"
node_port="${RAVU2_DEMO_NODE_PORT:-18460}"
python3 tools/demo-node/make_demo.py "$standin_dir" "$node_port"
"$engine" run -c "$standin_dir/node.json" > "$standin_dir/node.log" 2>&1 &
node_pid=$!
echo "[run] loopback node server on 127.0.0.1:$node_port (pid $node_pid, log $standin_dir/node.log)" >&2

# The local stand-in service with the demo account (e-mail and password printed
# here); the local build trusts its CA.
RAVU2_CA_FILE="$(RAVU2_STANDIN_FIXTURE="$standin_dir/fixture.json" bash tools/standin-service/start-demo.sh "$standin_dir")"
export RAVU2_CA_FILE
trap 'kill "$(cat "$standin_dir/standin.pid")" "$node_pid" 2>/dev/null || true' EXIT

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: starting the client under xvfb-run" >&2
  xvfb-run -a dbus-run-session -- "$build/ravu2"
  exit $?
fi
"$build/ravu2"
