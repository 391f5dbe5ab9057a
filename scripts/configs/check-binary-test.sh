#!/usr/bin/env bash
# Proves that scripts/release/check-binary.sh rejects what it is there to reject: small shared
# objects built here, each with one fault, must fail with that fault named; the release
# binaries given as arguments must pass.
# Usage: check-binary-test.sh [RELEASE-BINARY...]
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
map=$repo/tarnel-node/src/exports.map
failures=0

# name | source | link flags | check options | text the failure must contain
cases=(
  'extra export|extern "C" int napi_register_module_v1() { return 0; } extern "C" __attribute__((visibility("default"))) int other() { return 1; }|-s|--glibc-floor 2.28|exports other than napi_register_module_v1: napi_register_module_v1 other'
  'unversioned libc symbol|extern "C" int _dl_find_object(void*, void*); extern "C" int napi_register_module_v1() { return _dl_find_object(nullptr, nullptr); }|-s -nodefaultlibs -Wl,--version-script='"$map"'||undefined symbols with no version and not Node-API'"'"'s: _dl_find_object'
  'glibc above the floor|extern "C" int napi_register_module_v1() { char b; return static_cast<int>(getrandom(&b, 1, 0)); }|-include sys/random.h -s -Wl,--version-script='"$map"'|--glibc-floor 2.24|GLIBC_2.25 above GLIBC_2.24'
  'shared libstdc++|extern "C" int napi_register_module_v1() { return static_cast<int>(std::to_string(12345).size()); }|-include string -s -Wl,--version-script='"$map"'|--glibc-floor 2.28|needs libstdc++.so.6'
  'not stripped|extern "C" int napi_register_module_v1() { return 0; }|-Wl,--version-script='"$map"'|--glibc-floor 2.28|not stripped'
  'symbol versions under --musl|extern "C" int napi_register_module_v1() { char b; return static_cast<int>(getrandom(&b, 1, 0)); }|-include sys/random.h -s -Wl,--version-script='"$map"'|--musl|symbol versions, which musl does not have: GLIBC_'
  'a glibc library under --musl|extern "C" int napi_register_module_v1() { return static_cast<int>(std::to_string(12345).size()); }|-include string -s -Wl,--version-script='"$map"'|--musl|needs libstdc++.so.6'
  'another machine|extern "C" int napi_register_module_v1() { return 0; }|-s -Wl,--version-script='"$map"'|--platform linux-arm64|not AArch64'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name source flags options expected <<<"$entry"
  file=$work/${name// /-}.so
  printf '%s\n' "$source" >"$work/case.cpp"
  # shellcheck disable=SC2086
  g++ -shared -fPIC -O1 -o "$file" "$work/case.cpp" $flags
  # shellcheck disable=SC2086
  if output=$(bash scripts/release/check-binary.sh $options "$file" 2>&1); then
    echo "FAIL $name: the check passed" >&2
    failures=$((failures + 1))
  elif [[ $output != *"$expected"* ]]; then
    printf 'FAIL %s: the check did not say "%s":\n%s\n' "$name" "$expected" "$output" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name" >&2
  fi
done

for binary in "$@"; do
  platform=$(basename "$(dirname "$binary")")
  if bash scripts/release/check-binary.sh --platform "$platform" --glibc-floor 2.28 "$binary" 2>/dev/null; then
    echo "ok   $binary passes" >&2
  else
    echo "FAIL $binary does not pass" >&2
    failures=$((failures + 1))
  fi
done
echo "check-binary-test: $failures failed" >&2
((failures == 0))
