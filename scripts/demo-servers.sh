#!/usr/bin/env bash
# The demo's servers alone (scripts/demo-env.sh: the loopback node server and the
# stand-in service with the demo account), without the desktop client: for the
# headless host, which cannot share its data folders with a running client. Runs
# in the foreground until Ctrl-C or SIGTERM, then stops both servers. Prints a
# line starting "[demo] servers ready" once both answer.
# Needs the engine: RAVU2_ENGINE, or the one scripts/build-engine.sh builds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${RAVU2_ENGINE:-$(bash "$here/scripts/build-engine.sh")}"

source "$here/scripts/demo-env.sh"
trap demo_stop EXIT
trap 'exit 0' INT TERM
cat >&2 <<EOF
[demo] servers ready. A client started in another terminal (by any user) needs:
  export RAVU2_CA_FILE=$RAVU2_CA_FILE SSL_CERT_FILE=$SSL_CERT_FILE
  export RAVU2_TEST_OVERRIDES="\$(cat $standin_dir/overrides.json)"
[demo] Ctrl-C stops the servers.
EOF
wait "$demo_node_pid"
