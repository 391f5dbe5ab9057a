#include "watch/events/read_schedule.hpp"

#include <algorithm>
#include <utility>

namespace tarnel::watch {

ReadSchedule::ReadSchedule(std::chrono::milliseconds debounce, std::optional<std::chrono::milliseconds> poll_interval)
    : debounce_(std::clamp(debounce, std::chrono::milliseconds(0), MAX_DEBOUNCE)), poll_interval_(poll_interval) {
  if (poll_interval_ && *poll_interval_ < std::chrono::milliseconds(1)) poll_interval_ = std::chrono::milliseconds(1);
}

std::optional<TimePoint> ReadSchedule::next_due(TimePoint now, bool refresh_waiting, WatchMode mode) const {
  if (refresh_waiting) return now;
  if (gone_ && mode == WatchMode::events) return gone_checked_ + FALLBACK_POLL_INTERVAL;
  std::optional<TimePoint> due;
  if (first_change_) {
    // A debounce longer than the cap is the caller's wish to wait that long.
    due = std::min(*last_change_ + debounce_,
                   *first_change_ + std::max<std::chrono::milliseconds>(debounce_, MAX_EVENT_DELAY));
  }
  if (mode == WatchMode::poll) {
    const TimePoint polled = last_read_start_ + poll_interval();
    if (!due || polled < *due) due = polled;
  }
  return due;
}

bool ReadSchedule::note_change(TimePoint now) {
  last_change_ = now;
  if (first_change_) return false;
  first_change_ = now;
  return true;
}

void ReadSchedule::read_started(TimePoint now) {
  first_change_.reset();
  last_change_.reset();
  last_read_start_ = now;
}

// A poll interval the caller chose, else one that grows with what a read costs: the
// watches still held report most changes at once.
std::chrono::milliseconds ReadSchedule::poll_interval() const {
  if (poll_interval_) return *poll_interval_;
  const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(last_read_duration_) * POLL_COST_FACTOR;
  return std::max<std::chrono::milliseconds>(FALLBACK_POLL_INTERVAL, cost);
}

void ReadSchedule::worktree_gone(TimePoint now) noexcept {
  gone_ = true;
  gone_checked_ = now;
}

bool ReadSchedule::take_was_gone() noexcept { return std::exchange(gone_, false); }

}  // namespace tarnel::watch
