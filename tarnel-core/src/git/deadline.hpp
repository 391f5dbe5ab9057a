#pragma once

#include <chrono>

namespace tarnel {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Now plus `timeout`; a budget beyond the clock's range means "no deadline" rather than
// one in the past.
inline Deadline deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout > Deadline::max() - now) return Deadline::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace tarnel
