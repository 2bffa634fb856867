#!/usr/bin/env bash
# Measures the daemon's main road — one posted metric on "/log_metrics" over
# the Unix-domain socket, one connection per request — against nginx serving
# a bare "return 200" on a Unix socket with one worker, then checks that the
# daemon's memory stays small and flat from 100,000 to 1,000,000 requests.
#
# The daemon runs with the standard-error backend OFF (and no RRD or Graphite
# backend): printing every metric line to a terminal would measure the
# terminal, not the server. What is measured is the socket, the HTTP parser,
# the shared-secret check, the JSON parse and the metric fan-out.
#
# Usage: bench/run_main_road.sh
# Environment: BUILD_DIR (default <repo>/build/bench, a Release build),
#              SECONDS_PER_RUN (default 10), CONCURRENCIES (default "1 8 32"),
#              MEMORY_CONCURRENCY (default 8), BUILD_JOBS (default 4).
# Only Unix-domain sockets in a temporary directory are used; every run is
# bounded in count and time, and both servers are stopped on exit.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

seconds_per_run="${SECONDS_PER_RUN:-10}"
concurrencies="${CONCURRENCIES:-1 8 32}"
memory_concurrency="${MEMORY_CONCURRENCY:-8}"
# Caps each timed run so that it also ends by count on a very fast machine.
max_requests_per_run=5000000

build_targets kestrad-load-client

# Runs the client and prints its report; the last line is its summary, kept
# in $work/last.txt.
run_client()
{
   local socket="$1" pid="$2" label="$3" concurrency="$4"
   shift 4
   echo "-- $label, concurrency $concurrency"
   "$client_bin" --socket "$socket" --pid "$pid" --label "$label" -c "$concurrency" "$@" |
      tee "$work/last.txt" | grep -v '^SUMMARY'
   grep '^SUMMARY' "$work/last.txt"
}

declare -A monitor_rps nginx_rps

echo
print_machine

echo
echo "== kestrad-monitor: standard-error, RRD and Graphite backends off"
start_monitor --monitor-rrd-enabled=0
start_nginx
echo "== nginx $("$nginx_bin" -v 2>&1 | sed 's/.*nginx\///'): one worker, 'return 200' on a Unix socket"
"$client_bin" --socket "$monitor_socket" -c 4 -n 2000 >/dev/null # warm-up
"$client_bin" --socket "$nginx_socket" -c 4 -n 2000 >/dev/null   # warm-up

# The two servers take turns at each concurrency, so that a change in the
# machine's other load touches both figures of a ratio alike.
for c in $concurrencies; do
   run_client "$monitor_socket" "$monitor_pid" monitor "$c" \
      --seconds "$seconds_per_run" --requests "$max_requests_per_run" || true
   monitor_rps[$c]="$(summary_field "$work/last.txt" rps)"
   run_client "$nginx_socket" "$nginx_worker" nginx "$c" \
      --seconds "$seconds_per_run" --requests "$max_requests_per_run" || true
   nginx_rps[$c]="$(summary_field "$work/last.txt" rps)"
done
stop_pid "$nginx_pid"

echo
echo "== requests/s, monitor / nginx"
printf "%-12s %12s %12s %8s\n" concurrency monitor nginx ratio
for c in $concurrencies; do
   printf "%-12s %12s %12s %8s\n" "$c" "${monitor_rps[$c]}" "${nginx_rps[$c]}" \
      "$(awk -v m="${monitor_rps[$c]}" -v n="${nginx_rps[$c]}" 'BEGIN { if (n > 0) printf "%.2f", m / n; else print "-" }')"
done

echo
echo "== memory: 1,000,000 requests to a fresh kestrad-monitor at concurrency $memory_concurrency"
stop_monitor
start_monitor --monitor-rrd-enabled=0
run_client "$monitor_socket" "$monitor_pid" memory-100k "$memory_concurrency" -n 100000 || true
rss_100k="$(summary_field "$work/last.txt" rss_kb)"
run_client "$monitor_socket" "$monitor_pid" memory-1m "$memory_concurrency" -n 900000 \
   --seconds 600 || true
rss_1m="$(summary_field "$work/last.txt" rss_kb)"
hwm_1m="$(summary_field "$work/last.txt" hwm_kb)"
echo "RSS after 100,000 requests: $rss_100k kB; after 1,000,000: $rss_1m kB; peak $hwm_1m kB"
limit_kb=10240
if [ "$hwm_1m" -lt "$limit_kb" ] && [ "$rss_1m" -le "$((rss_100k + 256))" ]; then
   echo "memory goal met: peak below 10 MiB, no growth beyond 256 kB from 100,000 to 1,000,000"
else
   echo "memory goal NOT met (peak below 10 MiB and growth at most 256 kB wanted)"
fi
show_monitor_log
