#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the daemon and
# the end-to-end suite optimized (RelWithDebInfo) and runs that suite again,
# so that no test passes only because the sanitized build is slow. Safe to
# run again.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh

jobs=$(nproc)
build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKESTRAD_SANITIZE=ON -DKESTRAD_TESTS=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs"

optimized=build/test-optimized
cmake -S . -B "$optimized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAD_SANITIZE=OFF -DKESTRAD_TESTS=ON
cmake --build "$optimized" -j "$jobs" --target e2e_tests
ctest --test-dir "$optimized" --output-on-failure -j "$jobs" -R EndToEnd
