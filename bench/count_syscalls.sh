#!/usr/bin/env bash
# Counts the system calls that the daemon makes per request on its main road
# (one posted metric on "/log_metrics", one connection per request) over
# REQUESTS requests at each concurrency: with `strace -c -f` attached to the
# running daemon, and with `perf stat` counting the kernel's syscall
# tracepoints. strace stops the daemon at every call, which changes the
# timing between it and its peers and so the calls it makes; perf counting
# the one tracepoint of all calls barely slows it down. With
# SERVER=nginx the same is counted for nginx's worker (one worker,
# `return 200`, keep-alive off), for comparison.
#
# Usage: bench/count_syscalls.sh
# Environment: BUILD_DIR (default <repo>/build/bench, a Release build),
#              REQUESTS (default 2000), CONCURRENCIES (default "1 8"),
#              SERVER (monitor or nginx, default monitor).
# Only a Unix-domain socket in a temporary directory is used; the servers
# started here are stopped by pid on exit.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

requests="${REQUESTS:-2000}"
concurrencies="${CONCURRENCIES:-1 8}"
server="${SERVER:-monitor}"

ensure_command strace strace
# Tracepoint counting needs perf and a mounted tracefs; without them only
# strace counts.
use_perf=0
if command -v perf >/dev/null 2>&1 && perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
   use_perf=1
fi
perf_calls="accept4 recvfrom recvmsg read sendmsg writev write shutdown close epoll_wait epoll_pwait epoll_ctl getsockopt fcntl ioctl timerfd_settime"
build_targets kestrad-load-client

if [ "$server" = nginx ]; then
   start_nginx
   traced_pid="$nginx_worker"
   socket="$nginx_socket"
else
   start_monitor --monitor-rrd-enabled=0
   traced_pid="$monitor_pid"
   socket="$monitor_socket"
fi
"$client_bin" --socket "$socket" -c 4 -n 2000 >/dev/null # warm-up

# Runs the client under a counting tool attached to the server: the
# concurrency, then the tool's command line; the tool ends at SIGINT.
traced_run()
{
   local c="$1"
   shift
   "$@" &
   local tool_pid=$!
   started_pids+=("$tool_pid")
   sleep 0.5
   "$client_bin" --socket "$socket" -c "$c" -n "$requests" | grep -E '^requests/s' || true
   sleep 0.2
   kill -INT "$tool_pid"
   wait "$tool_pid" 2>/dev/null || true
   forget_pid "$tool_pid"
}

print_machine
for c in $concurrencies; do
   traced_run "$c" strace -c -f -p "$traced_pid" -o "$work/strace.$c"
   echo
   echo "== $server, concurrency $c: strace -c -f over $requests requests"
   cat "$work/strace.$c"
   echo "per request:"
   # Rows of the summary, the total's included: calls are the fourth column.
   awk -v n="$requests" '
      /^-+/ || /^% time/ { next }
      NF >= 5 { printf "   %-16s %6.2f\n", $NF, $4 / n }
   ' "$work/strace.$c"

   if [ "$use_perf" = 1 ]; then
      # One tracepoint costs the server little; a counter for each call
      # slows it down as strace does, so the breakdown is a second run.
      traced_run "$c" perf stat -x, -e raw_syscalls:sys_enter -p "$traced_pid" -o "$work/perf.$c"
      echo
      echo "== $server, concurrency $c: perf stat of all syscalls over $requests requests"
      awk -F, -v n="$requests" '$3 ~ /sys_enter/ { printf "   %-18s %6.2f per request\n", "total", $1 / n }' \
         "$work/perf.$c"
      events=""
      for call in $perf_calls; do
         events="${events:+$events,}syscalls:sys_enter_$call"
      done
      traced_run "$c" perf stat -x, -e "$events" -p "$traced_pid" -o "$work/perf-calls.$c"
      echo "   per call, counted in a second run (slower, so it may differ):"
      awk -F, -v n="$requests" '
         $3 ~ /sys_enter/ && $1 + 0 > 0 {
            name = $3; sub(/.*sys_enter_/, "", name)
            printf "   %-18s %6.2f\n", name, $1 / n
         }
      ' "$work/perf-calls.$c"
   fi
done
