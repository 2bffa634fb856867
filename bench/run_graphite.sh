#!/usr/bin/env bash
# Measures the Graphite backend against a local listener that counts lines
# (bench/graphite_listener.py on 127.0.0.1):
#   1. lines delivered per second and lines lost at a steady RATE of posted
#      metrics (100 per request), the goal being every line delivered at
#      100,000 lines/s;
#   2. the same with posting as fast as the daemon takes it (the load client,
#      CONCURRENCY requests in flight), which shows where delivery tops out;
#   3. the daemon's memory (VmRSS, VmHWM, sampled every 10 s) while the
#      listener is down and metrics keep coming at MEMORY_RATE for
#      MEMORY_SECONDS: the lines waiting are bounded by the backend's pending
#      limit of 100,000, so memory must level off.
#
# Usage: bench/run_graphite.sh
# Environment: BUILD_DIR (default <repo>/build/bench), RATE (lines/s, default
#              100000), SECONDS_TO_POST (default 20), CONCURRENCY (default 4),
#              MEMORY_RATE (lines/s, default 20000), MEMORY_SECONDS (default
#              600; 180 for a shorter run, 0 to leave phase 3 out).
# Only 127.0.0.1 and a Unix-domain socket in a temporary directory are used;
# every phase is bounded in time, and the daemon and the listener are ended
# by pid on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
cd "$work"

rate="${RATE:-100000}"
seconds_to_post="${SECONDS_TO_POST:-20}"
concurrency="${CONCURRENCY:-4}"
memory_rate="${MEMORY_RATE:-20000}"
memory_seconds="${MEMORY_SECONDS:-600}"
batch=100
# Lines may still be on their way this long after the last post (a
# connection refused before the listener was up is tried again after a
# back-off).
max_drain_seconds=20
sample_seconds=10
pending_limit=100000

ensure_command python3 python3
build_targets kestrad-metric-poster kestrad-load-client
print_machine

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
listener_pid=""
stats="$work/listener.stats"

start_listener()
{
   rm -f "$stats"
   python3 "$repo/bench/graphite_listener.py" --port "$port" --stats "$stats" \
      --max-seconds $((seconds_to_post + max_drain_seconds + 120)) &
   listener_pid=$!
   started_pids+=("$listener_pid")
   wait_until "the listener did not start" test -s "$stats"
}

stop_listener()
{
   [ -n "$listener_pid" ] || return 0
   stop_pid "$listener_pid"
   listener_pid=""
}

# Field n of the listener's stats: 1 lines, 2 connections, 3 first line's
# time, 4 last line's time, 5 malformed.
stat_field()
{
   awk -v n="$1" '{ print $n }' "$stats"
}

# Waits until the listener has every posted line, or its count has stopped
# growing for three polls, or max_drain_seconds have passed.
drain()
{
   local expected="$1" previous=-1 still=0
   for _ in $(seq $((max_drain_seconds * 10))); do
      local lines
      lines=$(stat_field 1)
      [ "$lines" -ge "$expected" ] && return 0
      if [ "$lines" = "$previous" ]; then
         still=$((still + 1))
         [ "$still" -ge 30 ] && return 0
      else
         still=0
      fi
      previous=$lines
      sleep 0.1
   done
}

# Prints delivery figures. Arguments: label, lines posted, posting start.
report_delivery()
{
   local label="$1" posted="$2" started="$3"
   awk -v label="$label" -v posted="$posted" -v started="$started" \
      -v lines="$(stat_field 1)" -v connections="$(stat_field 2)" -v last="$(stat_field 4)" \
      -v malformed="$(stat_field 5)" -v dropped="$(dropped_lines)" 'BEGIN {
      seconds = last - started
      printf "%s: %d lines posted, %d delivered over %d connections in %.2f s: %.0f lines/s delivered\n",
         label, posted, lines, connections, seconds, (seconds > 0) ? lines / seconds : 0
      printf "%s: %d lost (%d reported dropped by the daemon), %d malformed\n",
         label, posted - lines, dropped, malformed
   }'
}

# Lines the daemon reported dropped from its full pending queue so far (its
# log: "<n> Graphite lines dropped: ...").
dropped_lines()
{
   cat "$monitor_data"/log/* 2>/dev/null |
      awk '{ for (i = 1; i < NF; i++) if ($(i + 1) == "Graphite" && $(i + 2) == "lines" && $i ~ /^[0-9]+$/) n += $i }
           END { print n + 0 }'
}

graphite_options=(--monitor-rrd-enabled=0 --monitor-graphite-enabled=1
   --monitor-graphite-host=127.0.0.1 --monitor-graphite-port="$port")

echo
echo "== 1. steady posting: $rate lines/s ($batch metrics per request, one request at a time)" \
   "for $seconds_to_post s"
start_listener
start_monitor "${graphite_options[@]}"
started=$(now_s)
"$poster_bin" --socket "$monitor_socket" --names "$batch" --batch "$batch" --rate "$rate" \
   --seconds "$seconds_to_post" | tee "$work/poster.txt"
posted=$(summary_field "$work/poster.txt" metrics)
drain "$posted"
report_delivery "steady" "$posted" "$started"
steady_lost=$((posted - $(stat_field 1)))
stop_monitor
stop_listener

echo
echo "== 2. posting as fast as the daemon takes it: load client, $concurrency in flight," \
   "$batch metrics per request, $seconds_to_post s"
body="["
for i in $(seq 0 $((batch - 1))); do
   [ "$i" -eq 0 ] || body+=","
   body+="{\"scope\":\"bench\",\"type\":\"gauge\",\"unit\":\"\",\"ts\":$(date +%s),\"name\":\"n$i\",\"value\":$i.5}"
done
body+="]"
write_monitor_post /log_metrics "$body" "$work/request.http"
start_listener
start_monitor "${graphite_options[@]}"
started=$(now_s)
"$client_bin" --socket "$monitor_socket" --request-file "$work/request.http" -c "$concurrency" \
   --seconds "$seconds_to_post" --pid "$monitor_pid" >"$work/client.txt" || true
grep -E '^(requests|server CPU)' "$work/client.txt" || true
ok_requests=$(requests_answered_200 "$work/client.txt")
posted=$((ok_requests * batch))
drain "$posted"
report_delivery "flood" "$posted" "$started"
stop_monitor
stop_listener

if [ "$memory_seconds" -gt 0 ]; then
   echo
   echo "== 3. memory with the listener down: $memory_rate lines/s for $memory_seconds s," \
      "VmRSS and VmHWM every $sample_seconds s"
   start_monitor "${graphite_options[@]}"
   "$poster_bin" --socket "$monitor_socket" --names "$batch" --batch "$batch" --rate "$memory_rate" \
      --seconds "$memory_seconds" >"$work/poster.txt" &
   poster_pid=$!
   started_pids+=("$poster_pid")
   printf "%8s %10s %10s %14s\n" seconds "VmRSS kB" "VmHWM kB" "dropped lines"
   first_minute_rss=""
   for ((elapsed = 0; elapsed <= memory_seconds; elapsed += sample_seconds)); do
      printf "%8d %10s %10s %14s\n" "$elapsed" "$(proc_kb "$monitor_pid" VmRSS)" \
         "$(proc_kb "$monitor_pid" VmHWM)" "$(dropped_lines)"
      [ "$elapsed" -eq 60 ] && first_minute_rss=$(proc_kb "$monitor_pid" VmRSS)
      [ "$elapsed" -lt "$memory_seconds" ] && sleep "$sample_seconds"
   done
   wait "$poster_pid" 2>/dev/null || true
   forget_pid "$poster_pid"
   final_rss=$(proc_kb "$monitor_pid" VmRSS)
   final_hwm=$(proc_kb "$monitor_pid" VmHWM)
   stop_monitor
   cat "$work/poster.txt"
fi

echo
echo "== summary"
awk -v rate="$rate" -v lost="$steady_lost" 'BEGIN {
   printf "steady %d lines/s: %d lost (goal: none lost while up): %s\n", rate, lost, (lost == 0) ? "met" : "NOT met" }'
if [ "$memory_seconds" -gt 0 ]; then
   awk -v seconds="$memory_seconds" -v first="${first_minute_rss:-0}" -v rss="$final_rss" \
      -v hwm="$final_hwm" -v limit="$pending_limit" 'BEGIN {
      printf "listener down %d s: VmRSS %d kB after 60 s, %d kB at the end, peak %d kB;", seconds, first, rss, hwm
      printf " growth after the first minute %d kB (goal: bounded by the %d pending lines): %s\n",
         rss - first, limit, (first > 0 && rss - first < 4096) ? "met" : "check the samples" }'
fi
show_monitor_log
