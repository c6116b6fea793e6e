#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
# GoogleTest suites through CTest, then the pages' Vitest suite.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/build.sh
build="${RAVU2_BUILD_DIR:-$here/build}"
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
