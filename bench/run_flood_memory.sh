#!/usr/bin/env bash
# What a flood of peers leaves behind in the daemon, side by side with an
# older daemon (BASE, default main, built from a git worktree of that commit
# under build/): FLOODS (default "200 500") processes of another user ask the
# SERIES-series day export of run_chart.sh in a loop without the secret for
# SECONDS_PER_FLOOD seconds (most are answered 503, and each asks again at
# once), while root posts metrics one at a time. For each side and flood, a
# fresh daemon: its resident size before, at the peak, and SETTLE seconds
# after the flood (goal: within 16 MiB of before), the exports served a
# second and the latency of root's posts. The sides take turns.
#
# Usage: bench/run_flood_memory.sh
# Environment: BUILD_DIR (default <repo>/build/bench), BASE (default main),
#              BASE_BUILD_DIR (default <repo>/build/chart-base), SERIES
#              (default 16), FLOODS (default "200 500"), SECONDS_PER_FLOOD
#              (default 20), SETTLE (default 5), CLIENT_USER (default nobody).
# Only Unix-domain sockets in a temporary directory are used; every run is
# bounded in count and time, and every process started is ended on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

series="${SERIES:-16}"
floods="${FLOODS:-200 500}"
seconds_per_flood="${SECONDS_PER_FLOOD:-20}"
settle="${SETTLE:-5}"
client_user="${CLIENT_USER:-nobody}"

ensure_command rrdtool rrdtool
build_targets kestrad-load-client
build_base_daemon
declare -A daemon_bin=([old]="$base_monitor_bin" [new]="$monitor_bin")

print_machine
echo "== old: $base ($(git -C "$base_src" rev-parse --short HEAD)), new: this checkout" \
   "($(git -C "$repo" rev-parse --short HEAD))"

# The files and the export of run_chart.sh: a day of one-minute rows each.
rrd_dir="$work/rrd"
mkdir -p "$rrd_dir"
day_end=$(($(date +%s) / 60 * 60))
day_start=$((day_end - 86400))
make_chart_files "$rrd_dir" "$series" "$day_end"
query="start=$day_start&end=$day_end"
for i in $(seq 0 $((series - 1))); do
   query+="&data[]=DEF,v$i,bench.n$i,n$i,AVERAGE"
done
for i in $(seq 0 $((series - 1))); do
   query+="&xport[]=v$i,series%20$i"
done
printf 'GET /rrd_export_flot?%s HTTP/1.1\r\nHost: localhost\r\n\r\n' "$query" >"$work/export.req"

chmod 755 "$work"
as_client=()
[ "$(id -u)" -ne 0 ] || as_client=(setpriv --reuid="$client_user" --regid="$(id -g "$client_user")" --clear-groups)

mib()
{
   awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'
}

printf "\n%-5s %-4s %10s %10s %10s %10s %10s %10s %10s %8s\n" flood side "before MiB" "peak MiB" \
   "after MiB" "after-bef" "exports/s" "post p50" "post p99" unanswd
for clients in $floods; do
   for side in old new; do
      monitor_socket="$work/$side/kestrad-monitor.socket"
      monitor_data="$work/$side-data"
      monitor_bin="${daemon_bin[$side]}"
      start_monitor --monitor-rrd-enabled=0
      rmdir "$monitor_data/rrd"
      ln -s "$rrd_dir" "$monitor_data/rrd"
      # Warm: what the first export and post make for good is not the flood's.
      "$client_bin" --socket "$monitor_socket" --request-file "$work/export.req" -n 2 >/dev/null || true
      "$client_bin" --socket "$monitor_socket" -n 10 >/dev/null || true
      before=$(proc_kb "$monitor_pid" VmRSS)
      echo 5 >"/proc/$monitor_pid/clear_refs"

      flood_pids=()
      for i in $(seq "$clients"); do
         "${as_client[@]}" "$client_bin" --socket "$monitor_socket" --request-file "$work/export.req" \
            -c 1 --seconds "$seconds_per_flood" >"$work/flood.$i" 2>&1 &
         flood_pids+=($!)
         started_pids+=($!)
      done
      sleep 1
      "$client_bin" --socket "$monitor_socket" -c 1 --seconds "$((seconds_per_flood - 2))" \
         >"$work/posts.txt" 2>&1 || true
      for pid in "${flood_pids[@]}"; do
         wait "$pid" || true
         forget_pid "$pid"
      done
      peak=$(proc_kb "$monitor_pid" VmHWM)
      sleep "$settle"
      after=$(proc_kb "$monitor_pid" VmRSS)
      served=0
      for i in $(seq "$clients"); do
         served=$((served + $(requests_answered_200 "$work/flood.$i")))
      done
      printf "%-5s %-4s %10s %10s %10s %10s %10s %10s %10s %8s\n" "$clients" "$side" \
         "$(mib "$before")" "$(mib "$peak")" "$(mib "$after")" "$(mib $((after - before)))" \
         "$(awk -v n="$served" -v s="$seconds_per_flood" 'BEGIN { printf "%.1f", n / s }')" \
         "$(summary_field "$work/posts.txt" p50_ms)" "$(summary_field "$work/posts.txt" p99_ms)" \
         "$(summary_field "$work/posts.txt" errors)"
      stop_monitor
      rm -f "$work"/flood.*
   done
done
echo
echo "goal: after-bef within 16 MiB for every flood"
