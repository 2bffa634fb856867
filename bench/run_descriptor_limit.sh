#!/usr/bin/env bash
# Root's requests against another user's idle and cycling connections at a
# low limit on descriptors (`ulimit -n 64` for the daemon: about fifteen
# places), side by side with an older daemon (BASE, default main, built from
# a git worktree of that commit under build/), taking turns:
#   idle N:  CLIENT_USER holds N idle connections (reopening each one the
#            daemon closes) while root posts metrics, C clients x P posts:
#            the latency of root's posts and how many got no reply within the
#            client's 10 s (goal: p99 at most 1 s);
#   cycle:   CLIENT_USER opens 60 idle connections and closes them every
#            0.5 s while root posts a 2.2 MB body sent steadily over 4 s:
#            its status (goal: 200).
#
# Usage: bench/run_descriptor_limit.sh
# Environment: BUILD_DIR (default <repo>/build/bench), BASE (default main),
#              BASE_BUILD_DIR (default <repo>/build/chart-base), FILES
#              (default 64), IDLE_RUNS (default "300:10x10 700:200x5", idle
#              connections:root's clients x posts each), CLIENT_USER
#              (default nobody).
# Only Unix-domain sockets in a temporary directory are used; every run is
# bounded in count and time, and every process started is ended on exit.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

files="${FILES:-64}"
idle_runs="${IDLE_RUNS:-300:10x10 700:200x5}"

set_up_sides
echo "== the daemon at ulimit -n $files"
peers=(/usr/bin/python3 "$repo/bench/place_peers.py")

# Each side's daemon runs under the limit through a wrapper that becomes it.
for side in old new; do
   printf '#!/bin/sh\nulimit -n %s\nexec %s "$@"\n' "$files" "${daemon_bin[$side]}" >"$work/limited-$side"
   chmod 755 "$work/limited-$side"
   daemon_bin[$side]="$work/limited-$side"
done

# Starts the other user's peers in the background (arguments: those of
# place_peers.py after the socket); sets other_pid.
start_other()
{
   "${as_client[@]}" "${peers[@]}" "$1" "$monitor_socket" "${@:2}" >"$work/other.txt" 2>&1 &
   other_pid=$!
   started_pids+=("$other_pid")
}

printf "\n%-22s %-4s %9s %9s %9s %7s %9s\n" run side "p50 ms" "p99 ms" "max ms" non200 unanswd
for run in $idle_runs; do
   idle="${run%%:*}" load="${run#*:}"
   clients="${load%x*}" posts="${load#*x}"
   for side in old new; do
      start_side "$side"
      start_other idle "$idle" 300
      # The other user's connections fill the places and the backlog first.
      sleep 2
      "$client_bin" --socket "$monitor_socket" -c "$clients" -n $((clients * posts)) \
         >"$work/root.txt" 2>&1 || true
      stop_pid "$other_pid"
      read -r p50 p99 max < <(sed -n 's/^latency ms: *p50 \([^ ]*\) *p90 [^ ]* *p99 \([^ ]*\) *max \([^ ]*\).*/\1 \2 \3/p' \
         "$work/root.txt")
      printf "%-22s %-4s %9s %9s %9s %7s %9s\n" "idle $idle, root ${clients}x$posts" "$side" \
         "$p50" "$p99" "$max" "$(summary_field "$work/root.txt" non200)" \
         "$(summary_field "$work/root.txt" errors)"
      stop_monitor
   done
done

echo
for side in old new; do
   start_side "$side"
   start_other cycle 60 12 0.5
   sleep 1
   printf "%-22s %-4s %s\n" "cycle 60 every 0.5 s" "$side" \
      "$("${peers[@]}" upload "$monitor_socket" bench 2200000 4 2>&1 | tail -1)"
   stop_pid "$other_pid"
   stop_monitor
done
echo
echo "goals: root's posts p99 at most 1000 ms, none unanswered; the upload answered 200"
