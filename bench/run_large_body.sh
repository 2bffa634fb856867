#!/usr/bin/env bash
# Measures what one large body of metrics costs the daemon in memory: for
# each body size it starts a fresh daemon, posts one body of that size (a
# JSON array of small metrics, or one group of many items), and prints the
# resident size
# before the request, after it, and the peak (VmRSS and VmHWM of
# /proc/<pid>/status), with the peak's growth as a multiple of the body.
#
# By default the daemon runs with every backend off (standard error, RRD and
# Graphite): the RRD and Graphite backends queue up to 100,000 commands or
# lines, which is memory the body's metrics may fill, and printing every
# metric would measure the terminal. What is measured is the request's
# reading, the JSON parse, the metric conversion and the fan-out, and the
# time the request takes (curl's total). DAEMON_ARGS replaces the daemon
# options "--monitor-rrd-enabled=0 --monitor-graphite-enabled=0", for
# instance with "--monitor-rrd-enabled=1" (the daemon's standard error goes
# to a file in the work directory, and the standard-error backend stays off).
#
# Usage: bench/run_large_body.sh
# Environment: BUILD_DIR (default <repo>/build/bench, a Release build),
#              BODY_MIB (default "32 64"), ROUNDS (default 2), BODY_KIND
#              ("metrics", the default, or "group": one group posted to
#              "/log_multi_metrics" whose items fill the body),
#              MONITOR_BINS (daemons to compare, taking turns; default the
#              one built in BUILD_DIR, which is then built), DAEMON_ARGS,
#              BUILD_JOBS.
# Only a Unix-domain socket in a temporary directory is used; every daemon
# is stopped on exit.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

body_sizes="${BODY_MIB:-32 64}"
rounds="${ROUNDS:-2}"
body_kind="${BODY_KIND:-metrics}"
endpoint=/log_metrics
[ "$body_kind" = group ] && endpoint=/log_multi_metrics
if [ -z "${MONITOR_BINS:-}" ]; then
   build_targets
   MONITOR_BINS="$monitor_bin"
fi

# A body filling the size, written to a file; prints the count of metrics
# (or of a group's items). Arguments: the size in MiB, the file, the kind:
# "metrics" (an array of small metrics) or "group" (one group whose items
# fill the body).
write_large_body()
{
   python3 - "$1" "$2" "$3" <<'PYTHON'
import sys, time
size = int(sys.argv[1]) * 1024 * 1024
ts = int(time.time())
if sys.argv[3] == "group":
    head = '{"scope":"bench","type":"gauge","unit":"items","ts":%d,"data":[' % ts
    tail = "]}"
    item_format = '{"name":"n%d","value":%d.5}'
else:
    head, tail = "[", "]"
    item_format = ('{"scope":"bench","type":"gauge","unit":"items","ts":%d,' % ts
                   + '"name":"n%d","value":%d.5}')
parts, length, i = [], len(head) + len(tail), 0
while True:
    item = item_format % (i % 1000, i)
    if length + len(item) + 1 > size:
        break
    parts.append(item)
    length += len(item) + 1
    i += 1
with open(sys.argv[2], "w") as out:
    out.write(head + ",".join(parts) + tail)
print(i)
PYTHON
}

print_machine
number=0
for bin in $MONITOR_BINS; do
   number=$((number + 1))
   echo "== daemon $number: $bin"
done
read -r -a daemon_args <<<"${DAEMON_ARGS:---monitor-rrd-enabled=0 --monitor-graphite-enabled=0}"
echo "== daemon options ${daemon_args[*]}; one body per fresh daemon"
echo "   (peak/x: the peak's growth over the start, as a multiple of the body)"
printf "%-4s %-5s %-6s %9s %9s %9s %9s %6s %7s\n" MiB round daemon "start kB" "after kB" \
   "1s kB" "peak kB" peak/x "time s"
for mib in $body_sizes; do
   body="$work/body-$mib.json"
   count="$(write_large_body "$mib" "$body" "$body_kind")"
   if [ "$body_kind" = group ]; then
      echo "-- $mib MiB body to $endpoint: one group of $count items"
   else
      echo "-- $mib MiB body to $endpoint: $count metrics"
   fi
   for round in $(seq "$rounds"); do
      number=0
      for bin in $MONITOR_BINS; do
         number=$((number + 1))
         monitor_bin="$bin"
         start_monitor "${daemon_args[@]}"
         sleep 0.5
         start_kb="$(proc_kb "$monitor_pid" VmRSS)"
         reply="$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 120 \
            --unix-socket "$monitor_socket" -H 'Content-Type: application/json' \
            -H 'X-VX-Monitor-Shared-Secret: bench' \
            --data-binary @"$body" "http://localhost$endpoint")"
         after_kb="$(proc_kb "$monitor_pid" VmRSS)"
         sleep 1
         later_kb="$(proc_kb "$monitor_pid" VmRSS)"
         peak_kb="$(proc_kb "$monitor_pid" VmHWM)"
         [ "${reply% *}" = 200 ] || echo "answered ${reply% *}"
         printf "%-4s %-5s %-6s %9s %9s %9s %9s %6s %7.2f\n" "$mib" "$round" "$number" \
            "$start_kb" "$after_kb" "$later_kb" "$peak_kb" \
            "$(awk -v p="$peak_kb" -v s="$start_kb" -v m="$mib" \
               'BEGIN { printf "%.2f", (p - s) / (m * 1024) }')" "${reply#* }"
         stop_monitor
      done
   done
done
show_monitor_log
