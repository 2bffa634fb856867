#!/usr/bin/env bash
# Measures the orderly stop with a full RRD queue: FILES metrics (scope
# "bench", names n0 .. n<FILES-1>) are posted in ROUNDS rounds one minute of
# metric time apart, as fast as the daemon answers, to a daemon with only the
# RRD backend, while its rrdtool child is held (SIGSTOP), so that every one of
# them waits in the daemon's queue when the last post is answered (as far as
# the queue's bound allows: the defaults' 100,000 updates and 2,000 creates
# pass it, ROUNDS=48 fits it exactly); with
# HOLD=0 rrdtool works meanwhile, as it would. SIGCONT and SIGTERM follow that
# answer at once, and the time until the daemon has exited is taken, with its
# exit status. Then every file is read back and the updates that landed and
# those lost are counted, and the daemon's ERROR entries and its entries
# about the stop are shown. As a
# yardstick for the work the stop has to finish, a bare "rrdtool -" is then
# fed the lines the daemon sends when every update waits (the creates, and
# each file's updates joined 16 to a line, in the daemon's order) and timed. Each side
# starts with the other's files removed and everything written out (sync).
#
# Usage: bench/run_stop.sh
# Environment: BUILD_DIR (default <repo>/build/bench), FILES (default 2000),
#              ROUNDS (default 50), BATCH (metrics per request, default 100),
#              RUNS (default 1), HOLD (1: rrdtool held while posting, the
#              default; 0: not).
# Each RRD file takes 1.2 MB: the defaults write 2.4 GB per side, FILES=10000
# 12 GB. Only a Unix-domain socket in a temporary directory is used; every
# wait is bounded, and the daemon and the files are gone on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

files="${FILES:-2000}"
rounds="${ROUNDS:-50}"
batch="${BATCH:-100}"
runs="${RUNS:-1}"
hold="${HOLD:-1}"
step=60
# The daemon's stop ends within its 30 s deadline; what lies beyond this is
# a fault of the stop, and the daemon is then left to the cleanup.
max_stop_seconds=120
# An rrdtool child that the deadline let go still works through the lines
# it was given; the files are read once it is gone.
max_rrdtool_seconds=600
# The most values the daemon joins into one "update" (kMaxValuesPerUpdate in
# monitor/rrd/RRDToolCommands.hpp).
values_per_line=16
# The longest a bare "rrdtool -" may take for the whole load.
max_bare_seconds=1800
# The daemon's queue bound (RRDToolQueue::kMaxValues in
# monitor/rrd/RRDToolQueue.hpp), in which an update counts its values and a
# one-source "create" two.
queue_bound=100000

ensure_command rrdtool rrdtool
build_targets kestrad-metric-poster

updates=$((files * rounds))
print_machine
echo "== rrdtool $(rrdtool --version | sed -n '1s/^RRDtool \([^ ]*\).*/\1/p'), $files files," \
   "$rounds rounds ($updates updates, $files creates), $batch metrics per request, $runs runs," \
   "rrdtool $([ "$hold" = 1 ] && echo held || echo working) while posting," \
   "$(df -h --output=avail "$work" | tail -1 | tr -d ' ') free for the files"
if [ "$hold" = 1 ] && [ $((updates + 2 * files)) -gt "$queue_bound" ]; then
   echo "== note: held, the load weighs $((updates + 2 * files)) in the daemon's queue, above its" \
      "bound of $queue_bound: the oldest updates are dropped while posting (logged at ERROR)," \
      "before the stop begins"
fi

# The CPU ticks (user plus system) of watched processes when last seen, by
# pid: once a process is gone nothing of it can be read.
declare -A cpu_ticks
clock_ticks=$(getconf CLK_TCK)

# Keeps in cpu_ticks what each given process has used, while it runs; fails
# when the first one has ended (gone, or a zombie that its parent has not
# waited for yet). A builtin reads, so that looking starts no process.
sample_cpu()
{
   local pid stat
   for pid in "$@"; do
      if read -r -a stat 2>/dev/null <"/proc/$pid/stat" && [ "${stat[2]}" != Z ]; then
         cpu_ticks[$pid]=$((stat[13] + stat[14]))
      elif [ "$pid" = "$1" ]; then
         return 1
      fi
   done
}

# Waits up to max_seconds until the first given process has ended, looking
# every 10 ms and sampling the CPU of all of them; fails when it still runs
# then. Arguments: max_seconds, the pids.
wait_for_end()
{
   local end=$((SECONDS + $1))
   shift
   while [ "$SECONDS" -lt "$end" ]; do
      sample_cpu "$@" || return 0
      sleep 0.01
   done
   return 1
}

# CPU seconds between two samples of ticks.
cpu_seconds()
{
   awk -v from="$1" -v to="$2" -v hz="$clock_ticks" 'BEGIN { printf "%.2f", (to - from) / hz }'
}

# The RRD files in a directory, whole or being made.
file_count()
{
   find "$1" -maxdepth 1 -name '*.rrd' | wc -l
}

# A held rrdtool must go on whatever ends the script: stopped, it would never
# see the end of its input and would stay behind.
held_rrdtool=""
release_and_clean_up()
{
   local status=$?
   set +e
   [ -z "$held_rrdtool" ] || kill -CONT "$held_rrdtool" 2>/dev/null
   # For cleanup, which exits with the script's status.
   (exit "$status")
   cleanup
}
trap release_and_clean_up EXIT

cd "$work"
results="$work/results.txt"
rrd_dir="$monitor_data/rrd"
log_file="$monitor_data/log/vexmoor-server.log"

for run in $(seq "$runs"); do
   ts_start=$(first_round_time "$step")

   sync
   echo
   echo "== run $run: kestrad-monitor, RRD backend only (load average $(load_average))"
   start_monitor --monitor-rrd-enabled=1
   daemon_pid="$monitor_pid"
   rrdtool_pid=$(monitor_rrdtool_pid || true)
   watched=("$daemon_pid")
   [ -z "$rrdtool_pid" ] || watched+=("$rrdtool_pid")
   rrdtool_key="${rrdtool_pid:-none}"
   if [ "$hold" = 1 ] && [ -n "$rrdtool_pid" ]; then
      held_rrdtool="$rrdtool_pid"
      kill -STOP "$held_rrdtool"
   fi
   "$poster_bin" --socket "$monitor_socket" --names "$files" --rounds "$rounds" \
      --batch "$batch" --ts-start "$ts_start" --ts-step "$step" >"$work/poster.txt" || true
   # Only the directory is read, which locks no file.
   made_at_signal=$(file_count "$rrd_dir")
   sample_cpu "${watched[@]}"
   monitor_ticks_at_signal=${cpu_ticks[$daemon_pid]}
   rrdtool_ticks_at_signal=${cpu_ticks[$rrdtool_key]:-0}
   if [ -n "$held_rrdtool" ]; then
      kill -CONT "$held_rrdtool"
      held_rrdtool=""
   fi
   kill -TERM "$monitor_pid"
   signalled=$(now_s)
   cat "$work/poster.txt"

   if wait_for_end "$max_stop_seconds" "${watched[@]}"; then
      exited=$(now_s)
      status=0
      wait "$monitor_pid" || status=$?
      forget_pid "$monitor_pid"
      monitor_pid=""
   else
      exited=""
      status="none (still running after $max_stop_seconds s)"
   fi
   # Normally gone before the daemon; after the deadline it still works
   # through what it was given, and the files change until it ends.
   rrdtool_outlived=""
   if [ -n "$rrdtool_pid" ] && [ -e "/proc/$rrdtool_pid" ]; then
      wait_for_end "$max_rrdtool_seconds" "$rrdtool_pid" ||
         echo "rrdtool was still running after $max_rrdtool_seconds s" >&2
      rrdtool_outlived=$(now_s)
   fi

   monitor_stop_cpu=$(cpu_seconds "$monitor_ticks_at_signal" "${cpu_ticks[$daemon_pid]}")
   rrdtool_stop_cpu=$(cpu_seconds "$rrdtool_ticks_at_signal" "${cpu_ticks[$rrdtool_key]:-0}")
   made_in_the_end=$(file_count "$rrd_dir")
   lost=$(count_lost "$rrd_dir" "$files" "$rounds" "$ts_start" "$step")
   echo "== the daemon's ERROR entries (the first 20) and its entries about the stop"
   if [ -s "$log_file" ]; then
      grep 'ERROR' "$log_file" | head -20 | cut -c1-400 || true
      grep -v 'ERROR' "$log_file" | grep -i 'stop' | cut -c1-400 || true
   fi
   if [ -s "$work/monitor.stderr" ]; then
      echo "== the daemon's standard error (the last 5 lines)"
      tail -5 "$work/monitor.stderr" | cut -c1-400
   fi
   stop_monitor
   rm -rf "$monitor_data"

   sync
   echo "== run $run: rrdtool - fed the same creates and updates, $values_per_line to a line" \
      "(load average $(load_average))"
   rm -rf "$work/raw"
   mkdir "$work/raw"
   rrd_lines "$files" "$rounds" "$ts_start" "$step" "$values_per_line" >"$work/lines.txt"
   TIMEFORMAT='%R %U %S'
   { time (cd "$work/raw" &&
      timeout "$max_bare_seconds" rrdtool - <"$work/lines.txt" >"$work/raw.out" 2>&1); } \
      2>"$work/bare.time" || echo "rrdtool - failed or took over $max_bare_seconds s" >&2
   read -r bare_seconds bare_user bare_system < <(tail -1 "$work/bare.time")
   bare_errors=$(grep -c '^ERROR' "$work/raw.out" || true)
   # A check of the counting, which must find every update there.
   bare_lost=$(count_lost "$work/raw" "$files" "$rounds" "$ts_start" "$step")
   rm -rf "$work/raw" "$work/lines.txt" "$work/raw.out" "$work/bare.time"

   awk -v run="$run" -v u="$updates" -v files="$files" -v rounds="$rounds" \
      -v posted="$(summary_field "$work/poster.txt" metrics)" \
      -v post_s="$(summary_field "$work/poster.txt" seconds)" \
      -v failed="$(summary_field "$work/poster.txt" failed)" -v made="$made_at_signal" \
      -v sig="$signalled" -v ex="$exited" -v status="$status" -v outlived="$rrdtool_outlived" \
      -v monitor_cpu="$monitor_stop_cpu" -v rrdtool_cpu="$rrdtool_stop_cpu" \
      -v made_end="$made_in_the_end" -v lost="$lost" -v bare_s="$bare_seconds" \
      -v bare_cpu="$(awk -v u="$bare_user" -v s="$bare_system" 'BEGIN { print u + s }')" \
      -v be="$bare_errors" -v bl="$bare_lost" 'BEGIN {
      printf "run %d: %s updates posted in %s s (%s requests failed); %d of %d files made" \
         " at the last answer (at least %d updates queued)\n", \
         run, posted, post_s, failed, made, files, (files - made) * rounds
      if (ex != "")
         printf "   SIGTERM to exit %.2f s, exit status %s", ex - sig, status
      else
         printf "   exit: %s", status
      if (outlived != "")
         printf "; its rrdtool ended %.2f s after the signal", outlived - sig
      printf "; CPU meanwhile: daemon %s s, rrdtool %s s", monitor_cpu, rrdtool_cpu
      if (lost ~ /^[0-9]+$/)
         printf "\n   %d files made, %d updates landed, %d lost\n", made_end, u - lost, lost
      else
         printf "\n   landed: %s\n", lost
      printf "   bare rrdtool - on the same work: %.2f s, CPU %.2f s (%d errors, %s lost)\n", \
         bare_s, bare_cpu, be, bl
   }' | tee -a "$results"
done

echo
echo "== the stop with $updates updates posted into $files files, $runs runs"
cat "$results"
