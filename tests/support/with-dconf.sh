#!/usr/bin/env bash
# Runs a command with a private HOME and XDG folders under its own D-Bus
# session, with GNOME settings kept by dconf there. The machine's own desktop
# settings are never read or written.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/ravu2-dconf.XXXXXX")"
# Whatever the bus started (the dconf service, portals and their mount) ends with the command
# (a copy of this script away from the checkout leaves that to the bus's own end).
export RAVU2_E2E_RUN="$tmp"
end_run() {
  if [ -f "$here/desktop/run_end.py" ]; then /usr/bin/python3 "$here/desktop/run_end.py" "$tmp" || true; fi
  rm -rf "$tmp" || true
}
trap end_run EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
       XDG_CACHE_HOME="$tmp/home/.cache" XDG_STATE_HOME="$tmp/home/.local/state" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=dconf XDG_CURRENT_DESKTOP=GNOME
unset DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- "$@"
