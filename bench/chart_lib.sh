# shellcheck shell=bash
# Shared by run_chart.sh and run_chart_flood.sh (sourced after bench_lib.sh):
# the older daemon (BASE, default main) built from a git worktree of that
# commit under build/, SERIES RRD files of a day and a minute of one-minute
# rows written with rrdtool directly (one data source each, the daemon's
# layout), the export of a fixed day of them (rrdtool's arguments and the
# daemon's request), and a daemon of each side with the files as its RRD
# directory.
#
# Environment: BASE (default main), BASE_BUILD_DIR (default
# <repo>/build/chart-base), SERIES (default 16), CLIENT_USER (default
# nobody; the chart clients run as it).

base="${BASE:-main}"
base_src="$repo/build/chart-base-src"
base_build="$(realpath -m "${BASE_BUILD_DIR:-$repo/build/chart-base}")"
series="${SERIES:-16}"
client_user="${CLIENT_USER:-nobody}"

ensure_command rrdtool rrdtool
build_targets kestrad-load-client

# The older daemon, from a worktree of BASE (made once, then moved to BASE).
if [ -e "$base_src/.git" ]; then
   git -C "$base_src" checkout -q --detach "$base"
else
   git -C "$repo" worktree add -q --detach "$base_src" "$base"
fi
build_base()
{
   # build_targets builds $repo into $build_dir.
   local repo="$base_src" build_dir="$base_build"
   build_targets
}
build_base
declare -A daemon_bin=([old]="$base_build/server/monitor/kestrad-monitor" [new]="$monitor_bin")

print_machine
echo "== rrdtool $(rrdtool --version | sed -n '1s/^RRDtool \([^ ]*\).*/\1/p');" \
   "old: $base ($(git -C "$base_src" rev-parse --short HEAD)), new: this checkout" \
   "($(git -C "$repo" rev-parse --short HEAD))"

# The files, ending at the last whole minute: bench.n<i>.rrd with the data
# source n<i>, a day and a minute of rows.
rrd_dir="$work/rrd"
mkdir -p "$rrd_dir"
day_end=$(($(date +%s) / 60 * 60))
day_start=$((day_end - 86400))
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

# An export of columns series of the files (the files taken in turn) from
# start to end: sets xport_args (rrdtool's arguments) and writes the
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

# The other user reaches the socket through the work directory.
chmod 755 "$work"
if [ "$(id -u)" -eq 0 ]; then
   as_client=(setpriv --reuid="$client_user" --regid="$(id -g "$client_user")" --clear-groups)
else
   as_client=()
   echo "== not root: the chart clients run as $(id -un), the user who posts"
fi

# Starts the daemon of a side (old or new), with a socket and data directory
# of its own and the files as its RRD directory; no backend runs, so that
# only the exports and the posts load it. Sets socket[side] and pid[side].
declare -A socket pid
start_side()
{
   local monitor_socket="$work/$1/kestrad-monitor.socket" monitor_data="$work/$1-data"
   local monitor_bin="${daemon_bin[$1]}"
   # A socket left by the side's last daemon would pass for the new one's.
   rm -rf "${work:?}/$1"
   start_monitor --monitor-rrd-enabled=0
   rmdir "$monitor_data/rrd"
   ln -s "$rrd_dir" "$monitor_data/rrd"
   socket[$1]="$monitor_socket"
   pid[$1]="$monitor_pid"
}

# The median of the numbers on standard input.
median()
{
   sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
