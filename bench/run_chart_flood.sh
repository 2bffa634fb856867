#!/usr/bin/env bash
# What a flood of chart exports leaves behind, side by side: an older daemon
# (BASE, default main) and this checkout's, taking turns, each phase on a
# fresh daemon of each side. In a phase CLIENTS clients of another user ask
# an export in a loop without the secret for SECONDS_PER_RUN seconds (most
# are answered 503, and each asks again at once) while root posts metrics
# one at a time; the daemon's resident size and malloc's bytes in use are
# read before, at the peak (VmHWM, reset just before the flood) and SETTLE
# seconds after the flood (goal: within 16 MiB of before), with the exports
# served and refused a second and the latency of root's posts. The phases:
# the 16-series day export of run_chart.sh under each count of
# CLIENT_COUNTS, and the largest export the daemon's bounds allow (64
# series of 400 minutes) under LARGEST_CLIENTS. Malloc's figures come from
# malloc_in_use.so, preloaded into both daemons.
#
# Usage: bench/run_chart_flood.sh
# Environment: as run_chart.sh (BUILD_DIR, BASE, BASE_BUILD_DIR, SERIES,
#              CLIENT_USER), and CLIENT_COUNTS (default "40 200 500"),
#              LARGEST_CLIENTS (default 200; 0 leaves that phase out),
#              SECONDS_PER_RUN (default 20), SETTLE (default 5),
#              FLOOD_PROCESSES (1: each client a process of its own; default
#              0, the threads of one process).
# Only Unix-domain sockets in a temporary directory are used; every run is
# bounded in count and time, and the daemons are stopped on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

set_up_sides
make_chart_files

client_counts="${CLIENT_COUNTS:-40 200 500}"
largest_clients="${LARGEST_CLIENTS:-200}"
seconds_per_run="${SECONDS_PER_RUN:-20}"
settle="${SETTLE:-5}"

probe="$work/malloc_in_use.so"
g++ -std=c++17 -O2 -shared -fPIC "$repo/bench/malloc_in_use.cpp" -o "$probe" -lpthread

# The day's export of run_chart.sh, and the largest: 64 series of the last
# 400 minutes, which rrdtool gives in 400 or 401 rows of one minute, as the
# minutes fall.
make_export "$series" "$day_start" "$day_end" "$work/day.req"
declare -A bare_args
bare_args[day]="$(printf '%q ' "${xport_args[@]}")"
make_export 64 "$((day_end - 24000))" "$day_end" "$work/largest.req"
bare_args[largest]="$(printf '%q ' "${xport_args[@]}")"
declare -A bare_ms
for kind in day largest; do
   eval "args=(${bare_args[$kind]})"
   : >"$work/bare.ms"
   for _ in $(seq 10); do
      start=${EPOCHREALTIME/./}
      (cd "$rrd_dir" && rrdtool "${args[@]}" >/dev/null)
      end=${EPOCHREALTIME/./}
      awk -v us="$((end - start))" 'BEGIN { printf "%.3f\n", us / 1000 }' >>"$work/bare.ms"
   done
   bare_ms[$kind]=$(median <"$work/bare.ms")
   echo "== $kind export: $(cd "$rrd_dir" && rrdtool "${args[@]}" | grep -c '<row>') rows of" \
      "$(grep -o 'xport\[\]' "$work/$kind.req" | wc -l) series, $(cd "$rrd_dir" &&
         rrdtool "${args[@]}" | wc -c) bytes of XML, bare rrdtool xport ${bare_ms[$kind]} ms"
done

# "in_use <bytes> free <bytes> mapped <bytes>" of a side's daemon.
malloc_in_use()
{
   timeout 10 sh -c "echo >'$work/$1.fifo'" && timeout 10 cat "$work/$1.fifo.out" ||
      echo "in_use 0 free 0 mapped 0 (no answer)"
}
# MiB, one decimal, of bytes.
mib()
{
   awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'
}
# A count a second over the run.
per_second()
{
   awk -v n="$1" -v s="$seconds_per_run" 'BEGIN { printf "%.1f", n / s }'
}
table_row()
{
   printf "%-26s %-4s %7s %7s %7s %8s %7s %7s %7s %8s %7s %7s %7s %5s %6s\n" "$@"
}

# One phase of one side: prints its line and adds it to $work/results.
# Arguments: the side, the phase's name, the export's kind, the clients.
run_phase()
{
   local side="$1" name="$2" kind="$3" clients="$4"
   rm -f "$work/$side.fifo" "$work/$side.fifo.out"
   mkfifo "$work/$side.fifo" "$work/$side.fifo.out"
   LD_PRELOAD="$probe" MALLOC_IN_USE_FIFO="$work/$side.fifo" start_side "$side"
   local daemon="${pid[$side]}"
   # Warm: what the first export and posts make for good is not the flood's.
   "$client_bin" --socket "${socket[$side]}" --request-file "$work/$kind.req" -c 1 -n 1 >/dev/null
   "$client_bin" --socket "${socket[$side]}" -c 1 -n 10 >/dev/null
   local rss_before malloc_before
   rss_before=$(proc_kb "$daemon" VmRSS)
   malloc_before=$(malloc_in_use "$side" | awk '{ print $2 }')
   echo 5 >"/proc/$daemon/clear_refs"

   flood_side "$side" "$work/$kind.req" "$clients"
   sleep "$settle"

   local rss_after peak malloc_after
   rss_after=$(proc_kb "$daemon" VmRSS)
   peak=$(proc_kb "$daemon" VmHWM)
   malloc_after=$(malloc_in_use "$side")
   table_row "$name" "$side" "$(mib $((rss_before * 1024)))" "$(mib $((peak * 1024)))" \
      "$(mib $((rss_after * 1024)))" "$(mib $(((rss_after - rss_before) * 1024)))" \
      "$(mib "$malloc_before")" "$(mib "$(echo "$malloc_after" | awk '{ print $2 }')")" \
      "$(mib "$(echo "$malloc_after" | awk '{ print $4 }')")" \
      "$(per_second "$(requests_answered_200 "$work/charts.txt")")" \
      "$(per_second "$(summary_field "$work/charts.txt" non200)")" \
      "$(summary_field "$work/posts.txt" p50_ms)" "$(summary_field "$work/posts.txt" p99_ms)" \
      "$(summary_field "$work/posts.txt" non200)" "$(summary_field "$work/posts.txt" errors)" |
      tee -a "$work/results"
   stop_pid "$daemon"
}

echo
echo "== each phase $seconds_per_run s of clients of $client_user looping the export, root posting;" \
   "figures $settle s after (MiB; heap free: malloc's free bytes in its heaps)"
table_row phase side "RSS" peak after growth malloc "after" "heap" served 503 post post posts posts \
   | tee "$work/results"
table_row "" "" before "" "" "(<= 16)" before "" free "/s" /s "p50 ms" "p99 ms" "!200" unansw \
   | tee -a "$work/results"
for clients in $client_counts; do
   for side in old new; do
      run_phase "$side" "day, $clients clients" day "$clients"
   done
done
if [ "$largest_clients" -gt 0 ]; then
   for side in old new; do
      run_phase "$side" "largest, $largest_clients clients" largest "$largest_clients"
   done
fi
echo "== bare rrdtool xport: day ${bare_ms[day]} ms, largest ${bare_ms[largest]} ms"
echo "goal: growth within 16 MiB in every phase"
