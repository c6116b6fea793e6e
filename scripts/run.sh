#!/usr/bin/env bash
# Installs what is needed, builds the client with the local configuration and
# starts it against the local stand-in service.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/build.sh
build="${RAVU2_BUILD_DIR:-$here/build}"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: starting the client under xvfb-run" >&2
  exec xvfb-run -a dbus-run-session -- "$build/ravu2"
fi
exec "$build/ravu2"
