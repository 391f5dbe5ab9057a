#pragma once

// A watcher's private directory under the OS temporary directory, where the copy of the
// index and the hook's files live, and the sweep of those that processes left behind.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "watch/reads/refusal.hpp"

namespace tarnel::watch {

// Where the private directory goes: `temp_root` resolved, or /tmp when that lies in one of
// `keep_out` (the worktree, the git directory), where git would list the private files and
// their writes would start reads; a refusal when both do.
std::expected<std::string, FastPathRefusal> private_root(const std::string& temp_root,
                                                         const std::vector<std::string>& keep_out);

// The start time of process `pid` (clock ticks after boot, field 22 of its first thread's
// stat in /proc): with the pid, it tells a process from a later one that got the same pid.
// Nothing without /proc.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// A directory `tarnel-watch-<pid>-<start time>-locked-<count>-<random>` of mode 0700 under
// `temp_root`, removed with what it holds on destruction and, should the process exit first,
// by an atexit handler. It holds an exclusive flock on the directory itself for its whole
// life, taken before it has that name: the kernel drops it when the process ends however it
// ends, and another process sees it whatever PID namespace either is in. A process killed
// outright leaves the directory to its reaper (private_dir_reaper.hpp), and where that too is
// gone, to remove_abandoned_private_dirs().
class PrivateDir {
 public:
  static std::expected<PrivateDir, FastPathRefusal> create(const std::string& temp_root);
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::string& path() const noexcept { return path_; }
  // Whether the directory at path() is still the one made (a temporary-file cleaner may have
  // removed it, or something put another in its place).
  bool intact() const;

 private:
  PrivateDir(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  void remove() noexcept;
  std::string path_;
  int lock_fd_ = -1;  // the directory, opened and locked
};

// How long a directory still being made (not yet named, so not yet locked) is left alone.
inline constexpr std::time_t PRIVATE_DIR_GRACE_SECONDS = 60;

// Removes the private directories under `temp_root`, owned by this user, that no process
// holds: a locked-form one whose lock can be taken; one of the older form without a lock,
// only when no process here has its pid and start time; one a process left while making it,
// once PRIVATE_DIR_GRACE_SECONDS passed. Returns how many.
std::size_t remove_abandoned_private_dirs(const std::string& temp_root);

}  // namespace tarnel::watch
