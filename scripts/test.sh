#!/usr/bin/env bash
# Every test: builds (via setup), then the core's GoogleTest suites and the module's node tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ctest --preset release -j "$(nproc)"
if compgen -G "tarnel-node/test/*.test.js" >/dev/null; then node --test tarnel-node/test/; fi
