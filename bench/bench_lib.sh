# shellcheck shell=bash
# Shared by the scripts of bench/ (sourced, not run): the Release build, a
# temporary work directory, starting the daemon (or nginx, for comparison)
# on a Unix socket in it, and a cleanup that ends every process the script
# started, by its pid, and removes the directory; for side-by-side runs, an
# older daemon beside this checkout's, and RRD files and exports to chart.
#
# Environment: BUILD_DIR (default <repo>/build/bench, a Release build).

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Absolute: some scripts change into the work directory.
build_dir="$(realpath -m "${BUILD_DIR:-$repo/build/bench}")"
monitor_bin="$build_dir/server/monitor/kestrad-monitor"
# shellcheck disable=SC2034 # used by the scripts that source this file
poster_bin="$build_dir/bench/kestrad-metric-poster"
# shellcheck disable=SC2034
client_bin="$build_dir/bench/kestrad-load-client"

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# Installs a Debian package when its command is missing.
ensure_command()
{
   local command="$1" package="$2"
   command -v "$command" >/dev/null 2>&1 && return 0
   echo "== installing $package"
   "${as_root[@]}" apt-get update -qq
   DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
      "$package" >/dev/null
}

# Builds the daemon and the given bench tools: Release, no sanitizers.
build_targets()
{
   echo "== building (Release, no sanitizers) in $build_dir"
   # The machine is shared: at most BUILD_JOBS (default 4) compilers at
   # once, through ccache when it is there.
   local launcher=()
   command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
   cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKESTRAD_SANITIZE=OFF \
      -DKESTRAD_TESTS=OFF -DKESTRAD_BENCH=ON "${launcher[@]}" >/dev/null
   cmake --build "$build_dir" -j"${BUILD_JOBS:-4}" --target kestrad-monitor "$@" >/dev/null
}

print_machine()
{
   echo "== machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
      "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)," \
      "load average $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews the figures)"
}

work="$(mktemp -d /tmp/kestrad-bench.XXXXXX)"
# Every process started in the background, ended by pid on exit.
started_pids=()
monitor_pid=""

cleanup()
{
   local status=$?
   set +e
   local pid
   for pid in "${started_pids[@]}"; do
      kill "$pid" 2>/dev/null
   done
   for pid in "${started_pids[@]}"; do
      wait "$pid" 2>/dev/null
   done
   rm -rf "$work"
   exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a test command every 0.1 s until it succeeds, for at most 10 s; then
# prints the message and fails. Arguments: the message, the command.
wait_until()
{
   local message="$1"
   shift
   for _ in $(seq 100); do
      "$@" && return 0
      sleep 0.1
   done
   echo "$message" >&2
   return 1
}

# Waits for a socket file to appear.
wait_for_socket()
{
   wait_until "no socket at $1" test -S "$1"
}

# Starts a fresh daemon with an empty data directory under $work/monitor-data
# and the socket $monitor_socket; further daemon options are the arguments.
# Its standard error goes to $work/monitor.stderr; its log file is in
# $monitor_data/log.
monitor_socket="$work/monitor/kestrad-monitor.socket"
monitor_data="$work/monitor-data"
start_monitor()
{
   rm -rf "${work:?}/monitor" "$monitor_data"
   VX_MONITOR_SHARED_SECRET=bench "$monitor_bin" --config-file=none \
      --monitor-domain-socket="$monitor_socket" --monitor-data-path="$monitor_data" \
      --monitor-create-data-dirs=1 --monitor-stderr-enabled=0 "$@" \
      2>>"$work/monitor.stderr" &
   monitor_pid=$!
   started_pids+=("$monitor_pid")
   wait_for_socket "$monitor_socket"
}

# Forgets the pid of a started process that has been waited for: the pid
# may belong to another process later.
forget_pid()
{
   local pid="$1" kept=() other
   for other in "${started_pids[@]}"; do
      [ "$other" = "$pid" ] || kept+=("$other")
   done
   started_pids=("${kept[@]}")
}

# Ends one started process, waits for it and forgets its pid.
stop_pid()
{
   kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true
   forget_pid "$1"
}

stop_monitor()
{
   [ -n "$monitor_pid" ] || return 0
   stop_pid "$monitor_pid"
   monitor_pid=""
}

# Starts nginx as the daemon's yardstick: one worker, `daemon off`, pid file
# and error log in the work directory, `access_log off`, `keepalive_timeout
# 0` (it closes after every reply, as the daemon does), `return 200` on the
# Unix socket $nginx_socket. Sets nginx_bin, nginx_pid (the master) and
# nginx_worker.
nginx_socket="$work/nginx/nginx.socket"
start_nginx()
{
   [ -x /usr/sbin/nginx ] || ensure_command nginx nginx-light
   nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
   mkdir -p "$work/nginx"
   cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
   access_log off;
   keepalive_timeout 0;
   client_body_temp_path $work/nginx/body;
   proxy_temp_path $work/nginx/proxy;
   fastcgi_temp_path $work/nginx/fastcgi;
   uwsgi_temp_path $work/nginx/uwsgi;
   scgi_temp_path $work/nginx/scgi;
   server {
      listen unix:$nginx_socket;
      location / { return 200; }
   }
}
NGINX
   "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" \
      -c "$work/nginx/nginx.conf" &
   nginx_pid=$!
   started_pids+=("$nginx_pid")
   wait_for_socket "$nginx_socket"
   sleep 0.2
   nginx_worker="$(pgrep -P "$nginx_pid" | head -1 || true)"
   nginx_worker="${nginx_worker:-$nginx_pid}"
}

# "VmRSS" or "VmHWM" of a process in kB.
proc_kb()
{
   awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status" 2>/dev/null
}

# User plus system CPU time of a process in seconds.
proc_cpu_seconds()
{
   awk '{ printf "%.2f", ($14 + $15) / '"$(getconf CLK_TCK)"' }' "/proc/$1/stat"
}

# Seconds since the epoch with nanoseconds.
now_s()
{
   date +%s.%N
}

# A file holding a POST of a JSON body to a URI of the daemon, with its
# shared secret, for `kestrad-load-client --request-file`. Arguments: the
# URI, the body, the file.
write_monitor_post()
{
   {
      printf 'POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n' "$1"
      printf 'X-VX-Monitor-Shared-Secret: bench\r\nContent-Length: %d\r\n\r\n%s' "${#2}" "$2"
   } >"$3"
}

# A field of the SUMMARY line that the bench tools print last. Arguments: the
# file holding a tool's output, the field's name.
summary_field()
{
   sed -n "s/^SUMMARY.* $2=\([^ ]*\).*/\1/p" "$1"
}

# The requests that kestrad-load-client saw answered 200, from its output.
requests_answered_200()
{
   echo $(($(summary_field "$1" requests) - $(summary_field "$1" non200) - $(summary_field "$1" errors)))
}

# The tail of the daemon's standard error and of its own log file
# (<data>/log), when it wrote anything.
show_monitor_log()
{
   local file
   for file in "$work/monitor.stderr" "$monitor_data"/log/*; do
      [ -s "$file" ] || continue
      echo
      echo "== $(basename "$file") of the last daemon ($(wc -l <"$file") lines, the last 5)"
      tail -5 "$file" | cut -c1-300
   done
}

# The time of round 0 of the RRD benchmarks: one hour ahead, on a step
# boundary, so that it is later than the start that "create" gives a file
# (ten seconds before it runs) however long the creating takes, and a round
# every step seconds fills exactly one row. Argument: the step in seconds.
first_round_time()
{
   echo $(((($(date +%s) / $1) + 60) * $1))
}

# Waits up to max_seconds until the RRD file's last update is at time ts.
# It reads a copy: rrdtool locks a file while it reads it, and an update that
# the daemon's rrdtool tries meanwhile is refused ("could not lock RRD") and
# waits to be tried again, so reading the live file would slow down the
# updates being measured.
wait_for_last_update()
{
   local file="$1" ts="$2" max_seconds="$3" probe="$work/probe.rrd"
   local deadline=$(($(date +%s) + max_seconds))
   until [ -s "$file" ] && cp "$file" "$probe" 2>/dev/null &&
      rrdtool lastupdate "$probe" 2>/dev/null | grep -q "^$ts:"; do
      if [ "$(date +%s)" -ge "$deadline" ]; then
         echo "the last update did not arrive within $max_seconds s" >&2
         return 1
      fi
      sleep 0.05
   done
}

# Reads back the files bench.n0.rrd .. bench.n<files-1>.rrd of a directory
# through one "rrdtool -", and prints for file i: "<i> last <time> <value>"
# (its last update), "<i> row <time> <value>" for each one-minute average
# from ts_start to ts_last (the time is the end of the row's minute), and
# "<i> missing" when rrdtool cannot read it; then "replies <n>", which must be
# twice the file count.
read_back_rrd_files()
{
   local dir="$1" files="$2" ts_start="$3" ts_last="$4"
   (
      cd "$dir"
      awk -v files="$files" -v s="$ts_start" -v e="$ts_last" 'BEGIN {
         for (i = 0; i < files; i++)
            printf "lastupdate bench.n%d.rrd\nfetch bench.n%d.rrd AVERAGE -s %d -e %d -r 60\n",
               i, i, s, e
      }' | rrdtool - 2>/dev/null
   ) | awk '
      /^OK / { block++; next }
      /^ERROR/ { print int(block / 2), "missing"; block++; next }
      /^[0-9]+: / {
         print int(block / 2), (block % 2 == 0 ? "last" : "row"), substr($1, 1, length($1) - 1), $2
      }
      END { print "replies", block + 0 }'
}

# awk rules that gather what read_back_rrd_files prints, for a script's own
# END rule: replies, missing[i], lastTs[i] and lastValue[i], rows[i, time];
# all_replied(files) is false, after printing "unreadable (...)", when
# rrdtool did not answer both reads of every file.
# shellcheck disable=SC2016,SC2034
read_back_rules='
   $1 == "replies" { replies = $2; next }
   $2 == "missing" { missing[$1] = 1; next }
   $2 == "last" { lastTs[$1] = $3; lastValue[$1] = $4; next }
   $2 == "row" { rows[$1, $3] = $4 }
   function all_replied(files) {
      if (replies == 2 * files)
         return 1
      print "unreadable (" replies " replies of " 2 * files ")"
      return 0
   }'


# The lines the daemon sends to rrdtool for FILES metrics (scope "bench",
# names n0 ..) posted in ROUNDS rounds. When it keeps up (one value per
# line, the default): in round 0 each metric's "create" (the layout of
# monitor/rrd/RRDToolCommands.cpp) and then its "update"; in later rounds the
# updates alone. When every update of the load waits in its queue (more
# values per line): the updates joined as the daemon joins them, that many
# values to a line with "--skip-past-updates", and sent oldest first as it
# sends them: each file's "create" and first line, then the second line of
# every file, and so on. Values are the round. Arguments: files, rounds, the
# time of round 0, the seconds between rounds, optionally the values per
# line (default 1).
rrd_lines()
{
   awk -v files="$1" -v rounds="$2" -v ts="$3" -v step="$4" -v per_line="${5:-1}" 'BEGIN {
      rra = "RRA:AVERAGE:0.5:1:43200 RRA:AVERAGE:0.5:5:25920 RRA:MIN:0.5:5:25920" \
            " RRA:MAX:0.5:5:25920 RRA:AVERAGE:0.5:60:8760 RRA:MIN:0.5:60:8760" \
            " RRA:MAX:0.5:60:8760 RRA:AVERAGE:0.5:1440:1825 RRA:MIN:0.5:1440:1825" \
            " RRA:MAX:0.5:1440:1825"
      create = "create bench.n%d.rrd --step 60 DS:n%d:GAUGE:300:U:U %s\n"
      if (per_line == 1) {
         for (r = 0; r < rounds; r++)
            for (i = 0; i < files; i++) {
               if (r == 0)
                  printf create, i, i, rra
               printf "update bench.n%d.rrd %d:%.6f\n", i, ts + r * step, r
            }
         exit
      }
      for (first = 0; first < rounds; first += per_line)
         for (i = 0; i < files; i++) {
            if (first == 0)
               printf create, i, i, rra
            printf "update bench.n%d.rrd --skip-past-updates", i
            for (r = first; r < first + per_line && r < rounds; r++)
               printf " %d:%.6f", ts + r * step, r
            printf "\n"
         }
   }'
}

# Reads back the files of such a load in a directory and prints how many of
# its updates are missing. The row at round r's time holds r only when update
# r arrived and so did one at most five steps before it (the heartbeat); a
# missing update leaves the next round's value there, or nothing ("nan",
# which mawk compares equal to every number). The last round, whose row may
# still be open, is read with "lastupdate". Round 0 has no row of its own
# (the file was made long before it): a file whose last update is older
# than round 0, or that is missing, misses every round. Arguments: the
# directory, files, rounds, the time of round 0, the seconds between rounds.
count_lost()
{
   local files="$2" rounds="$3" ts_start="$4" step="$5"
   local ts_last=$((ts_start + (rounds - 1) * step))
   read_back_rrd_files "$1" "$files" "$ts_start" "$ts_last" |
      awk -v files="$files" -v rounds="$rounds" -v ts="$ts_start" -v step="$step" \
         -v last="$ts_last" "$read_back_rules"'
      END {
         if (!all_replied(files)) exit
         for (i = 0; i < files; i++) {
            if (i in missing || lastTs[i] + 0 < ts) { lost += rounds; continue }
            if (lastTs[i] != last || lastValue[i] + 0 != rounds - 1)
               lost++
            for (r = 1; r <= rounds - 2; r++) {
               t = ts + r * step
               if (!((i, t) in rows) || rows[i, t] ~ /nan/ || rows[i, t] + 0 != r)
                  lost++
            }
         }
         print lost + 0
      }'
}

# The daemon's rrdtool child: its own child, or (in daemons that ran it
# through a shell) the shell's.
monitor_rrdtool_pid()
{
   local children
   children="$(pgrep -d, -P "$monitor_pid" || true)"
   pgrep -x rrdtool -P "$monitor_pid${children:+,$children}" | head -1
}

load_average()
{
   cut -d' ' -f1 /proc/loadavg
}

# The set-up of a side-by-side run: this checkout's daemon ("new") and
# kestrad-load-client, and an older daemon ("old") built from a git worktree
# of BASE (default main) under build/, made once and then moved to BASE,
# into BASE_BUILD_DIR (default build/chart-base); the other user's clients
# run as CLIENT_USER (default nobody), who reaches the sockets through the
# work directory. Sets base, base_src, daemon_bin, client_user and
# as_client, and prints the machine and both commits.
declare -A daemon_bin socket pid
set_up_sides()
{
   build_targets kestrad-load-client
   base="${BASE:-main}"
   base_src="$repo/build/chart-base-src"
   local base_build
   base_build="$(realpath -m "${BASE_BUILD_DIR:-$repo/build/chart-base}")"
   if [ -e "$base_src/.git" ]; then
      git -C "$base_src" checkout -q --detach "$base"
   else
      git -C "$repo" worktree add -q --detach "$base_src" "$base"
   fi
   # build_targets builds $repo into $build_dir.
   repo="$base_src" build_dir="$base_build" build_targets
   daemon_bin=([old]="$base_build/server/monitor/kestrad-monitor" [new]="$monitor_bin")

   client_user="${CLIENT_USER:-nobody}"
   chmod 755 "$work"
   runner_for as_client "$client_user"
   [ "$(id -u)" -eq 0 ] ||
      echo "== not root: the other users' clients run as $(id -un), the user who posts"

   print_machine
   echo "== old: $base ($(git -C "$base_src" rev-parse --short HEAD)), new: this checkout" \
      "($(git -C "$repo" rev-parse --short HEAD))"
}

# Sets the array named by the first argument to the words that run a command
# as the user of the second (as this user when not root), so that a command
# started in the background is that user's process, $! its pid.
runner_for()
{
   local -n words="$1"
   # shellcheck disable=SC2034 # a reference to the caller's array
   words=()
   [ "$(id -u)" -ne 0 ] || words=(setpriv --reuid="$2" --regid="$(id -g "$2")" --clear-groups)
}

# Starts the daemon of a side (old or new, daemon_bin[side]) on a socket and
# data directory of its own, with no backend, so that only the benchmark's
# peers load it; after make_chart_files the chart files are its RRD
# directory. Further daemon options are the arguments. Sets socket[side] and
# pid[side], and monitor_socket, monitor_data and monitor_pid.
start_side()
{
   local side="$1" monitor_bin="${daemon_bin[$1]}"
   shift
   monitor_socket="$work/$side/kestrad-monitor.socket"
   monitor_data="$work/$side-data"
   # A socket left by the side's last daemon would pass for the new one's.
   rm -rf "${work:?}/$side"
   start_monitor --monitor-rrd-enabled=0 "$@"
   if [ -n "${rrd_dir:-}" ]; then
      rmdir "$monitor_data/rrd"
      ln -s "$rrd_dir" "$monitor_data/rrd"
   fi
   # shellcheck disable=SC2034
   socket[$side]="$monitor_socket"
   pid[$side]="$monitor_pid"
}

# Clients of the other user ask the export of a request file of the daemon
# of a side in a loop, without the secret, for the script's seconds_per_run
# seconds, while root posts metrics one at a time from the second second on;
# kestrad-load-client's outputs go to $work/charts.txt and $work/posts.txt.
# The clients are the threads of one process, or with FLOOD_PROCESSES=1 each
# a process of its own (charts.txt then holds their summed SUMMARY alone).
# Arguments: the side, the request file, the clients, and further arguments
# of the chart clients.
flood_side()
{
   local side="$1" request="$2" clients="$3" processes=1 each="$3" i
   shift 3
   [ "${FLOOD_PROCESSES:-0}" != 1 ] || processes="$clients" each=1
   local charts_pids=()
   rm -f "$work"/charts.*.txt
   for i in $(seq "$processes"); do
      "${as_client[@]}" "$client_bin" --socket "${socket[$side]}" --request-file "$request" \
         -c "$each" --seconds "$seconds_per_run" --label "$side-charts" "$@" >"$work/charts.$i.txt" &
      charts_pids+=($!)
   done
   started_pids+=("${charts_pids[@]}")
   sleep 1
   "$client_bin" --socket "${socket[$side]}" -c 1 --seconds "$((seconds_per_run - 2))" \
      --label "$side-posts" >"$work/posts.txt" || true
   for i in "${charts_pids[@]}"; do
      wait "$i" || true
      forget_pid "$i"
   done
   if [ "$processes" -eq 1 ]; then
      mv "$work/charts.1.txt" "$work/charts.txt"
   else
      awk -v label="$side-charts" '/^SUMMARY/ {
            for (f = 2; f <= NF; f++) { split($f, kv, "="); sum[kv[1]] += kv[2] }
         }
         END {
            printf "SUMMARY label=%s requests=%d non200=%d errors=%d\n", label, sum["requests"],
               sum["non200"], sum["errors"]
         }' "$work"/charts.*.txt >"$work/charts.txt"
   fi
}

# SERIES (default 16) RRD files of a day and a minute of one-minute rows
# ending at the last whole minute, in the daemon's layout, made with rrdtool
# directly in $work/rrd: bench.n<i>.rrd with the data source n<i>. Sets
# series, rrd_dir, day_start and day_end.
make_chart_files()
{
   ensure_command rrdtool rrdtool
   series="${SERIES:-16}"
   rrd_dir="$work/rrd"
   mkdir -p "$rrd_dir"
   day_end=$(($(date +%s) / 60 * 60))
   day_start=$((day_end - 86400))
   echo "== rrdtool $(rrdtool --version | sed -n '1s/^RRDtool \([^ ]*\).*/\1/p'), $series series"
   (
      cd "$rrd_dir"
      awk -v files="$series" -v s="$((day_start - 60))" -v e="$day_end" 'BEGIN {
         srand(1)
         rra = "RRA:AVERAGE:0.5:1:43200 RRA:AVERAGE:0.5:5:25920 RRA:MIN:0.5:5:25920" \
               " RRA:MAX:0.5:5:25920 RRA:AVERAGE:0.5:60:8760 RRA:MIN:0.5:60:8760" \
               " RRA:MAX:0.5:60:8760 RRA:AVERAGE:0.5:1440:1825 RRA:MIN:0.5:1440:1825" \
               " RRA:MAX:0.5:1440:1825"
         for (i = 0; i < files; i++) {
            printf "create bench.n%d.rrd --start %d --step 60 DS:n%d:GAUGE:300:U:U %s\n", i, s, i, rra
            line = sprintf("update bench.n%d.rrd", i)
            n = 0
            for (t = s + 60; t <= e; t += 60) {
               line = line sprintf(" %d:%.6f", t, rand() * 100)
               if (++n == 500) { print line; line = sprintf("update bench.n%d.rrd", i); n = 0 }
            }
            if (n > 0) print line
         }
      }' | rrdtool - | grep -v '^OK' || true
   )
}

# An export of columns series of the chart files (the files taken in turn)
# from start to end: sets xport_args (rrdtool's arguments) and writes the
# daemon's request to the file. Arguments: columns, start, end, the file.
make_export()
{
   local columns="$1" start="$2" end="$3" query="start=$2&end=$3" i
   xport_args=(xport "--start=$start" "--end=$end" --maxrows=400)
   for i in $(seq 0 $((columns - 1))); do
      xport_args+=("DEF:v$i=bench.n$((i % series)).rrd:n$((i % series)):AVERAGE")
      query+="&data[]=DEF,v$i,bench.n$((i % series)),n$((i % series)),AVERAGE"
   done
   for i in $(seq 0 $((columns - 1))); do
      xport_args+=("XPORT:v$i:series $i")
      query+="&xport[]=v$i,series%20$i"
   done
   printf 'GET /rrd_export_flot?%s HTTP/1.1\r\nHost: localhost\r\n\r\n' "$query" >"$4"
}

# The median of the numbers on standard input.
median()
{
   sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
