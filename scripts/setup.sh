#!/usr/bin/env bash
# Installs what is missing (Debian packages when root, npm packages), then builds the
# release preset: the core, its tests and build/Release/tarnel.node.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/debian-packages.sh

packages=(g++ cmake make git pkg-config libasio-dev libssl-dev libgtest-dev libbenchmark-dev)
# node and npm may come from elsewhere than Debian; only ask for them when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
ensure_debian_packages setup "${packages[@]}"

if [[ ! -d node_modules/node-api-headers ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# CI builds the same directories through the presets that turn warnings into errors.
preset=${TARNEL_PRESET:-release}
configure=$preset
if [[ -n ${CI:-} && $preset == release ]]; then configure=ci; fi
cmake --preset "$configure" >/dev/null
cmake --build --preset "$configure" -j "${TARNEL_JOBS:-$(nproc)}"
