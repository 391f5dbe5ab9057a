#pragma once

// Learning that git exited without reaping it: its pidfd, or, without pidfds, a thread that
// waits and then makes an eventfd readable. The reap itself stays with git's owner.

#include <pthread.h>
#include <sys/types.h>

#include <expected>
#include <optional>

#include "sys/unique_fd.hpp"

namespace tarnel {

// Without pidfds (Linux before 5.3, or a seccomp profile that refuses them) a thread of
// its own waits for git's exit, without reaping it, and then makes an eventfd readable.
class ExitWaiter {
 public:
  ExitWaiter() noexcept = default;
  // Starts the thread for `pid`, which writes to `event_fd` once git has exited; an errno.
  static std::expected<ExitWaiter, int> start(pid_t pid, int event_fd) noexcept;
  ExitWaiter(ExitWaiter&& other) noexcept;
  ExitWaiter& operator=(ExitWaiter&&) = delete;
  ExitWaiter(const ExitWaiter&) = delete;
  ExitWaiter& operator=(const ExitWaiter&) = delete;
  ~ExitWaiter() { join(); }

  // Returns once git has exited (at once when there is no thread).
  void join() noexcept;

 private:
  std::optional<pthread_t> thread_;
};

// A descriptor that becomes readable when git exits: its pidfd, or an eventfd that an
// ExitWaiter will write to (the waiter is started once the descriptor is registered, so that
// nothing can fail while its thread runs).
struct ExitWatch {
  UniqueFd fd;
  bool needs_waiter = false;
};

// The exit watch of `pid`, a child of this process; an errno.
std::expected<ExitWatch, int> open_exit_watch(pid_t pid) noexcept;

// waitpid for one child, retried on EINTR; its result as waitpid gives it.
pid_t wait_for(pid_t pid, int& status, int options) noexcept;

}  // namespace tarnel
