#!/usr/bin/env bash
# 40 watchers on linked worktrees of the large benchmark repository in a user namespace whose
# inotify watch limit leaves about half of them short (bench/node/watch-exhausted.js). Needs
# `unshare -Ur`. The first run checks out the 40 worktrees (about 400 MB each) into
# build/bench-watch-exhausted/, reused afterwards. Builds the add-on first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target tarnel-node -j 4
node bench/node/watch-exhausted.js
