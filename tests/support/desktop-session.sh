#!/usr/bin/env bash
# Runs a command on its own virtual X display and D-Bus session bus, with a
# private runtime folder; every process started for it ends with it, also when
# this one is ended from outside (desktop/session.py). With --x-only first, the
# display alone: the command keeps the caller's session bus.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec /usr/bin/python3 "$here/desktop/session.py" "$@"
