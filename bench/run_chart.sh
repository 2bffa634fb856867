#!/usr/bin/env bash
# Measures a chart export side by side: bare "rrdtool xport" of SERIES series
# over a day, the same export through an older daemon (BASE, default main,
# built from a git worktree of that commit under build/) and through this
# checkout's daemon, one export of each in turn; then, taking turns, 40
# clients of another user asking that export in a loop without the secret
# while root posts metrics one at a time: the exports served a second and the
# latency of root's posts. The RRD files (one data source each, the daemon's
# layout, a day of one-minute rows) are written with rrdtool directly, and
# every export asks for the same fixed day, so all sides give the same bytes.
#
# Usage: bench/run_chart.sh
# Environment: BUILD_DIR (default <repo>/build/bench), BASE (default main),
#              BASE_BUILD_DIR (default <repo>/build/chart-base),
#              SERIES (default 16), EXPORTS (rounds, default 60), TURNS
#              (default 3), CLIENTS (default 40), SECONDS_PER_RUN (default 10),
#              CLIENT_USER (default nobody; the chart clients run as it),
#              CPU_EXPORTS (default 200) and CPU_TURNS (default 3): the
#              exports one after the other over which the daemon's own CPU
#              time is taken, each side in turn.
# Only Unix-domain sockets in a temporary directory are used; every run is
# bounded in count and time, and the daemons are stopped on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

set_up_sides
make_chart_files

exports="${EXPORTS:-60}"
turns="${TURNS:-3}"
clients="${CLIENTS:-40}"
seconds_per_run="${SECONDS_PER_RUN:-10}"

# The export of the fixed day.
make_export "$series" "$day_start" "$day_end" "$work/export.req"
rows=$(cd "$rrd_dir" && rrdtool "${xport_args[@]}" | grep -c '<row>')
echo "== $series series of $rows rows, $(cd "$rrd_dir" && rrdtool "${xport_args[@]}" | wc -c) bytes of XML"
query="$(sed -n '1s/^GET \/rrd_export_flot?\([^ ]*\) .*/\1/p' "$work/export.req")"

start_side old
start_side new

declare -A export_ms served_per_s refused_per_s post_p50 post_p99 reply_bytes
for side in old new; do
   reply_bytes[$side]=$(curl -s -g --unix-socket "${socket[$side]}" -o /dev/null \
      -w '%{size_download}' "http://localhost/rrd_export_flot?$query" || echo 0)
done

# One export of each side in turn, so that a change in the machine's other
# load touches all three alike.
echo
echo "== one export at a time: $exports rounds of bare, old, new"
: >"$work/rounds.ms"
# The files are named relative to their directory, as the daemon names them.
cd "$rrd_dir"
for round in $(seq "$exports"); do
   # Microseconds, read by the shell itself: nothing but rrdtool is started
   # in between.
   start=${EPOCHREALTIME/./}
   rrdtool "${xport_args[@]}" >/dev/null
   end=${EPOCHREALTIME/./}
   line=$(awk -v us="$((end - start))" 'BEGIN { printf "%.3f", us / 1000 }')
   for side in old new; do
      "$client_bin" --socket "${socket[$side]}" --request-file "$work/export.req" -c 1 -n 1 \
         >"$work/last.txt" || true
      line+=" $(summary_field "$work/last.txt" p50_ms)"
   done
   echo "$line" >>"$work/rounds.ms"
   [ $((round % 10)) -ne 0 ] || echo "round $round: bare, old, new ms $line; load average $(load_average)"
done
cd "$work"
bare_ms=$(cut -d' ' -f1 "$work/rounds.ms" | median)
export_ms[old]=$(cut -d' ' -f2 "$work/rounds.ms" | median)
export_ms[new]=$(cut -d' ' -f3 "$work/rounds.ms" | median)
declare -A ratio
ratio[old]=$(awk '{ print $2 / $1 }' "$work/rounds.ms" | median)
ratio[new]=$(awk '{ print $3 / $1 }' "$work/rounds.ms" | median)

# The daemon's own time for an export (its thread's CPU time, utime and
# stime of /proc/<pid>/stat, the children's not counted), over CPU_EXPORTS
# exports one after the other: the clock ticks of 10 ms come to 0.05 ms an
# export over 200. The sides take turns; each figure is the median of its
# side's turns.
declare -A cpu_ms
cpu_exports="${CPU_EXPORTS:-200}"
for side in old new; do
   : >"$work/$side.cpu"
done
for turn in $(seq "${CPU_TURNS:-3}"); do
   for side in old new; do
      "$client_bin" --socket "${socket[$side]}" --request-file "$work/export.req" -c 1 \
         -n "$cpu_exports" --pid "${pid[$side]}" >"$work/last.txt" || true
      sed -n 's/^server CPU:.*, \([0-9.]*\) us per request/\1/p' "$work/last.txt" >>"$work/$side.cpu"
   done
   echo "cpu turn $turn: old, new us an export $(tail -1 "$work/old.cpu") $(tail -1 "$work/new.cpu")"
done
for side in old new; do
   cpu_ms[$side]=$(median <"$work/$side.cpu" | awk '{ printf "%.2f", $1 / 1000 }')
done

# The loaded runs take turns too; each side's figures are the medians of its
# turns.
echo
echo "== $clients clients of $client_user asking the export in a loop, root posting metrics one at a" \
   "time: $turns turns of $seconds_per_run s a side"
for side in old new; do
   : >"$work/$side.load"
done
for turn in $(seq "$turns"); do
   for side in old new; do
      flood_side "$side" "$work/export.req" "$clients" --pid "${pid[$side]}"
      echo "-- turn $turn, $side: exports: $(grep -E '^(latency|server CPU)' "$work/charts.txt" | tr -s ' ' | tr '\n' ';')" \
         "root's posts: $(grep '^latency' "$work/posts.txt" | tr -s ' ')"
      echo "$(requests_answered_200 "$work/charts.txt") $(summary_field "$work/charts.txt" non200)" \
         "$(summary_field "$work/posts.txt" p50_ms) $(summary_field "$work/posts.txt" p99_ms)" \
         >>"$work/$side.load"
      # Whatever is still queued drains before the other side's turn.
      sleep 2
   done
done
for side in old new; do
   served_per_s[$side]=$(awk -v s="$seconds_per_run" '{ print $1 / s }' "$work/$side.load" | median)
   refused_per_s[$side]=$(awk -v s="$seconds_per_run" '{ print $2 / s }' "$work/$side.load" | median)
   post_p50[$side]=$(cut -d' ' -f3 "$work/$side.load" | median)
   post_p99[$side]=$(cut -d' ' -f4 "$work/$side.load" | median)
done

echo
echo "== side by side ($series series, $rows rows; reply old ${reply_bytes[old]} bytes, new ${reply_bytes[new]} bytes)"
row()
{
   printf "%-46s %10s %10s %10s\n" "$@"
}
row "" bare old new
row "one export, median ms" "$bare_ms" "${export_ms[old]}" "${export_ms[new]}"
row "  median of round's times bare (goal <= 1.15)" 1 "${ratio[old]}" "${ratio[new]}"
row "  the daemon's CPU time, ms an export (goal new <= old / 2)" - "${cpu_ms[old]}" "${cpu_ms[new]}"
row "$clients looping clients: exports served /s" - "${served_per_s[old]}" "${served_per_s[new]}"
row "  answered 503 /s" - "${refused_per_s[old]}" "${refused_per_s[new]}"
row "  root's posts p50 ms" - "${post_p50[old]}" "${post_p50[new]}"
row "  root's posts p99 ms (goal new <= 10)" - "${post_p99[old]}" "${post_p99[new]}"
