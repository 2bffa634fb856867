#!/usr/bin/env bash
# Counts the road of one posted metric, from the socket to the rrdtool pipe,
# through the daemon's own functions. The daemon is built without inlining
# and with -finstrument-functions, and runs with road_trace.so preloaded;
# one metric is posted first to make its RRD file, then five more of that
# file, each with the trace switched on before it and off once rrdtool had
# the update; count_metric_road.py counts the calls between project
# functions that every one of the five made. Counts calls, not time:
# the same code gives the same road wherever it runs.
#
#   bench/run_metric_road_count.sh [BUILD_DIR] [-v]   (default build/road)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/road}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKESTRAD_TESTS=OFF \
      -DCMAKE_CXX_FLAGS="-fno-inline -finstrument-functions -finstrument-functions-exclude-file-list=/usr/include" >/dev/null
cmake --build "$build" -j4 --target kestrad-monitor >/dev/null
g++ -std=c++17 -O2 -shared -fPIC bench/road_trace.cpp -o "$build/road_trace.so"
program="$build/server/monitor/kestrad-monitor"
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
LD_PRELOAD="$PWD/$build/road_trace.so" ROAD_TRACE_OUT="$dir/trace" VX_MONITOR_SHARED_SECRET=road \
   "$program" --config-file=none --monitor-domain-socket="$dir/m.socket" \
   --monitor-data-path="$dir/data" --monitor-create-data-dirs=1 --monitor-stderr-enabled=0 \
   --monitor-rrd-enabled=1 2>"$dir/stderr" &
pid=$!
for _ in $(seq 100); do [ -S "$dir/m.socket" ] && break; sleep 0.1; done
# The first post makes the RRD file; then five posts, each traced alone
# (from just before its connect to just after rrdtool's answer), so that
# each window is short. The road is what every one of the five took: a timer
# that fires in one window, or a request that happens to wait for its
# bytes, adds nothing.
python3 - "$dir" "$pid" <<'PY'
import os, signal, socket, sys, time
directory, pid = sys.argv[1], int(sys.argv[2])

def post(ts):
    body = ('{"scope":"road","type":"gauge","unit":"items","ts":%d,"name":"queue","value":3}'
            % ts).encode()
    request = (b"POST /log_metrics HTTP/1.1\r\nHost: localhost\r\n"
               b"X-VX-Monitor-Shared-Secret: road\r\nContent-Length: %d\r\n\r\n"
               % len(body)) + body
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.connect(os.path.join(directory, "m.socket"))
    peer.sendall(request)
    reply = b""
    while True:
        chunk = peer.recv(65536)
        if not chunk:
            break
        reply += chunk
    assert reply.startswith(b"HTTP/1.1 200"), reply

now = int(time.time())
post(now - 10)
time.sleep(2)
for i in range(1, 6):
    os.kill(pid, signal.SIGRTMIN + 1)
    post(now + i)
    time.sleep(0.05)
    os.kill(pid, signal.SIGRTMIN + 2)
    time.sleep(0.3)
    os.rename(os.path.join(directory, "trace"), os.path.join(directory, "trace.%d" % i))
    time.sleep(0.3)
PY
python3 bench/count_metric_road.py "$program" "$dir"/trace.? "$@"
