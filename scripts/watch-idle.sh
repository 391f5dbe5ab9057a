#!/usr/bin/env bash
# The watcher alone, idle: 100 small + large + huge (102 watchers) for a minute; gits
# started, CPU time of the process and of its runtime threads (bench/node/watch.js's idle
# phase). Builds the add-on first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target tarnel-node -j 4
TARNEL_WATCH_ONLY=idle TARNEL_WATCH_APPROACHES=${TARNEL_WATCH_APPROACHES:-watcher} node bench/node/watch.js
