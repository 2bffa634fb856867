#!/usr/bin/env bash
# Sustained load on the RRD backend: RATE updates per second into FILES RRD
# files (scope "bench", names n0 .. n<FILES-1>) for SECONDS seconds, posted
# in batches of BATCH, with one second of metric time between rounds. While
# it runs, the daemon's resident size is sampled every 10 seconds; at the end
# every file is read back and each of its updates accounted for. With
# READERS above 0, that many chart clients ask the daemon for the first
# READ_FILES files' series again and again while the metrics are posted: each
# request runs an "rrdtool xport", which holds each file's lock while it
# reads it.
#
# Usage: bench/run_rrd_sustained.sh
# Environment: BUILD_DIR (default <repo>/build/bench), FILES (default 1000),
#              RATE (default 2000), SECONDS_TO_POST (default 120), BATCH
#              (default 100), READERS (default 0), READ_FILES (default 10).
# Only a Unix-domain socket in a temporary directory is used; every wait is
# bounded, and the daemon is stopped on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

files="${FILES:-1000}"
rate="${RATE:-2000}"
seconds="${SECONDS_TO_POST:-120}"
batch="${BATCH:-100}"
readers="${READERS:-0}"
read_files="${READ_FILES:-10}"
step=60
# Rounds of one update per file, one second of metric time apart, so that
# the steps of 60 rounds each are whole: the rows after the first round are
# the averages of known values.
rounds=$(((rate * seconds / files / step) * step + 1))
# The longest wait, after the last post, for the last update to arrive.
max_wait_seconds=600

ensure_command rrdtool rrdtool
build_targets kestrad-metric-poster kestrad-load-client

print_machine
echo "== $files files, $rounds rounds of 1 s metric time ($((files * rounds)) updates)," \
   "$rate updates/s in batches of $batch, $(((files * rounds + rate - 1) / rate)) s," \
   "$readers chart clients reading $read_files files"

ts_start=$(first_round_time "$step")
ts_last=$((ts_start + rounds - 1))

cd "$work"
start_monitor --monitor-rrd-enabled=1

rss_log="$work/rss.txt"
(
   # Bounded: at most an hour of samples.
   for _ in $(seq 360); do
      sleep 10
      kb=$(proc_kb "$monitor_pid" VmRSS) || break
      [ -n "$kb" ] || break
      echo "$kb"
   done
) >"$rss_log" &
started_pids+=("$!")
sampler_pid=$!

if [ "$readers" -gt 0 ]; then
   # One request exports every round of the first READ_FILES files.
   query="/rrd_export_flot?start=$ts_start&end=$ts_last"
   for i in $(seq 0 $((read_files - 1))); do
      query="$query&data[]=DEF,v$i,bench.n$i,n$i,AVERAGE&xport[]=v$i,n$i"
   done
   printf 'GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n' "$query" >"$work/chart.request"
   (
      # From the moment the files exist (bounded) until the posting ends.
      for _ in $(seq 600); do
         [ -s "$monitor_data/rrd/bench.n$((read_files - 1)).rrd" ] && break
         sleep 0.05
      done
      exec "$client_bin" --socket "$monitor_socket" --request-file "$work/chart.request" \
         -c "$readers" -t "$seconds" --label charts
   ) >"$work/readers.txt" 2>&1 &
   started_pids+=("$!")
   readers_pid=$!
fi

started=$(now_s)
"$poster_bin" --socket "$monitor_socket" --names "$files" --rounds "$rounds" --batch "$batch" \
   --ts-start "$ts_start" --ts-step 1 --rate "$rate" | tee "$work/poster.txt"
posted=$(now_s)

last_file="$monitor_data/rrd/bench.n$((files - 1)).rrd"
wait_for_last_update "$last_file" "$ts_last" "$max_wait_seconds" || true
finished=$(now_s)
peak_kb=$(proc_kb "$monitor_pid" VmHWM)
final_kb=$(proc_kb "$monitor_pid" VmRSS)
monitor_cpu=$(proc_cpu_seconds "$monitor_pid")
stop_pid "$sampler_pid"
if [ "$readers" -gt 0 ]; then
   wait "$readers_pid" || true
   forget_pid "$readers_pid"
fi
stop_monitor

# Every file must hold every round: its last update is the last round, and
# the row of each whole step k (rounds 60(k-1)+1 .. 60k, each 1 s long and
# valued by its round) is their average, 60(k-1) + 30.5. A missing update
# lengthens its neighbour's second, which moves that average.
lost_files=$(
   read_back_rrd_files "$monitor_data/rrd" "$files" "$ts_start" "$ts_last" |
      awk -v files="$files" -v ts="$ts_start" -v last="$ts_last" -v rounds="$rounds" \
         -v step="$step" "$read_back_rules"'
      END {
         if (!all_replied(files)) exit
         for (i = 0; i < files; i++) {
            if (i in missing || lastTs[i] != last || lastValue[i] + 0 != rounds - 1) bad[i] = 1
            for (k = 1; k <= (rounds - 1) / step; k++) {
               t = ts + k * step
               if (!((i, t) in rows) || rows[i, t] ~ /nan/) { bad[i] = 1; continue }
               d = rows[i, t] - (step * (k - 1) + 30.5)
               if (d > 1e-6 || d < -1e-6) bad[i] = 1
            }
         }
         n = 0
         for (i in bad) n++
         print n
      }'
)

errors=$(grep -c 'ERROR' "$monitor_data"/log/*.log 2>/dev/null || true)
lock_errors=$(grep -c 'could not lock RRD' "$monitor_data"/log/*.log 2>/dev/null || true)
updates=$((files * rounds))
echo
[ "$readers" -gt 0 ] && echo "== chart clients: $(grep '^SUMMARY' "$work/readers.txt" || tail -3 "$work/readers.txt")"
echo "== resident size every 10 s (kB): $(tr '\n' ' ' <"$rss_log")"
awk -v u="$updates" -v s="$started" -v p="$posted" -v f="$finished" -v cpu="$monitor_cpu" \
   -v peak="$peak_kb" -v final="$final_kb" -v lost="$lost_files" -v errors="${errors:-0}" \
   -v lock_errors="${lock_errors:-0}" 'BEGIN {
   printf "%-36s %8.0f updates/s over %.1f s (posting took %.1f s)\n", "kestrad-monitor:", u / (f - s), f - s, p - s
   printf "%-36s %8.1f s after the last post\n", "last update in its file:", f - p
   printf "%-36s %8s s\n", "daemon CPU:", cpu
   printf "%-36s %8s kB peak, %s kB at the end\n", "daemon memory:", peak, final
   printf "%-36s %8s  (goal 0): %s\n", "files missing an update:", lost, (lost == "0") ? "met" : "NOT met"
   printf "%-36s %8s (\"could not lock RRD\": %s)\n", "ERROR entries in the daemon log:", errors, lock_errors
}'
show_monitor_log
