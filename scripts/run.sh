#!/usr/bin/env bash
# Installs what is missing, builds an optimised kestrad-monitor and starts it
# in the foreground on a data directory and socket inside the checkout, with
# metrics printed on standard error. Safe to run again; Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRAD_SANITIZE=OFF -DKESTRAD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target kestrad-monitor

data=$PWD/run
mkdir -p "$data/data" "$data/audit"
exec "$build/server/monitor/kestrad-monitor" "$@"
