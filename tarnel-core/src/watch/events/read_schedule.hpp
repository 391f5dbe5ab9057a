#pragma once

// When a watch reads next: the debounce after changes, the poll interval, the look for a
// removed worktree and the retry of events after watches ran out. It holds times only and
// is told the time, so that its rules can be checked without waiting for a clock.

#include <chrono>
#include <optional>

#include "tarnel/watch.hpp"

namespace tarnel::watch {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// While polling because watches or instances ran out, events are tried again this often.
inline constexpr std::chrono::seconds EVENTS_RETRY_INTERVAL{60};
// Polling what cannot be watched costs a whole status; it is spaced by that cost.
inline constexpr int POLL_COST_FACTOR = 10;

class ReadSchedule {
 public:
  // A debounce outside 0..MAX_DEBOUNCE is clamped; a poll interval under 1 ms is 1 ms.
  ReadSchedule(std::chrono::milliseconds debounce, std::optional<std::chrono::milliseconds> poll_interval);

  // When the next read, or for a removed worktree the next look for it, is due; empty when
  // nothing is due until something changes.
  std::optional<TimePoint> next_due(TimePoint now, bool refresh_waiting, WatchMode mode) const;

  // A change that calls for a read; true when it is the first since the last read started,
  // which may make the next read due earlier than the timer is set for.
  bool note_change(TimePoint now);
  void read_started(TimePoint now);
  void read_took(SteadyClock::duration took) noexcept { last_read_duration_ = took; }

  // The caller chose polling alone: events are never tried.
  bool polls_by_choice() const noexcept { return poll_interval_.has_value(); }
  std::chrono::milliseconds poll_interval() const;

  // The worktree is gone: it is looked for (without git) every FALLBACK_POLL_INTERVAL.
  void worktree_gone(TimePoint now) noexcept;
  void worktree_still_gone(TimePoint now) noexcept { gone_checked_ = now; }
  bool awaiting_worktree() const noexcept { return gone_; }
  // True once when the worktree was gone: the read that follows sets everything up again.
  bool take_was_gone() noexcept;

  void retry_events_at(TimePoint when) noexcept { events_retry_at_ = when; }
  bool events_retry_due(TimePoint now) const noexcept { return now >= events_retry_at_; }

 private:
  std::chrono::milliseconds debounce_;
  std::optional<std::chrono::milliseconds> poll_interval_;
  std::optional<TimePoint> first_change_;
  std::optional<TimePoint> last_change_;
  TimePoint last_read_start_{};
  SteadyClock::duration last_read_duration_{};
  bool gone_ = false;
  TimePoint gone_checked_{};
  TimePoint events_retry_at_{};
};

}  // namespace tarnel::watch
