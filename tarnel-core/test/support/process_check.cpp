/*
 * Looks at this process and others through /proc, and holds guards for process-wide state.
 * LeakCheckedTest compares descriptor snapshots from SetUp and TearDown. IgnoredSigpipe and
 * ScopedEnvVar save the old setting on construction and restore it on destruction, so nested
 * guards must end in reverse order.
 */
#include "support/process_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "git/process_limit.hpp"
#include "support/temp_dir.hpp"
#include "watch/reads/private_dir_reaper.hpp"

namespace tarnel::test {
namespace {

std::string link_target(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink adds no terminator, so the length comes from its result.
  return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

bool all_digits(const char* text) {
  if (*text == 0) return false;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

std::map<int, std::string> open_fds() {
  std::map<int, std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!all_digits(entry->d_name)) continue;
    const int fd = std::atoi(entry->d_name);
    // The descriptor of this listing itself is closed before returning and must not count as open.
    if (fd == own) continue;
    fds[fd] = link_target("/proc/self/fd/" + std::string(entry->d_name));
  }
  ::closedir(dir);
  return fds;
}

std::vector<std::string> inheritable_fd_targets() {
  std::vector<std::string> targets;
  for (const auto& [fd, target] : open_fds()) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor closed since the listing gives -1 and is left out.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) targets.push_back(target);
  }
  return targets;
}

std::vector<pid_t> child_pids() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return children;
  while (const dirent* entry = ::readdir(dir)) {
    if (!all_digits(entry->d_name)) continue;
    const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
    // The command name in parentheses may hold anything; the fields after it do not.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7" the last parenthesis is the one after b, which leaves state S and parent
    // 7.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  ::closedir(dir);
  return children;
}

char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  // Skips the parenthesis and the space: in "42 (sh) Z 1" they are at 6 and 7, the state at 8.
  return stat[close + 2];
}

bool process_running(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

void kill_pid_in_file(const std::string& path) {
  const std::string text = read_file(path);
  const long pid = std::atol(text.c_str());
  // atol gives 0 for text without a number, and kill would take 0 as this process's own group, -1
  // as every process it may signal.
  if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void LeakCheckedTest::SetUp() {
  ASSERT_TRUE(child_pids().empty()) << "a child was left by an earlier test";
  // The reaper's descriptor is the process's for its whole life, from its first watcher on.
  watch::start_private_dir_reaper();
  fds_before_ = open_fds();
}

void LeakCheckedTest::TearDown() {
  EXPECT_TRUE(child_pids().empty()) << "a git process (or a zombie) outlived the test";
  // Number and target both count, so a descriptor reopened on something else fails too.
  EXPECT_EQ(open_fds(), fds_before_) << "descriptors opened by the test are still open";
  EXPECT_EQ(GIT_PROCESS_LIMIT.available(), GIT_PROCESS_LIMIT_PERMITS);
  EXPECT_EQ(GIT_PROCESS_LIMIT.waiting(), 0U);
}

IgnoredSigpipe::IgnoredSigpipe() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous_);
}

IgnoredSigpipe::~IgnoredSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

ScopedEnvVar::ScopedEnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer. With no old value saved_
  // stays empty, and the destructor removes the variable.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvVar::~ScopedEnvVar() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

unsigned long long ignored_signal_mask(const std::string& status) {
  const std::size_t at = status.find("SigIgn:");
  // Without the line every bit is set, so each signal looks ignored.
  if (at == std::string::npos) return ~0ULL;
  // Skips the 7 characters of the label; strtoull passes over the tab. Signal n is bit n-1, so
  // SIGPIPE, 13, is 0x1000.
  return std::strtoull(status.c_str() + at + 7, nullptr, 16);
}

}  // namespace tarnel::test
