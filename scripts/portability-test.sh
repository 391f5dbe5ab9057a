#!/usr/bin/env bash
# Loads the release binaries (prebuilds/, from `npm run prebuilds`) where users run them, and
# runs the glibc compatibility check and the module's node tests there:
#   linux-x64-gnu    a Debian 11 (bullseye, glibc 2.31) root made by debootstrap, with this
#                machine's node binary copied in (bullseye's own nodejs is 12);
#   linux-arm64-gnu  a Debian 12 arm64 root with Debian's arm64 nodejs, run under qemu-user
#                through binfmt_misc; and a Debian 11 arm64 root (glibc 2.31), where the
#                compatibility check runs and Debian 11's nodejs 12 loads the binary and
#                reads a repository.
# The roots stay in build/portability/ for the next run. Needs root (debootstrap, chroot,
# mounts); installs debootstrap and qemu-user-static when missing. Takes long: the arm64
# roots are made and tested under emulation.
#   TARNEL_PORTABILITY_PLATFORMS  default "linux-x64-gnu linux-arm64-gnu"
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian-packages.sh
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
  bash scripts/copy-package.sh "$root/opt/tarnel"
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

check_in_root() {
  local root=$1 platform=$2 with_tests=$3
  stage_package "$root" "$platform"
  enter "$root"
  echo "== $platform in $(in_root "$root" sh -c '. /etc/os-release; echo "$PRETTY_NAME"'), $(in_root "$root" ldd --version | head -n1)" >&2
  in_root "$root" /opt/glibc-compat-check
  if [[ $with_tests == yes ]]; then
    in_root "$root" node -e '
      const { loadBinary } = require("/opt/tarnel/lib/load-binary.js");
      const seen = [];
      loadBinary({ load: (file) => { seen.push(file); return require(file); } });
      console.log(`node ${process.version} loaded ${seen.join(", ")}`);'
    # Some tests open the file at the source build's place directly: the same binary there.
    mkdir -p "$root/opt/tarnel/build/Release"
    cp "prebuilds/$platform/tarnel.node" "$root/opt/tarnel/build/Release/"
    in_root "$root" env TARNEL_SKIP_SLOW=1 node --test /opt/tarnel/tarnel-node/test/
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
      check_in_root "$root" linux-x64-gnu yes || status=1
      ;;
    linux-arm64-gnu)
      root=$repo/build/portability/bookworm-arm64
      make_root "$root" bookworm arm64 nodejs,git,binutils
      enable_qemu "$root"
      check_in_root "$root" linux-arm64-gnu yes || status=1
      root=$repo/build/portability/bullseye-arm64
      make_root "$root" bullseye arm64 git,nodejs
      enable_qemu "$root"
      check_in_root "$root" linux-arm64-gnu no || status=1
      ;;
    *) echo "portability-test: unknown platform $platform" >&2; exit 2 ;;
  esac
done
exit $status
