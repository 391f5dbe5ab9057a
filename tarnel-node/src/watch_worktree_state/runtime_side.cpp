#include "watch_worktree_state/runtime_side.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "watch_worktree_state/event.hpp"

namespace tarnel::node {
namespace {

// What the verification of fast reads says of an outcome: enough to see how two differ.
std::string describe(const tarnel::ReadOutcome& outcome) {
  if (!outcome) return "error " + outcome.error().message;
  std::string text = "fingerprint " + outcome->status_fingerprint + ", paths:";
  for (std::string_view path : outcome->paths) {
    text += ' ';
    text += path;
  }
  return text;
}

// Set, on the work's strand, once the watch has called on_closed.
struct ClosedNotice {
  explicit ClosedNotice(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool closed = false;
};

// `relay` detaches with the frame, so that it lets go of the watch also when the frame is
// destroyed with its runtime before it ends.
asio::awaitable<void> watch_until_closed(StreamSink sink, WatchArguments arguments, AtFrameEnd<WatchRelay> relay) {
  // A close of the stream must lead to the watch's close, not to an exception at the next
  // wait that would leave the watch's end unawaited.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto notice = std::make_shared<ClosedNotice>(co_await asio::this_coro::executor);
  WatchCallbacks callbacks{
      .on_outcome =
          [sink, tracker = std::make_shared<tarnel::ChangeTracker>(),
           memory = arguments.memory](tarnel::ReadOutcome outcome) {
            // The paths go to the tracker and to the encoding as one list, not two copies.
            std::shared_ptr<const PathList> paths;
            OutcomeChanges changes;
            if (outcome) {
              paths = std::make_shared<const PathList>(std::exchange(outcome->paths, PathList{}));
              changes = tracker->next(paths, std::exchange(outcome->record_keys, {}));
            } else {
              changes = tracker->next(outcome);
            }
            sink.push(change_event(to_outcome(std::move(outcome)), std::move(changes), memory, std::move(paths)),
                      encode_watch_event);
          },
      .on_mode = [sink](WatchMode mode) { sink.push(mode_event(mode), encode_watch_event); },
      .on_closed =
          [notice] {
            asio::post(notice->timer.get_executor(), [notice] {
              notice->closed = true;
              notice->timer.cancel();
            });
          },
      .on_fast_read_differs = nullptr,
  };
  if (arguments.options.verify_fast_reads) {
    // Only the tests ask for this: a wrong fast read ends the process loudly, with both.
    callbacks.on_fast_read_differs = [](const tarnel::ReadOutcome& fast, const tarnel::ReadOutcome& plain) {
      std::fprintf(stderr,
                   "tarnel: a read on git's caches differs from plain reads around it\n  fast:  %s\n  plain: %s\n",
                   describe(fast).c_str(), describe(plain).c_str());
      std::abort();
    };
  }
  relay.owner().attach(watch_worktree(arguments.runtime, std::move(arguments.directory), std::move(arguments.options),
                                      std::move(callbacks)));
  while (!notice->closed) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // The stream was closed from JavaScript or its environment is going away.
      relay.owner().close();
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    notice->timer.expires_at(asio::steady_timer::time_point::max());
    co_await notice->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<void> run_watch(StreamSink sink, WatchArguments arguments, std::shared_ptr<WatchRelay> relay) {
  return watch_until_closed(std::move(sink), std::move(arguments),
                            AtFrameEnd<WatchRelay>(std::move(relay), &WatchRelay::detach));
}

}  // namespace tarnel::node
