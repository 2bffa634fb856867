#!/usr/bin/env bash
# Measures the daemon's main road — one posted metric on "/log_metrics" over
# the Unix-domain socket, one connection per request — against nginx serving
# a bare "return 200" on a Unix socket with one worker, then checks that the
# daemon's memory stays small and flat over 300,000 requests.
#
# The daemon runs with the standard-error backend OFF (and no RRD or Graphite
# backend): printing every metric line to a terminal would measure the
# terminal, not the server. What is measured is the socket, the HTTP parser,
# the shared-secret check, the JSON parse and the metric fan-out.
#
# Usage: bench/run_main_road.sh
# Environment: BUILD_DIR (default <repo>/build/bench, a Release build),
#              SECONDS_PER_RUN (default 10), CONCURRENCIES (default "1 8 32"),
#              MEMORY_CONCURRENCY (default 8).
# Only Unix-domain sockets in a temporary directory are used; every run is
# bounded in count and time, and both servers are stopped on exit.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$repo/build/bench}"
seconds_per_run="${SECONDS_PER_RUN:-10}"
concurrencies="${CONCURRENCIES:-1 8 32}"
memory_concurrency="${MEMORY_CONCURRENCY:-8}"
# Caps each timed run so that it also ends by count on a very fast machine.
max_requests_per_run=5000000

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
   echo "== installing nginx-light"
   "${as_root[@]}" apt-get update -qq
   DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends nginx-light
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

echo "== building (Release, no sanitizers) in $build_dir"
cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKESTRAD_SANITIZE=OFF \
   -DKESTRAD_TESTS=OFF -DKESTRAD_BENCH=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target kestrad-monitor kestrad-load-client >/dev/null
monitor_bin="$build_dir/server/monitor/kestrad-monitor"
client_bin="$build_dir/bench/kestrad-load-client"

work="$(mktemp -d /tmp/kestrad-bench.XXXXXX)"
monitor_pid=""
nginx_pid=""
cleanup()
{
   local status=$?
   # A server ended by SIGTERM waits with status 143; that is no failure here.
   set +e
   if [ -n "$monitor_pid" ]; then
      kill "$monitor_pid" 2>/dev/null
      wait "$monitor_pid" 2>/dev/null
   fi
   if [ -n "$nginx_pid" ]; then
      kill "$nginx_pid" 2>/dev/null
      wait "$nginx_pid" 2>/dev/null
   fi
   rm -rf "$work"
   exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 10 s for a socket file to appear.
wait_for_socket()
{
   for _ in $(seq 100); do
      [ -S "$1" ] && return 0
      sleep 0.1
   done
   echo "no socket at $1" >&2
   return 1
}

# Starts a fresh daemon with an empty data directory.
monitor_socket="$work/monitor/kestrad-monitor.socket"
start_monitor()
{
   rm -rf "${work:?}/monitor" "${work:?}/monitor-data"
   VX_MONITOR_SHARED_SECRET=bench "$monitor_bin" --config-file=none \
      --monitor-domain-socket="$monitor_socket" --monitor-data-path="$work/monitor-data" \
      --monitor-create-data-dirs=1 --monitor-stderr-enabled=0 --monitor-rrd-enabled=0 \
      2>>"$work/monitor.stderr" &
   monitor_pid=$!
   wait_for_socket "$monitor_socket"
}

stop_monitor()
{
   kill "$monitor_pid" && wait "$monitor_pid" 2>/dev/null || true
   monitor_pid=""
}

# Runs the client and prints its report; the last line is its summary.
run_client()
{
   local socket="$1" pid="$2" label="$3" concurrency="$4"
   shift 4
   echo "-- $label, concurrency $concurrency"
   "$client_bin" --socket "$socket" --pid "$pid" --label "$label" -c "$concurrency" "$@" |
      tee "$work/last.txt" | grep -v '^SUMMARY'
   grep '^SUMMARY' "$work/last.txt"
}

summary_field()
{
   sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$work/last.txt"
}

declare -A monitor_rps nginx_rps

echo
echo "== machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
   "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)," \
   "load average $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews the figures)"

mkdir -p "$work/nginx"
nginx_socket="$work/nginx/nginx.socket"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
   access_log off;
   # The daemon closes after every reply; so does nginx here, with the same
   # request bytes.
   keepalive_timeout 0;
   client_body_temp_path $work/nginx/body;
   proxy_temp_path $work/nginx/proxy;
   fastcgi_temp_path $work/nginx/fastcgi;
   uwsgi_temp_path $work/nginx/uwsgi;
   scgi_temp_path $work/nginx/scgi;
   server {
      listen unix:$nginx_socket;
      location / { return 200; }
   }
}
NGINX

echo
echo "== kestrad-monitor: standard-error, RRD and Graphite backends off"
echo "== nginx $("$nginx_bin" -v 2>&1 | sed 's/.*nginx\///'): one worker, 'return 200' on a Unix socket"
start_monitor
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_for_socket "$nginx_socket"
sleep 0.2
nginx_worker="$(pgrep -P "$nginx_pid" | head -1 || true)"
"$client_bin" --socket "$monitor_socket" -c 4 -n 2000 >/dev/null # warm-up
"$client_bin" --socket "$nginx_socket" -c 4 -n 2000 >/dev/null   # warm-up

# The two servers take turns at each concurrency, so that a change in the
# machine's other load touches both figures of a ratio alike.
for c in $concurrencies; do
   run_client "$monitor_socket" "$monitor_pid" monitor "$c" \
      --seconds "$seconds_per_run" --requests "$max_requests_per_run" || true
   monitor_rps[$c]="$(summary_field rps)"
   run_client "$nginx_socket" "${nginx_worker:-$nginx_pid}" nginx "$c" \
      --seconds "$seconds_per_run" --requests "$max_requests_per_run" || true
   nginx_rps[$c]="$(summary_field rps)"
done
kill "$nginx_pid" && wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""

echo
echo "== requests/s, monitor / nginx"
printf "%-12s %12s %12s %8s\n" concurrency monitor nginx ratio
for c in $concurrencies; do
   printf "%-12s %12s %12s %8s\n" "$c" "${monitor_rps[$c]}" "${nginx_rps[$c]}" \
      "$(awk -v m="${monitor_rps[$c]}" -v n="${nginx_rps[$c]}" 'BEGIN { if (n > 0) printf "%.2f", m / n; else print "-" }')"
done

echo
echo "== memory: 300,000 requests to a fresh kestrad-monitor at concurrency $memory_concurrency"
stop_monitor
start_monitor
run_client "$monitor_socket" "$monitor_pid" memory-100k "$memory_concurrency" -n 100000 || true
rss_100k="$(summary_field rss_kb)"
run_client "$monitor_socket" "$monitor_pid" memory-300k "$memory_concurrency" -n 200000 || true
rss_300k="$(summary_field rss_kb)"
hwm_300k="$(summary_field hwm_kb)"
echo "RSS after 100,000 requests: $rss_100k kB; after 300,000: $rss_300k kB; peak $hwm_300k kB"
limit_kb=10240
if [ "$hwm_300k" -lt "$limit_kb" ] && [ "$rss_300k" -le "$((rss_100k + 256))" ]; then
   echo "memory goal met: peak below 10 MiB, no growth beyond 256 kB between 100k and 300k"
else
   echo "memory goal NOT met (peak below 10 MiB and growth at most 256 kB wanted)"
fi
if [ -s "$work/monitor.stderr" ]; then
   echo
   echo "== daemon's standard error (last lines)"
   tail -5 "$work/monitor.stderr"
fi
