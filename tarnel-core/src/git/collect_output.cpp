// Waiting for git while draining both of its pipes, under the read's deadline.

#include "git/collect_output.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "git/parse_behind.hpp"
#include "sys/text.hpp"
#include "tarnel/git_run.hpp"

namespace tarnel {
namespace {

constexpr std::string_view STDOUT_NAME = "stdout";
constexpr std::string_view STDERR_NAME = "stderr";

bool is_abandonment(const std::error_code& ec) { return ec == asio::error::operation_aborted; }

// What one of the three activities ended with.
struct Activity {
  std::optional<CollectError> error{};  // a real failure, not an abandonment
  bool abandoned = false;
  std::optional<int> raw_status{};  // the wait's, once git was reaped
};

asio::awaitable<Activity> wait_activity(GitChild& child) {
  auto status = co_await child.wait();
  if (!status) {
    if (is_abandonment(status.error())) co_return Activity{.abandoned = true};
    co_return Activity{.error = CollectError{CollectErrorKind::Wait, {}, status.error()}};
  }
  co_return Activity{.raw_status = *status};
}

Activity read_activity(const std::optional<CollectError>& error) {
  if (error && error->kind == CollectErrorKind::Read && is_abandonment(error->error)) {
    return Activity{.abandoned = true};
  }
  return Activity{.error = error};
}

asio::awaitable<Activity> stdout_activity(asio::posix::stream_descriptor& pipe, OutputConsumer& consumer,
                                          std::size_t limit) {
  co_return read_activity(co_await read_consumed(pipe, consumer, limit, STDOUT_NAME));
}

asio::awaitable<Activity> stderr_activity(asio::posix::stream_descriptor& pipe, std::string& buffer,
                                          std::size_t limit) {
  co_return read_activity(co_await read_limited(pipe, buffer, limit, STDERR_NAME));
}

// Decides the collection's outcome as its activities end, and whether the others must stop:
// on the first failure, when the deadline fires, and (to release the timer) when all three
// are done. Whatever ends after a stop was asked for had completed in the same wake-up (an
// abandoned activity says so) and counts like any other completion.
class Verdict {
 public:
  asio::cancellation_type_t see(const std::exception_ptr& fault, const Activity& activity) {
    if (fault) {
      // A coroutine resumed into a cancelled state ends with operation_aborted thrown: an
      // abandonment. Anything else is a real fault, rethrown once the group has ended.
      if (!is_abandonment_fault(fault) && !fault_) fault_ = fault;
      return asio::cancellation_type::terminal;
    }
    if (activity.abandoned) return asio::cancellation_type::terminal;
    if (activity.error) {
      if (!failure_) failure_ = activity.error;
      return asio::cancellation_type::terminal;
    }
    if (activity.raw_status) raw_status_ = *activity.raw_status;
    return ++finished_ == 3 ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }

  asio::cancellation_type_t see_deadline(const std::error_code& timer_error) {
    if (timer_error) return asio::cancellation_type::none;
    deadline_passed_ = true;
    return asio::cancellation_type::terminal;
  }

  CollectOutcome outcome() const {
    if (fault_) std::rethrow_exception(fault_);
    if (failure_) return CollectOutcome{.kind = CollectOutcome::Kind::Failed, .error = failure_};
    if (finished_ == 3) return CollectOutcome{.kind = CollectOutcome::Kind::Finished, .raw_status = raw_status_};
    if (deadline_passed_) return CollectOutcome{.kind = CollectOutcome::Kind::TimedOut};
    // Nothing ended by itself: the read was cancelled from outside.
    return CollectOutcome{.kind = CollectOutcome::Kind::Cancelled};
  }

 private:
  static bool is_abandonment_fault(const std::exception_ptr& fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::system_error& error) {
      return is_abandonment(error.code());
    } catch (...) {
      return false;
    }
  }

  int finished_ = 0;
  int raw_status_ = 0;
  bool deadline_passed_ = false;
  std::optional<CollectError> failure_;
  std::exception_ptr fault_;
};

// The group's cancellation condition: copied into the group, so it points at the verdict.
class StopCondition {
 public:
  explicit StopCondition(Verdict& verdict) noexcept : verdict_(&verdict) {}

  asio::cancellation_type_t operator()(const std::exception_ptr& fault, const Activity& activity) const {
    return verdict_->see(fault, activity);
  }
  asio::cancellation_type_t operator()(const std::error_code& timer_error) const {
    return verdict_->see_deadline(timer_error);
  }

 private:
  Verdict* verdict_;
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

asio::awaitable<std::optional<CollectError>> read_consumed(asio::posix::stream_descriptor& pipe,
                                                           OutputConsumer& consumer, std::size_t limit,
                                                           std::string_view stream) {
  ParseBehind behind(co_await asio::this_coro::executor, consumer);
  constexpr std::size_t DEFAULT_PIPE_SIZE = 65536;
  bool enlarged = false;
  std::size_t total = 0;
  while (true) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return CollectError{CollectErrorKind::Read, stream, asio::error::operation_aborted};
    }
    const std::span<char> buffer = behind.next_buffer();
    auto [ec, received] = co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      behind.finish();
      co_return std::nullopt;
    }
    if (ec) co_return CollectError{CollectErrorKind::Read, stream, ec};
    // A whole default pipe or more at once: git writes faster than it is read.
    const bool git_is_ahead = received >= DEFAULT_PIPE_SIZE;
    if (!enlarged && git_is_ahead) {
      // A larger pipe lets git write on while a read is on its way. Refused beyond the
      // user's pipe allowance, and then simply not done.
      enlarged = true;
      ::fcntl(pipe.native_handle(), F_SETPIPE_SZ, LARGE_PIPE_SIZE);
    }
    const std::size_t remaining = total >= limit ? 0 : limit - total;
    const std::size_t taken = std::min(received, remaining);
    behind.filled(taken, git_is_ahead);
    total += taken;
    if (remaining < received) {
      // The consumer has had the limit's worth when the read fails, as with no queue.
      behind.finish();
      co_return CollectError{CollectErrorKind::LimitExceeded, stream, {}};
    }
  }
}

asio::awaitable<std::optional<CollectError>> read_limited(asio::posix::stream_descriptor& pipe, std::string& buffer,
                                                          std::size_t limit, std::string_view stream) {
  std::array<char, READ_CHUNK_SIZE> scratch;
  while (true) {
    // A stop asked for while the previous chunk was on its way reached no operation; the
    // next read would not see it and could wait for as long as git keeps the pipe open.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return CollectError{CollectErrorKind::Read, stream, asio::error::operation_aborted};
    }
    auto [ec, received] = co_await pipe.async_read_some(asio::buffer(scratch),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return CollectError{CollectErrorKind::Read, stream, ec};
    std::size_t remaining = buffer.size() >= limit ? 0 : limit - buffer.size();
    buffer.append(scratch.data(), std::min(received, remaining));
    if (remaining < received) co_return CollectError{CollectErrorKind::LimitExceeded, stream, {}};
  }
}

asio::awaitable<CollectOutcome> collect_output(GitChild& child, OutputConsumer& out, std::string& err_buffer,
                                               std::size_t limit, Deadline deadline) {
  using asio::experimental::deferred;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  Verdict verdict;
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, wait_activity(child), deferred),
      asio::co_spawn(executor, stdout_activity(child.stdout_pipe(), out, limit), deferred),
      asio::co_spawn(executor, stderr_activity(child.stderr_pipe(), err_buffer, limit), deferred),
      timer.async_wait(deferred))
      .async_wait(StopCondition(verdict), asio::use_awaitable);
  co_return verdict.outcome();
}

asio::awaitable<CollectOutcome> collect_output(GitChild& child, std::string& out_buffer, std::string& err_buffer,
                                               std::size_t limit, Deadline deadline) {
  KeepOutput keep(out_buffer);
  co_return co_await collect_output(child, keep, err_buffer, limit, deadline);
}

asio::awaitable<void> stop_git(GitChild& child) {
  child.kill();
  // A second cancellation of the read ends this wait; the blocking reap of a killed git is short.
  auto reaped = co_await child.wait();
  if (!reaped) child.reap_blocking();
}

asio::awaitable<void> abort_git(GitChild& child, std::string& err_buffer, std::size_t limit) {
  using namespace asio::experimental::awaitable_operators;
  co_await stop_git(child);
  // Whatever git (or a descendant holding the pipe) still has to say, within the window.
  asio::steady_timer window(co_await asio::this_coro::executor, STDERR_DRAIN_WINDOW);
  co_await (read_limited(child.stderr_pipe(), err_buffer, limit, STDERR_NAME) ||
            window.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
}

}  // namespace tarnel
