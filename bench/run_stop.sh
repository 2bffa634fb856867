#!/usr/bin/env bash
# Measures the orderly stop with a full RRD queue: FILES metrics (scope
# "bench", names n0 .. n<FILES-1>) are posted in ROUNDS rounds one minute of
# metric time apart, as fast as the daemon answers, to a daemon with only the
# RRD backend, while its rrdtool child is held (SIGSTOP), so that every one of
# them waits in the daemon's queue when the last post is answered; with
# HOLD=0 rrdtool works meanwhile, as it would. SIGCONT and SIGTERM follow that
# answer at once, and the time until the daemon has exited is taken, with its
# exit status. Then every file is read back and the updates that landed and
# those lost are counted, and the daemon's ERROR entries and its entries
# about the stop are shown. As a
# yardstick for the work the stop has to finish, a bare "rrdtool -" is then
# fed the lines the daemon sends when every update waits (each file's
# "create", then its updates joined 16 to a line) and timed. Each side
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

ensure_command rrdtool rrdtool
build_targets kestrad-metric-poster

updates=$((files * rounds))
print_machine
echo "== rrdtool $(rrdtool --version | sed -n '1s/^RRDtool \([^ ]*\).*/\1/p'), $files files," \
   "$rounds rounds ($updates updates, $files creates), $batch metrics per request, $runs runs," \
   "rrdtool $([ "$hold" = 1 ] && echo held || echo working) while posting," \
   "$(df -h --output=avail "$work" | tail -1 | tr -d ' ') free for the files"

# Waits up to max_seconds until a process has ended (gone, or a zombie that
# its parent has not waited for yet), looking every 10 ms; fails when it is
# still running then.
wait_for_end()
{
   local pid="$1" max_seconds="$2" state
   local deadline=$(($(date +%s) + max_seconds))
   while [ "$(date +%s)" -lt "$deadline" ]; do
      state=$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) || return 0
      [ -n "$state" ] && [ "$state" != Z ] || return 0
      sleep 0.01
   done
   return 1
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
   rrdtool_pid=$(monitor_rrdtool_pid || true)
   if [ "$hold" = 1 ] && [ -n "$rrdtool_pid" ]; then
      held_rrdtool="$rrdtool_pid"
      kill -STOP "$held_rrdtool"
   fi
   "$poster_bin" --socket "$monitor_socket" --names "$files" --rounds "$rounds" \
      --batch "$batch" --ts-start "$ts_start" --ts-step "$step" >"$work/poster.txt" || true
   # Only the directory is read, which locks no file.
   made_at_signal=$(file_count "$rrd_dir")
   if [ -n "$held_rrdtool" ]; then
      kill -CONT "$held_rrdtool"
      held_rrdtool=""
   fi
   kill -TERM "$monitor_pid"
   signalled=$(now_s)
   cat "$work/poster.txt"

   if wait_for_end "$monitor_pid" "$max_stop_seconds"; then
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
      wait_for_end "$rrdtool_pid" "$max_rrdtool_seconds" ||
         echo "rrdtool was still running after $max_rrdtool_seconds s" >&2
      rrdtool_outlived=$(now_s)
   fi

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
   bare_started=$(now_s)
   (cd "$work/raw" &&
      timeout "$max_bare_seconds" rrdtool - <"$work/lines.txt" >"$work/raw.out" 2>&1) ||
      echo "rrdtool - failed or took over $max_bare_seconds s" >&2
   bare_finished=$(now_s)
   bare_errors=$(grep -c '^ERROR' "$work/raw.out" || true)
   # A check of the counting, which must find every update there.
   bare_lost=$(count_lost "$work/raw" "$files" "$rounds" "$ts_start" "$step")
   rm -rf "$work/raw" "$work/lines.txt" "$work/raw.out"

   awk -v run="$run" -v u="$updates" -v files="$files" -v rounds="$rounds" \
      -v posted="$(summary_field "$work/poster.txt" metrics)" \
      -v post_s="$(summary_field "$work/poster.txt" seconds)" \
      -v failed="$(summary_field "$work/poster.txt" failed)" -v made="$made_at_signal" \
      -v sig="$signalled" -v ex="$exited" -v status="$status" -v outlived="$rrdtool_outlived" \
      -v made_end="$made_in_the_end" -v lost="$lost" -v bs="$bare_started" \
      -v bf="$bare_finished" -v be="$bare_errors" -v bl="$bare_lost" 'BEGIN {
      printf "run %d: %s updates posted in %s s (%s requests failed); %d of %d files made" \
         " at the last answer (at least %d updates queued)\n", \
         run, posted, post_s, failed, made, files, (files - made) * rounds
      if (ex != "")
         printf "   SIGTERM to exit %.2f s, exit status %s", ex - sig, status
      else
         printf "   exit: %s", status
      if (outlived != "")
         printf "; its rrdtool ended %.2f s after the signal", outlived - sig
      if (lost ~ /^[0-9]+$/)
         printf "\n   %d files made, %d updates landed, %d lost\n", made_end, u - lost, lost
      else
         printf "\n   landed: %s\n", lost
      printf "   bare rrdtool - on the same work: %.2f s (%d errors, %s lost)\n", bf - bs, be, bl
   }' | tee -a "$results"
done

echo
echo "== the stop with $updates updates posted into $files files, $runs runs"
cat "$results"
