#!/usr/bin/env bash
# Times the README test command (scripts/test.sh) the way CI meets it: a fresh
# clone of HEAD in a new folder, once with an empty compile cache and once with
# the cache that first run filled, on all cores and pinned to two. Prints the
# wall time of each run, the compile cache's hit rate and the slowest objects.
# Not a test: it asserts nothing. Takes a long time (four full runs).
#
#   bash scripts/bench-build.sh [--only all|2] [--keep]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
only=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--only all|2] [--keep]" >&2; exit 2 ;;
  esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/ravu2-bench-build.XXXXXX")"
# The clones' desktop and proxy tests run partly as uid 65534, which must enter it.
chmod 755 "$work"
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT
bash "$here/scripts/install.sh" >/dev/null

# Every run clones the commit checked out now, even if the checkout moves on
# while the runs go (a warm run of another commit would miss on what changed).
commit="$(git -C "$here" rev-parse HEAD)"

stat_of() { ccache --print-stats | awk -v k="$1" '$1 == k { print $2 }'; }

# run LABEL CORES CACHE_DIR
run() {
  local label="$1" cores="$2" cache="$3"
  local clone="$work/clone-$label"
  git clone -q "$here" "$clone"
  git -C "$clone" checkout -q "$commit"
  local pin=()
  [ "$cores" = all ] || pin=(taskset -c "$cores")
  export CCACHE_DIR="$cache"
  ccache -z >/dev/null
  local start end load_before
  load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
  start=$(date +%s.%N)
  if ! (cd "$clone" && /usr/bin/time -f '%U %S' -o "$work/$label.cpu" "${pin[@]}" bash scripts/test.sh >"$work/$label.log" 2>&1); then
    echo "$label: the test command failed (log: $work/$label.log)"; keep=1
  fi
  end=$(date +%s.%N)
  local hit miss
  hit=$(( $(stat_of direct_cache_hit) + $(stat_of preprocessed_cache_hit) ))
  miss=$(stat_of cache_miss)
  local rate="n/a"
  [ $((hit + miss)) -gt 0 ] && rate="$(awk -v h="$hit" -v m="$miss" 'BEGIN { printf "%.1f%%", 100 * h / (h + m) }')"
  printf '%-14s wall %6.0f s   compile cache hits %4d / %4d (%s)\n' "$label" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$hit" "$((hit + miss))" "$rate"
  # The machine may be shared: wall time alone says little without the load and
  # the CPU time the run itself used (compiles, links and tests together).
  printf '  load before %s, after %s; CPU time of the run (user + sys): %.0f s\n' \
    "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(tail -n 1 "$work/$label.cpu" 2>/dev/null | awk '{ print $1 + $2 }')"
  if [ -f "$clone/build/.ninja_log" ] && [[ "$label" == cold* ]]; then
    echo "  slowest objects of $label:"
    awk 'NR > 1 { d[$4] = ($2 - $1) / 1000 } END { for (k in d) printf "%8.1f s  %s\n", d[k], k }' "$clone/build/.ninja_log" \
      | sort -rn | head -10 | sed 's/^/  /'
    awk 'NR > 1 { d[$4] = ($2 - $1) / 1000 } END { for (k in d) s += d[k]; printf "  compiler time of all objects (wall, at the run'"'"'s own -j): %.0f s\n", s }' "$clone/build/.ninja_log"
  fi
  rm -rf "$clone"
}

echo "README test command in a fresh clone of ${commit:0:7} ($(nproc) cores here)"
echo "baselines: before the cache work cold, 2 cores 1956 s (warm cache answered 0 compiles);"
echo "  before the precompiled headers and line-table debug info cold, 2 cores 1627 s, warm 524 s (99.2 % hits)"
echo "  before the batched (unity) compiles cold, 2 cores 1516 s, warm 556 s (249 / 251 hits)"
if [ "$only" != 2 ]; then
  run cold-all all "$work/cache-all"
  run warm-all all "$work/cache-all"
fi
if [ "$only" != all ]; then
  run cold-2cores 0,1 "$work/cache-2"
  run warm-2cores 0,1 "$work/cache-2"
fi
