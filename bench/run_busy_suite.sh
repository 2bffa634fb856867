#!/usr/bin/env bash
# Runs the whole suite of a build RUNS times in a row while every core is kept
# busy by another process, with ctest running twice as many tests at once as
# there are cores: a test that rests on an idle machine fails here.
#
#   bench/run_busy_suite.sh BUILD_DIR [RUNS]     # RUNS defaults to 3
#
# The load is `stress-ng --cpu 0` when it is installed, else one
# `yes > /dev/null` per core. Prints each run's time and failed tests, and
# exits non-zero when any run failed.
set -uo pipefail

build=${1:?usage: run_busy_suite.sh BUILD_DIR [RUNS]}
runs=${2:-3}
cores=$(nproc)

hogs=()
stop_load() { kill "${hogs[@]}" 2>/dev/null; wait "${hogs[@]}" 2>/dev/null; }
trap stop_load EXIT
if command -v stress-ng >/dev/null; then
  stress-ng --cpu 0 --quiet &
  hogs+=($!)
else
  for _ in $(seq "$cores"); do
    yes >/dev/null &
    hogs+=($!)
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
for run in $(seq "$runs"); do
  start=$(date +%s)
  log="$build/busy-run-$run.log"
  ctest --test-dir "$build" -j $((2 * cores)) --output-on-failure >"$log" 2>&1
  status=$?
  echo "run $run: $(($(date +%s) - start)) s, load $(cut -d' ' -f1 /proc/loadavg)," \
    "$(grep -E '^[0-9]+% tests passed' "$log")"
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Exception)' "$log"
  ((status == 0)) || failed=1
done
exit $failed
