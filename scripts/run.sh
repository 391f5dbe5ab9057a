#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then reads the working tree given (default: this checkout).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
dir=${1:-$root}
exec node "$root/bin/tarnel-status" "$dir"
