#!/usr/bin/env bash
# copy-package.sh DEST: the package's JavaScript, its node tests and what those tests read
# (README snippets, package scripts) copied into DEST, without any native binary, for the
# test runs that put another binary in place. One list, so that no copy falls behind.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dest=$1
mkdir -p "$dest"
cp -r "$root/package.json" "$root/README.md" "$root/CONTRIBUTING.md" "$root/docs" "$root/index.js" "$root/index.d.ts" "$root/lib" "$root/bin" \
  "$root/scripts" "$root/bench" "$root/tarnel-node" "$dest/"
