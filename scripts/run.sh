#!/usr/bin/env bash
# Installs what is needed, builds the client with the local configuration and
# starts it against the local stand-in service.
#   usage: run.sh [--servers-only]
# --servers-only starts the demo's servers without the client (scripts/demo-servers.sh),
# for the headless host; Ctrl-C stops them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

case "${1:-}" in
  "") servers_only=0 ;;
  --servers-only) servers_only=1 ;;
  *) echo "usage: run.sh [--servers-only]" >&2; exit 2 ;;
esac

bash scripts/build.sh
build="${RAVU2_BUILD_DIR:-$here/build}"
engine="$(bash scripts/build-engine.sh)"
if [ "$servers_only" = 1 ]; then
  RAVU2_ENGINE="$engine" exec bash scripts/demo-servers.sh
fi

# The node server and the stand-in service with the demo account (e-mail and
# password printed here); the local build trusts the stand-in's CA.
source scripts/demo-env.sh
trap demo_stop EXIT

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: starting the client under xvfb-run" >&2
  xvfb-run -a dbus-run-session -- "$build/ravu2"
  exit $?
fi
"$build/ravu2"
