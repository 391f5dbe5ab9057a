/*
 * Tests a semaphore for coroutines that serves its waiters in order, and the process-wide one that
 * caps how many gits run at once. In the first half a coroutine holds permits until a flag is set
 * while others queue, time out, are cancelled or are destroyed; the counts of free permits and
 * waiters then show whether something was lost. The second half sends whole reads through the
 * shared limit with fake gits that log or block. Tests poll for a state before the next step,
 * since the coroutines run beside the test body. Guards that let blocked work end are declared
 * after the runtime, so they act first.
 */
#include "git/process_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "read/status.hpp"
#include "support/command.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/process_check.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "tarnel/read.hpp"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using test::FakeGit;
using test::TempDir;
using test::TestRuntime;

using ReadResult = std::expected<WorktreeState, ReadFailure>;

// A minute is far longer than the delays used here, yet a wait that is never served still ends.
Deadline far() { return Clock::now() + 60s; }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // The timer runs on the coroutine's own executor, so waiting suspends the coroutine and does not
  // block a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes `count` permits and keeps them until `release` is set; returns how many it got.
asio::awaitable<std::size_t> hold(FairSemaphore& sem, std::size_t count, std::atomic<bool>& release) {
  // The permits are locals of the coroutine, which are destroyed before it finishes. Once a test
  // has the holder's result, the permits are back, and the count of free ones can be checked at
  // once.
  std::vector<Permit> permits;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<Permit> permit = co_await sem.acquire_until(far());
    if (!permit) co_return i;
    permits.push_back(std::move(*permit));
  }
  while (!release) co_await sleep_for(2ms);
  co_return count;
}

asio::awaitable<bool> try_acquire(FairSemaphore& sem, Deadline deadline) {
  // The permit is given back as the coroutine ends, so true means that it was granted and not that
  // it is still held.
  const std::optional<Permit> permit = co_await sem.acquire_until(deadline);
  co_return permit.has_value();
}

// Releases the holder when the test ends, also when an assertion ended it early.
struct Release {
  // Refers to a flag owned by the test, which must be declared before the guard to outlive it.
  std::atomic<bool>& flag;
  ~Release() { flag = true; }
};

class FairSemaphoreTest : public test::LeakCheckedTest {};

TEST_F(FairSemaphoreTest, WithEveryPermitHeldAWaitEndsAtItsDeadline) {
  struct Case {
    std::string_view name;
    std::size_t permits;
    Clock::duration deadline;  // from when the wait begins
  };
  for (const Case& c : {Case{"a future deadline", 2, 200ms}, Case{"a past deadline fails at once", 1, -1s}}) {
    SCOPED_TRACE(c.name);
    FairSemaphore sem(c.permits);
    std::atomic<bool> release{false};
    TestRuntime runtime;
    const Release guard{release};
    auto holder = runtime.spawn(hold(sem, c.permits, release));
    // Without this wait the second coroutine could reach the semaphore before the holder and be
    // given a permit.
    ASSERT_TRUE(test::wait_until([&] { return sem.available() == 0; }));

    const auto begin = Clock::now();
    auto late = runtime.spawn(try_acquire(sem, begin + c.deadline));
    EXPECT_FALSE(test::get_bounded(late));
    // With a deadline one second in the past, the check on elapsed time would hold whatever
    // happened, so it is made just for the future one.
    if (c.deadline > Clock::duration::zero()) {
      EXPECT_GE(Clock::now() - begin, c.deadline) << "timers do not fire early";
    }
    EXPECT_EQ(sem.waiting(), 0U) << "a timed-out waiter leaves the queue";
    EXPECT_EQ(sem.available(), 0U);

    // Set by hand because the guard acts only at the end of the loop body, and the holder's result
    // is needed before that.
    release = true;
    EXPECT_EQ(test::get_bounded(holder), c.permits);
    EXPECT_EQ(sem.available(), c.permits);
  }
}

// The counterpart of the past deadline above: there no permit was free and the wait failed, while
// here one is free and a deadline an hour ago does not matter.
TEST_F(FairSemaphoreTest, AFreePermitIsTakenWithoutLookingAtTheClock) {
  FairSemaphore sem(1);
  EXPECT_TRUE(test::run_to_completion(try_acquire(sem, Clock::now() - 1h)));
  EXPECT_EQ(sem.available(), 1U);
}

TEST_F(FairSemaphoreTest, AMovedPermitIsGivenBackOnce) {
  FairSemaphore sem(1);
  const std::size_t available_while_moved = test::run_to_completion(
      [](FairSemaphore& s) -> asio::awaitable<std::size_t> {
        std::optional<Permit> permit = co_await s.acquire_until(far());
        // With one permit in all, 99 cannot be a real count. It stays if no permit came, and the
        // expectation of 0 then fails.
        std::size_t seen = 99;
        if (permit) {
          std::optional<Permit> moved_from(std::move(*permit));
          // Each reset destroys a Permit that has been moved from. If such a one still gave
          // something back, the count read below would be above 0 while owner holds the permit.
          permit.reset();
          const Permit owner(std::move(*moved_from));
          moved_from.reset();
          seen = s.available();
        }
        co_return seen;
      }(sem));
  EXPECT_EQ(available_while_moved, 0U);
  EXPECT_EQ(sem.available(), 1U);
}

asio::awaitable<bool> take_in_turn(FairSemaphore& sem, int index, Deadline deadline, std::mutex& mutex,
                                   std::vector<int>& order) {
  const std::optional<Permit> permit = co_await sem.acquire_until(deadline);
  if (!permit) co_return false;
  {
    // The index is noted while the permit is held, so with a single permit the list shows the
    // order of the grants. The lock ends with its block, before the coroutine suspends, because it
    // might be resumed on another thread and a mutex must be unlocked by the thread that locked
    // it.
    const std::lock_guard lock(mutex);
    order.push_back(index);
  }
  // Hand over across a suspension, so that the next waiter is woken from another handler.
  co_await sleep_for(1ms);
  co_return true;
}

TEST_F(FairSemaphoreTest, WaitersAreServedInTheOrderTheyBeganToWait) {
  FairSemaphore sem(1);
  std::atomic<bool> release{false};
  TestRuntime runtime;
  const Release guard{release};
  auto holder = runtime.spawn(hold(sem, 1, release));
  ASSERT_TRUE(test::wait_until([&] { return sem.available() == 0; }));

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::future<bool>> waiters;
  constexpr int WAITERS = 8;
  constexpr int GIVES_UP = 3;  // leaves the queue before the permit comes free
  for (int i = 0; i < WAITERS; ++i) {
    const Deadline deadline = i == GIVES_UP ? Clock::now() + 300ms : far();
    waiters.push_back(runtime.spawn(take_in_turn(sem, i, deadline, mutex, order)));
    // Each waiter is queued before the next one is started.
    ASSERT_TRUE(test::wait_until([&] {
      // The waiter that gives up may leave while later ones are still being started, so it is
      // counted on its own once its future is ready. For i = 5 that means six waiting, or five
      // waiting and one gone. The test on i comes first because its future does not exist earlier.
      const bool gave_up = i >= GIVES_UP && waiters[GIVES_UP].wait_for(0s) == std::future_status::ready;
      return sem.waiting() + (gave_up ? 1 : 0) == static_cast<std::size_t>(i + 1);
    })) << "waiter "
        << i << " did not queue";
  }
  // Seven left means that the impatient waiter is out. If the permit came free before that, it
  // could still be served.
  ASSERT_TRUE(test::wait_until([&] { return sem.waiting() == WAITERS - 1; }));
  release = true;

  for (int i = 0; i < WAITERS; ++i) {
    EXPECT_EQ(test::get_bounded(waiters[static_cast<std::size_t>(i)]), i != GIVES_UP) << i;
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(test::get_bounded(holder), 1U);
  EXPECT_EQ(sem.available(), 1U);
  EXPECT_EQ(sem.waiting(), 0U);
}

TEST_F(FairSemaphoreTest, ACancelledWaitLeavesTheQueueAndTakesNoPermit) {
  using namespace asio::experimental::awaitable_operators;
  FairSemaphore sem(1);
  std::atomic<bool> release{false};
  TestRuntime runtime;
  const Release guard{release};
  auto holder = runtime.spawn(hold(sem, 1, release));
  ASSERT_TRUE(test::wait_until([&] { return sem.available() == 0; }));

  // The lambda takes the semaphore as a parameter and captures nothing. A coroutine reads captures
  // through the lambda object, and this one is gone after the statement while the coroutine runs
  // on.
  auto cancelled = runtime.spawn([](FairSemaphore& s) -> asio::awaitable<std::size_t> {
    // The timer wins; the acquire is cancelled while it waits.
    const auto winner = co_await (s.acquire_until(far()) || sleep_for(100ms));
    co_return winner.index();
  }(sem));
  EXPECT_EQ(test::get_bounded(cancelled), 1U);
  EXPECT_EQ(sem.waiting(), 0U);

  release = true;
  EXPECT_EQ(test::get_bounded(holder), 1U);
  EXPECT_EQ(sem.available(), 1U) << "the cancelled waiter took the permit given back";
}

TEST_F(FairSemaphoreTest, ADestroyedWaiterLeavesTheQueue) {
  // Declared outside the block because the coroutines touch it while they are being destroyed
  // along with the runtime.
  FairSemaphore sem(1);
  std::atomic<bool> release{false};
  {
    TestRuntime runtime;
    auto holder = runtime.spawn(hold(sem, 1, release));
    ASSERT_TRUE(test::wait_until([&] { return sem.available() == 0; }));
    auto waiter = runtime.spawn(try_acquire(sem, far()));
    ASSERT_TRUE(test::wait_until([&] { return sem.waiting() == 1; }));
    runtime.abandon();
  }
  EXPECT_EQ(sem.waiting(), 0U);
  // The flag was never set, so the permit came back through the destruction of the holder's
  // coroutine and not through its normal end.
  EXPECT_EQ(sem.available(), 1U);
}

asio::awaitable<bool> contend(FairSemaphore& sem, std::atomic<int>& in_use, std::atomic<int>& peak,
                              std::chrono::microseconds patience, std::chrono::microseconds work) {
  const std::optional<Permit> permit = co_await sem.acquire_until(Clock::now() + patience);
  if (!permit) co_return false;
  const int now = ++in_use;
  int seen = peak.load();
  // Raises the peak without a lock. If another coroutine changed it first, the exchange fails and
  // reloads seen: with now at 3 and the peak going from 1 to 2 in between, the loop tries again
  // from 2. It stops once the stored peak is at least now.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  co_await sleep_for(work);
  // Counted down while the permit is still held. If the permit went back first, the next holder
  // could count itself in too early and the peak would read 4 with three permits.
  --in_use;
  co_return true;
}

TEST_F(FairSemaphoreTest, ManyWaitersTimingOutAndAcquiringLoseNoPermit) {
  constexpr std::size_t PERMITS = 3;
  FairSemaphore sem(PERMITS);
  std::atomic<int> in_use{0};
  std::atomic<int> peak{0};
  std::size_t granted = 0;
  {
    TestRuntime runtime;
    std::vector<std::future<bool>> tasks;
    for (int i = 0; i < 300; ++i) {
      // Deadlines cluster around the moments permits are given back.
      const auto patience = std::chrono::microseconds((i * 7919) % 3000);
      // The spread is the same on each run: task 0 has no patience and no work, task 1 waits up to
      // 1919 microseconds and works for 429. The largest product, 299 * 104729, is about 31
      // million and fits an int.
      const auto work = std::chrono::microseconds((i * 104729) % 700);
      tasks.push_back(runtime.spawn(contend(sem, in_use, peak, patience, work)));
    }
    for (auto& task : tasks) granted += test::get_bounded(task) ? 1U : 0U;
  }
  EXPECT_LE(peak.load(), static_cast<int>(PERMITS));
  // How many tasks succeed depends on timing, so there is just a lower bound. It holds because the
  // first three to arrive find a free permit, which is granted whatever the deadline.
  EXPECT_GE(granted, PERMITS);
  EXPECT_EQ(sem.available(), PERMITS);
  EXPECT_EQ(sem.waiting(), 0U);
}

// The read-level tests below share the process-wide limit.
class GitProcessLimitTest : public test::LeakCheckedTest {
 protected:
  TempDir worktree_;
};

TEST_F(GitProcessLimitTest, HasEightPermits) {
  EXPECT_EQ(GIT_PROCESS_LIMIT_PERMITS, 8U);
  // The limit is shared by the whole process, so this also fails if an earlier test has left a
  // permit out.
  EXPECT_EQ(GIT_PROCESS_LIMIT.available(), 8U);
}

// A git that logs when it starts and ends and blocks until the test lets it go (a minute at
// most, so that it never outlives a test that died).
const char* const LOGGING_GIT =
    "/usr/bin/printf 'start %s\\n' \"$(/bin/date +%s%N)\" >> \"$OUT/log\"\n"
    "/bin/touch \"$OUT/started.$$\"\n"
    "i=0; while [ ! -e \"$OUT/go\" ] && [ $i -lt 3000 ]; do /bin/sleep 0.02; i=$((i+1)); done\n"
    "/bin/sleep 0.05\n"
    "/usr/bin/printf 'end %s\\n' \"$(/bin/date +%s%N)\" >> \"$OUT/log\"\n"
    "/bin/cat \"$OUT/status\"";

// Creates the go file when the test ends, also when an assertion ended it early.
struct LetGo {
  const FakeGit& git;
  // The script only tests whether the file exists, so an empty one is enough.
  ~LetGo() { test::write_file(git.out("go"), ""); }
};

// The most processes alive at once according to a log of "start <ns>" and "end <ns>" lines.
int peak_alive(const std::string& log, int& starts, int& ends) {
  // Each start counts +1 and each end -1. The processes append to the log independently, so its
  // lines need not be in order of time and are sorted first. A start at 10 with an end and a start
  // both at 20 gives 1, 0, 1, a peak of 1.
  std::vector<std::pair<std::int64_t, int>> events;
  std::istringstream lines(log);
  std::string word;
  std::int64_t when = 0;
  while (lines >> word >> when) events.emplace_back(when, word == "start" ? 1 : -1);
  // At the same instant an end goes first.
  std::sort(events.begin(), events.end());
  int alive = 0;
  int peak = 0;
  starts = 0;
  ends = 0;
  for (const auto& [at, change] : events) {
    alive += change;
    peak = std::max(peak, alive);
    (change > 0 ? starts : ends)++;
  }
  return peak;
}

TEST_F(GitProcessLimitTest, TwentyReadsNeverRunMoreThanEightGits) {
  const FakeGit git(LOGGING_GIT);
  git.put("status", test::MINIMAL_STATUS);
  std::vector<std::future<ReadResult>> reads;
  {
    TestRuntime runtime;
    const LetGo let_go{git};
    for (int i = 0; i < 20; ++i) {
      reads.push_back(runtime.spawn(read_worktree(worktree_.path(), git.options())));
    }
    // Twenty reads for eight permits leave twelve in the queue. Waiting for both numbers makes
    // sure that the whole load is in place before the counts are checked.
    ASSERT_TRUE(test::wait_until([&] {
      return test::count_entries(git.out_dir(), "started.") == 8 && GIT_PROCESS_LIMIT.waiting() == 12;
    })) << test::count_entries(git.out_dir(), "started.")
        << " started, " << GIT_PROCESS_LIMIT.waiting() << " waiting";
    EXPECT_EQ(GIT_PROCESS_LIMIT.available(), 0U);
    EXPECT_EQ(test::count_entries(git.out_dir(), "started."), 8U);
  }
  // The end of the block writes the go file first and then destroys the runtime. The futures are
  // declared outside and keep the results.
  const auto expected = parse_status_output(test::MINIMAL_STATUS);
  for (auto& read : reads) EXPECT_EQ(test::get_bounded(read), expected);

  int starts = 0;
  int ends = 0;
  const int peak = peak_alive(test::read_file(git.out("log")), starts, ends);
  EXPECT_EQ(starts, 20);
  EXPECT_EQ(ends, 20);
  // Exactly eight, and not just at most: the first eight are held until the go file exists, so
  // their lifetimes must overlap.
  EXPECT_EQ(peak, 8);
}

TEST_F(GitProcessLimitTest, QueuedReadsStartTheirGitsInTheOrderTheyBeganToWait) {
  test::HeldGit held;
  const FakeGit named("echo \"$NAME\" >> \"$OUT/order\"\n/bin/cat \"$OUT/status\"");
  named.put("status", test::MINIMAL_STATUS);
  const auto expected = parse_status_output(test::MINIMAL_STATUS);
  std::vector<std::future<ReadResult>> holders;
  std::vector<std::future<ReadResult>> queued;
  {
    TestRuntime runtime;
    const struct LetAllGo {
      const test::HeldGit& held;
      ~LetAllGo() { held.let_all_go(); }
    } let_all_go{held};
    for (std::size_t i = 0; i < GIT_PROCESS_LIMIT_PERMITS; ++i) {
      holders.push_back(runtime.spawn(read_worktree(worktree_.path(), held.options())));
    }
    ASSERT_TRUE(test::wait_until([&] { return held.started() == GIT_PROCESS_LIMIT_PERMITS; }));
    for (const char* name : {"1", "2", "3", "4", "5", "6"}) {
      ReadOptions options = named.options();
      options.env = named.env({{"NAME", name}});
      queued.push_back(runtime.spawn(read_worktree(worktree_.path(), std::move(options))));
      // The next read is started only when this one is in the queue, which makes the expected
      // order known.
      ASSERT_TRUE(test::wait_until([&] { return GIT_PROCESS_LIMIT.waiting() == queued.size(); }));
    }
    // A single free slot passes from each queued read to the next as each one ends.
    ASSERT_TRUE(held.let_one_go());
    // The other seven gits are still held, so each named git can start only after the one before
    // it has given its permit back. That is why the lines in the order file cannot mix.
    for (auto& read : queued) EXPECT_EQ(test::get_bounded(read), expected);
    EXPECT_EQ(test::read_file(named.out("order")), "1\n2\n3\n4\n5\n6\n");
  }
  for (auto& read : holders) EXPECT_EQ(test::get_bounded(read), expected);
}

TEST_F(GitProcessLimitTest, AReadThatGetsNoPermitWithinItsBudgetTimesOutWithoutStartingGit) {
  const FakeGit blocking(LOGGING_GIT);
  blocking.put("status", test::MINIMAL_STATUS);
  const FakeGit ninth("/bin/touch \"$OUT/ran\"\n/bin/cat \"$OUT/status\"");
  ninth.put("status", test::MINIMAL_STATUS);
  std::vector<std::future<ReadResult>> reads;
  // Declared outside the inner block, so it is still running when the go file has been written and
  // the blocked reads finish.
  TestRuntime runtime;
  {
    const LetGo let_go{blocking};
    for (int i = 0; i < 8; ++i) {
      reads.push_back(runtime.spawn(read_worktree(worktree_.path(), blocking.options())));
    }
    ASSERT_TRUE(test::wait_until([&] { return test::count_entries(blocking.out_dir(), "started.") == 8; }));

    auto late = runtime.spawn(read_worktree(worktree_.path(), ninth.options(300ms)));
    // The failure is the same as for a git that was started and ran out of time. The missing file
    // checked next is what tells the two apart.
    EXPECT_EQ(test::get_bounded(late),
              std::unexpected(ReadFailure{FailureKind::timeout, "git status timed out", "", std::nullopt}));
    EXPECT_FALSE(test::file_exists(ninth.out("ran")));
    EXPECT_EQ(GIT_PROCESS_LIMIT.waiting(), 0U);
  }
  const auto expected = parse_status_output(test::MINIMAL_STATUS);
  for (auto& read : reads) EXPECT_EQ(test::get_bounded(read), expected);
}

TEST_F(GitProcessLimitTest, TimeSpentWaitingForAPermitComesOutOfTheBudget) {
  // git needs 2 s of a 3 s budget, and gets its permit only 1.5 s after the read began.
  const FakeGit git("/bin/touch \"$OUT/started\"\nexec /bin/sleep 2");
  std::atomic<bool> release{false};
  TestRuntime runtime;
  const Release guard{release};
  // The test takes the permits of the shared limit itself, so no other git has to run to make the
  // read wait.
  auto holder = runtime.spawn(hold(GIT_PROCESS_LIMIT, GIT_PROCESS_LIMIT_PERMITS, release));
  ASSERT_TRUE(test::wait_until([&] { return GIT_PROCESS_LIMIT.available() == 0; }));

  auto read = runtime.spawn(read_worktree(worktree_.path(), git.options(3s)));
  // The read's deadline was fixed before it began to wait, so before this moment.
  ASSERT_TRUE(test::wait_until([&] { return GIT_PROCESS_LIMIT.waiting() == 1; }));
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + 1500ms);
  // At most 1.5 s of the 3 s is left now, too little for a git that sleeps for 2 s. If the budget
  // began with the permit, those 2 s would fit and there would be no timeout.
  release = true;

  EXPECT_EQ(test::get_bounded(read),
            std::unexpected(ReadFailure{FailureKind::timeout, "git status timed out", "", std::nullopt}));
  EXPECT_TRUE(test::file_exists(git.out("started"))) << "git was started once the permit came";
  EXPECT_EQ(test::get_bounded(holder), GIT_PROCESS_LIMIT_PERMITS);
}

TEST_F(GitProcessLimitTest, TheEnvironmentIsTakenBeforeWaitingForAPermit) {
  const FakeGit git("/bin/cat /proc/$$/environ > \"$OUT/environ\"\n/bin/cat \"$OUT/status\"");
  git.put("status", test::MINIMAL_STATUS);
  // The read is given no environment of its own, so the fake has to be found through the PATH of
  // this process.
  const test::ScopedEnvVar path("PATH", git.bin_dir());
  const test::ScopedEnvVar phase("TARNEL_PHASE", "before the wait");

  std::atomic<bool> release{false};
  // Stays empty if one of the waits below fails. The assertion after the block reports that, when
  // the holder has been released and the runtime is gone.
  std::optional<ReadResult> result;
  {
    TestRuntime runtime;
    const Release guard{release};
    auto holder = runtime.spawn(hold(GIT_PROCESS_LIMIT, GIT_PROCESS_LIMIT_PERMITS, release));
    if (test::wait_until([&] { return GIT_PROCESS_LIMIT.available() == 0; })) {
      // Absent: this process's environment, as it is when the read begins.
      auto read = runtime.spawn(read_worktree(worktree_.path(), ReadOptions{std::nullopt, 60s}));
      if (test::wait_until([&] { return GIT_PROCESS_LIMIT.waiting() == 1; })) {
        ::setenv("TARNEL_PHASE", "during the wait", 1);
        // The variable is changed before the permits come free. A read that took its environment
        // only on getting a permit would hand the new value to git.
        release = true;
        result = test::get_bounded(read);
      }
    }
  }

  ASSERT_TRUE(result.has_value()) << "the read did not queue behind the held permits";
  EXPECT_TRUE(result->has_value()) << testing::PrintToString(*result);
  const std::vector<EnvPair> seen = test::parse_environ_block(test::read_file(git.out("environ")));
  // Looks for one pair and not the whole list, because the rest comes from whatever environment
  // the tests were started in.
  EXPECT_NE(std::find(seen.begin(), seen.end(), EnvPair{"TARNEL_PHASE", "before the wait"}), seen.end());
}

}  // namespace
}  // namespace tarnel
