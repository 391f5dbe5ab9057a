#!/usr/bin/env bash
# The end-to-end benchmark: readWorktreeState against git itself, execFile, simple-git and
# es-git. Installs what is missing, builds the add-on (release preset), generates the
# repositories into build/bench-repos/ once (reused while their recipe is unchanged), then
# writes build/bench-results/results.json, results.md and chart.svg and prints the tables.
#
#   TARNEL_BENCH_QUICK=1   smoke run on the small repositories (under a minute)
#   TARNEL_BENCH_REPOS=small,huge   only these repositories
#   TARNEL_BENCH_MILLION=1  also the million-path tree
#   TARNEL_BENCH_BEFORE=DIR  also measure the built checkout of this package in DIR
# Then the time from abort() to the rejection (bench/node/abort.js, abort.json).
#   TARNEL_BENCH_NATIVE=1  also run the C++ read benchmark (bench preset) on small, large and huge
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in cmake g++ cc git node npm taskset; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    bash scripts/setup.sh
    break
  fi
done
if [[ ! -d node_modules/simple-git ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# es-git's lock entries name platform packages that the registry does not serve for every
# platform, which `npm ci` rejects; so it stays out of package.json and comes in only here.
# 0.7 needs glibc 2.38. Without it the bench skips es-git with a message.
if [[ ! -d node_modules/es-git ]]; then
  npm install --no-save --no-audit --no-fund --loglevel=error es-git@0.6.0 ||
    echo "bench: es-git did not install; it is left out" >&2
fi

# CI configures the same build directories with warnings as errors.
ci=${CI:+ci-}
if [[ -n ${CI:-} ]]; then cmake --preset ci >/dev/null; else cmake --preset release >/dev/null; fi
cmake --build --preset release --target tarnel-node -j "$(nproc)"

node bench/node/bench.js
node bench/node/abort.js
# Whether git waits for the reader: its context switches under the raw runner and under the
# module, and the futex calls of a small read, on all cores and on two.
TARNEL_WAITS_CPUS=8-14 node bench/node/git-waits.js
TARNEL_WAITS_CPUS=8,9 node bench/node/git-waits.js

if [[ -n ${TARNEL_BENCH_NATIVE:-} ]]; then
  cmake --preset "${ci}bench" >/dev/null
  cmake --build --preset bench --target read_bench -j "$(nproc)"
  TARNEL_BENCH_SMALL="$PWD/build/bench-repos/small" TARNEL_BENCH_LARGE="$PWD/build/bench-repos/large" \
    TARNEL_BENCH_HUGE="$PWD/build/bench-repos/huge" HOME="$PWD/build/bench-repos/.home" GIT_CONFIG_NOSYSTEM=1 build/bench/bench/read_bench
fi
