#!/usr/bin/env bash
# Measures the RRD backend end to end: metrics posted to the daemon for
# FILES distinct RRD files (scope "bench", names n0 .. n<FILES-1>) in ROUNDS
# rounds one minute of metric time apart, timed from the first post until the
# last update is in its file; against a bare "rrdtool -" fed the "create" and
# "update" lines the daemon sends when it keeps up, in the same order (when
# it falls behind, it joins the waiting updates of a file into one line).
# Then reads every file of both sides back and counts the updates that did
# not arrive. The two sides take turns RUNS times, and each starts alike:
# the other side's files removed and everything written out (sync), so that
# neither inherits the page cache the other filled (with 10,000 files that
# is 12 GB, about half the memory here).
#
# Usage: bench/run_rrd.sh
# Environment: BUILD_DIR (default <repo>/build/bench), FILES (default 1000),
#              ROUNDS (default 5), BATCH (metrics per request, default 100),
#              RUNS (turns of both sides, default 1).
# Only a Unix-domain socket in a temporary directory is used; every wait is
# bounded, and the daemon is stopped on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

files="${FILES:-1000}"
rounds="${ROUNDS:-5}"
batch="${BATCH:-100}"
runs="${RUNS:-1}"
# The longest wait for the daemon's last update to reach its file.
max_wait_seconds=900
step=60

ensure_command rrdtool rrdtool
build_targets kestrad-metric-poster

print_machine
echo "== rrdtool $(rrdtool --version | sed -n '1s/^RRDtool \([^ ]*\).*/\1/p'), $files files," \
   "$rounds rounds ($((files * rounds)) updates, $files creates), $batch metrics per request," \
   "$runs runs"

# Waits up to max_seconds until the daemon's rrdtool has used no CPU for a
# second: it then waits for input, and the daemon has nothing more to give
# it.
wait_for_idle_rrdtool()
{
   local max_seconds="$1" pid last="" ticks still=0
   local deadline=$(($(date +%s) + max_seconds))
   pid=$(monitor_rrdtool_pid) || return 1
   while [ "$(date +%s)" -lt "$deadline" ]; do
      ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
      if [ "$ticks" = "$last" ]; then
         still=$((still + 1))
         [ "$still" -ge 4 ] && return 0
      else
         still=0
      fi
      last="$ticks"
      sleep 0.25
   done
   echo "rrdtool was still busy after $max_seconds s" >&2
   return 1
}

# The latest change of any RRD file in a directory, in seconds since the
# epoch.
latest_change()
{
   find "$1" -name '*.rrd' -printf '%T@\n' | sort -n | tail -1
}

cd "$work"
updates=$((files * rounds))
results="$work/results.txt"

for run in $(seq "$runs"); do
   ts_start=$(first_round_time "$step")
   ts_last=$((ts_start + (rounds - 1) * step))

   sync
   echo
   echo "== run $run: kestrad-monitor, RRD backend only (load average $(load_average))"
   start_monitor --monitor-rrd-enabled=1
   started=$(now_s)
   "$poster_bin" --socket "$monitor_socket" --names "$files" --rounds "$rounds" \
      --batch "$batch" --ts-start "$ts_start" --ts-step "$step" | tee "$work/poster.txt"
   posted=$(now_s)
   # One command per file at a time, so files finish out of order: the file
   # posted last may be done while others still wait for their turn. The
   # run ends with the last change of any file, once rrdtool is idle.
   last_file="$monitor_data/rrd/bench.n$((files - 1)).rrd"
   wait_for_last_update "$last_file" "$ts_last" "$max_wait_seconds" || true
   last_file_done=$(now_s)
   wait_for_idle_rrdtool "$max_wait_seconds" || true
   finished=$(latest_change "$monitor_data/rrd")
   monitor_cpu=$(proc_cpu_seconds "$monitor_pid")
   stop_monitor
   monitor_lost=$(count_lost "$monitor_data/rrd" "$files" "$rounds" "$ts_start" "$step")
   show_monitor_log
   rm -rf "$monitor_data"

   sync
   echo "== run $run: rrdtool - fed the same lines directly (load average $(load_average))"
   rm -rf "$work/raw"
   mkdir "$work/raw"
   rrd_lines "$files" "$rounds" "$ts_start" "$step" >"$work/lines.txt"
   raw_started=$(now_s)
   (cd "$work/raw" && rrdtool - <"$work/lines.txt" >"$work/raw.out" 2>&1)
   raw_finished=$(now_s)
   raw_errors=$(grep -c '^ERROR' "$work/raw.out" || true)
   raw_lost=$(count_lost "$work/raw" "$files" "$rounds" "$ts_start" "$step")
   rm -rf "$work/raw"

   awk -v run="$run" -v u="$updates" -v s="$started" -v p="$posted" -v f="$finished" \
      -v l="$last_file_done" -v rs="$raw_started" -v rf="$raw_finished" -v ml="$monitor_lost" \
      -v rl="$raw_lost" -v re="$raw_errors" -v cpu="$monitor_cpu" \
      -v ratios="$work/ratios.txt" 'BEGIN {
      m = u / (f - s); r = u / (rf - rs)
      printf "run %d: monitor %.0f updates/s (%.2f s; posted after %.2f s, last file seen" \
         " after %.2f s; CPU %s s; %s lost), rrdtool - %.0f updates/s (%.2f s; %d errors;" \
         " %s lost), ratio %.2f\n", \
         run, m, f - s, p - s, l - s, cpu, ml, r, rf - rs, re, rl, m / r
      print m / r, ml >>ratios
   }' | tee -a "$results"
done

echo
echo "== updates per second ($files creates included in the time), $runs runs"
cat "$results"
# Lines of "<ratio> <updates the monitor lost>", one per run.
awk '{
   # Kept in order as they come (mawk has no sort).
   for (n = NR; n > 1 && ratios[n - 1] > $1 + 0; n--) ratios[n] = ratios[n - 1]
   ratios[n] = $1 + 0
   if ($2 != "0") lost++
} END {
   n = NR
   median = n % 2 ? ratios[(n + 1) / 2] : (ratios[n / 2] + ratios[n / 2 + 1]) / 2
   printf "%-34s %10.2f  (lowest %.2f; goal >= 1.0): %s\n", "median ratio monitor / rrdtool:", \
      median, ratios[1], (median >= 1.0) ? "met" : "NOT met"
   printf "%-34s %10d  (goal 0): %s\n", "runs in which the monitor lost:", lost + 0, \
      lost ? "NOT met" : "met"
}' "$work/ratios.txt"
