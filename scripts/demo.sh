#!/usr/bin/env bash
# Runs the agent's main job against the local sandbox: builds the local
# variant, starts the sandbox in demo mode and runs the agent in server mode
# with the demo account until Ctrl-C. The agent gets a home and config folder
# of its own, so its saved login and autostart entry stay out of yours.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake --preset local >/dev/null
cmake --build --preset local -j "$(nproc)" --target pylonex-node

demo_home=$(mktemp -d /tmp/node-demo.XXXXXX)
node sandbox/server.js --demo &
sandbox_pid=$!
trap 'kill $sandbox_pid 2>/dev/null; wait $sandbox_pid 2>/dev/null; rm -rf "$demo_home"' EXIT
for _ in $(seq 50); do
  curl -fs http://127.0.0.1:1331/__health >/dev/null 2>&1 && break
  sleep 0.2
done

echo "Agent home: $demo_home (Ctrl-C to stop)"
HOME="$demo_home" XDG_CONFIG_HOME="$demo_home/.config" \
  ./build/local/src/pylonex-node --server --email demo@pylonex.test --password demo-password || true
