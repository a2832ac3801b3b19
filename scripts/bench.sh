#!/usr/bin/env bash
# Builds the benchmarks (optimised, local environment so that loopback targets
# are allowed) and runs them; each prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLONEX_PRODUCTION=false \
  -DPYLONEX_ENVIRONMENT=2 -DPYLONEX_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" --target jobchannel_bench measure_bench
build/bench/bench/jobchannel_bench
build/bench/bench/measure_bench
