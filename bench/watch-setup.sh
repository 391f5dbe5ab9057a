#!/usr/bin/env bash
# Watchers set up on two 30,000-directory trees: a small read's latency meanwhile, next to
# its idle latency (bench/node/watch-setup.js). Builds the add-on first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target tarnel-node -j 4
node bench/node/watch-setup.js
