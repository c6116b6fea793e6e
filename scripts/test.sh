#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
# GoogleTest suites and the other CTest cases, and beside them the pages' Vitest suite
# (on the machine's Node and on Node 18.20).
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

started=$SECONDS
bash scripts/build.sh
built=$SECONDS
build="${RAVU2_BUILD_DIR:-$here/build}"
if [ "$(id -u)" -eq 0 ] && ! readable_by_nobody "$build/CTestTestfile.cmake"; then unreadable "$build"; fi
# More CTest slots than cores: the desktop tests spend about a third of their time
# waiting on the program, the engine and the servers (two on two cores kept them
# about 65 % busy), and a third test fills that.
cores="$(nproc)"
jobs="$((cores + (cores + 1) / 2))"

status=0
failed=()
# The pages' suites (on the machine's Node, and again on Node 18.20, Debian 12's own, which
# the page toolchain must keep supporting) run beside CTest: much of CTest's time is spent
# waiting on programs and servers, which leaves room for them even on two cores. They run
# at a lower priority, so that they take that room and not the CPU the tests need (a
# desktop test's product time-outs are real ones). Their output goes to files and is
# summed up after CTest's; CTest's summary closes the output.
logs="$build/test-logs"
mkdir -p "$logs"
pages=()
# Each in a session of its own, which ends with this script however it ends (an
# interrupted run leaves no page suite behind).
end_pages() {
  for entry in "${pages[@]}"; do kill -TERM -- "-${entry%%:*}" 2>/dev/null || true; done
}
trap end_pages EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ -d ui ] && [ -f ui/package.json ]; then
  # Plain text in the files: Vitest colours its output whenever CI is set, and the
  # summary below reads its lines.
  (cd ui && NO_COLOR=1 exec setsid -w nice -n 10 npx vitest run) >"$logs/pages.log" 2>&1 &
  pages+=("$!:pages (Vitest):pages.log")
  NO_COLOR=1 setsid -w nice -n 10 bash scripts/check-pages-node18.sh >"$logs/pages-node18.log" 2>&1 &
  pages+=("$!:pages on Node 18.20:pages-node18.log")
fi
set +e
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900) | tee "$logs/ctest.log"
ctest_status="${PIPESTATUS[0]}"
set -e
ctest_done=$SECONDS
for entry in "${pages[@]}"; do
  IFS=: read -r pid name file <<<"$entry"
  if wait "$pid"; then
    printf '[test] %s passed (%s):\n' "$name" "$logs/$file"
    grep -aE '^ *(Test Files|Tests|Duration) ' "$logs/$file" | sed 's/^/  /' || true
  else
    status=1; failed+=("$name")
    printf '[test] %s FAILED; its output:\n' "$name"
    cat "$logs/$file"
  fi
done
if [ "$ctest_status" -ne 0 ]; then status=1; failed+=("CTest"); fi
printf '[test] stage times: build %d s, CTest %d s (the pages beside it), all %d s\n' \
  "$((built - started))" "$((ctest_done - built))" "$((SECONDS - started))"
# CTest's summary once more, so that it closes the output.
sed -n '/tests passed, /,$p' "$logs/ctest.log"
if [ "$status" -ne 0 ]; then
  printf '[test] failed: %s\n' "${failed[@]}"
else
  printf '[test] every suite passed\n'
fi
exit "$status"
