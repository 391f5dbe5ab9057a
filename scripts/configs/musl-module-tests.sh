#!/usr/bin/env bash
# Runs the module's node tests against the musl release binaries (prebuilds/linux-*-musl,
# from `npm run prebuilds`) under bun's musl build, a Node-API host that runs on musl here
# (no musl build of Node is in Debian or on npm), on Debian's musl loader:
#   linux-x64-musl    natively;
#   linux-arm64-musl  under qemu-user, through binfmt_misc (needs root to register it).
# Each runs in a copy of the package as installed, with only that binary; the loader must
# pick it under bun (which detects musl), then `bun test` runs the test files.
#
# bun's musl build needs a musl system's libstdc++.so.6 and libgcc_s.so.1, which Debian does
# not package. Debian's own glibc builds of the two load under musl's loader once a few
# glibc-only entry points are supplied (scripts/configs/musl-host/glibc-shim.c, built by zig). The
# host is a copy of bun with RUNPATH $ORIGIN beside the two and the shim, so that it runs,
# and so does every child a test starts with process.execPath, in any environment.
#
# Tests that depend on Node itself rather than on the binary are left out, each with its
# reason (EXCLUDED); every other test must pass. Both run the files of EMULATED unless
# TARNEL_MUSL_ALL=1: every file takes 3.6 minutes on x64 and about ten times that under
# emulation, more than the test command can give on two cores.
#   TARNEL_MUSL_PLATFORMS  default "linux-x64-musl linux-arm64-musl"
#   TARNEL_MUSL_ALL        1: every test file
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/debian-packages.sh
. scripts/lib/npm-fetch.sh
repo=$PWD
read -r -a platforms <<<"${TARNEL_MUSL_PLATFORMS:-linux-x64-musl linux-arm64-musl}"

declare -A bun_package=(
  [linux-x64-musl]=@oven/bun-linux-x64-musl@1.4.4
  [linux-arm64-musl]=@oven/bun-linux-aarch64-musl@1.4.4)
declare -A bun_integrity=(
  [linux-x64-musl]=sha512-lEEjNOJJrbGZu2NVcPI4uXdILcpspezWkA8R/Jr0RCGhM6zQd0Y7JBIIKNAmbX59EeWpeEz7Q78iLbpcAUypUA==
  [linux-arm64-musl]=sha512-QFd0P+mHJxbZFbUla4MgiE5OwxysHaUIYxL2pPNkpWtaI7v4ShOpr8OhBmsuyB0xn5rv/ZJnPsj2y8+bB9+g/A==)
declare -A zig_target=([linux-x64-musl]=x86_64-linux-musl [linux-arm64-musl]=aarch64-linux-musl)
declare -A gnu_libs=([linux-x64-musl]=/usr/lib/x86_64-linux-gnu [linux-arm64-musl]=/usr/aarch64-linux-gnu/lib)

# Tests left out, as regular expressions on their names. All but the last fail the same way
# under bun's glibc build (@oven/bun-linux-x64) with the glibc binary, which passes them under
# Node: they exercise Node's own behaviour, not the binary's.
EXCLUDED=(
  # built-ins replaced before require and during a read
  'patched built-ins never make require throw'
  'paths are the same strings whatever a caller patched, before or after require'
  # globalThis.gc (node --expose-gc)
  'outcomes collected while running and at exit free their paths once'
  'callers. setters and replaced built-ins never see or change the entries'
  # the process's exit and environment teardown with work in flight
  'process exit with calls in flight keeps the exit code'
  'unref\(\): the process exits with a git running, and the git goes too'
  # node --no-addons
  'add-ons disabled: the real require says so first'
  # the abort example in docs/api.md (AbortSignal.timeout)
  'the abort example runs as written and answers'
  # the stream's test-only export (TARNEL_TEST_EXPORTS at load)
  'values arrive in order, then the native side closes once'
  'a close from the native side can carry an error'
  'a close from JavaScript cancels the work and nothing arrives after it'
  'a value that cannot be encoded closes the stream with the pending exception'
  'the handle.s methods refuse other receivers'
  'the callbacks must be functions, and nothing starts otherwise'
  # worker_threads terminate with work in flight (the second timed out in 1 of 2 runs on two
  # cores: bun's worker teardown, which the stream test waits for)
  'a worker terminated with a git running leaves no git, thread or descriptor'
  'the teardown of a worker thread or of the process closes open streams'
  # 500 calls in flight from one driver
  '10,000 mixed calls, 500 in flight'
  # Node's own messages for wrong option types
  'argument errors are thrown at once'
  # musl's text for EMFILE is "No file descriptors available", glibc's "Too many open
  # files": io messages carry the C library's description, and the test names glibc's.
  'out of file descriptors: .could not start git., nothing leaks, and reads recover'
)

# Reads, details, aborts, watches and the loader: what differs between binaries.
EMULATED=(read/outcome read/details read/abort watch/watch module/load-binary)

packages=(musl)
for platform in "${platforms[@]}"; do
  [[ -n ${bun_package[$platform]:-} ]] || { echo "musl-module-tests: unknown platform $platform" >&2; exit 2; }
  [[ -f prebuilds/$platform/tarnel.node ]] || { echo "musl-module-tests: prebuilds/$platform/tarnel.node missing: run npm run prebuilds" >&2; exit 1; }
  [[ $platform == linux-arm64-musl ]] && packages+=(musl:arm64 qemu-user-static binfmt-support libstdc++6-arm64-cross)
done
ensure_debian_packages musl-module-tests "${packages[@]}" patchelf
zig=build/prebuild/zig/zig
[[ -x $zig ]] || { echo "musl-module-tests: no zig in build/prebuild/zig: run npm run prebuilds" >&2; exit 1; }

make_host() {
  local platform=$1 host=build/musl-host/$1 tarball
  tarball=$(fetch_npm "${bun_package[$platform]}" "${bun_integrity[$platform]}")
  rm -rf "$host" && mkdir -p "$host"
  tar -xzOf "$tarball" package/bin/bun >"$host/bun"
  chmod +x "$host/bun"
  cp "${gnu_libs[$platform]}/libstdc++.so.6" "${gnu_libs[$platform]}/libgcc_s.so.1" "$host/"
  "$zig" cc -target "${zig_target[$platform]}" -shared -O2 -o "$host/libglibc-shim.so" scripts/configs/musl-host/glibc-shim.c
  patchelf --set-rpath '$ORIGIN' "$host/bun"
  # The command-line tests start bin/tarnel-status through `#!/usr/bin/env node`: bun answers
  # as node when called by that name.
  ln -s bun "$host/node"
  # The x64 libstdc++ names glibc's loader as a library; the shim stands in for it.
  if readelf -d "$host/libstdc++.so.6" | grep -q 'NEEDED.*ld-linux'; then
    patchelf --remove-needed "$(readelf -d "$host/libstdc++.so.6" | sed -n 's/.*NEEDED.*\[\(ld-linux[^]]*\)\]/\1/p')" "$host/libstdc++.so.6"
  fi
  for lib in libstdc++.so.6 libgcc_s.so.1; do
    patchelf --add-needed libglibc-shim.so --set-rpath '$ORIGIN' "$host/$lib"
  done
}

# Arm64 programs, and the fake gits they start with bun as interpreter, run through the
# kernel's binfmt_misc handler for qemu.
enable_qemu() {
  if [[ ! -f /proc/sys/fs/binfmt_misc/register ]]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
  [[ -f /proc/sys/fs/binfmt_misc/qemu-aarch64 ]] || { echo "musl-module-tests: qemu-aarch64 is not registered with binfmt_misc" >&2; exit 1; }
}

# A run far past its usual time (under a minute natively, two to three under emulation) is
# a hang to find while it lasts: what every process under it and each of their threads
# waits in, as the kernel sees it, goes to standard error once.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do echo "$child"; descendants "$child"; done
}
report_if_still_running() {
  local pid=$1 after=$2 process task second
  for ((second = 0; second < after; second++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 1
  done
  echo "musl-module-tests: still running after $after s; processes, threads and what they wait in:" >&2
  for process in "$pid" $(descendants "$pid"); do
    [[ -d /proc/$process ]] || continue
    echo "  $process $(tr '\0' ' ' </proc/"$process"/cmdline | cut -c1-160)" >&2
    for task in /proc/"$process"/task/*; do
      echo "    ${task##*/} $(cat "$task/comm") $(cut -d' ' -f3 "$task/stat") $(cat "$task/wchan")" >&2
    done
  done
}

exclude=$(IFS='|'; echo "${EXCLUDED[*]}")
status=0
for platform in "${platforms[@]}"; do
  [[ $platform == linux-arm64-musl ]] && enable_qemu
  make_host "$platform"
  bun=$repo/build/musl-host/$platform/bun
  pkg=$repo/build/musl-package/$platform
  rm -rf "$pkg" && mkdir -p "$pkg/prebuilds/$platform"
  bash scripts/configs/copy-package.sh "$pkg"
  cp "prebuilds/$platform/tarnel.node" "prebuilds/$platform/manifest.json" "$pkg/prebuilds/$platform/"
  echo "== $platform: bun $("$bun" --version) on $(readlink -f "/lib/ld-musl-${zig_target[$platform]%%-*}.so.1")" >&2
  "$bun" -e '
    const { loadBinary, detectLibc } = require(process.argv[1] + "/lib/load-binary.js");
    const seen = [];
    loadBinary({ load: (file) => { seen.push(file); return require(file); } });
    const want = process.argv[1] + "/prebuilds/" + process.argv[2] + "/tarnel.node";
    if (detectLibc() !== "musl" || seen.join() !== want) throw new Error(`the loader took ${seen.join()} on ${detectLibc()}, not ${want}`);
    console.log(`the loader took ${seen.join()} (${detectLibc()})`);' "$pkg" "$platform"
  # Some tests open the file at the source build's place directly: the same binary there.
  mkdir -p "$pkg/build/Release"
  cp "prebuilds/$platform/tarnel.node" "$pkg/build/Release/tarnel.node"
  log=$repo/build/musl-package/$platform.log
  files=("$pkg"/tarnel-node/test/*/*.test.js)
  if [[ ${TARNEL_MUSL_ALL:-0} != 1 ]]; then
    files=()
    for name in "${EMULATED[@]}"; do files+=("$pkg/tarnel-node/test/$name.test.js"); done
  fi
  # Under qemu every spawn forks the whole emulator: the abort stress test's 10,000 calls
  # took 63 s on two cores here, 100 s on fifteen, and past its 240 s on CI's machine.
  stress_calls=10000
  [[ $platform == linux-arm64-musl ]] && stress_calls=2000
  # bun test runs each file in one process; the name pattern keeps out the excluded tests.
  (cd "$pkg" && PATH="$(dirname "$bun"):$PATH" TARNEL_SKIP_SLOW=1 TARNEL_STRESS_CALLS=$stress_calls \
    "$bun" test --timeout 120000 \
    --test-name-pattern "^(?!.*($exclude))" "${files[@]}") >"$log" 2>&1 &
  run=$!
  report_if_still_running "$run" 300 &
  watchdog=$!
  wait "$run" || status=1
  wait "$watchdog" || true
  grep -E '^\(fail\)' "$log" >&2 || true
  echo "$platform: $(grep -E '^ *[0-9]+ (pass|fail|skip)$' "$log" | tr -s ' \n' ' ')(log: $log)" >&2
done
exit $status
