# Sourced. How many test files node --test runs at once: its default is one fewer than the
# cores, so one at a time on two, where the module's files spend most of their time waiting
# for git and for the file system's events. Four at a time there took the release build's
# files from 176 s to 91 s on two cores.
#   TARNEL_NODE_TEST_JOBS  overrides it
node_test_jobs() {
  local cores
  cores=$(nproc)
  echo "${TARNEL_NODE_TEST_JOBS:-$((cores > 5 ? cores - 1 : 4))}"
}
