#!/usr/bin/env bash
# Runs the node tests against an ASan build of the module: a copy of the package whose
# build/Release/tarnel.node is the instrumented one, loaded into node with libasan preloaded.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
module=$(realpath "${1:-$root/build/asan/tarnel.node}")
pkg="$root/build/asan-package"
rm -rf "$pkg"
mkdir -p "$pkg/build/Release"
bash "$root/scripts/configs/copy-package.sh" "$pkg"
ln -s "$root/node_modules" "$pkg/node_modules"
cp "$module" "$pkg/build/Release/tarnel.node"
. "$root/scripts/lib/node-test-jobs.sh"
jobs=$(node_test_jobs)
libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
# Node itself is not instrumented and keeps memory until exit; only our errors matter.
LD_PRELOAD="$libasan:$libubsan" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TARNEL_SKIP_SLOW=1 \
  node --test --test-concurrency="$jobs" "$pkg"/tarnel-node/test/*/*.test.js
