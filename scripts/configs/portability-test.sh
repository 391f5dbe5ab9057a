#!/usr/bin/env bash
# Loads the release binaries (prebuilds/, from `npm run prebuilds`) where users run them, and
# runs the glibc compatibility check and the module's node tests there:
#   linux-x64-gnu    a Debian 11 (bullseye, glibc 2.31) root made by debootstrap, with this
#                machine's node binary copied in (bullseye's own nodejs is 12);
#   linux-arm64-gnu  a Debian 12 arm64 root with Debian's arm64 nodejs, run under qemu-user
#                through binfmt_misc; and a Debian 11 arm64 root (glibc 2.31), where the
#                compatibility check runs and Debian 11's nodejs 12 loads the binary and
#                reads a repository.
# Tests that fail in a root whatever the binary (its git, its Node, the emulation) are listed
# below with their reasons; every other test must pass. The roots and each root's TAP output
# stay in build/portability/ for the next run. Needs root (debootstrap, chroot,
# mounts); installs debootstrap and qemu-user-static when missing. Takes long: the arm64
# roots are made and tested under emulation.
#   TARNEL_PORTABILITY_PLATFORMS  default "linux-x64-gnu linux-arm64-gnu"
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/debian-packages.sh
repo=$PWD
read -r -a platforms <<<"${TARNEL_PORTABILITY_PLATFORMS:-linux-x64-gnu linux-arm64-gnu}"
mirror=http://deb.debian.org/debian

if [[ $(id -u) -ne 0 ]]; then
  echo "portability-test: needs root (debootstrap, chroot)" >&2
  exit 1
fi
ensure_debian_packages portability-test debootstrap qemu-user-static binfmt-support

for platform in "${platforms[@]}"; do
  for file in "prebuilds/$platform/tarnel.node" "build/prebuild/$platform/build/glibc-compat-check"; do
    [[ -f $file ]] || { echo "portability-test: $file missing: run npm run prebuilds" >&2; exit 1; }
  done
done

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT

# Arm64 programs in a root run through the kernel's binfmt_misc handler for qemu: the static
# qemu, copied into the root where the handler names it.
enable_qemu() {
  local root=$1
  if [[ ! -f /proc/sys/fs/binfmt_misc/register ]]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
  local interpreter
  interpreter=$(sed -n 's/^interpreter //p' /proc/sys/fs/binfmt_misc/qemu-aarch64)
  mkdir -p "$root$(dirname "$interpreter")"
  cp /usr/bin/qemu-aarch64-static "$root$interpreter"
}

make_root() {
  local root=$1 suite=$2 arch=$3 include=$4
  local stamp="$suite $arch $include"
  if [[ -f $root/.made && $(cat "$root/.made") == "$stamp" ]]; then return; fi
  echo "portability-test: making the $suite $arch root ($include)" >&2
  rm -rf "$root"
  mkdir -p "$root"
  if [[ $arch == "$(dpkg --print-architecture)" ]]; then
    debootstrap --variant=minbase --include="$include" "$suite" "$root" "$mirror" >"$root.log" 2>&1
  else
    debootstrap --foreign --variant=minbase --arch="$arch" --include="$include" "$suite" "$root" "$mirror" >"$root.log" 2>&1
    enable_qemu "$root"
    chroot "$root" /debootstrap/debootstrap --second-stage >>"$root.log" 2>&1
  fi
  echo "$stamp" >"$root/.made"
}

enter() {
  local root=$1
  mountpoint -q "$root/proc" || { mount -t proc proc "$root/proc"; mounted+=("$root/proc"); }
  mountpoint -q "$root/dev" || { mount --bind /dev "$root/dev"; mounted+=("$root/dev"); }
}

in_root() {
  local root=$1
  shift
  # A login's usual variables: some tests compare what git sees with a fuller environment.
  chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root USER=root LOGNAME=root \
    SHELL=/bin/sh TERM=dumb TMPDIR=/tmp LANG=C.UTF-8 "$@"
}

# The package as it is installed, with this platform's binary only and no source build.
stage_package() {
  local root=$1 platform=$2
  rm -rf "$root/opt/tarnel" "$root/tmp/"*
  mkdir -p "$root/opt/tarnel/prebuilds/$platform"
  bash scripts/configs/copy-package.sh "$root/opt/tarnel"
  cp "prebuilds/$platform/tarnel.node" "prebuilds/$platform/manifest.json" "$root/opt/tarnel/prebuilds/$platform/"
  cp "build/prebuild/$platform/build/glibc-compat-check" "$root/opt/"
}

# Debian 11's own nodejs (12.22, Node-API 8) is too old for node --test and for the
# package's JavaScript, but can load the binary and read a repository.
read_with_old_node() {
  local root=$1 platform=$2
  in_root "$root" sh -c 'rm -rf /tmp/repo && git init -q /tmp/repo && echo x >/tmp/repo/new-file'
  in_root "$root" node -e '
    const file = process.argv[1];
    const addon = { exports: {} };
    process.dlopen(addon, file);
    addon.exports.readWorktreeState("/tmp/repo", process.env).then((outcome) => {
      if (!outcome.state || outcome.state.paths.join() !== "new-file") {
        console.error(JSON.stringify(outcome));
        process.exit(1);
      }
      console.log(`node ${process.version} loaded ${file} and read /tmp/repo: ${JSON.stringify(outcome.state.paths)}`);
    });' "/opt/tarnel/prebuilds/$platform/tarnel.node"
}

# Tests that fail in a root whatever the binary, because of its git, its Node or the
# emulation, each with its reason: they still run, and the root passes when exactly these
# fail (one that passes there fails the root too, so that the list stays true). Names as
# node --test prints them after "not ok N - ".
# Debian 11's git 2.30.2:
BULLSEYE_AMD64_FAILURES=(
  # git prints porcelain v2's "# stash N" header from 2.35 on; before, stashCount is always
  # 0 (docs/api.md, stash: true)
  'stash count: 0, 1 and 3'
  'docs/api.md: the status bar functions run as written and answer'
  'tarnel-status --prompt: one line with each part that is not zero'
  # GIT_CONFIG_COUNT configures git from 2.31 on: the test first checks that the names change
  # what git does, and in 2.30 they do not; its parent test fails with it
  'GIT_CONFIG_COUNT GIT_CONFIG_KEY_0 GIT_CONFIG_VALUE_0'
  'no environment entry can redirect or reconfigure git'
)
# Debian 12's nodejs 18 under qemu-user:
BOOKWORM_ARM64_FAILURES=(
  # Node accepts --expose-gc in NODE_OPTIONS from 20.18 on; 18 refuses to start
  'outcomes collected while running and at exit free their paths once'
  # every git they start forks the whole emulator: the generated streams take past their
  # 180 s, the 10,000 mixed calls past their 240 s
  'generated streams: the module agrees with the reference on every one'
  '10,000 mixed calls, 500 in flight: all settle once, nothing is left behind'
)

# Whether exactly the tests that the array named KNOWN lists failed in the TAP file LOG.
only_known_failures() {
  local log=$1
  local -n known=$2
  local failed expected name ok=0
  if ! grep -q '^# tests [0-9]' "$log"; then
    echo "portability-test: the node tests ended before their summary" >&2
    return 1
  fi
  failed=$(sed -n 's/^ *not ok [0-9]* - //p' "$log" | sort -u)
  expected=$(printf '%s\n' "${known[@]}" | sort -u)
  while IFS= read -r name; do
    [[ -n $name ]] || continue
    if grep -qxF -- "$name" <<<"$failed"; then
      echo "portability-test: failed, as it does in this root whatever the binary: $name" >&2
    else
      echo "portability-test: passed, though listed as failing in this root: $name" >&2
      ok=1
    fi
  done <<<"$expected"
  while IFS= read -r name; do
    [[ -n $name ]] || continue
    grep -qxF -- "$name" <<<"$expected" && continue
    echo "portability-test: FAILED: $name" >&2
    ok=1
  done <<<"$failed"
  return $ok
}

# Runs the checks in ROOT; with KNOWN (the name of an array above) also the node tests.
check_in_root() {
  local root=$1 platform=$2 known=${3:-}
  stage_package "$root" "$platform"
  enter "$root"
  echo "== $platform in $(in_root "$root" sh -c '. /etc/os-release; echo "$PRETTY_NAME"'), $(in_root "$root" ldd --version | head -n1)" >&2
  # Called where a failure does not stop the script: each step says so itself.
  in_root "$root" /opt/glibc-compat-check || return 1
  if [[ -n $known ]]; then
    in_root "$root" node -e '
      const { loadBinary } = require("/opt/tarnel/lib/load-binary.js");
      const seen = [];
      loadBinary({ load: (file) => { seen.push(file); return require(file); } });
      console.log(`node ${process.version} loaded ${seen.join(", ")}`);' || return 1
    # Some tests open the file at the source build's place directly: the same binary there.
    mkdir -p "$root/opt/tarnel/build/Release"
    cp "prebuilds/$platform/tarnel.node" "$root/opt/tarnel/build/Release/"
    # The README's abort example reads the package's own folder, a worktree in a clone.
    in_root "$root" git init -q /opt/tarnel || return 1
    # Under qemu every spawn forks the whole emulator: the abort stress test's 10,000 calls
    # run past its 240 s.
    local stress_calls=10000
    [[ $platform == linux-arm64-gnu ]] && stress_calls=2000
    # The files by name, as seen from inside the root: given the folder, node would also run
    # the fixtures in test/support/.
    local files=("$root"/opt/tarnel/tarnel-node/test/*/*.test.js)
    files=("${files[@]#"$root"}")
    in_root "$root" env TARNEL_SKIP_SLOW=1 TARNEL_STRESS_CALLS=$stress_calls \
      node --test "${files[@]}" | tee "$root.tap" || true
    only_known_failures "$root.tap" "$known"
  else
    read_with_old_node "$root" "$platform"
  fi
}

status=0
for platform in "${platforms[@]}"; do
  case $platform in
    linux-x64-gnu)
      root=$repo/build/portability/bullseye-amd64
      make_root "$root" bullseye amd64 git,binutils
      mkdir -p "$root/usr/local/bin"
      cp "$(command -v node)" "$root/usr/local/bin/node"
      check_in_root "$root" linux-x64-gnu BULLSEYE_AMD64_FAILURES || status=1
      ;;
    linux-arm64-gnu)
      root=$repo/build/portability/bookworm-arm64
      make_root "$root" bookworm arm64 nodejs,git,binutils
      enable_qemu "$root"
      check_in_root "$root" linux-arm64-gnu BOOKWORM_ARM64_FAILURES || status=1
      root=$repo/build/portability/bullseye-arm64
      make_root "$root" bullseye arm64 git,nodejs
      enable_qemu "$root"
      check_in_root "$root" linux-arm64-gnu || status=1
      ;;
    *) echo "portability-test: unknown platform $platform" >&2; exit 2 ;;
  esac
done
exit $status
