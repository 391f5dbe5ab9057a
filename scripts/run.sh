#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then reads the working tree given (default: this checkout).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
dir=${1:-$root}
if [[ -f "$root/build/Release/tarnel.node" && -x "$root/bin/tarnel-status" ]]; then
  exec node "$root/bin/tarnel-status" "$dir"
fi
exec "$root/build/Release/tarnel-core/tarnel-read" "$dir"
