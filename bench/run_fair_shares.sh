#!/usr/bin/env bash
# Root's requests while other users hold the daemon's connection places in the
# ways a peer controls its own progress, side by side: an older daemon (BASE,
# default main) and this checkout's, taking turns, a fresh daemon of a side for
# each run, at the default limit on descriptors (512 places) and under
# `ulimit -n 64` (about 15 places). The other users' peers (place_peers.py,
# reopening what the daemon closes, retrying a connect the backlog refused)
# start WARM seconds before root's posts, which go one at a time for
# POST_SECONDS (kestrad-load-client; 10 s time-outs). Scenarios (SCENARIOS):
#   drip:   CLIENT_USER's peers send "G" at once and one more byte of a request
#           head every DRIP_PERIOD (0.9) seconds: DRIP_PEERS (8x80) at the
#           default limit, DRIP_PEERS_64 (4x40) at 64 (processes x peers);
#   export: root asks for the largest export (64 series of 400 minutes, about
#           2.5 MB) and reads it at READ_RATE (320,000) bytes a second; 0.3 s
#           later the dripping peers start: the bytes, status, whether the
#           body is whole and valid JSON, the time;
#   stall:  CLIENT_USER's peers send one byte and stall: STALL_PEERS (8x88,
#           more than the places and the backlog) at the default limit,
#           STALL_PEERS_64 (8x38) at 64;
#   stall2: CLIENT_USER holds as many silent peers, SECOND_USER (daemon) as
#           many that send one byte;
#   idle:   IDLE_PEERS (7x100) silent peers reopened as fast as they are
#           closed: root's posts, then root's non-blocking connects (curl's
#           way), one every CONNECT_INTERVAL_MS (10): the share refused;
#   flood:  FLOOD_CLIENTS (40 200 500) processes of CLIENT_USER loop the day's
#           16-series export without the secret (flood_side of bench_lib.sh),
#           at the default limit only; run_chart_flood.sh measures the memory.
# Goals of root's posts: every one answered 200; p99 at most 100 ms at the
# default limit and 250 ms at 64 (10 ms under 40 looping clients); the export
# whole and valid; at most 1% of the non-blocking connects refused.
#
# Usage: bench/run_fair_shares.sh
# Environment: the above, and BUILD_DIR, BASE, BASE_BUILD_DIR, CLIENT_USER
#              (default nobody) as run_chart.sh, LIMITS (default "default 64").
# Only Unix-domain sockets in a temporary directory are used; every run is
# bounded in count and time, and every process started is ended on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

scenarios="${SCENARIOS:-drip export stall stall2 idle flood}"
limits="${LIMITS:-default 64}"
warm="${WARM:-2}"
post_seconds="${POST_SECONDS:-10}"
drip_period="${DRIP_PERIOD:-0.9}"
read_rate="${READ_RATE:-320000}"
idle_peers="${IDLE_PEERS:-7x100}"
connect_interval_ms="${CONNECT_INTERVAL_MS:-10}"
second_user="${SECOND_USER:-daemon}"
export FLOOD_PROCESSES="${FLOOD_PROCESSES:-1}"
# Every peer ends by itself after this, should the script not end it.
peer_seconds=$((warm + 2 * post_seconds + 30))

set_up_sides
make_chart_files
make_export "$series" "$day_start" "$day_end" "$work/day.req"
make_export 64 "$((day_end - 24000))" "$day_end" "$work/largest.req"
runner_for as_second "$second_user"

# Each side's daemon runs under a limit through a wrapper that becomes it.
declare -A plain_bin
for side in old new; do
   plain_bin[$side]="${daemon_bin[$side]}"
   printf '#!/bin/sh\nulimit -n 64\nexec %s "$@"\n' "${daemon_bin[$side]}" >"$work/limited-$side"
   chmod 755 "$work/limited-$side"
done
start_at()
{
   daemon_bin[$1]="${plain_bin[$1]}"
   [ "$2" = default ] || daemon_bin[$1]="$work/limited-$1"
   start_side "$1"
}

# Starts peers of place_peers.py in the background. Arguments: the runner
# (as_client or as_second), the mode, processes x peers each, and further
# arguments of the mode.
peer_pids=()
: >"$work/peers.txt"
start_peers()
{
   local -n runner="$1"
   local mode="$2" processes="${3%x*}" each="${3#*x}"
   shift 3
   for _ in $(seq "$processes"); do
      "${runner[@]}" /usr/bin/python3 "$repo/bench/place_peers.py" "$mode" "$monitor_socket" \
         "$each" "$peer_seconds" "$@" >>"$work/peers.txt" 2>&1 &
      peer_pids+=($!)
      started_pids+=($!)
   done
}
# Ends the peers (each prints its counts as it ends).
stop_peers()
{
   local pid
   for pid in "${peer_pids[@]}"; do
      kill "$pid" 2>/dev/null || true
   done
   for pid in "${peer_pids[@]}"; do
      wait "$pid" 2>/dev/null || true
      forget_pid "$pid"
   done
   peer_pids=()
}
# What the peers of a run did, from their counts; empties their file.
peer_counts()
{
   awk '{ for (f = 1; f < NF; f++) if ($f ~ /^[0-9]+,?$/) n[$(f - 1)] += $f }
      END { printf "peers opened %d, closed %d, refused %d", n["opened"], n["daemon"], n["connects"] }' \
      "$work/peers.txt"
   : >"$work/peers.txt"
}

row()
{
   printf "%-18s %-7s %-4s %6s %8s %8s %8s %6s %6s  %s\n" "$@"
}
# A row of root's posts from a kestrad-load-client output. Arguments: the
# scenario, the limit, the side, the output, the last column.
posts_row()
{
   local field
   local values=()
   for field in requests p50_ms p99_ms max_ms non200 errors; do
      values+=("$(summary_field "$4" "$field")")
   done
   row "$1" "$2" "$3" "${values[@]}" "$5"
}
root_posts()
{
   "$client_bin" --socket "$monitor_socket" -c 1 --seconds "$post_seconds" "$@" >"$work/root.txt" \
      2>&1 || true
}
# The peers of a mode (DRIP or STALL) at a limit: processes x peers each.
peers_at()
{
   local name="${1}_PEERS" fallback="$2"
   [ "$3" = default ] || name+=_64 fallback="$4"
   echo "${!name:-$fallback}"
}

# One run of a scenario on one side at one limit: prints its rows.
run_scenario()
{
   local scenario="$1" limit="$2" side="$3"
   start_at "$side" "$limit"
   case "$scenario" in
   drip | stall | stall2 | idle)
      case "$scenario" in
      drip) start_peers as_client drip "$(peers_at DRIP 8x80 "$limit" 4x40)" "$drip_period" ;;
      stall) start_peers as_client stall "$(peers_at STALL 8x88 "$limit" 8x38)" ;;
      stall2)
         start_peers as_client idle "$(peers_at STALL 8x88 "$limit" 8x38)"
         start_peers as_second stall "$(peers_at STALL 8x88 "$limit" 8x38)"
         ;;
      idle) start_peers as_client idle "$idle_peers" ;;
      esac
      sleep "$warm"
      root_posts
      if [ "$scenario" = idle ]; then
         cp "$work/root.txt" "$work/blocking.txt"
         root_posts --nonblocking-connect --interval-ms "$connect_interval_ms"
      fi
      stop_peers
      if [ "$scenario" = idle ]; then
         posts_row "$scenario" "$limit" "$side" "$work/blocking.txt" "$(peer_counts)"
         local refused requests
         refused=$(summary_field "$work/root.txt" refused)
         requests=$(summary_field "$work/root.txt" requests)
         posts_row "idle, nb connect" "$limit" "$side" "$work/root.txt" \
            "refused $(awk -v r="$refused" -v n="$requests" \
               'BEGIN { printf "%.1f%% (%d of %d)", n + r ? 100 * r / (n + r) : 0, r, n + r }')"
      else
         posts_row "$scenario" "$limit" "$side" "$work/root.txt" "$(peer_counts)"
      fi
      ;;
   export)
      /usr/bin/python3 "$repo/bench/place_peers.py" slowread "$monitor_socket" "$work/largest.req" \
         "$read_rate" 60 >"$work/read.txt" 2>&1 &
      local reader=$!
      started_pids+=("$reader")
      sleep 0.3
      start_peers as_client drip "$(peers_at DRIP 8x80 "$limit" 4x40)" "$drip_period"
      wait "$reader" || true
      forget_pid "$reader"
      stop_peers
      row export "$limit" "$side" - - - - - - "$(sed -n 's/^slowread: //p' "$work/read.txt" | tail -1)"
      peer_counts >/dev/null
      ;;
   flood:*)
      local clients="${scenario#flood:}"
      flood_side "$side" "$work/day.req" "$clients"
      posts_row "flood, $clients" "$limit" "$side" "$work/posts.txt" \
         "exports 200: $(requests_answered_200 "$work/charts.txt"), not 200: $(summary_field \
            "$work/charts.txt" non200)"
      ;;
   esac
   stop_monitor
}

echo
echo "== root's posts one at a time for $post_seconds s, $warm s after the other users' peers start" \
   "(ms; unansw: no reply within 10 s)"
row scenario limit side posts p50 p99 max "!200" unansw ""
# root's posts in a flood go on for POST_SECONDS.
seconds_per_run=$((post_seconds + 2))
for scenario in $scenarios; do
   runs="$scenario"
   # shellcheck disable=SC2086 # a list of counts
   [ "$scenario" != flood ] || runs="$(printf 'flood:%s ' ${FLOOD_CLIENTS:-40 200 500})"
   for run in $runs; do
      for limit in $limits; do
         # The floods need the places of the default limit.
         [ "$run" = "${run#flood:}" ] || [ "$limit" = default ] || continue
         for side in old new; do
            run_scenario "$run" "$limit" "$side"
         done
      done
   done
done
echo
echo "goals: every post answered 200; p99 at most 100 ms at the default limit, 250 ms at 64;" \
   "under 40 looping clients at most 10 ms; the export whole, valid JSON;" \
   "at most 1% of non-blocking connects refused"
