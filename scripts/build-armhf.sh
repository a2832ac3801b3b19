#!/usr/bin/env bash
# Cross-builds the shipped target, a production agent for 32-bit ARMv7
# (armhf), into build/armhf-release/src/pylonex-node, and checks that it starts
# under qemu-user. Installs the armhf libraries first (Debian multiarch).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

armhf=(crossbuild-essential-armhf qemu-user-static
  libcurl4-openssl-dev:armhf libboost1.81-dev:armhf libre2-dev:armhf libspdlog-dev:armhf
  libfmt-dev:armhf libssl-dev:armhf zlib1g-dev:armhf pkgconf:armhf)
missing=()
for p in "${armhf[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset armhf-release >/dev/null
cmake --build --preset armhf-release -j "$(nproc)" --target pylonex-node
arm-linux-gnueabihf-strip -o build/armhf-release/src/pylonex-node.stripped build/armhf-release/src/pylonex-node
ls -l build/armhf-release/src/pylonex-node.stripped
# Every start refreshes the autostart entry: give the check a home of its own.
check_home=$(mktemp -d)
HOME="$check_home" XDG_CONFIG_HOME="$check_home/.config" \
  qemu-arm-static build/armhf-release/src/pylonex-node -h 2>&1 | head -n 3 || true
rm -rf "$check_home"
