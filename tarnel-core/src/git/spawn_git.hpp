#pragma once

// Starting git, and the one owner of a running git.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "git/child_plan.hpp"
#include "git/exit_watch.hpp"
#include "git/git_environment.hpp"
#include "sys/unique_fd.hpp"
#include "tarnel/failure.hpp"

namespace tarnel {

// What the child has said of its exec, on the non-blocking pipe it writes to: the errno of
// the step that failed, or nothing, as the pipe closes on exec. With a real vfork the
// parent goes on only once the child has exec'd or exited, so the answer is there (or is
// the moment the exec closes the pipe). Where vfork runs as a fork (qemu-user runs it so)
// the parent goes on at once, and waiting here would hold a runtime thread, beyond any
// abort or budget, for as long as the child takes to reach its exec: the report is then
// pending, and read once git has ended (GitChild::exec_failure).
struct ExecReport {
  enum class Kind { started, failed, pending };
  Kind kind = Kind::started;
  int error_number = 0;  // when failed
};
ExecReport read_exec_report(int fd) noexcept;

ReadFailure classify_spawn_error(SpawnError error, std::string_view directory);

// The running git: one owner of its pid, the descriptor that becomes readable when it
// exits (its pidfd, or an ExitWaiter's eventfd), and both pipe read ends, which exist for
// as long as it does. Destroying it before git was reaped kills git with SIGKILL and reaps it.
class GitChild {
 public:
  GitChild(pid_t pid, asio::posix::stream_descriptor exit_fd, ExitWaiter waiter, asio::posix::stream_descriptor out,
           asio::posix::stream_descriptor err, UniqueFd exec_report = UniqueFd()) noexcept;
  GitChild(GitChild&& other) noexcept;
  GitChild& operator=(GitChild&&) = delete;
  GitChild(const GitChild&) = delete;
  GitChild& operator=(const GitChild&) = delete;
  ~GitChild();

  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return raw_status_.has_value(); }
  std::optional<int> raw_status() const noexcept { return raw_status_; }

  asio::posix::stream_descriptor& stdout_pipe() noexcept { return stdout_; }
  asio::posix::stream_descriptor& stderr_pipe() noexcept { return stderr_; }

  // Awaits the exit, then reaps. Returns the raw wait status.
  asio::awaitable<std::expected<int, std::error_code>> wait();

  // The failure of an exec that failed after the start returned with its report pending
  // (see ExecReport), as spawn_git would have given it; asked once git has been reaped,
  // when the report is complete.
  std::optional<ReadFailure> exec_failure(std::string_view directory);

  // SIGKILL unless already reaped; errors are ignored.
  void kill() noexcept;
  // Blocking reap after a kill; errors are ignored.
  void reap_blocking() noexcept;

 private:
  pid_t pid_;
  asio::posix::stream_descriptor exit_fd_;
  // After exit_fd_, so that its thread has ended before the descriptor it writes to closes.
  ExitWaiter waiter_;
  asio::posix::stream_descriptor stdout_;
  asio::posix::stream_descriptor stderr_;
  UniqueFd exec_report_;  // only while the exec's report is pending
  std::optional<int> raw_status_;
};

// Starts git with stdin from /dev/null, stdout and stderr on pipes, in `directory`,
// with exactly cmd.env, resolving cmd.program through that environment's PATH.
// Call it only from a thread that lives as long as the read (see spawn_git.cpp).
std::expected<GitChild, ReadFailure> spawn_git(const asio::any_io_executor& executor, const GitCommand& cmd,
                                               std::string_view directory);

}  // namespace tarnel
