#!/usr/bin/env bash
# Times the README test command (scripts/test.sh) as it is met on a machine that has
# run it before: a fresh clone of a commit, pinned to two cores (taskset), with the
# caches outside the clone warm (compile cache, engine, npm packages, Node 18).
# Prints the wall time beside its target, the load the machine had meanwhile, the
# time of each stage and the ten slowest tests. With --compile it also measures the
# compiler time of a cold build (no compile cache): the CPU time (user + sys) of
# every compile and link the default target runs, beside its baseline.
# Not a test: it asserts nothing, it only prints figures.
#
#   bash scripts/bench-tests.sh [--commit REV] [--cores LIST] [--compile] [--compile-only]
#                               [--compile-cores LIST] [--keep]
#
#   --commit REV         the commit to clone (default: HEAD)
#   --cores LIST         the cores of the timed run (default 0,1)
#   --compile            also the cold build's compiler time
#   --compile-only       only the cold build's compiler time
#   --compile-cores LIST the cores of the cold build (default: the same as --cores);
#                        CPU time hardly depends on how many there are
#   --keep               keep the clones and logs
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
commit=HEAD
cores=0,1
compile_cores=""
want_tests=1
want_compile=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --commit) commit="$2"; shift 2 ;;
    --cores) cores="$2"; shift 2 ;;
    --compile) want_compile=1; shift ;;
    --compile-only) want_compile=1; want_tests=0; shift ;;
    --compile-cores) compile_cores="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '12,21p' "$0" >&2; exit 2 ;;
  esac
done
compile_cores="${compile_cores:-$cores}"

# Targets and baselines (measured before the test-time work: issue figures and the
# last measured runs of that code on two cores with other work on the machine).
TARGET_WARM_2CORES=600
# 643420c, before the test-time work: 832 s on cores 0-1 while this script ran the
# work's 012f697 on cores 2-3 in 669 s (load 8-9 on 15 cores); the issue's figures:
# 1909 s in a fresh clone, 995-1180 s in later runs.
BASELINE_WARM_2CORES="832 s at 643420c (beside 669 s at 012f697, same load); issue: 1909 s, later runs 995-1180 s"
# The cold build's compiler time at 643420c (before the benchmarks left the default
# target and the one-file suites were merged), measured by this script on two cores:
# 884 s of CPU; the steps' wall times added up to 1048 s. (The issue's "about 29
# minutes" added up the steps' wall times of a build on all cores of a busy machine.)
BASELINE_COMPILER_S=884

commit="$(git -C "$here" rev-parse "$commit")"
work="$(mktemp -d "${TMPDIR:-/tmp}/ravu2-bench-tests.XXXXXX")"
# The clones' desktop and proxy tests run partly as uid 65534, which must enter it.
chmod 755 "$work"
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

clone() {
  git clone -q "$here" "$1"
  git -C "$1" checkout -q "$commit"
}
ncores() { taskset -c "$1" nproc; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

echo "commit ${commit:0:10}; $(nproc) cores on this machine, $(ps -e --no-headers | wc -l) processes running"

if [ "$want_tests" = 1 ]; then
  # Warm-up (not timed): the compile cache learns this commit's objects, and the
  # engine, npm packages and Node 18 are fetched if they never were.
  warm="$work/warm-up"
  clone "$warm"
  echo "warm-up build (not timed) on cores $cores..."
  (cd "$warm" && taskset -c "$cores" bash scripts/build.sh >"$work/warm-up.log" 2>&1) \
    || { echo "the warm-up build failed (log: $work/warm-up.log)"; keep=1; exit 1; }
  rm -rf "$warm"

  run="$work/run"
  clone "$run"
  log="$work/test.log"
  load_before="$(load)"
  start=$(date +%s.%N)
  rc=0
  (cd "$run" && /usr/bin/time -f '%U %S' -o "$work/test.cpu" taskset -c "$cores" bash scripts/test.sh >"$log" 2>&1) || rc=$?
  end=$(date +%s.%N)
  wall="$(elapsed "$start" "$end")"
  echo
  echo "README test command (bash scripts/test.sh), fresh clone, warm caches, cores $cores ($(ncores "$cores") cores):"
  printf '  wall %5d s   target %d s   %s\n' "$wall" "$TARGET_WARM_2CORES" \
    "$([ "$wall" -le "$TARGET_WARM_2CORES" ] && echo "(within the target)" || echo "(over the target by $((wall - TARGET_WARM_2CORES)) s)")"
  echo "  baseline before this work: $BASELINE_WARM_2CORES"
  if [ "$rc" -ne 0 ]; then echo "  the test command FAILED (exit $rc; log: $log)"; keep=1; fi
  printf '  CPU time of the run (user + sys): %.0f s; load before %s, after %s\n' \
    "$(tail -n 1 "$work/test.cpu" | awk '{ print $1 + $2 }')" "$load_before" "$(load)"
  grep -E '^\[test\] (stage|failed|every)' "$log" | sed 's/^/  /' || true
  grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 | sed 's/^/  /' || true
  echo "  the ten slowest tests:"
  grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" \
    | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' \
    | sort -rn | head -10 | awk '{ printf "    %7.1f s  %s\n", $1, $2 }'
fi

if [ "$want_compile" = 1 ]; then
  # Every compile and link of the default target goes through this launcher, which
  # adds the command's CPU time to one list; no compile cache takes part.
  times="$work/compile-times"
  : >"$times"
  cat >"$work/timed" <<EOF
#!/bin/sh
exec /usr/bin/time -a -o "$times" -f '%U %S' "\$@"
EOF
  chmod +x "$work/timed"
  cold="$work/cold"
  clone "$cold"
  echo
  echo "cold build (no compile cache) on cores $compile_cores..."
  (
    cd "$cold"
    bash scripts/install.sh >/dev/null
    engine="$(bash scripts/build-engine.sh)"
    (cd ui && npm run build --silent) >/dev/null
    cmake -S . -B build -G Ninja -DRAVU2_BUILD_CONFIG=local -DRAVU2_ENGINE_PATH="$engine" \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$work/timed" -DCMAKE_C_COMPILER_LAUNCHER="$work/timed" \
      -DCMAKE_CXX_LINKER_LAUNCHER="$work/timed" -DCMAKE_C_LINKER_LAUNCHER="$work/timed" >/dev/null
    start=$(date +%s.%N)
    taskset -c "$compile_cores" cmake --build build -j "$(ncores "$compile_cores")" >"$work/cold.log" 2>&1
    end=$(date +%s.%N)
    echo "$(elapsed "$start" "$end")" >"$work/cold.wall"
  ) || { echo "the cold build failed (log: $work/cold.log)"; keep=1; exit 1; }
  compiler="$(awk '{ s += $1 + $2 } END { printf "%.0f", s }' "$times")"
  steps="$(wc -l <"$times")"
  printf '  compiler time (CPU of %d compiles and links): %d s (%.1f min)   baseline %d s (%.0f min)\n' \
    "$steps" "$compiler" "$(awk -v s="$compiler" 'BEGIN { print s / 60 }')" "$BASELINE_COMPILER_S" \
    "$(awk -v s="$BASELINE_COMPILER_S" 'BEGIN { print s / 60 }')"
  echo "  the steps' wall times added up: $(awk 'NR > 1 { d[$4] = ($2 - $1) / 1000 } END { for (k in d) s += d[k]; printf "%.0f", s }' "$cold/build/.ninja_log") s (baseline 1048 s)"
  echo "  wall $(cat "$work/cold.wall") s on $(ncores "$compile_cores") cores; load now $(load)"
  echo "  the ten slowest steps (wall):"
  awk 'NR > 1 { d[$4] = ($2 - $1) / 1000 } END { for (k in d) printf "    %7.1f s  %s\n", d[k], k }' "$cold/build/.ninja_log" \
    | sort -rn | head -10
fi
