#!/usr/bin/env bash
# Packs the package as it would be published (after `npm run prebuilds`), installs the
# tarball into a fresh project with a PATH that holds node, npm and git but no compiler,
# reads this checkout through it, and checks the loader's error for platforms that have no
# binary.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

npm pack --silent --pack-destination "$work" >/dev/null
tarball=$(ls "$work"/tarnel-*.tgz)
echo "package: $(basename "$tarball"), $(stat -c %s "$tarball") bytes; contents:" >&2
tar -tzf "$tarball" | sed 's/^/  /' >&2

# Only what a user without a build toolchain has.
mkdir -p "$work/bin"
for tool in node npm git sh env; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
run() { env -i PATH="$work/bin" HOME="$work/home" npm_config_cache="$work/npm-cache" npm_config_update_notifier=false "$@"; }
for compiler in cc gcc g++ c++ clang make cmake; do
  if run sh -c "command -v $compiler" >/dev/null; then
    echo "package-install-test: $compiler is on the restricted PATH" >&2
    exit 1
  fi
done

mkdir -p "$work/project" "$work/home"
cd "$work/project"
run npm init -y >/dev/null
run npm install --no-audit --no-fund --offline "$tarball" >/dev/null
run node -e '
  const { readWorktreeState } = require("tarnel");
  readWorktreeState(process.argv[1], process.env).then((outcome) => {
    if (!outcome.state) throw new Error(`read failed: ${JSON.stringify(outcome)}`);
    console.log(`read ${process.argv[1]}: ${outcome.state.dirtyCount} dirty, fingerprint ${outcome.state.statusFingerprint.slice(0, 12)}`);
  });' "$repo"
run node_modules/.bin/tarnel-status "$repo" | head -c 200 >&2; echo >&2

run node -e '
  const assert = require("node:assert/strict");
  const { loadBinary } = require("tarnel/lib/load-binary.js");
  for (const target of [
    { platform: "linux", arch: "x64", libc: "musl" },
    { platform: "linux", arch: "ppc64", libc: "glibc" },
    { platform: "darwin", arch: "arm64" },
  ]) {
    assert.throws(() => loadBinary(target), (error) => {
      console.log(`${JSON.stringify(target)}:\n${error.message}\n`);
      assert.equal(error.code, "TARNEL_NO_NATIVE_MODULE");
      assert.match(error.message, new RegExp(`${target.platform}-${target.arch}`));
      assert.match(error.message, target.libc === "musl" ? /@tarnel\/linux-x64-musl, is not installed/ : /other systems are not supported/);
      assert.match(error.message, /TARNEL_NATIVE_PATH/);
      assert.match(error.message, /bash scripts\/setup\.sh/);
      return true;
    });
  }'

echo "package-install-test: ok" >&2
