#pragma once

// Starting `git status` and collecting what it writes. Everything here runs on the
// read's strand of the worker runtime.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "tarnel/failure.hpp"

namespace tarnel {

struct EnvPair {
  std::string name;   // arbitrary bytes
  std::string value;  // arbitrary bytes

  friend bool operator==(const EnvPair&, const EnvPair&) = default;
};
using EnvList = std::vector<EnvPair>;

struct ForcedEnvPair {
  std::string_view name;
  std::string_view value;
};

// Always given to git, appended in this order after the scrubbed base.
inline constexpr std::array<ForcedEnvPair, 5> FORCED_GIT_ENV{{
    {"LC_ALL", "C"},
    {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},
}};

inline constexpr std::array<std::string_view, 6> GIT_STATUS_ARGS{
    "status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind", "-z"};

inline constexpr std::size_t READ_CHUNK_SIZE = 8192;
inline constexpr std::chrono::milliseconds STDERR_DRAIN_WINDOW{100};

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// True for names through which repository discovery could be redirected or
// configuration injected (ASCII-case-insensitive; names that are not UTF-8 pass).
bool is_scrubbed_env_name(std::string_view name) noexcept;

// The scrubbed base (the process environment when absent) followed by FORCED_GIT_ENV.
EnvList git_environment(const std::optional<EnvList>& base);

struct GitCommand {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::string working_directory;  // byte for byte as the caller gave it
  EnvList env;                    // replaces the whole environment
  bool kill_on_drop = true;
};

GitCommand git_status_command(std::string_view directory, EnvList env);

// Why a start failed: an errno value, or a NUL byte in the data handed to the system.
struct SpawnError {
  int error_number = 0;
  bool nul_byte = false;
};

ReadFailure classify_spawn_error(SpawnError error, std::string_view directory);

// The running git: one owner of its pid, its pidfd and both pipe read ends.
// Destroying it before git was reaped kills git with SIGKILL and reaps it.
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

  // Moves a pipe read end out; each is present exactly once.
  std::optional<asio::posix::stream_descriptor> take_stdout() noexcept;
  std::optional<asio::posix::stream_descriptor> take_stderr() noexcept;

  // Awaits exit through the pidfd, then reaps. Returns the raw wait status.
  asio::awaitable<std::expected<int, std::error_code>> wait();

  // SIGKILL unless already reaped; errors are ignored.
  void kill() noexcept;
  // Blocking reap after a kill; errors are ignored.
  void reap_blocking() noexcept;

 private:
  pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
  std::optional<asio::posix::stream_descriptor> stdout_;
  std::optional<asio::posix::stream_descriptor> stderr_;
  std::optional<int> raw_status_;
};

// Starts git with stdin from /dev/null, stdout and stderr on pipes, in `directory`,
// with exactly cmd.env, resolving cmd.program through that environment's PATH.
std::expected<GitChild, ReadFailure> spawn_git(const asio::any_io_executor& executor,
                                               const GitCommand& cmd,
                                               std::string_view directory);

enum class CollectErrorKind : std::uint8_t { Wait, Read, LimitExceeded };

struct CollectError {
  CollectErrorKind kind;
  std::string_view stream;  // "stdout" or "stderr"; empty for Wait
  std::error_code error;    // empty for LimitExceeded
};

struct CollectOutcome {
  enum class Kind : std::uint8_t { Finished, Failed, TimedOut };
  Kind kind;
  int raw_status = 0;  // Finished
  std::optional<CollectError> error{};  // Failed
};

// Reads the pipe to its end into `buffer`, keeping at most `limit` bytes.
asio::awaitable<std::optional<CollectError>> read_limited(asio::posix::stream_descriptor& pipe,
                                                          std::string& buffer, std::size_t limit,
                                                          std::string_view stream);

// Waits for git's exit while draining both pipes, until all three are done or the
// deadline passes. Work that finished in the same wake-up as the deadline counts.
asio::awaitable<CollectOutcome> collect_output(GitChild& child,
                                               asio::posix::stream_descriptor& out,
                                               asio::posix::stream_descriptor& err,
                                               std::string& out_buffer, std::string& err_buffer,
                                               std::size_t limit, Deadline deadline);

// Kills and reaps git, then salvages stderr for at most STDERR_DRAIN_WINDOW.
asio::awaitable<void> abort_git(GitChild& child, asio::posix::stream_descriptor& err,
                                std::string& err_buffer, std::size_t limit);

// Text of an error as messages show it: "<strerror> (os error N)" for system errors.
std::string error_text(const std::error_code& error);

}  // namespace tarnel
