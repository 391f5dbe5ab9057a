// Waiting for git while draining both of its pipes, under the read's deadline.

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnel/git.hpp"
#include "tarnel/text.hpp"

namespace tarnel {
namespace {

// Runs git's exit, its two pipes and the deadline as one parallel group. Each pipe reader appends
// to a buffer owned by the caller, and StopCondition judges each completion and decides whether
// the others are cancelled. The group completes once all four operations have ended, so the
// references they hold into the caller's frame stay valid. collect_output then reduces the results
// to Finished, Failed or TimedOut, and leaves killing the child to abort_git, which reuses
// read_limited to drain stderr.
constexpr std::string_view STDOUT_NAME = "stdout";
constexpr std::string_view STDERR_NAME = "stderr";

// What one of the three activities ended with.
struct Activity {
  std::optional<CollectError> error{};  // a real failure, not an abandonment
  // Ended by cancellation, whether from the group or from outside; it does not say which.
  bool abandoned = false;
  // Set by wait_activity alone; the read activities leave it 0.
  int raw_status = 0;
};

bool is_abandonment(const std::error_code& ec) { return ec == asio::error::operation_aborted; }

asio::awaitable<Activity> wait_activity(GitChild& child) {
  auto status = co_await child.wait();
  if (!status) {
    if (is_abandonment(status.error())) co_return Activity{.abandoned = true};
    co_return Activity{.error = CollectError{CollectErrorKind::Wait, {}, status.error()}};
  }
  co_return Activity{.raw_status = *status};
}

asio::awaitable<Activity> read_activity(asio::posix::stream_descriptor& pipe, std::string& buffer,
                                        std::size_t limit, std::string_view stream) {
  auto error = co_await read_limited(pipe, buffer, limit, stream);
  // The kind is tested too: LimitExceeded carries an empty error code and must stay a real
  // failure.
  if (error && error->kind == CollectErrorKind::Read && is_abandonment(error->error)) {
    co_return Activity{.abandoned = true};
  }
  co_return Activity{.error = error};
}

// Decides, as each activity ends, whether the others must stop: on the first failure,
// when the deadline fires, and (to release the timer) when all three are done.
class StopCondition {
 public:
  // The counter lives in collect_output's frame, so copies of this object share one count.
  explicit StopCondition(int* finished) noexcept : finished_(finished) {}

  asio::cancellation_type_t operator()(const std::exception_ptr& fault, const Activity& activity) const {
    if (fault || activity.error || activity.abandoned) return asio::cancellation_type::terminal;
    // A clean end of one activity leaves the others running. The third has only the timer left to
    // cancel, without which the group would last until the deadline.
    return ++*finished_ == 3 ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }

  // No error means the deadline fired; an error means the timer was itself cancelled, so a stop is
  // already under way.
  asio::cancellation_type_t operator()(const std::error_code& timer_error) const {
    return timer_error ? asio::cancellation_type::none : asio::cancellation_type::terminal;
  }

 private:
  int* finished_;
};

}  // namespace

std::string error_text(const std::error_code& error) {
  // Asio reports errno values under a category of its own, not std::system_category().
  if (error.category() == asio::error::get_system_category() || error.category() == std::system_category() ||
      error.category() == std::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

asio::awaitable<std::optional<CollectError>> read_limited(asio::posix::stream_descriptor& pipe,
                                                          std::string& buffer, std::size_t limit,
                                                          std::string_view stream) {
  std::array<char, READ_CHUNK_SIZE> scratch;
  while (true) {
    auto [ec, received] = co_await pipe.async_read_some(asio::buffer(scratch), asio::experimental::as_tuple(asio::use_awaitable));
    // End of file is the only successful end.
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return CollectError{CollectErrorKind::Read, stream, ec};
    // The buffer may already be full on entry, as when abort_git continues one, and the guard
    // keeps the unsigned subtraction from wrapping. With limit 10, 8 bytes held and 5 received, 2
    // are appended and the read fails; with 2 received the buffer is exactly full and reading goes
    // on.
    std::size_t remaining = buffer.size() >= limit ? 0 : limit - buffer.size();
    buffer.append(scratch.data(), std::min(received, remaining));
    if (remaining < received) co_return CollectError{CollectErrorKind::LimitExceeded, stream, {}};
  }
}

asio::awaitable<CollectOutcome> collect_output(GitChild& child, asio::posix::stream_descriptor& out,
                                               asio::posix::stream_descriptor& err, std::string& out_buffer,
                                               std::string& err_buffer, std::size_t limit, Deadline deadline) {
  using asio::experimental::deferred;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  int finished = 0;

  // `order` lists the operations as they completed, by their position below: 0 wait, 1 stdout, 2
  // stderr, 3 timer.
  auto [order, wait_fault, waited, out_fault, out_read, err_fault, err_read, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, wait_activity(child), deferred),
          asio::co_spawn(executor, read_activity(out, out_buffer, limit, STDOUT_NAME), deferred),
          asio::co_spawn(executor, read_activity(err, err_buffer, limit, STDERR_NAME), deferred),
          timer.async_wait(deferred))
          .async_wait(StopCondition(&finished), asio::use_awaitable);

  // An abandoned activity whose coroutine was resumed into a cancelled state ends with
  // operation_aborted thrown; only a fault that is not such an abandonment is real.
  auto abandoned_by_fault = [](const std::exception_ptr& fault) {
    if (!fault) return false;
    try {
      std::rethrow_exception(fault);
    } catch (const std::system_error& error) {
      if (is_abandonment(error.code())) return true;
      // Any other exception leaves collect_output, as do those not derived from std::system_error.
      throw;
    }
  };
  bool wait_gone = abandoned_by_fault(wait_fault);
  bool out_gone = abandoned_by_fault(out_fault);
  bool err_gone = abandoned_by_fault(err_fault);

  // Same positions as in `order`, so its indices 0 to 2 can be used here directly.
  std::array<const Activity*, 3> activities{&waited, &out_read, &err_read};
  std::array<bool, 3> gone{wait_gone, out_gone, err_gone};
  bool all_done = true;
  for (std::size_t i = 0; i < 3; ++i) {
    all_done = all_done && !gone[i] && !activities[i]->abandoned && !activities[i]->error;
  }
  // The timer is not consulted: three clean ends count as Finished even if the deadline fired at
  // the same moment.
  if (all_done) co_return CollectOutcome{.kind = CollectOutcome::Kind::Finished, .raw_status = waited.raw_status};

  // The earliest cause wins. If stdout passes the limit before the deadline, index 1 comes first
  // and gives Failed; if the timer fired first, index 3 gives TimedOut whatever failed afterwards.
  for (std::size_t index : order) {
    if (index == 3) {
      if (!timer_error) co_return CollectOutcome{.kind = CollectOutcome::Kind::TimedOut};
      continue;
    }
    if (!gone[index] && activities[index]->error) {
      co_return CollectOutcome{.kind = CollectOutcome::Kind::Failed, .error = activities[index]->error};
    }
  }
  // Only reachable when the read itself was cancelled from outside.
  co_return CollectOutcome{.kind = CollectOutcome::Kind::TimedOut};
}

asio::awaitable<void> abort_git(GitChild& child, asio::posix::stream_descriptor& err, std::string& err_buffer,
                                std::size_t limit) {
  using namespace asio::experimental::awaitable_operators;
  // Killing comes first, since the wait would otherwise last as long as git chose to run.
  child.kill();
  auto reaped = co_await child.wait();
  // A failed asynchronous wait, a cancelled one for example, must not leave the process unreaped.
  if (!reaped) child.reap_blocking();

  // Whatever git (or a descendant holding the pipe) still has to say, within the window.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer window(executor, STDERR_DRAIN_WINDOW);
  // Whichever ends first cancels the other. Both report errors as values, so neither throws, and
  // the results are dropped: what matters is the text added to err_buffer.
  co_await (read_limited(err, err_buffer, limit, STDERR_NAME) ||
            window.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
}

}  // namespace tarnel
