#!/usr/bin/env bash
# Builds everything and runs every test: the local build (unit and
# whole-binary tests against the sandbox), then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset local >/dev/null
cmake --build --preset local -j "$jobs"
ctest --preset local -j "$jobs" --timeout 300

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs" --timeout 300
