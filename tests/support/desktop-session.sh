#!/usr/bin/env bash
# Runs a command on its own virtual X display and D-Bus session bus, with a
# private runtime folder. Whatever the bus starts on the program's behalf (the
# desktop portals and their document mount) ends with the command, also what
# left the group or ignores SIGTERM (the mount helper does both): left alone,
# a portal outlives the bus, holds the test's output open and, sharing the
# default runtime folder with the portals of tests running beside it, hangs on
# its mount.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/ravu2-session.XXXXXX")"
export XDG_RUNTIME_DIR="$tmp/run"
# Marks every process of the session, also one that leaves its group (desktop/run_end.py).
export RAVU2_E2E_RUN="$tmp"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# A background job of a script is no group leader, so setsid makes this
# process the leader of a new session and group without forking.
setsid xvfb-run -a dbus-run-session -- "$@" &
leader=$!
wait "$leader"
status=$?
kill -TERM -- "-$leader" 2>/dev/null
for _ in $(seq 100); do
  kill -0 -- "-$leader" 2>/dev/null || break
  sleep 0.05
done
kill -KILL -- "-$leader" 2>/dev/null
/usr/bin/python3 "$here/desktop/run_end.py" "$tmp"
rm -rf "$tmp"
exit "$status"
