// Cancelling a read through the cancellation slot of its completion handler.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "git/process_limit.hpp"
#include "read/status.hpp"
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
using test::HeldGit;
using test::TempDir;
using test::TestRuntime;

using ReadResult = std::expected<WorktreeState, ReadFailure>;

const ReadResult CANCELLED = std::unexpected(
    ReadFailure{FailureKind::io, std::string(CANCELLED_MESSAGE), "", std::nullopt});

// Lets the held gits go before the runtime waits for their reads, also after a failed assertion.
struct LetAllGo {
  const HeldGit& held;
  ~LetAllGo() { held.let_all_go(); }
};

class ReadCancellationTest : public test::LeakCheckedTest {
 protected:
  ReadCancellationTest() : named_("echo \"$NAME\" >> \"$OUT/order\"\n/bin/cat \"$OUT/status\"") {
    named_.put("status", test::MINIMAL_STATUS);
  }

  // A read whose git notes the name in the order the gits start.
  ReadOptions named(std::string name) const {
    ReadOptions options = named_.options();
    options.env = named_.env({{"NAME", std::move(name)}});
    return options;
  }
  std::string order() const { return test::read_file(named_.out("order")); }

  // Takes every process slot with a held git.
  std::vector<std::future<ReadResult>> hold_all_slots(TestRuntime& runtime) {
    std::vector<std::future<ReadResult>> reads;
    for (std::size_t i = 0; i < GIT_PROCESS_LIMIT_PERMITS; ++i) {
      reads.push_back(runtime.spawn(read_worktree(worktree_.path(), held_.options())));
    }
    EXPECT_TRUE(test::wait_until([&] { return held_.started() == GIT_PROCESS_LIMIT_PERMITS; }));
    return reads;
  }

  TempDir worktree_;
  HeldGit held_;
  FakeGit named_;
};

TEST_F(ReadCancellationTest, WhileQueuedTheReadLeavesAtOnceAndTheOthersKeepTheirOrder) {
  const auto expected = parse_status_output(test::MINIMAL_STATUS);
  TestRuntime runtime;
  const LetAllGo let_all_go{held_};
  auto holders = hold_all_slots(runtime);
  std::vector<TestRuntime::Cancellable<ReadResult>> queued;
  for (const char* name : {"a", "b", "c", "d"}) {
    queued.push_back(runtime.spawn_cancellable(read_worktree(worktree_.path(), named(name))));
    ASSERT_TRUE(test::wait_until([&] { return GIT_PROCESS_LIMIT.waiting() == queued.size(); }));
  }

  queued[1].cancel();
  // Every slot is still taken: only leaving the queue can end this read.
  EXPECT_EQ(test::get_bounded(queued[1].result), CANCELLED);
  EXPECT_EQ(GIT_PROCESS_LIMIT.waiting(), 3U);
  EXPECT_EQ(held_.started(), GIT_PROCESS_LIMIT_PERMITS);

  // One slot at a time: each read must finish before the next one can start.
  ASSERT_TRUE(held_.let_one_go());
  for (std::size_t i : {0U, 2U, 3U}) EXPECT_EQ(test::get_bounded(queued[i].result), expected);
  EXPECT_EQ(order(), "a\nc\nd\n") << "b started a git, or the queue lost its order";
  held_.let_all_go();
  for (auto& read : holders) EXPECT_EQ(test::get_bounded(read), expected);
}

TEST_F(ReadCancellationTest, WhileGitRunsGitIsKilledAndReaped) {
  const FakeGit git("echo $$ > \"$OUT/pid.new\"\n/bin/mv \"$OUT/pid.new\" \"$OUT/pid\"\nexec /bin/sleep 60");
  TestRuntime runtime;
  auto read = runtime.spawn_cancellable(read_worktree(worktree_.path(), git.options()));
  ASSERT_TRUE(test::wait_until([&] { return test::file_exists(git.out("pid")); }));
  const pid_t pid = static_cast<pid_t>(std::atol(test::read_file(git.out("pid")).c_str()));
  ASSERT_GT(pid, 1);

  read.cancel();
  EXPECT_EQ(test::get_bounded(read.result), CANCELLED);
  // Reaped by the time the read completed: not even a zombie is left.
  EXPECT_EQ(test::process_state(pid), 0) << "git " << pid << " outlived its cancelled read";
  EXPECT_EQ(GIT_PROCESS_LIMIT.available(), GIT_PROCESS_LIMIT_PERMITS);
}

TEST_F(ReadCancellationTest, AfterCompletionTheResultStands) {
  const auto expected = parse_status_output(test::MINIMAL_STATUS);
  TestRuntime runtime;
  auto read = runtime.spawn_cancellable(read_worktree(worktree_.path(), named("done")));
  EXPECT_EQ(test::get_bounded(read.result), expected);
  read.cancel();
  // The slot is free for the next read, and the late cancellation touched nothing.
  auto next = runtime.spawn(read_worktree(worktree_.path(), named("next")));
  EXPECT_EQ(test::get_bounded(next), expected);
  EXPECT_EQ(order(), "done\nnext\n");
}

// A caller's coroutine, cancelled while it waited for something else, that then reads.
asio::awaitable<ReadResult> read_after_own_cancellation(std::string directory, ReadOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The cancellation, posted to this strand after this coroutine began, ends this wait.
  asio::steady_timer parked(co_await asio::this_coro::executor, 60s);
  co_await parked.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return co_await read_worktree(std::move(directory), std::move(options));
}

TEST_F(ReadCancellationTest, AReadBegunAfterTheCancellationStartsNoGit) {
  TestRuntime runtime;
  auto read = runtime.spawn_cancellable(read_after_own_cancellation(worktree_.path(), named("late")));
  read.cancel();
  EXPECT_EQ(test::get_bounded(read.result), CANCELLED);
  EXPECT_EQ(order(), "");
}

TEST_F(ReadCancellationTest, ManyReadsCancelledAtRandomMomentsLeaveNothingBehind) {
  constexpr int READS = 240;
  // Long enough that many reads queue, short enough that many finish. Each git counts the
  // gits alive as it starts, itself included, by the files they left that name a process
  // that still exists (a killed one leaves its file, and exists until it is reaped). A scan
  // of /proc from here could count a git reaped early in the scan beside one started after
  // it, and see more at once than there ever were.
  const FakeGit git(
      "/bin/mkdir -p \"$OUT/running\"; : > \"$OUT/running/$$\"; alive=0\n"
      "for f in \"$OUT\"/running/*; do kill -0 \"${f##*/}\" 2>/dev/null && alive=$((alive + 1)); done\n"
      "echo $alive >> \"$OUT/alive\"\n"
      "/bin/sleep 0.01\n/bin/cat \"$OUT/status\"");
  git.put("status", test::MINIMAL_STATUS);
  const auto expected = parse_status_output(test::MINIMAL_STATUS);
  std::mt19937 random(20261224);
  std::size_t most_gits = 0;
  int cancelled = 0;
  int finished = 0;
  {
    TestRuntime runtime;
    std::vector<TestRuntime::Cancellable<ReadResult>> reads;
    for (int i = 0; i < READS; ++i) {
      reads.push_back(runtime.spawn_cancellable(read_worktree(worktree_.path(), git.options())));
    }
    // Cancels a random three quarters of them at random moments: before they start, while
    // queued, while git runs, as they finish, after they finished.
    std::vector<std::size_t> victims(READS);
    for (std::size_t i = 0; i < victims.size(); ++i) victims[i] = i;
    std::shuffle(victims.begin(), victims.end(), random);
    victims.resize(READS * 3 / 4);
    for (std::size_t victim : victims) {
      reads[victim].cancel();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
    for (auto& read : reads) {
      const ReadResult result = test::get_bounded(read.result);
      if (result == CANCELLED) {
        ++cancelled;
      } else {
        EXPECT_EQ(result, expected);
        ++finished;
      }
    }
  }
  std::istringstream counts(test::read_file(git.out("alive")));
  for (std::size_t alive = 0; counts >> alive;) most_gits = std::max(most_gits, alive);
  EXPECT_GT(most_gits, 1U) << "no two gits ever ran at once: the count shows nothing";
  EXPECT_EQ(cancelled + finished, READS);
  EXPECT_GT(cancelled, 0);
  EXPECT_GE(finished, READS / 4) << "a read that nobody cancelled did not finish";
  EXPECT_LE(most_gits, GIT_PROCESS_LIMIT_PERMITS);
  // The fixture checks that no git, zombie, descriptor or slot is left.
}

}  // namespace
}  // namespace tarnel
