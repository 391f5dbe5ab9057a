#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds parse_status_fuzz with the fuzz preset (clang-19, ASan + UBSan) and
# runs it for SECONDS (default 600) on a seed corpus of real git output plus hand-made records.
# Crashes land in build/fuzz/artifacts/; the grown corpus stays in build/fuzz/corpus/.
set -euo pipefail
duration=${1:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

if ! command -v clang++-19 >/dev/null || ! dpkg -s libclang-rt-19-dev >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz.sh: clang-19 and libclang-rt-19-dev are needed; install them as root" >&2
    exit 1
  fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-19 libclang-rt-19-dev
fi

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build "$build" -j"$(nproc)" --target parse_status_fuzz

seeds=$build/seeds
rm -rf "$seeds"
"$root/fuzz/make_seeds.sh" "$seeds" >/dev/null
mkdir -p "$build/corpus" "$build/artifacts"

# The first directory is the one that grows; the seeds are only read.
"$build/fuzz/parse_status_fuzz" \
  -max_total_time="$duration" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -dict="$root/fuzz/parse_status.dict" -artifact_prefix="$build/artifacts/" \
  "$build/corpus" "$seeds"
