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

// Reads of stderr, which is short when git says anything at all.
inline constexpr std::size_t READ_CHUNK_SIZE = 8192;
// What stdout's pipe is enlarged to once a read finds it full (where the system allows it).
inline constexpr int LARGE_PIPE_SIZE = 1024 * 1024;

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

// Takes git's stdout piece by piece as it is read, in place of a buffer that keeps it all.
class OutputConsumer {
 public:
  // A view for the call only.
  virtual void consume(std::string_view bytes) = 0;

 protected:
  ~OutputConsumer() = default;
};

// Keeps what it is given.
class KeepOutput final : public OutputConsumer {
 public:
  explicit KeepOutput(std::string& buffer) noexcept : buffer_(&buffer) {}
  void consume(std::string_view bytes) override { buffer_->append(bytes); }

 private:
  std::string* buffer_;
};

// Reads the pipe to its end, giving `consumer` at most `limit` bytes; one more is
// LimitExceeded. While git writes faster than the consumer takes it, the consumer runs behind
// the drain on the runtime's other thread (ParseBehind); either way it has taken every byte
// when this returns without an error. Cancellation as for read_limited.
asio::awaitable<std::optional<CollectError>> read_consumed(asio::posix::stream_descriptor& pipe,
                                                           OutputConsumer& consumer, std::size_t limit,
                                                           std::string_view stream);

// Reads the pipe to its end into `buffer`, keeping at most `limit` bytes. A cancellation of
// the awaiting coroutine ends it with a Read error of asio::error::operation_aborted.
asio::awaitable<std::optional<CollectError>> read_limited(asio::posix::stream_descriptor& pipe, std::string& buffer,
                                                          std::size_t limit, std::string_view stream);

// Waits for git's exit while draining both pipes, until all three are done, one fails, the
// deadline passes, or the awaiting coroutine is cancelled (Cancelled). What completed in the
// same wake-up as the deadline counts: a success as Finished, a failure as Failed.
asio::awaitable<CollectOutcome> collect_output(GitChild& child, OutputConsumer& out, std::string& err_buffer,
                                               std::size_t limit, Deadline deadline);
// The same, keeping stdout in `out_buffer`.
asio::awaitable<CollectOutcome> collect_output(GitChild& child, std::string& out_buffer, std::string& err_buffer,
                                               std::size_t limit, Deadline deadline);

// Kills git and reaps it once its exit is seen, or blocking if that wait is cancelled too.
asio::awaitable<void> stop_git(GitChild& child);

// stop_git, then salvages stderr for at most STDERR_DRAIN_WINDOW.
asio::awaitable<void> abort_git(GitChild& child, std::string& err_buffer, std::size_t limit);

// Text of an error as messages show it: "<strerror> (os error N)" for system errors.
std::string error_text(const std::error_code& error);

}  // namespace tarnel
