/*
 * Carries refresh and close requests to the core's watch under one mutex, whether they come
 * before, during or after its life. Early requests are remembered and replayed when the watch
 * arrives. Refreshes still queued when it goes, or asked later, are answered with an empty outcome
 * through the same sink.
 */
#include "watch_worktree_state/watch_relay.hpp"

#include <utility>

#include "watch_worktree_state/event.hpp"

namespace tarnel::node {
namespace {

RefreshCallback refreshed_to(StreamSink sink, std::uint32_t id) {
  return [sink = std::move(sink), id](std::optional<tarnel::ReadOutcome> result) {
    std::optional<WorktreeOutcome> outcome;
    if (result) outcome = to_outcome(std::move(*result));
    sink.push(refreshed_event(id, std::move(outcome)), encode_watch_event);
  };
}

}  // namespace

void WatchRelay::attach(WorktreeWatch watch) {
  const std::lock_guard lock(mutex_);
  watch_.emplace(std::move(watch));
  // Queued refreshes start in the order they were asked and before a remembered close. The
  // exchange empties the queue, so detach() cannot answer the same ids again.
  for (const std::uint32_t id : std::exchange(early_refreshes_, {})) watch_->refresh(refreshed_to(sink_, id));
  if (close_requested_) watch_->close();
}

void WatchRelay::detach() noexcept {
  std::optional<WorktreeWatch> gone;
  std::vector<std::uint32_t> unanswered;
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    if (watch_) last_read_path_ = watch_->stats().read_path;
    // Since gone is declared outside the locked block, the watch it takes over is destroyed after
    // mutex_ is released.
    gone = std::exchange(watch_, std::nullopt);
    unanswered = std::exchange(early_refreshes_, {});
  }
  // Called from a frame's destruction: an allocation failing here leaves the refresh to
  // the watcher's own close, which rejects every pending one.
  try {
    for (const std::uint32_t id : unanswered) answer_closed(id);
  } catch (...) {
  }
}

FastReadState WatchRelay::read_path() {
  const std::lock_guard lock(mutex_);
  if (watch_) last_read_path_ = watch_->stats().read_path;
  return last_read_path_;
}

void WatchRelay::close() {
  const std::lock_guard lock(mutex_);
  close_requested_ = true;
  if (watch_) watch_->close();
}

void WatchRelay::refresh(std::uint32_t id) {
  {
    const std::lock_guard lock(mutex_);
    if (watch_) {
      watch_->refresh(refreshed_to(sink_, id));
      return;
    }
    if (!ended_) {
      early_refreshes_.push_back(id);
      return;
    }
  }
  // Reached only once ended_ is set, with the lock already released.
  answer_closed(id);
}

void WatchRelay::answer_closed(std::uint32_t id) const {
  sink_.push(refreshed_event(id, std::nullopt), encode_watch_event);
}

}  // namespace tarnel::node
