#!/usr/bin/env bash
# Installs, with apt-get, only the Debian packages that the build, the tests
# and the daemon need and that are not installed yet. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev libboost-filesystem-dev
  libboost-program-options-dev libboost-regex-dev libboost-date-time-dev
  libboost-iostreams-dev
  zlib1g-dev uuid-dev rapidjson-dev libexpat1-dev
  libgtest-dev libbenchmark-dev
  rrdtool curl
  graphite-carbon python3-whisper
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
