// When a watch reads next, given the time: debounce, the cap under a stream of events,
// polling spaced by a read's cost, and the look for a removed worktree.

#include <gtest/gtest.h>

#include <chrono>

#include "watch/events/read_schedule.hpp"

namespace tarnel::watch {
namespace {

using std::chrono::milliseconds;

// An hour past the clock's zero, so that T0 differs from a default-made TimePoint.
const TimePoint T0 = TimePoint{} + std::chrono::hours(1);

TEST(ReadSchedule, NothingIsDueUntilSomethingChanges) {
  ReadSchedule schedule(milliseconds(50), std::nullopt);
  EXPECT_FALSE(schedule.next_due(T0, false, WatchMode::events));
  // A requested refresh needs no change before it and skips the debounce.
  EXPECT_EQ(schedule.next_due(T0, true, WatchMode::events), T0) << "a refresh is due at once";
}

TEST(ReadSchedule, DebounceMovesWithEachChangeUpToTheCap) {
  ReadSchedule schedule(milliseconds(50), std::nullopt);
  EXPECT_TRUE(schedule.note_change(T0));
  EXPECT_EQ(schedule.next_due(T0, false, WatchMode::events), T0 + milliseconds(50));
  EXPECT_FALSE(schedule.note_change(T0 + milliseconds(30))) << "only the first change may wake the loop";
  EXPECT_EQ(schedule.next_due(T0, false, WatchMode::events), T0 + milliseconds(80));
  // Changes every 30 ms for longer than the cap: the read starts at the cap all the same.
  for (int i = 2; i < 60; ++i) schedule.note_change(T0 + milliseconds(30 * i));
  // The last change is at 30 * 59 = 1770 ms, so the debounce alone would give 1820 ms. The cap
  // counts from the first change and cuts that short.
  EXPECT_EQ(schedule.next_due(T0, false, WatchMode::events), T0 + MAX_EVENT_DELAY);
  // Starting the read uses up the pending changes, so nothing is due until a new one comes.
  schedule.read_started(T0 + MAX_EVENT_DELAY);
  EXPECT_FALSE(schedule.next_due(T0 + MAX_EVENT_DELAY, false, WatchMode::events));
}

TEST(ReadSchedule, ADebounceLongerThanTheCapIsWaitedFor) {
  ReadSchedule schedule(milliseconds(5000), std::nullopt);
  schedule.note_change(T0);
  schedule.note_change(T0 + milliseconds(4000));
  // The second change alone would move the read to 9000 ms. The limit from the first change is the
  // longer of the cap and the debounce, here 5000 ms.
  EXPECT_EQ(schedule.next_due(T0, false, WatchMode::events), T0 + milliseconds(5000));
  ReadSchedule clamped(milliseconds(10'000'000), std::nullopt);
  clamped.note_change(T0);
  EXPECT_EQ(clamped.next_due(T0, false, WatchMode::events), T0 + MAX_DEBOUNCE);
}

TEST(ReadSchedule, PollingIsSpacedByWhatAReadCosts) {
  ReadSchedule fallback(milliseconds(50), std::nullopt);
  fallback.read_started(T0);
  fallback.read_took(milliseconds(20));
  // A read of 20 ms is cheap enough for the usual interval. One of 400 ms stretches the wait to a
  // multiple of its cost, counted from the read's start.
  EXPECT_EQ(fallback.next_due(T0, false, WatchMode::poll), T0 + FALLBACK_POLL_INTERVAL);
  fallback.read_took(milliseconds(400));
  EXPECT_EQ(fallback.next_due(T0, false, WatchMode::poll), T0 + milliseconds(400 * POLL_COST_FACTOR));
  fallback.note_change(T0 + milliseconds(10));
  // The change came at 10 ms and the debounce adds 50, which is earlier than the next poll.
  EXPECT_EQ(fallback.next_due(T0, false, WatchMode::poll), T0 + milliseconds(60)) << "a change still reads sooner";

  // An interval chosen by the caller is not stretched by the cost of a read, and 0 is raised to 1
  // ms so that polling can't spin.
  ReadSchedule chosen(milliseconds(50), milliseconds(0));
  EXPECT_TRUE(chosen.polls_by_choice());
  chosen.read_started(T0);
  chosen.read_took(milliseconds(400));
  EXPECT_EQ(chosen.next_due(T0, false, WatchMode::poll), T0 + milliseconds(1))
      << "the caller's interval, at least 1 ms";
}

TEST(ReadSchedule, ARemovedWorktreeIsLookedForEverySecond) {
  ReadSchedule schedule(milliseconds(50), std::nullopt);
  schedule.worktree_gone(T0);
  EXPECT_EQ(schedule.next_due(T0, false, WatchMode::events), T0 + FALLBACK_POLL_INTERVAL);
  // Each fruitless look sets the next one an interval later, here from one interval to two.
  schedule.worktree_still_gone(T0 + FALLBACK_POLL_INTERVAL);
  EXPECT_EQ(schedule.next_due(T0, false, WatchMode::events), T0 + 2 * FALLBACK_POLL_INTERVAL);
  // Taking the flag clears it, so the return of the worktree is reported once and the looking
  // stops.
  EXPECT_TRUE(schedule.take_was_gone());
  EXPECT_FALSE(schedule.take_was_gone());
  EXPECT_FALSE(schedule.next_due(T0, false, WatchMode::events));
}

}  // namespace
}  // namespace tarnel::watch
