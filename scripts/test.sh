#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
# GoogleTest suites through CTest, then the pages' Vitest suite.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

# The desktop and GNOME-proxy tests run their unprivileged side as uid 65534 (the
# engine refuses to change the desktop's proxy settings as root): as root, that uid
# must be able to read the checkout and the build folder. Say so before the build,
# not as a score of failures at the end.
readable_by_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$1" 2>/dev/null; }
unreadable() {
  printf '[test] uid 65534, which the desktop and proxy tests run as, cannot read %s\n' "$1" >&2
  printf '[test] clone into a folder every user may enter (such as /srv or /tmp), or let others enter its parent folders (chmod o+x)\n' >&2
  exit 1
}
if [ "$(id -u)" -eq 0 ] && ! readable_by_nobody "$here/tests/support/with-dconf.sh"; then unreadable "$here"; fi

bash scripts/build.sh
build="${RAVU2_BUILD_DIR:-$here/build}"
if [ "$(id -u)" -eq 0 ] && ! readable_by_nobody "$build/CTestTestfile.cmake"; then unreadable "$build"; fi
jobs="$(nproc)"

status=0
failed=()
# The pages' suite first, so CTest's summary closes the output.
if [ -d ui ] && [ -f ui/package.json ]; then
  (cd ui && npx vitest run) || { status=1; failed+=("pages (Vitest)"); }
  # and again on Node 18.20, Debian 12's own, which the page toolchain must keep supporting
  bash scripts/check-pages-node18.sh || { status=1; failed+=("pages on Node 18.20"); }
fi
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900) || { status=1; failed+=("CTest"); }
# CTest's summary is the last thing printed; say here which other stage failed.
if [ "$status" -ne 0 ]; then
  printf '[test] failed: %s\n' "${failed[@]}"
else
  printf '[test] every suite passed\n'
fi
exit "$status"
