#!/usr/bin/env bash
# Installs what is missing, builds an optimised kestrad-monitor and starts it
# in the foreground with run/kestrad-monitor.conf: socket and data under run/
# in the checkout, metrics printed on standard error and kept in RRD files. A
# fresh shared secret is made for each start. Safe to run again; Ctrl-C stops
# the daemon. Extra arguments are passed on as options.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRAD_SANITIZE=OFF -DKESTRAD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target kestrad-monitor

run=$PWD/run
mkdir -p "$run/audit"
socket=$run/kestrad-monitor.socket
cat > "$run/kestrad-monitor.conf" <<CONF
monitor-domain-socket=$socket
monitor-data-path=$run/monitor
audit-data-path=$run/audit
monitor-create-data-dirs=1
monitor-stderr-enabled=1
monitor-rrd-enabled=1
CONF
secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

cat <<MSG
kestrad-monitor starts in the foreground (Ctrl-C stops it). Post a metric with:

  curl --unix-socket '$socket' -H 'X-VX-Monitor-Shared-Secret: $secret' \\
       -d '{"scope":"demo","type":"gauge","unit":"items","ts":'\$(date +%s)',"name":"queue","value":3}' \\
       http://localhost/log_metrics

MSG

VX_MONITOR_SHARED_SECRET=$secret exec "$build/server/monitor/kestrad-monitor" \
   --config-file="$run/kestrad-monitor.conf" "$@"
