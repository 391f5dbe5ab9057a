# Sourced. The module's test files that the extra configurations run: a release binary
# instead of the build's, a kernel without pidfds. Reads, details, aborts, watches, the
# process's lifetime and the loader; the build's own binary runs every file, and so does
# every configuration with TARNEL_ALL_FILES=1.
SUBSET_TEST_FILES=(read/outcome read/details read/abort watch/watch watch/watch-lifecycle module/lifecycle module/load-binary)

# subset_test_files ROOT: the paths of those files under ROOT/tarnel-node/test.
subset_test_files() {
  local root=$1 name
  if [[ ${TARNEL_ALL_FILES:-0} == 1 ]]; then
    printf '%s\n' "$root"/tarnel-node/test/*/*.test.js
    return
  fi
  for name in "${SUBSET_TEST_FILES[@]}"; do printf '%s\n' "$root/tarnel-node/test/$name.test.js"; done
}
