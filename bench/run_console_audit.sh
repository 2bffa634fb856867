#!/usr/bin/env bash
# Measures console actions per second through the daemon into a compressed
# console audit log (--audit-r-console-compress=1, no size limit), and the
# longest request wait: once about 1 MiB of stored blocks has gathered, the
# write that crosses it compresses them in place on the service thread, and
# every request arriving meanwhile waits. For each concurrency a fresh
# daemon takes REQUESTS identical "/log_console_action" requests for the
# user "alice" (about 300 bytes of CSV each, so a run of 50,000 compresses
# about 14 times); the script watches the audit directory during the run
# (the .gz size and which side files appear), then unpacks the log and
# counts the lines that did not arrive.
#
# With BASELINE_BIN, another kestrad-monitor (say, a Release build of an
# earlier commit) runs the same requests, taking turns with this build at
# each concurrency, so that both see the machine's other load alike.
#
# Usage: bench/run_console_audit.sh
# Environment: BUILD_DIR (default <repo>/build/bench), REQUESTS (per run,
#              default 50000), CONCURRENCIES (default "1 8"), BASELINE_BIN
#              (default none).
# Only a Unix-domain socket in a temporary directory is used; every run is
# bounded in count and in time, and the daemon is stopped on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

requests="${REQUESTS:-50000}"
concurrencies="${CONCURRENCIES:-1 8}"
baseline_bin="${BASELINE_BIN:-}"
# The client's own bound on a run, whatever the count.
max_seconds=300
# The watcher's bound: 20 samples a second for at most this long.
max_watch_samples=$((max_seconds * 20))

build_targets kestrad-load-client
print_machine

audit_dir="$work/audit"
console_dir="$audit_dir/r-console"
log_file="$console_dir/alice.csv.gz"

# About 200 bytes of console input: no comma, quote or line feed, so that
# each action is exactly one line of the unpacked log.
data=""
while [ "${#data}" -lt 200 ]; do
   data+="ls -la /srv/projects/p/data && grep -rn needle src | head -20; "
done
data="${data:0:200}"
body="{\"session_id\":\"s1\",\"project\":\"p\",\"pid\":4242,\"username\":\"alice\",\"timestamp\":1700000000000,\"type\":1,\"data\":\"$data\"}"
write_monitor_post /log_console_action "$body" "$work/request.http"
echo "== $requests requests per run, body ${#body} bytes, console input ${#data} bytes"

# Samples the console directory until the stop file appears (bounded), one
# line per file per sample: "<sample> <file> <size> <mtime>". A new mtime of
# the .dict file, which every compression rewrites, counts a compression.
watch_console_dir()
{
   set +e
   local sample
   for ((sample = 0; sample < max_watch_samples; sample++)); do
      [ -e "$work/stop-watch" ] && return 0
      stat -c "$sample %n %s %.9Y" "$console_dir"/alice.csv* 2>/dev/null
      sleep 0.05
   done
}

# One run: a fresh daemon (the given binary), the client at the given
# concurrency, the watcher, and what the log holds afterwards.
measure()
{
   local label="$1" concurrency="$2"
   echo
   echo "== $label, concurrency $concurrency: $requests console actions into alice.csv.gz"
   rm -rf "$audit_dir" "$work/stop-watch"
   mkdir -p "$console_dir"
   start_monitor --monitor-rrd-enabled=0 --audit-data-path="$audit_dir" --audit-r-console=all \
      --audit-r-console-compress=1 --audit-r-console-user-limit-mb=0
   watch_console_dir >"$work/watch.txt" &
   watch_pid=$!
   started_pids+=("$watch_pid")
   status=0
   "$client_bin" --socket "$monitor_socket" --request-file "$work/request.http" \
      -c "$concurrency" -n "$requests" -t "$max_seconds" --pid "$monitor_pid" \
      --label "$label-c$concurrency" >"$work/client.txt" || status=$?
   touch "$work/stop-watch"
   wait "$watch_pid" || true
   forget_pid "$watch_pid"
   stop_monitor
   grep -E '^(requests|latency|non-200|errors|server CPU)' "$work/client.txt" || true
   [ "$status" -eq 0 ] || echo "client exit status $status (some request failed)"

   awk '
      { samples[$1] = 1; name = $2; sub(/.*alice\.csv/, "", name)
        if (name == ".gz") size = $3
        else seen[name]++
        if (name == ".dict" && $4 != dict) { dict = $4; compressions++ } }
      END {
         n = 0; for (s in samples) n++
         printf "watcher:         %d samples, compressions seen %d (new .dict), last .gz size %d bytes\n", n, compressions, size
         printf "side files seen (samples):"
         k = 0; for (s in seen) { printf " %s(%d)", s, seen[s]; k++ }
         if (k == 0) printf " none"
         printf "\n"
      }' "$work/watch.txt"
   echo "audit directory after the run:"
   ls -la "$console_dir" | sed 's/^/   /'

   sent=$(requests_answered_200 "$work/client.txt")
   lines=$(gzip -dc "$log_file" | wc -l)
   gzip -t "$log_file" && gzip_ok="gzip -t ok" || gzip_ok="gzip -t FAILED"
   uncompressed=$(gzip -dc "$log_file" | wc -c)
   compressed=$(stat -c %s "$log_file")
   echo "log:             $lines lines ($((lines - 1)) actions + 1 header) for $sent answered 200;" \
      "lost lines: $((sent + 1 - lines)); $gzip_ok;" \
      "$uncompressed bytes in $compressed ($(awk -v u="$uncompressed" -v c="$compressed" \
         'BEGIN { printf "%.1f", c ? u / c : 0 }')x)"
}

this_bin="$monitor_bin"
turn=0
for concurrency in $concurrencies; do
   if [ -z "$baseline_bin" ]; then
      measure console "$concurrency"
      continue
   fi
   # Taking turns: which of the two goes first alternates.
   for side in $((turn % 2)) $(((turn + 1) % 2)); do
      if [ "$side" -eq 0 ]; then
         monitor_bin="$baseline_bin"
         measure baseline "$concurrency"
      else
         monitor_bin="$this_bin"
         measure console "$concurrency"
      fi
   done
   monitor_bin="$this_bin"
   turn=$((turn + 1))
done

show_monitor_log
