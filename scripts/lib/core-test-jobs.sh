# Sourced. How many core tests ctest runs at once: four a core, at most 16. Most of the
# core's tests wait (for a fake git's pause, a deadline, a debounce), so one a core left the
# two cores of CI mostly idle.
#   TARNEL_CORE_TEST_JOBS  overrides it
core_test_jobs() {
  local cores
  cores=$(nproc)
  echo "${TARNEL_CORE_TEST_JOBS:-$((cores * 4 < 16 ? cores * 4 : 16))}"
}
