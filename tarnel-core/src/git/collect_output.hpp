#pragma once

// Waiting for git while draining both of its pipes, under the read's deadline.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "git/deadline.hpp"
#include "git/spawn_git.hpp"

namespace tarnel {

inline constexpr std::size_t READ_CHUNK_SIZE = 8192;

enum class CollectErrorKind : std::uint8_t { Wait, Read, LimitExceeded };

struct CollectError {
  CollectErrorKind kind;
  std::string_view stream;  // "stdout" or "stderr"; empty for Wait
  std::error_code error;    // empty for LimitExceeded
};

struct CollectOutcome {
  enum class Kind : std::uint8_t { Finished, Failed, TimedOut, Cancelled };
  Kind kind;
  int raw_status = 0;                   // Finished
  std::optional<CollectError> error{};  // Failed
};

// Reads the pipe to its end into `buffer`, keeping at most `limit` bytes. A cancellation of
// the awaiting coroutine ends it with a Read error of asio::error::operation_aborted.
asio::awaitable<std::optional<CollectError>> read_limited(asio::posix::stream_descriptor& pipe,
                                                          std::string& buffer, std::size_t limit,
                                                          std::string_view stream);

// Waits for git's exit while draining both pipes, until all three are done, one fails, the
// deadline passes, or the awaiting coroutine is cancelled (Cancelled). What completed in the
// same wake-up as the deadline counts: a success as Finished, a failure as Failed.
asio::awaitable<CollectOutcome> collect_output(GitChild& child, std::string& out_buffer,
                                               std::string& err_buffer, std::size_t limit,
                                               Deadline deadline);

// Kills git and reaps it once its exit is seen, or blocking if that wait is cancelled too.
asio::awaitable<void> stop_git(GitChild& child);

// stop_git, then salvages stderr for at most STDERR_DRAIN_WINDOW.
asio::awaitable<void> abort_git(GitChild& child, std::string& err_buffer, std::size_t limit);

// Text of an error as messages show it: "<strerror> (os error N)" for system errors.
std::string error_text(const std::error_code& error);

}  // namespace tarnel
