#!/usr/bin/env bash
# npm's prepack step: refuses to pack unless both release binaries are there and pass
# scripts/check-binary.sh, so that no package goes out without them or with a binary built
# the ordinary way (against this machine's glibc and libstdc++).
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for platform in linux-x64-gnu linux-arm64-gnu; do
  if [[ ! -f prebuilds/$platform/tarnel.node ]]; then
    echo "prepack: prebuilds/$platform/tarnel.node is missing: run \`npm run prebuilds\` first" >&2
    status=1
    continue
  fi
  bash scripts/check-binary.sh --platform "$platform" --glibc-floor 2.28 "prebuilds/$platform/tarnel.node" || status=1
done
exit $status
