#!/usr/bin/env bash
# Builds the project in Release with its tests against another Asio than the
# system's Boost holds, and runs every test. Asio removes what it deprecated
# (Boost 1.87 removed a timer's cancel(error_code&)), so this tells whether
# the project still builds and works with the Boost of newer distributions.
# Only Asio's headers are put ahead of the system's; the rest of Boost, the
# compiled libraries included, stays the system's. Not part of CI.
#
# usage: scripts/try-asio.sh INCLUDE_DIR [BUILD_DIR [CTEST_ARGS...]]
#   INCLUDE_DIR holds boost/asio.hpp and boost/asio/: the root of a Boost
#   release, or the include directory of Asio's Boost repository
#   (github.com/boostorg/asio) at a Boost tag. BUILD_DIR defaults to
#   build/try-asio. The compiler's warnings are counted at the end.
# Exit status: 2 for a directory without Asio, else that of the first step
# that fails: the build or the tests.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -f "$1/boost/asio.hpp" ] || [ ! -d "$1/boost/asio" ]; then
  echo "usage: $0 INCLUDE_DIR [BUILD_DIR [CTEST_ARGS...]]" >&2
  echo "INCLUDE_DIR must hold boost/asio.hpp and boost/asio/" >&2
  exit 2
fi
asio=$(cd "$1" && pwd)
shift
cd "$(dirname "$0")/.."
build=${1:-build/try-asio}
shift || true

# Asio alone, in a directory of its own: the other headers of a whole Boost
# release would not match the system's compiled Boost libraries.
headers="$build/asio-include"
rm -rf "$headers"
mkdir -p "$headers/boost"
ln -s "$asio/boost/asio.hpp" "$asio/boost/asio" "$headers/boost/"
headers=$(cd "$headers" && pwd)

asioVersion() {
  printf '#include <boost/asio/version.hpp>\nBOOST_ASIO_VERSION\n' |
    "${CXX:-c++}" "$@" -E -P -x c++ - | tail -n 1
}
echo "Asio $(asioVersion -isystem "$headers") from $asio over the system's Asio $(asioVersion)"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRAD_TESTS=ON -DKESTRAD_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS="-isystem $headers"
# From scratch, so that every file is compiled, and warned about, once more.
cmake --build "$build" -j "$(nproc)" --clean-first 2>&1 | tee "$build/build.log"
echo "Compiler warnings: $(grep -c 'warning:' "$build/build.log" || true)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
