/*
 * Tests reading a child's output under a byte limit and a deadline, from single pipes up to whole
 * git runs. The lower tests feed read_limited and read_consumed from a pipe and compare the bytes
 * kept and the error reported. The upper ones start a scripted git with spawn_git, pass it to
 * collect_output and, unless that finishes, to abort_git, then look at buffers, exit status and
 * reaping. The order matters: the child has to outlive both calls, and its status is read after
 * them. The last tests set up full descriptor tables and a failure that coincides with the
 * deadline.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "git/collect_output.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/process_check.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using test::FakeGit;
using test::TempDir;

// Bytes that show it when a chunk is lost, doubled or reordered.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The period of 251 does not divide power-of-two sizes, so a lost block shifts the sequence:
  // dropping 4096 bytes moves it by 4096 - 16 * 251 = 80.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// An empty error means the stream was read to its end within the limit.
struct LimitedRead {
  std::optional<CollectError> error;
  std::string buffer;
};

enum class Reader : std::uint8_t { limited, consumed };

// read_limited into a buffer holding `prefill`, or read_consumed keeping what it is given,
// with the prefill counted against the limit as a buffer's content would be.
asio::awaitable<LimitedRead> read_fd(int fd, std::string prefill, std::size_t limit, std::string_view stream,
                                     Reader reader = Reader::limited) {
  // The descriptor object takes over fd and closes it when the coroutine ends, so callers close
  // the write end alone.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  LimitedRead read;
  read.buffer = std::move(prefill);
  if (reader == Reader::limited) {
    read.error = co_await read_limited(pipe, read.buffer, limit, stream);
  } else {
    KeepOutput keep(read.buffer);
    const std::size_t kept = read.buffer.size();
    // read_consumed gets the room that is left, not the total. With 2 bytes held and a limit of 5
    // that is 3; with 6 held and a limit of 3 it is 0, where a plain unsigned subtraction would
    // wrap to a huge limit.
    read.error = co_await read_consumed(pipe, keep, kept >= limit ? 0 : limit - kept, stream);
  }
  co_return read;
}

// Keeps what it is given, slowly, and notes whether two threads were ever inside it at once
// and on how many threads it ran.
class SlowKeeper final : public OutputConsumer {
 public:
  void consume(std::string_view bytes) override {
    // exchange returns the previous value, so true means another call had entered and not yet
    // left.
    if (inside_.exchange(true)) overlapped_ = true;
    // The pause lets the writer get ahead and widens the window in which a second thread could
    // enter.
    std::this_thread::sleep_for(200us);
    kept_.append(bytes);
    {
      const std::lock_guard lock(threads_mutex_);
      if (std::find(threads_.begin(), threads_.end(), std::this_thread::get_id()) == threads_.end()) {
        threads_.push_back(std::this_thread::get_id());
      }
    }
    inside_ = false;
  }

  std::string kept_;
  std::atomic<bool> inside_{false};
  bool overlapped_ = false;
  std::mutex threads_mutex_;
  std::vector<std::thread::id> threads_;
};

TEST(ReadConsumedTest, AConsumerSlowerThanTheWriterGetsEveryByteInOrderOneThreadAtATime) {
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Far more than a pipe holds, with 17 odd bytes so that the data does not end on a round block
    // size.
    const std::string data = pattern(8 * 1024 * 1024 + 17);
    // Writing needs its own thread, because write blocks once the pipe is full and nobody reads. A
    // write may take fewer bytes than offered, so the loop continues from what was taken. The
    // close at the end is what gives the reader its end of stream.
    std::thread writer([&] {
      std::size_t at = 0;
      while (at < data.size()) {
        const ssize_t wrote = ::write(fds[1], data.data() + at, std::min<std::size_t>(data.size() - at, 1 << 20));
        if (wrote <= 0) break;
        at += static_cast<std::size_t>(wrote);
      }
      ::close(fds[1]);
    });
    SlowKeeper keeper;
    // The lambda captures nothing and takes its inputs as parameters, which live in the coroutine
    // frame and do not depend on the lambda object.
    const std::optional<CollectError> error = test::run_to_completion(
        [](int fd, SlowKeeper& consumer, std::size_t limit) -> asio::awaitable<std::optional<CollectError>> {
          asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
          co_return co_await read_consumed(pipe, consumer, limit, "stdout");
        }(fds[0], keeper, data.size()));
    writer.join();
    EXPECT_FALSE(error.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of printing megabytes.
    EXPECT_TRUE(keeper.kept_ == data) << keeper.kept_.size() << " bytes kept";
    EXPECT_FALSE(keeper.overlapped_);
  }
}

struct ReadLimitedCase {
  std::string_view name;
  // Bytes already in the buffer before reading; they count against the limit and reappear at the
  // front of kept.
  std::string prefill;
  std::string data;
  std::size_t limit;
  bool exceeded;
  std::string kept;
};

// Parameters show as their case name in test output.
void PrintTo(const ReadLimitedCase& c, std::ostream* os) { *os << c.name; }

class ReadLimitedTest : public test::LeakCheckedTest, public testing::WithParamInterface<ReadLimitedCase> {};

TEST_P(ReadLimitedTest, KeepsAtMostTheLimit) {
  const ReadLimitedCase& c = GetParam();
  // Both readers have to give the same result for each case, so neither can drift from the other.
  for (const Reader reader : {Reader::limited, Reader::consumed}) {
    SCOPED_TRACE(reader == Reader::limited ? "read_limited" : "read_consumed");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Everything fits into the pipe's buffer, so it can be written before reading starts.
    ASSERT_LT(c.data.size(), 65536U);
    // The write end is closed before reading starts, so the reader finds the data followed
    // directly by the end of the stream.
    ASSERT_EQ(::write(fds[1], c.data.data(), c.data.size()), static_cast<ssize_t>(c.data.size()));
    ::close(fds[1]);

    const LimitedRead read = test::run_to_completion(read_fd(fds[0], c.prefill, c.limit, "stderr", reader));
    if (c.exceeded) {
      ASSERT_TRUE(read.error.has_value());
      EXPECT_EQ(read.error->kind, CollectErrorKind::LimitExceeded);
      EXPECT_EQ(read.error->stream, "stderr");
      // Going over the limit is no system failure, so the error code stays empty.
      EXPECT_FALSE(read.error->error);
    } else {
      // The streamed part is evaluated only when the check fails, which is when read.error holds a
      // value to dereference.
      EXPECT_FALSE(read.error.has_value()) << "error on " << read.error->stream;
    }
    EXPECT_EQ(read.buffer.size(), c.kept.size());
    EXPECT_EQ(read.buffer, c.kept);
  }
}

// Three full chunks and a remainder, so the last read is a partial one.
const std::string MULTI_CHUNK = pattern(3 * READ_CHUNK_SIZE + 5);

// Reaching the limit is fine, and the first byte beyond it is the failure. With "ab" held and a
// limit of 5, "cdef" has room for 3 bytes: the buffer ends as "abcde" and the error is set. A
// buffer that starts above the limit is never cut back, and it fails only once another byte
// arrives: "abcdef" under a limit of 3 passes at end of stream but fails on "g".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLimitedTest,
    testing::Values(ReadLimitedCase{"empty_under_zero_limit", "", "", 0, false, ""},
                    ReadLimitedCase{"one_byte_over_zero_limit", "", "x", 0, true, ""},
                    ReadLimitedCase{"exactly_the_limit", "", "abc", 3, false, "abc"},
                    ReadLimitedCase{"one_byte_over", "", "abcd", 3, true, "abc"},
                    ReadLimitedCase{"one_full_chunk_at_the_limit", "", pattern(READ_CHUNK_SIZE), READ_CHUNK_SIZE, false,
                                    pattern(READ_CHUNK_SIZE)},
                    ReadLimitedCase{"one_byte_past_a_full_chunk", "", pattern(READ_CHUNK_SIZE + 1), READ_CHUNK_SIZE,
                                    true, pattern(READ_CHUNK_SIZE)},
                    ReadLimitedCase{"several_chunks_at_the_limit", "", MULTI_CHUNK, MULTI_CHUNK.size(), false,
                                    MULTI_CHUNK},
                    ReadLimitedCase{"several_chunks_one_over", "", MULTI_CHUNK, MULTI_CHUNK.size() - 1, true,
                                    MULTI_CHUNK.substr(0, MULTI_CHUNK.size() - 1)},
                    ReadLimitedCase{"limit_in_the_first_chunk", "", MULTI_CHUNK, 100, true, MULTI_CHUNK.substr(0, 100)},
        // What a buffer already holds counts against the limit.
                    ReadLimitedCase{"prefilled_to_the_limit", "ab", "cde", 5, false, "abcde"},
                    ReadLimitedCase{"prefilled_then_over", "ab", "cdef", 5, true, "abcde"},
                    ReadLimitedCase{"prefilled_past_the_limit_at_end", "abcdef", "", 3, false, "abcdef"},
                    ReadLimitedCase{"prefilled_past_the_limit_then_data", "abcdef", "g", 3, true, "abcdef"}),
    [](const testing::TestParamInfo<ReadLimitedCase>& param_info) { return std::string(param_info.param.name); });

class ReadLimitedStreamTest : public test::LeakCheckedTest {};

TEST_F(ReadLimitedStreamTest, ReadsAStreamLargerThanThePipeToItsEnd) {
  // One MiB exceeds the default Linux pipe capacity of 64 KiB, so writer and reader have to take
  // turns.
  const std::string data = pattern(1 << 20);
  for (const Reader reader : {Reader::limited, Reader::consumed}) {
    SCOPED_TRACE(reader == Reader::limited ? "read_limited" : "read_consumed");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    const LimitedRead read = test::run_to_completion(read_fd(fds[0], "", data.size(), "stdout", reader));
    writer.join();
    EXPECT_FALSE(read.error.has_value());
    EXPECT_TRUE(read.buffer == data) << "got " << read.buffer.size() << " bytes";
  }
}

TEST_F(ReadLimitedStreamTest, AReadErrorNamesTheStreamAndTheSystemError) {
  // read(2) on a directory fails with EISDIR.
  const TempDir tmp;
  const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The prefill shows that a failed read leaves earlier content alone.
  const LimitedRead read = test::run_to_completion(read_fd(fd, "kept", 100, "stdout"));
  ASSERT_TRUE(read.error.has_value());
  EXPECT_EQ(read.error->kind, CollectErrorKind::Read);
  EXPECT_EQ(read.error->stream, "stdout");
  EXPECT_EQ(read.error->error.value(), EISDIR) << read.error->error.category().name();
  EXPECT_EQ(error_text(read.error->error), "Is a directory (os error 21)");
  EXPECT_EQ(read.buffer, "kept");
}

// The expected texts and numbers are those of Linux and its C library.
TEST(ErrorTextTest, SystemErrorsCarryTheirNumberOthersTheirDescription) {
  EXPECT_EQ(error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
  EXPECT_EQ(error_text(std::error_code(EMFILE, std::system_category())), "Too many open files (os error 24)");
  // Asio reports what the system call failed with in a category of its own.
  EXPECT_EQ(error_text(std::error_code(EACCES, asio::error::get_system_category())), "Permission denied (os error 13)");
  EXPECT_EQ(error_text(asio::error::make_error_code(asio::error::connection_reset)),
            "Connection reset by peer (os error 104)");
  // Without an error number: its own description.
  EXPECT_EQ(error_text(asio::error::make_error_code(asio::error::eof)), "End of file");
}

// One git run through collect_output and, after a failure or time-out, abort_git.
struct Collected {
  // Set when git could not be started; the fields below then keep their defaults.
  std::optional<ReadFailure> start_failure;
  // Preset to Finished, so a run that never started reads as Finished too; start_failure has to be
  // ruled out first.
  CollectOutcome outcome{CollectOutcome::Kind::Finished};
  std::string out;
  std::string err;
  bool aborted = false;
  std::chrono::steady_clock::duration abort_took{};
  bool reaped = false;
  // The status as wait reports it, with the exit code in the second byte: exit 3 gives 3 << 8 =
  // 768.
  std::optional<int> raw_status;
};

// The command is taken by value so that the coroutine frame owns it across suspensions.
asio::awaitable<Collected> collect(GitCommand cmd, std::size_t limit, std::chrono::nanoseconds budget) {
  Collected c;
  // Taken before the start, so the time spent starting git comes out of the budget.
  const Deadline deadline = Clock::now() + budget;
  auto started = spawn_git(co_await asio::this_coro::executor, cmd, cmd.working_directory);
  if (!started) {
    c.start_failure = std::move(started.error());
    co_return c;
  }
  // Refers into started, which stays in this frame until the coroutine returns, so the child
  // outlives both the collection and the abort.
  GitChild& child = *started;
  c.outcome = co_await collect_output(child, c.out, c.err, limit, deadline);
  if (c.outcome.kind != CollectOutcome::Kind::Finished) {
    c.aborted = true;
    const auto begin = std::chrono::steady_clock::now();
    // abort_git gets the same stderr buffer and limit, so what it salvages follows what was
    // already collected and stays under the same cap.
    co_await abort_git(child, c.err, limit);
    c.abort_took = std::chrono::steady_clock::now() - begin;
  }
  c.reaped = child.reaped();
  c.raw_status = child.raw_status();
  co_return c;
}

class CollectOutputTest : public test::LeakCheckedTest {
 protected:
  Collected run(const FakeGit& git, std::size_t limit, std::chrono::nanoseconds budget) {
    return test::run_to_completion(collect(git_command(worktree_.path(), git.env()), limit, budget));
  }

  TempDir worktree_;
};

bool killed(const Collected& c) {
  // An absent status counts as not killed, and the macros are applied only to a present one.
  return c.raw_status && WIFSIGNALED(*c.raw_status) && WTERMSIG(*c.raw_status) == SIGKILL;
}

TEST_F(CollectOutputTest, DrainsBothStreamsWhileGitRuns) {
  // Each stream is larger than a pipe holds, and stderr comes first: a collector that
  // read one stream only after the other, or only after the exit, would stall git.
  const FakeGit git("/bin/cat \"$OUT/err\" >&2\n/bin/cat \"$OUT/out\"\nexit 3");
  const std::string out = pattern(300000);
  const std::string err = pattern(200001);
  git.put("out", out);
  git.put("err", err);
  // The limit holds for each stream by itself: 300000 fills stdout exactly, although both streams
  // together come to 500001 bytes.
  const Collected c = run(git, out.size(), 60s);
  ASSERT_FALSE(c.start_failure);
  EXPECT_EQ(c.outcome.kind, CollectOutcome::Kind::Finished);
  EXPECT_EQ(c.outcome.raw_status, 3 << 8);
  EXPECT_FALSE(c.outcome.error.has_value());
  EXPECT_TRUE(c.out == out) << c.out.size() << " stdout bytes";
  EXPECT_TRUE(c.err == err) << c.err.size() << " stderr bytes";
  EXPECT_FALSE(c.aborted);
  EXPECT_TRUE(c.reaped) << "git is reaped once the collection has finished";
  EXPECT_EQ(c.raw_status, 3 << 8);
}

TEST_F(CollectOutputTest, AnEmptyStreamPassesALimitOfZero) {
  const FakeGit git("exit 0");
  const Collected c = run(git, 0, 60s);
  EXPECT_EQ(c.outcome.kind, CollectOutcome::Kind::Finished);
  EXPECT_EQ(c.outcome.raw_status, 0);
}

TEST_F(CollectOutputTest, AStreamOverTheLimitFailsKeepsExactlyTheLimitAndTheAbortKillsGit) {
  struct Case {
    std::string_view name;
    std::string script;
    std::string out_file;  // what the script's $OUT/out holds
    std::size_t limit;
    std::string_view stream;
    std::string kept_out;
    std::string kept_err;  // the salvage after the kill stays within the limit too
    bool running;          // git still runs at the failure, so the abort kills it
  };
  const std::string big = pattern(200000);
  // The first two scripts end in exec, so sleep replaces the shell under the same pid: the kill
  // hits it directly and no descendant is left holding the pipes. In the stderr case 16 bytes meet
  // a limit of 10, which keeps "0123456789".
  const std::vector<Case> cases = {
      {"stdout", "/bin/cat \"$OUT/out\"\nexec /bin/sleep 60", big, big.size() - 1, "stdout",
       big.substr(0, big.size() - 1), "", true},
      {"stderr", "/usr/bin/printf 0123456789ABCDEF >&2\nexec /bin/sleep 60", "", 10, "stderr", "", "0123456789", true},
      {"a byte over a zero limit", "/usr/bin/printf x\nexit 0", "", 0, "stdout", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeGit git(c.script);
    if (!c.out_file.empty()) git.put("out", c.out_file);
    const Collected r = run(git, c.limit, 60s);
    ASSERT_FALSE(r.start_failure);
    ASSERT_EQ(r.outcome.kind, CollectOutcome::Kind::Failed);
    ASSERT_TRUE(r.outcome.error.has_value());
    EXPECT_EQ(r.outcome.error->kind, CollectErrorKind::LimitExceeded);
    EXPECT_EQ(r.outcome.error->stream, c.stream);
    EXPECT_FALSE(r.outcome.error->error);
    EXPECT_TRUE(r.out == c.kept_out) << r.out.size() << " stdout bytes";
    EXPECT_EQ(r.err, c.kept_err);
    EXPECT_TRUE(r.reaped);
    // The third script exits by itself, so it may be gone before the abort and its status says
    // nothing about a kill.
    if (c.running) {
      EXPECT_TRUE(killed(r));
    }
  }
}

TEST_F(CollectOutputTest, DeadlineWhileGitRunsTimesOutAndKeepsEarlierStderr) {
  const FakeGit git(
      "/usr/bin/printf 'before the kill\\n' >&2\n"
      "/usr/bin/printf partial\n"
      "exec /bin/sleep 60");
  // One second has to cover the start of git and both printf calls; the sleep then outlasts it by
  // far.
  const Collected c = run(git, 1024, 1s);
  ASSERT_FALSE(c.start_failure);
  EXPECT_EQ(c.outcome.kind, CollectOutcome::Kind::TimedOut);
  EXPECT_EQ(c.err, "before the kill\n");
  EXPECT_EQ(c.out, "partial") << "bytes read before the deadline stay in the buffer";
  EXPECT_TRUE(c.reaped);
  EXPECT_TRUE(killed(c));
}

TEST_F(CollectOutputTest, ADescendantHoldingStdoutAfterGitExitedIsATimeout) {
  // The background sleep inherits stdout and stderr, so neither pipe reaches its end when the
  // shell exits.
  const FakeGit git(
      "/bin/sleep 60 &\n"
      "echo $! > \"$OUT/descendant\"\n"
      "/usr/bin/printf done\n"
      "exit 0");
  const Collected c = run(git, 1024, 1s);
  // Done before the first ASSERT, which would return from the test and leave the sleep running.
  test::kill_pid_in_file(git.out("descendant"));
  ASSERT_FALSE(c.start_failure);
  EXPECT_EQ(c.outcome.kind, CollectOutcome::Kind::TimedOut);
  EXPECT_EQ(c.out, "done");
  EXPECT_TRUE(c.reaped);
  EXPECT_EQ(c.raw_status, 0) << "git had exited by itself; there was nothing left to kill";
  // The descendant holds stderr open as well; the salvage gives up after its window.
  EXPECT_LT(c.abort_took, 10s);
}

TEST_F(CollectOutputTest, TheSalvageAfterTheKillIsBoundedWhenStderrStaysOpen) {
  // Here git itself also hangs: the kill ends it, but the background sleep still holds stderr, so
  // the salvage can end only by its own time limit.
  const FakeGit git(
      "/bin/sleep 60 &\n"
      "echo $! > \"$OUT/descendant\"\n"
      "/usr/bin/printf 'x' >&2\n"
      "exec /bin/sleep 60");
  const Collected c = run(git, 1024, 1s);
  test::kill_pid_in_file(git.out("descendant"));
  ASSERT_FALSE(c.start_failure);
  EXPECT_EQ(c.outcome.kind, CollectOutcome::Kind::TimedOut);
  EXPECT_TRUE(c.aborted);
  EXPECT_TRUE(killed(c));
  EXPECT_EQ(c.err, "x");
  // Against the window it is meant to have, not against the constant that sets it.
  EXPECT_GE(c.abort_took, 50ms) << "the salvage did not wait at all";
  EXPECT_LT(c.abort_took, 500ms) << "the salvage waited far beyond its 100 ms";
}

// Every descriptor this process may still open is taken until the guard goes: the soft
// limit is lowered to a little above what is open, and the rest filled with /dev/null.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // The limit bounds descriptor numbers, not their count, and the margin of 64 leaves room for
    // gaps in the numbering. With 10 open and a soft limit of 1024 it becomes 74, so filling takes
    // few opens. The min keeps it from rising above the saved value.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(test::open_fds().size() + 64));
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    // Saved at once, because later calls may overwrite errno.
    errno_ = errno;
  }
  ~NoFreeDescriptors() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptors a second time.
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  // EMFILE once the table is full.
  int error_number() const noexcept { return errno_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  int errno_ = 0;
};

struct StarvedCollection {
  Collected collected;
  int starved_errno = 0;
};

// collect(), with git started while descriptors were free and collected after none are.
asio::awaitable<StarvedCollection> collect_starved(GitCommand cmd, std::size_t limit, std::chrono::nanoseconds budget) {
  StarvedCollection s;
  const Deadline deadline = Clock::now() + budget;
  // The start comes before the guard, since it needs descriptors of its own for the pipes.
  auto started = spawn_git(co_await asio::this_coro::executor, cmd, cmd.working_directory);
  if (!started) {
    s.collected.start_failure = std::move(started.error());
    co_return s;
  }
  GitChild& child = *started;
  {
    // The guard lives in the coroutine frame across the awaits below, so the whole process is out
    // of descriptors until this block ends.
    const NoFreeDescriptors starved;
    s.starved_errno = starved.error_number();
    Collected& c = s.collected;
    c.outcome = co_await collect_output(child, c.out, c.err, limit, deadline);
    if (c.outcome.kind != CollectOutcome::Kind::Finished) {
      c.aborted = true;
      co_await abort_git(child, c.err, limit);
    }
  }
  s.collected.reaped = child.reaped();
  s.collected.raw_status = child.raw_status();
  co_return s;
}

TEST_F(CollectOutputTest, ARunningGitIsCollectedWithNoDescriptorToSpare) {
  // A process out of descriptors (its own leak, a burst of reads) cannot start git, but a
  // git already running is read to its end, or killed at its deadline, and reaped.
  const FakeGit finishes("/bin/cat \"$OUT/out\"\n/usr/bin/printf warned >&2\nexit 0");
  const std::string out = pattern(3 * READ_CHUNK_SIZE + 5);
  finishes.put("out", out);
  const FakeGit hangs("/usr/bin/printf partial\n/usr/bin/printf warned >&2\nexec /bin/sleep 60");

  struct Case {
    std::string_view name;
    const FakeGit& git;
    CollectOutcome::Kind kind;
    std::string out;
  };
  for (const Case& c : {Case{"finishes", finishes, CollectOutcome::Kind::Finished, out},
                        Case{"times out", hangs, CollectOutcome::Kind::TimedOut, "partial"}}) {
    SCOPED_TRACE(c.name);
    // The one-second budget applies to both scripts: the first must be done within it, the second
    // must run into it. The limit equals the size of out, so neither run can fail on stdout.
    const StarvedCollection s = test::run_to_completion(
        collect_starved(git_command(worktree_.path(), c.git.env()), out.size(), 1s));
    ASSERT_FALSE(s.collected.start_failure);
    EXPECT_EQ(s.starved_errno, EMFILE) << "the descriptor table was not full";
    EXPECT_EQ(s.collected.outcome.kind, c.kind);
    EXPECT_FALSE(s.collected.outcome.error.has_value());
    EXPECT_TRUE(s.collected.out == c.out) << s.collected.out.size() << " stdout bytes";
    EXPECT_EQ(s.collected.err, "warned");
    EXPECT_TRUE(s.collected.reaped);
  }
}

TEST_F(CollectOutputTest, AFailureSeenWithTheDeadlineIsAFailure) {
  // git waits for the test, then writes one chunk and more than the limit leaves room for.
  const FakeGit git(
      "echo $$ > \"$OUT/pid.new\"\n/bin/mv \"$OUT/pid.new\" \"$OUT/pid\"\n"
      "i=0; while [ ! -e \"$OUT/go\" ] && [ $i -lt 3000 ]; do /bin/sleep 0.02; i=$((i+1)); done\n"
      "/bin/cat \"$OUT/out\"");
  // All of it has to fit into the pipe, because git must be able to exit before anything is read.
  // It is 50 bytes over the limit below.
  const std::string out = pattern(READ_CHUNK_SIZE + 100);
  git.put("out", out);
  const std::size_t limit = READ_CHUNK_SIZE + 50;

  // Run by this thread alone, so that git's output, its exit and the deadline are all there
  // before the collection sees any of them: they arrive in one wake-up.
  asio::io_context io(1);
  std::optional<Collected> collected;
  asio::co_spawn(asio::make_strand(io), collect(git_command(worktree_.path(), git.env()), limit, 300ms),
                 [&](std::exception_ptr fault, Collected c) {
                   // A fault leaves collected empty, which the first ASSERT after the run catches.
                   if (!fault) collected = std::move(c);
                 });
  // poll runs what is ready and returns without blocking: git gets started and the collection is
  // left waiting on it.
  io.poll();
  ASSERT_TRUE(test::wait_until([&] { return test::file_exists(git.out("pid")); }));
  const pid_t pid = static_cast<pid_t>(std::atol(test::read_file(git.out("pid")).c_str()));
  test::write_file(git.out("go"), "");
  // Z is a zombie, a process that has exited but is not yet reaped. It stays one because io is not
  // being run meanwhile.
  ASSERT_TRUE(test::wait_until([&] { return test::process_state(pid) == 'Z'; }));
  // The 300 ms budget began during poll, so 400 ms from now is certainly beyond the deadline.
  const auto past_deadline = Clock::now() + 400ms;
  ASSERT_TRUE(test::wait_until([&] { return Clock::now() > past_deadline; }));
  // Output, exit and deadline are now all pending together, and the excess output has to win over
  // the time-out.
  io.run();

  ASSERT_TRUE(collected.has_value());
  ASSERT_EQ(collected->outcome.kind, CollectOutcome::Kind::Failed) << "the deadline hid the failure";
  ASSERT_TRUE(collected->outcome.error.has_value());
  EXPECT_EQ(collected->outcome.error->kind, CollectErrorKind::LimitExceeded);
  EXPECT_EQ(collected->outcome.error->stream, "stdout");
  EXPECT_TRUE(collected->out == out.substr(0, limit)) << collected->out.size() << " stdout bytes";
  EXPECT_TRUE(collected->reaped);
}

}  // namespace
}  // namespace tarnel
