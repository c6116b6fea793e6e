#!/usr/bin/env bash
# Installs what is needed, builds the client with the local configuration and
# starts it against the local stand-in service.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/build.sh
build="${RAVU2_BUILD_DIR:-$here/build}"
engine="$(bash scripts/build-engine.sh)"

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
