#pragma once

// Starting git, and the one owner of a running git.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "git/git_environment.hpp"
#include "tarnel/failure.hpp"

namespace tarnel {

// Why a start failed: an errno value, or a NUL byte in the data handed to the system.
struct SpawnError {
  int error_number = 0;
  bool nul_byte = false;
};

ReadFailure classify_spawn_error(SpawnError error, std::string_view directory);

// The running git: one owner of its pid, its pidfd and both pipe read ends, which exist
// for as long as it does. Destroying it before git was reaped kills git with SIGKILL and
// reaps it.
class GitChild {
 public:
  GitChild(pid_t pid, asio::posix::stream_descriptor pidfd, asio::posix::stream_descriptor out,
           asio::posix::stream_descriptor err) noexcept;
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

  // Awaits exit through the pidfd, then reaps. Returns the raw wait status.
  asio::awaitable<std::expected<int, std::error_code>> wait();

  // SIGKILL unless already reaped; errors are ignored.
  void kill() noexcept;
  // Blocking reap after a kill; errors are ignored.
  void reap_blocking() noexcept;

 private:
  pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
  asio::posix::stream_descriptor stdout_;
  asio::posix::stream_descriptor stderr_;
  std::optional<int> raw_status_;
};

// Starts git with stdin from /dev/null, stdout and stderr on pipes, in `directory`,
// with exactly cmd.env, resolving cmd.program through that environment's PATH.
// Call it only from a thread that lives as long as the read (see spawn_git.cpp).
std::expected<GitChild, ReadFailure> spawn_git(const asio::any_io_executor& executor,
                                               const GitCommand& cmd,
                                               std::string_view directory);

}  // namespace tarnel
