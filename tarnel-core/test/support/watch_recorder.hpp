/*
 * Records what a watch reports through its callbacks, so that a test can wait for it and inspect
 * it. Callbacks and accessors share one mutex, and the condition variable wakes waiters when an
 * outcome arrives or the watch closes. The callbacks hold a pointer to the recorder, which must
 * therefore outlive their use.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "tarnel/watch.hpp"

namespace tarnel::test {

// What the callbacks of one watch saw, in order.
class WatchRecorder {
 public:
  WatchCallbacks callbacks() {
    WatchCallbacks callbacks;
    callbacks.on_outcome = [this](ReadOutcome outcome) {
      std::lock_guard lock(mutex_);
      if (closed_) ++after_close_;
      outcomes_.push_back(std::move(outcome));
      changed_.notify_all();
    };
    callbacks.on_mode = [this](WatchMode mode) {
      std::lock_guard lock(mutex_);
      if (closed_) ++after_close_;
      // No notification here, because neither wait depends on the modes.
      modes_.push_back(mode);
    };
    callbacks.on_closed = [this] {
      std::lock_guard lock(mutex_);
      // A second close counts as a call after the close too.
      if (closed_) ++after_close_;
      closed_ = true;
      changed_.notify_all();
    };
    return callbacks;
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }
  std::optional<ReadOutcome> latest() const {
    std::lock_guard lock(mutex_);
    if (outcomes_.empty()) return std::nullopt;
    // A copy, so the caller can use it after the lock is released.
    return outcomes_.back();
  }
  std::vector<ReadOutcome> outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  std::vector<WatchMode> modes() const {
    std::lock_guard lock(mutex_);
    return modes_;
  }
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, LIMIT, [&] { return closed_; });
  }
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Counts from the start or the last reset, so n is a total and not a number of further
    // outcomes.
    return changed_.wait_for(lock, LIMIT, [&] { return outcomes_.size() >= n; });
  }
  int after_close() const {
    std::lock_guard lock(mutex_);
    return after_close_;
  }

  // Forgets what was seen, for a watch started again with the same callbacks.
  void reset() {
    std::lock_guard lock(mutex_);
    outcomes_.clear();
    modes_.clear();
    closed_ = false;
    after_close_ = 0;
  }

 private:
  static constexpr std::chrono::milliseconds LIMIT{60000};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReadOutcome> outcomes_;
  std::vector<WatchMode> modes_;
  bool closed_ = false;
  int after_close_ = 0;
};

}  // namespace tarnel::test
