#!/usr/bin/env bash
# Runs the module's node tests (scripts/lib/test-subset.sh) on this machine against the release binary for its
# architecture (prebuilds/, from `npm run prebuilds`): a copy of the package as installed,
# where the loader must find the binary under prebuilds/. Some tests open the file at the
# source build's place directly; the same binary is put there after the loader's check.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
case $(uname -m) in
  x86_64) platform=linux-x64-gnu ;;
  aarch64) platform=linux-arm64-gnu ;;
  *) echo "prebuild-module-tests: no release binary for $(uname -m)" >&2; exit 1 ;;
esac
binary=$root/prebuilds/$platform/tarnel.node
pkg=$root/build/prebuild-package
rm -rf "$pkg"
mkdir -p "$pkg/prebuilds/$platform"
bash "$root/scripts/configs/copy-package.sh" "$pkg"
cp "$binary" "$root/prebuilds/$platform/manifest.json" "$pkg/prebuilds/$platform/"
node -e '
  const { loadBinary } = require(process.argv[1] + "/lib/load-binary.js");
  const seen = [];
  loadBinary({ load: (file) => { seen.push(file); return require(file); } });
  const want = process.argv[1] + "/prebuilds/" + process.argv[2] + "/tarnel.node";
  if (seen.join() !== want) throw new Error(`the loader took ${seen.join()}, not ${want}`);' "$pkg" "$platform"
mkdir -p "$pkg/build/Release"
cp "$binary" "$pkg/build/Release/tarnel.node"
. "$root/scripts/lib/test-subset.sh"
. "$root/scripts/lib/node-test-jobs.sh"
mapfile -t files < <(subset_test_files "$pkg")
TARNEL_SKIP_SLOW=1 node --test --test-concurrency="$(node_test_jobs)" "${files[@]}"
