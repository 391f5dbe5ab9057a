#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::test {

// Open descriptors of this process with what each refers to.
std::map<int, std::string> open_fds();
// Targets of the descriptors of this process that an exec would keep open.
std::vector<std::string> inheritable_fd_targets();
// Processes whose parent is this process, zombies included.
std::vector<pid_t> child_pids();
// True while `pid` exists and is not a zombie.
bool process_running(pid_t pid);
// Single-letter process state from /proc ('Z' for a zombie), or 0 when there is none.
char process_state(pid_t pid);
// SIGKILL to a process this test left running elsewhere (a descendant of a fake git).
void kill_pid_in_file(const std::string& path);

// Every test of the git step ends with no child, no zombie, no new descriptor, and every
// permit of the process limit given back.
class LeakCheckedTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::map<int, std::string> fds_before_;
};

// SIGPIPE ignored in this process for the guard's lifetime.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe();
  ~IgnoredSigpipe();
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  struct sigaction previous_{};
};

// Sets (or, with no value, removes) a variable of this process's environment and puts
// back what was there when it goes.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Bit mask of the signals a process ignores, as /proc/<pid>/status shows it in a line
// "SigIgn:\t<hex>"; `status` is that file's content.
unsigned long long ignored_signal_mask(const std::string& status);

}  // namespace tarnel::test
