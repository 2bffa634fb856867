#!/usr/bin/env bash
# Measures how long a "/log_metrics" request waits while the session
# collector runs. The collectors run on the daemon's one service thread,
# every 60 s, the first time 60 s after start; whatever they take, a request
# arriving meanwhile waits for. SESSIONS session processes (copies of
# /bin/sleep named "tamsel") run during the whole measurement; one metric is
# posted every 1/RATE s, one request at a time, for SECONDS seconds, so the
# collector runs at 60 s and 120 s both fall inside it.
#
# Usage: bench/run_collector_stall.sh
# Environment: BUILD_DIR (default <repo>/build/bench), SESSIONS (default 200),
#              SECONDS_TO_RUN (default 130), RATE (requests/s, default 200),
#              BASELINE (1: then the same run without session metrics, to
#              tell the session collector's share from the system
#              collector's, which runs at the same times; default 0).
# Only a Unix-domain socket in a temporary directory is used; the session
# processes and the daemon are ended by pid on exit, and the session
# processes would end by themselves soon after the run anyway.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

sessions="${SESSIONS:-200}"
seconds_to_run="${SECONDS_TO_RUN:-130}"
rate="${RATE:-200}"
baseline="${BASELINE:-0}"
# Requests sent from this long before a collector run until this long after
# its start count as waiting for it.
window_before=1
window_after=10
goal_ms=50

ensure_command rrdtool rrdtool
build_targets kestrad-metric-poster
print_machine

echo "== starting $sessions session processes (a copy of /bin/sleep named tamsel)"
cp /bin/sleep "$work/tamsel"
session_pids=()
for _ in $(seq "$sessions"); do
   "$work/tamsel" "$((seconds_to_run * (baseline + 1) + 120))" &
   session_pids+=($!)
   started_pids+=($!)
done

# Runs the daemon, posts for seconds_to_run, and prints the figures.
# Arguments: a label, then the daemon's session-metrics flag.
measure()
{
   local label="$1" session_metrics="$2"
   echo
   echo "== $label: RRD backend on, --monitor-vexmoor-session-metrics=$session_metrics," \
      "one metric every $(awk -v r="$rate" 'BEGIN { printf "%.1f", 1000 / r }') ms for $seconds_to_run s"
   start_monitor --monitor-rrd-enabled=1 --monitor-vexmoor-session-metrics="$session_metrics"
   # The collectors' timers start when the daemon starts serving, which is
   # when its socket appears (to within the 0.1 s of the wait).
   local served
   served=$(now_s)
   "$poster_bin" --socket "$monitor_socket" --names 1 --rate "$rate" \
      --seconds "$seconds_to_run" --latency-log "$work/latency.txt" >"$work/poster.txt" || true
   local count_file="$monitor_data/rrd/tamsels.count.rrd" counted="-"
   if [ -s "$count_file" ]; then
      counted=$(rrdtool lastupdate "$count_file" | awk -F': ' '/^[0-9]+:/ { printf "%d", $2 }')
   fi
   stop_monitor

   local percentiles
   percentiles=$(cut -d' ' -f2 "$work/latency.txt" | sort -n | awk '
      { waits[NR] = $1 }
      END { if (NR) printf "%.2f %.2f", waits[int(0.99 * (NR - 1)) + 1], waits[int(0.5 * (NR - 1)) + 1] }')
   awk -v t0="$served" -v before="$window_before" -v after="$window_after" -v goal="$goal_ms" \
      -v counted="$counted" -v session_metrics="$session_metrics" -v percentiles="$percentiles" '
      {
         at = $1 - t0; wait = $2
         if (wait > max) { max = wait; maxAt = at }
         if ($3 != 200) failed++
         # The run of minute m starts 60 m s after start.
         m = int((at + before) / 60)
         if (m >= 1 && at < 60 * m + after) {
            if (wait > runMax[m]) { runMax[m] = wait; runAt[m] = at }
            if (m > runs) runs = m
         } else if (wait > quietMax) {
            quietMax = wait
         }
      }
      END {
         split(percentiles, p, " ")
         printf "requests:                 %d (%d not answered 200)\n", NR, failed
         printf "longest wait:             %.1f ms, sent %.2f s after start\n", max, maxAt
         printf "p99 / p50 wait:           %.2f / %.2f ms\n", p[1], p[2]
         for (m = 1; m <= runs; m++)
            printf "collector run at %3d s:   longest wait %.1f ms (sent %.2f s after start)\n", 60 * m, runMax[m], runAt[m]
         printf "outside collector runs:   longest wait %.1f ms\n", quietMax
         if (session_metrics == 1)
            printf "sessions counted:         %s (\"tamsels\" count in its RRD file)\n", counted
         printf "goal, every wait below %d ms: %s\n", goal, (max < goal) ? "met" : "NOT met"
      }' "$work/latency.txt"
}

measure "with session metrics" 1
if [ "$baseline" = 1 ]; then
   measure "baseline without session metrics" 0
fi

for pid in "${session_pids[@]}"; do
   stop_pid "$pid"
done
show_monitor_log
