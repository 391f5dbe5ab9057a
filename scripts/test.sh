#!/usr/bin/env bash
# Every test: builds (via setup), runs the core's GoogleTest suites and the module's node
# tests on the release build, then the core suites under ASan+UBSan and under TSan, and
# the node tests against an ASan build of the module.
# Between them it builds the npm packages' release binaries (scripts/release/prebuilds.sh), checks
# their symbol versions and exports, runs the node tests against this machine's glibc one and,
# under bun, against both musl ones, packs the packages, checks the sizes the docs give for
# them, and installs them from a local registry.
# The release binaries and the sanitizer trees are built in the background from the start of
# the release build's tests, at idle priority; each stage waits for the build it needs.
#   TARNEL_SANITIZERS=0  skips the sanitizer stages (a quick local run)
#   TARNEL_PREBUILDS=0   skips the release binaries
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each stage's header says how long the command has run, so that a log shows what CI's time
# goes to.
stage() { echo "== $1 (at ${SECONDS} s)" >&2; }

bash scripts/setup.sh
. scripts/lib/node-test-jobs.sh
. scripts/lib/core-test-jobs.sh

# CI configures the same build directories with warnings as errors.
ci=${CI:+ci-}
build_prebuilds() { bash scripts/release/prebuilds.sh; }
build_asan() {
  cmake --preset "${ci}asan" >/dev/null
  cmake --build --preset "${ci}asan" -j "$jobs"
}
build_tsan() {
  cmake --preset "${ci}tsan" >/dev/null
  cmake --build --preset "${ci}tsan" -j "$jobs"
}
# The later stages' builds, made while the release build's tests run (scripts/lib/build-queue.sh).
queued=()
[[ ${TARNEL_PREBUILDS:-1} != 0 ]] && queued+=(prebuilds)
[[ ${TARNEL_SANITIZERS:-1} != 0 ]] && queued+=(asan tsan)
. scripts/lib/build-queue.sh
((${#queued[@]} == 0)) || queue_start build/queue "${queued[@]}"

stage "release: core"
ctest --preset release -j "$(core_test_jobs)"
stage "release: module"
# The files by name: given the folder, node would also run the fixtures in test/support/.
node --test --test-concurrency="$(node_test_jobs)" tarnel-node/test/*/*.test.js
bash scripts/release/check-binary.sh build/Release/tarnel.node
# Every read a watcher makes on git's caches checked against plain reads around it.
stage "release: watched reads verified"
TARNEL_WATCH_VERIFY=1 node --test tarnel-node/test/watch/watch-random.test.js
stage "release: every test file under Node 22, 24 and 26"
bash scripts/configs/node-versions-tests.sh

# Kernels before 5.3 and older container profiles refuse pidfds: the same tests again under
# a filter that fails them as those do (ENOSYS, then EPERM; clone3 with ENOSYS in both).
# The module's reads, watches and aborts (scripts/lib/test-subset.sh) keep CI within its time.
. scripts/lib/test-subset.sh
mapfile -t subset < <(subset_test_files "$PWD")
for refusal in enosys eperm; do
  stage "release without pidfds ($refusal): core and module"
  build/Release/tarnel-core/test/seccomp-launch "$refusal" ctest --preset release -j "$(core_test_jobs)"
  build/Release/tarnel-core/test/seccomp-launch "$refusal" node --test --test-concurrency="$(node_test_jobs)" "${subset[@]}"
done

# The binaries come from the queue (scripts/release/prebuilds.sh, with its symbol checks).
if [[ ${TARNEL_PREBUILDS:-1} != 0 ]]; then
  stage "release binaries: build, symbol check, module tests"
  queue_wait prebuilds
  bash scripts/configs/check-binary-test.sh prebuilds/linux-x64-gnu/tarnel.node prebuilds/linux-arm64-gnu/tarnel.node
  bash scripts/configs/prebuild-module-tests.sh
  # The musl binaries under bun's musl build; then the packages through a local registry.
  bash scripts/configs/musl-module-tests.sh
  npm run --silent release
  TARNEL_RELEASE_FIGURES=1 node --test tarnel-node/test/module/figures.test.js
  bash scripts/configs/registry-install-test.sh
fi

if [[ ${TARNEL_SANITIZERS:-1} == 0 ]]; then exit 0; fi

stage "asan: core and module"
queue_wait asan
ctest --preset asan -j "$(core_test_jobs)"
bash scripts/configs/asan-module-tests.sh build/asan/tarnel.node

stage "tsan: core"
queue_wait tsan
# TSan's shadow memory needs the default mmap layout; CI kernels with high ASLR entropy break it.
setarch "$(uname -m)" -R ctest --preset tsan -j "$(core_test_jobs)"
stage "done"
