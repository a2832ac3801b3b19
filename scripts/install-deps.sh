#!/usr/bin/env bash
# Installs everything the build, the tests and the sandbox need, from Debian's
# archive and the npm registry only. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libre2-dev
  libspdlog-dev libfmt-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm dnsmasq-base iproute2 curl ca-certificates procps
)
missing=()
for p in "${packages[@]}"; do
  # nodejs may come from another repository that already provides npm.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -d "$here/sandbox/node_modules" ] || [ "$here/sandbox/package.json" -nt "$here/sandbox/node_modules" ]; then
  (cd "$here/sandbox" && npm install --no-audit --no-fund --loglevel=error && touch node_modules)
fi
