/*
 * Runs read_worktree from start to end, against shell scripts that play git and against real
 * repositories. A script prints bytes that the test has put in its output directory, and the
 * result is compared with a failure written out in a table or with what parse_status_output makes
 * of the same bytes. Other tests abandon or kill a reader halfway and look at what is left of its
 * git. The process permits are shared by all reads of the process, so the fixtures build on a leak
 * check that a test has to leave satisfied.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git_environment.hpp"
#include "git/process_limit.hpp"
#include "read/status.hpp"
#include "support/command.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/process_check.hpp"
#include "support/real_git.hpp"
#include "support/runtime.hpp"
#include "support/status_pieces.hpp"
#include "support/temp_dir.hpp"
#include "tarnel/failure.hpp"
#include "tarnel/read.hpp"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::FakeGit;
using test::MINIMAL_STATUS;
using test::TempDir;
using test::TestRuntime;

using ReadResult = std::expected<WorktreeState, ReadFailure>;

// The UTF-8 form of U+FFFD, which the expected texts hold wherever git or a path gave bytes that
// are not valid UTF-8.
const std::string FFFD = "\xEF\xBF\xBD";
const std::string NOT_FOUND = "git executable not found in PATH";
const std::string NO_WORKTREE = "working directory no longer exists: ";
const std::string NUL_BYTE = "could not start git: nul byte found in provided data";
const std::string TIMED_OUT = "git status timed out";

// The defaults fit failures in which git gave no exit code: a timeout, an exceeded limit, a
// signal, or a git that never started.
ReadResult failure(FailureKind kind, std::string message, std::string stderr_text = "",
                   std::optional<std::int32_t> exit_code = std::nullopt) {
  return std::unexpected(ReadFailure{kind, std::move(message), std::move(stderr_text), exit_code});
}

// A git that exits with 128 where no repository is on the way up (TempDir is in /tmp).
ReadResult outside_repository(ReadResult result) {
  // The result passed in must hold a failure, since calling error() on a value is undefined.
  result.error().reason = FailureReason::not_repository;
  return result;
}

// Returns only when the read has completed, so a test may look at the files its git wrote straight
// afterwards.
ReadResult run_read(std::string directory, ReadOptions options) {
  return test::run_to_completion(read_worktree(std::move(directory), std::move(options)));
}

// The same bytes again as a status with `count` untracked paths, larger than a pipe holds.
std::string large_status(std::size_t count) {
  // A count of 0 gives MINIMAL_STATUS itself. Each path adds 37 bytes and its digits, so 20000
  // paths make over 800,000 bytes, where a Linux pipe holds 65,536 by default: git blocks unless
  // the read keeps draining.
  std::string out(MINIMAL_STATUS);
  for (std::size_t i = 0; i < count; ++i) {
    out += "? some/directory/untracked-file-" + std::to_string(i) + ".txt";
    // The NUL is appended as a character of its own. Inside the literal before it, it would be
    // lost, because a literal is appended only up to its first NUL.
    out += '\0';
  }
  return out;
}

// A fake git that writes the files "err" and then "out" and ends by `ending`.
struct GitCase {
  std::string_view name;
  std::string ending;  // shell text after the output is written
  std::string out;
  std::string err;
  std::chrono::nanoseconds timeout;
  // Applies to stdout and stderr separately, not to their sum.
  std::size_t limit;
  // Compared as a whole, so a row also fixes the stderr text and whether there is an exit code.
  ReadResult expected;
};

// Parameters show as their case name in test output.
void PrintTo(const GitCase& c, std::ostream* os) { *os << c.name; }

class ReadFailureRowTest : public test::LeakCheckedTest, public testing::WithParamInterface<GitCase> {};

TEST_P(ReadFailureRowTest, GivesExactlyThisFailure) {
  const GitCase& c = GetParam();
  // Stderr is written before stdout. A row whose stdout breaks the limit can therefore expect the
  // stderr text to be there already.
  const FakeGit git("/bin/cat \"$OUT/err\" >&2\n/bin/cat \"$OUT/out\"\n" + c.ending);
  git.put("out", c.out);
  git.put("err", c.err);
  const TempDir worktree;
  const ReadResult result = run_read(worktree.path(), git.options(c.timeout, c.limit));
  // Only rows that use DESCENDANT write this file. Their sleep is a child of the fake git, not of
  // this process, and could otherwise run on for up to a minute after the read has returned.
  test::kill_pid_in_file(git.out("descendant"));
  EXPECT_EQ(result, c.expected);
}

// Traced: the blank lines and the two spaces in front go, the first line is then "first
// problem\r", and its carriage return belongs to the line ending, which leaves "first problem".
const std::string FIRST_PROBLEM = "\n\n  first problem\r\nsecond line\n";
const std::string SIXTEEN = "0123456789abcdef";
// The limit as the failure message prints it: one byte less than the output it is used with.
const std::string LIMIT_OF_MINIMAL = std::to_string(MINIMAL_STATUS.size() - 1);
// For rows whose outcome has nothing to do with time.
constexpr std::chrono::nanoseconds ENOUGH = 60s;
// 256 MiB, more than any output made here, for rows that are not about the limit.
constexpr std::size_t BIG = 268435456;
// Leaves git's own stdout and stderr open until the descendant is killed.
const std::string DESCENDANT = "/bin/sleep 60 &\necho $! > \"$OUT/descendant\"\n";

// The messages fit one rule: trim white space, Unicode's included, at both ends of the whole
// stderr, take the first line and drop one carriage return at its end. So "x\r\r\ny" gives "x\r",
// since that return is not at an end of the text. If nothing is left, the message names the exit
// status or the signal. The stderr text itself stays untrimmed, and a git killed by a signal has
// no exit code.
INSTANTIATE_TEST_SUITE_P(
    Failed, ReadFailureRowTest,
    testing::Values(
        GitCase{"first_line_after_blank_lines", "exit 1", "", FIRST_PROBLEM, ENOUGH, BIG,
                failure(FailureKind::failed, "first problem", FIRST_PROBLEM, 1)},
        GitCase{"whitespace_only", "exit 1", "", " \t\r\n\xC2\xA0\xE3\x80\x80\n", ENOUGH, BIG,
                failure(FailureKind::failed, "git status failed: exit status: 1", " \t\r\n\xC2\xA0\xE3\x80\x80\n", 1)},
        GitCase{"silent", "exit 128", "", "", ENOUGH, BIG,
                outside_repository(failure(FailureKind::failed, "git status failed: exit status: 128", "", 128))},
        GitCase{"unicode_white_space_trimmed", "exit 2", "",
                "\xE2\x80\x83"
                "fatal: bad\xE2\x80\xA8\n",
                ENOUGH, BIG,
                failure(FailureKind::failed, "fatal: bad",
                        "\xE2\x80\x83"
                        "fatal: bad\xE2\x80\xA8\n",
                        2)},
        GitCase{"carriage_return_inside_a_line_kept", "exit 1", "", "a\rb\nc", ENOUGH, BIG,
                failure(FailureKind::failed, "a\rb", "a\rb\nc", 1)},
        GitCase{"only_one_carriage_return_dropped", "exit 1", "", "x\r\r\ny", ENOUGH, BIG,
                failure(FailureKind::failed, "x\r", "x\r\r\ny", 1)},
        GitCase{"line_without_line_feed", "exit 1", "", "only line", ENOUGH, BIG,
                failure(FailureKind::failed, "only line", "only line", 1)},
        GitCase{"invalid_utf8", "exit 1", "", "\xFF oops\n", ENOUGH, BIG,
                failure(FailureKind::failed, FFFD + " oops", FFFD + " oops\n", 1)},
        GitCase{"stdout_of_a_failed_git_ignored", "exit 1", std::string(MINIMAL_STATUS), "", ENOUGH, BIG,
                failure(FailureKind::failed, "git status failed: exit status: 1", "", 1)},
        GitCase{"killed_by_signal_9", "kill -9 $$", "", "", ENOUGH, BIG,
                failure(FailureKind::failed, "git status failed: signal: 9 (SIGKILL)")},
        GitCase{"killed_by_signal_9_after_a_line", "kill -9 $$", "", "dying\n", ENOUGH, BIG,
                failure(FailureKind::failed, "dying", "dying\n")},
        GitCase{"killed_by_signal_15", "kill -TERM $$", "", "", ENOUGH, BIG,
                failure(FailureKind::failed, "git status failed: signal: 15 (SIGTERM)")}),
    [](const testing::TestParamInfo<GitCase>& param_info) { return std::string(param_info.param.name); });

// Going one byte over is a failure even if git exits 0 with valid output. Stderr is kept up to the
// limit: of 52 bytes the first 42 stay, two whole runs of sixteen and ten bytes more. The cut
// counts bytes, not characters: with a limit of 5, "abcd" and the first byte of a two-byte
// character remain, and that lone byte turns into U+FFFD. A limit of 0 still allows a stream that
// stays empty.
INSTANTIATE_TEST_SUITE_P(
    OutputLimit, ReadFailureRowTest,
    testing::Values(
        GitCase{"stdout_one_byte_over", "exec /bin/sleep 60", SIXTEEN + "g", "before\n", ENOUGH, 16,
                failure(FailureKind::output_limit, "git status stdout exceeded 16 bytes", "before\n")},
        GitCase{"valid_stdout_one_byte_over", "exit 0", std::string(MINIMAL_STATUS), "", ENOUGH,
                MINIMAL_STATUS.size() - 1,
                failure(FailureKind::output_limit, "git status stdout exceeded " + LIMIT_OF_MINIMAL + " bytes")},
        GitCase{"large_stdout_one_byte_over", "exit 0", large_status(20000), "", ENOUGH, large_status(20000).size() - 1,
                failure(FailureKind::output_limit,
                        "git status stdout exceeded " + std::to_string(large_status(20000).size() - 1) + " bytes")},
        GitCase{"stderr_over_keeps_the_first_limit_bytes", "exit 0", std::string(MINIMAL_STATUS),
                SIXTEEN + SIXTEEN + SIXTEEN + "tail", ENOUGH, 42,
                failure(FailureKind::output_limit, "git status stderr exceeded 42 bytes",
                        (SIXTEEN + SIXTEEN + SIXTEEN).substr(0, 42))},
        GitCase{"stderr_cut_inside_a_character", "exec /bin/sleep 60", "", "abcd\xC3\xA9xyz", ENOUGH, 5,
                failure(FailureKind::output_limit, "git status stderr exceeded 5 bytes", "abcd" + FFFD)},
        GitCase{"zero_limit_stdout", "exit 0", std::string(MINIMAL_STATUS), "", ENOUGH, 0,
                failure(FailureKind::output_limit, "git status stdout exceeded 0 bytes")},
        GitCase{"zero_limit_stderr", "exit 0", "", "w", ENOUGH, 0,
                failure(FailureKind::output_limit, "git status stderr exceeded 0 bytes")}),
    [](const testing::TestParamInfo<GitCase>& param_info) { return std::string(param_info.param.name); });

// What git wrote to stderr before the deadline is kept, while partial stdout is dropped. A pipe
// reaches its end only when the last process holding it has closed it, so a descendant can keep
// the read waiting after git itself has exited 0. Such a read times out as well, and reports no
// exit code.
INSTANTIATE_TEST_SUITE_P(
    Timeout, ReadFailureRowTest,
    testing::Values(GitCase{"git_still_running", "exec /bin/sleep 60", "partial", "working\n", 2s, BIG,
                            failure(FailureKind::timeout, TIMED_OUT, "working\n")},
                    GitCase{"invalid_utf8_in_stderr", "exec /bin/sleep 60", "", "\xFF\xFE partial\n", 2s, BIG,
                            failure(FailureKind::timeout, TIMED_OUT, FFFD + FFFD + " partial\n")},
                    GitCase{"descendant_keeps_stdout_open", DESCENDANT + "exit 0", std::string(MINIMAL_STATUS),
                            "warning\n", 1s, BIG, failure(FailureKind::timeout, TIMED_OUT, "warning\n")},
                    GitCase{"descendant_keeps_stderr_open_after_the_kill", DESCENDANT + "exec /bin/sleep 60", "", "x",
                            1s, BIG, failure(FailureKind::timeout, TIMED_OUT, "x")}),
    [](const testing::TestParamInfo<GitCase>& param_info) { return std::string(param_info.param.name); });

// A git that exits 0: the read's result is what the parser makes of its stdout, completed
// with git's stderr and exit code 0 when the parser rejects it.
struct StreamCase {
  std::string_view name;
  std::string out;
  std::string err;
  // Set to the exact size of a stream in some rows, which must still pass.
  std::size_t limit;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class ReadAgreesWithParserTest : public test::LeakCheckedTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(ReadAgreesWithParserTest, ForTheSameStdout) {
  const StreamCase& c = GetParam();
  const FakeGit git("/bin/cat \"$OUT/err\" >&2\n/bin/cat \"$OUT/out\"\nexit 0");
  git.put("out", c.out);
  git.put("err", c.err);
  const TempDir worktree;
  const ReadResult result = run_read(worktree.path(), git.options(ENOUGH, c.limit));

  // The parser supplies the expected result, so this test shows that the read and the parser
  // agree, not that the parser is right.
  ReadResult expected = parse_status_output(c.out);
  if (!expected) {
    // The parser sees stdout alone. Stderr and the exit code have to be added before the two
    // failures can be equal.
    expected = std::unexpected(with_output(std::move(expected.error()), c.err, 0));
    // Has to end the test on failure, because the lines below call error(), which needs a failed
    // result.
    ASSERT_FALSE(result.has_value()) << testing::PrintToString(result);
    EXPECT_EQ(result.error().kind, FailureKind::invalid_output);
    EXPECT_EQ(result.error().exit_code, 0);
    EXPECT_TRUE(result.error().message.starts_with("invalid git status output: ")) << result.error().message;
  }
  EXPECT_EQ(result, expected);
}

// The rows exactly at the limit are the other side of the OutputLimit rows, which are one byte
// over. In the stderr row both streams are as long as the limit, so together they are twice as
// long and still pass. Where the output is valid, the warnings leave no trace in the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAgreesWithParserTest,
    testing::Values(
        StreamCase{"minimal", std::string(MINIMAL_STATUS), "", BIG},
        StreamCase{"warnings_on_stderr_dropped", std::string(MINIMAL_STATUS),
                   "warning: could not open directory 'x/'\n", BIG},
        StreamCase{"stdout_exactly_at_the_limit", std::string(MINIMAL_STATUS), "", MINIMAL_STATUS.size()},
        StreamCase{"stderr_exactly_at_the_limit", std::string(MINIMAL_STATUS), std::string(MINIMAL_STATUS.size(), 'w'),
                   MINIMAL_STATUS.size()},
        StreamCase{"large_stdout_exactly_at_the_limit", large_status(20000), "", large_status(20000).size()},
        StreamCase{"garbage", "garbage", "warning: w\n", BIG}, StreamCase{"empty", "", "", BIG},
        StreamCase{"no_final_nul", std::string(MINIMAL_STATUS.substr(0, MINIMAL_STATUS.size() - 1)), "\xFF\n", BIG}),
    [](const testing::TestParamInfo<StreamCase>& param_info) { return std::string(param_info.param.name); });

class ReadStartFailureTest : public test::LeakCheckedTest {
 protected:
  // The script leaves the file "ran" before it does anything else, so even a git that is stopped
  // early shows that it was started.
  ReadStartFailureTest() : git_("/bin/touch \"$OUT/ran\"\n/bin/cat \"$OUT/out\"") { git_.put("out", MINIMAL_STATUS); }

  bool git_ran() const { return test::file_exists(git_.out("ran")); }

  FakeGit git_;
  TempDir tmp_;
};

TEST_F(ReadStartFailureTest, MissingDirectory) {
  const std::string directory = tmp_.file("gone");
  EXPECT_EQ(run_read(directory, git_.options()), failure(FailureKind::missing_worktree, NO_WORKTREE + directory));
  EXPECT_FALSE(git_ran());
}

// A path that exists but is no directory gives the same kind and the same words as one that is
// missing.
TEST_F(ReadStartFailureTest, RegularFileAsDirectory) {
  const std::string directory = tmp_.file("file");
  test::write_file(directory, "x");
  EXPECT_EQ(run_read(directory, git_.options()), failure(FailureKind::missing_worktree, NO_WORKTREE + directory));
  EXPECT_FALSE(git_ran());
}

// Making the directory first proves that the file system accepts the name, so the failure is due
// to its absence. The read gets the raw bytes, and only the message replaces them: \xFF is never
// valid in UTF-8, and \xC3 lacks the byte that should follow it.
TEST_F(ReadStartFailureTest, DeletedDirectoryWithInvalidUtf8InItsName) {
  const std::string directory = tmp_.file("w\xFFrk\xC3");
  test::make_dir(directory);
  ASSERT_EQ(::rmdir(directory.c_str()), 0);
  EXPECT_EQ(run_read(directory, git_.options()),
            failure(FailureKind::missing_worktree, NO_WORKTREE + tmp_.path() + "/w" + FFFD + "rk" + FFFD));
  EXPECT_FALSE(git_ran());
}

TEST_F(ReadStartFailureTest, NoGitOnTheGivenPathWhileThisProcessHasOne) {
  test::make_dir(tmp_.file("empty"));
  const char* own_path = std::getenv("PATH");
  // Puts a working git first on this process's own PATH. If the lookup used that PATH instead of
  // the one in the options, the script would run and leave its file.
  const test::ScopedEnvVar own("PATH", git_.bin_dir() + ":" + (own_path ? own_path : "/usr/bin"));
  ReadOptions options = git_.options();
  options.env = EnvList{{"PATH", tmp_.file("empty")}};
  EXPECT_EQ(run_read(tmp_.path(), std::move(options)), failure(FailureKind::missing_git, NOT_FOUND));
  EXPECT_FALSE(git_ran());
}

// A git that is found but cannot be executed is an io failure, not a missing git. This holds for
// root too, who may not execute a file that has no execute bit at all.
TEST_F(ReadStartFailureTest, NonExecutableGit) {
  test::make_dir(tmp_.file("bin"));
  test::write_file(tmp_.file("bin/git"), "#!/bin/sh\nexit 0\n", 0644);
  ReadOptions options = git_.options();
  options.env = EnvList{{"PATH", tmp_.file("bin")}};
  EXPECT_EQ(run_read(tmp_.path(), std::move(options)),
            failure(FailureKind::io, "could not start git: Permission denied (os error 13)"));
}

// read_in_child receives a single untyped pointer, so the directory and the options travel
// together.
struct UnsearchableRead {
  std::string directory;
  ReadOptions options;
};

// The result has to come back from another process, so it is returned as printed text, and the
// test compares that with the printed form of the expected failure.
std::string read_in_child(void* context) {
  const auto& input = *static_cast<const UnsearchableRead*>(context);
  return testing::PrintToString(run_read(input.directory, input.options));
}

TEST_F(ReadStartFailureTest, UnsearchableDirectory) {
  // As root the change into a mode 000 directory succeeds, so the read runs in a child
  // process that has given up root.
  const std::string directory = tmp_.file("locked");
  test::make_dir(directory, 0);
  UnsearchableRead input{directory, git_.options()};
  const test::UnprivilegedRun run = test::run_unprivileged(read_in_child, &input);
  // Without the right to change user the case cannot be set up, so the test is skipped rather than
  // failed.
  if (run.refused) GTEST_SKIP() << "cannot drop to user 65534: " << run.output;
  EXPECT_EQ(run.output,
            testing::PrintToString(failure(FailureKind::io, "could not start git: Permission denied (os error 13)")));
  EXPECT_FALSE(git_ran());
}

TEST_F(ReadStartFailureTest, NulBytesCreateNoProcess) {
  // The s suffix keeps the bytes after a NUL, which a plain literal would lose. Taken as a C
  // string the first path would end at the NUL and name the existing temp directory, so a read
  // that did not check would run there unnoticed.
  const std::vector<std::pair<std::string, EnvList>> cases = {
      {tmp_.path() + "\0/sub"s, {}},
      {tmp_.path(), {{"NA\0ME"s, "value"}}},
      {tmp_.path(), {{"NAME", "val\0ue"s}}},
  };
  for (const auto& [directory, extra] : cases) {
    ReadOptions options = git_.options();
    options.env = git_.env(extra);
    EXPECT_EQ(run_read(directory, std::move(options)), failure(FailureKind::io, NUL_BYTE)) << test::escaped(directory);
    // Looked at after each read, while a leftover child can still be put down to its case.
    EXPECT_TRUE(test::child_pids().empty());
  }
  EXPECT_FALSE(git_ran());
}

class ReadWorktreeTest : public test::LeakCheckedTest {
 protected:
  TempDir worktree_;
};

// A read given a slice consumer: nothing is handed over while the output fits the drain's first
// chunk; past it, slices of at least SLICE_PATHS paths, only while the consumer wants one, which
// with the state the read ends with are the whole output's state.
TEST_F(ReadWorktreeTest, SlicesHandedOverAndTheStateAreTheWhole) {
  // The same bytes are read with and without details, and each time the slices joined to the final
  // state must equal one parse of the whole output.
  const FakeGit git("/bin/cat \"$OUT/out\"");
  const TempDir worktree;
  // More than SLICE_PATHS short paths, all in the first chunk: no slice either.
  std::string short_paths(MINIMAL_STATUS);
  // Many paths but few bytes: this row shows that the number of paths alone does not bring about a
  // slice.
  for (std::size_t i = 0; i < SLICE_PATHS + 1000; ++i) short_paths += "? " + std::to_string(i) + '\0';
  // Guards the row itself. Were SLICE_PATHS raised so far that these paths outgrew 256 KiB, the
  // row would no longer test what it is for.
  ASSERT_LT(short_paths.size(), std::size_t{256} * 1024);
  // Without the minimal part, 2000 paths take about 81,000 bytes and 60000 paths about 2.5
  // million, well below and well above the first chunk of 262,144 bytes.
  const std::pair<std::string, bool> cases[] = {{large_status(0), false},
                                                {large_status(2000), false},
                                                {short_paths, false},
                                                {large_status(60000), true}};
  for (const auto& [out, sliced] : cases) {
    for (const bool details : {false, true}) {
      git.put("out", out);
      std::vector<StateSlice> slices;
      std::size_t asked = 0;
      ReadOptions options = git.options();
      options.details = details;
      // Where slices come, every other question is answered no, as by a consumer still busy
      // with the last slice; elsewhere always yes.
      bool wanted = false;
      std::size_t unwanted = 0;
      // The assignment both records and returns the answer. In the sliced row the first question
      // gets no, the second yes, the third no. In the others the answer is always yes, so the lack
      // of slices there cannot come from a refusal.
      options.slice_wanted = [&asked, &wanted, sliced] { return wanted = !sliced || ++asked % 2 == 0; };
      options.on_slice = [&](StateSlice slice) {
        // Counts slices that come without a yes. Clearing wanted afterwards makes one yes good for
        // one slice only.
        unwanted += wanted ? 0 : 1;
        wanted = false;
        slices.push_back(std::move(slice));
      };
      // The callbacks refer to locals of this loop pass. That works because the read is over
      // before the pass ends.
      ReadResult result = run_read(worktree.path(), std::move(options));
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(unwanted, 0U);
      // A remainder of fewer paths must arrive with the final state, not as a small slice.
      for (const StateSlice& slice : slices) EXPECT_GE(slice.paths.size(), SLICE_PATHS);
      EXPECT_EQ(!slices.empty(), sliced) << out.size() << " bytes";
      EXPECT_EQ(test::join_slices(std::move(slices), std::move(*result)),
                *parse_status_output(out, ParseOptions{.details = details}))
          << out.size() << " bytes, details " << details;
    }
  }
}

TEST_F(ReadWorktreeTest, AbandonedWhileGitRunsKillsGitAndGivesThePermitBack) {
  // The pid is written before "started" is touched, so once that file exists the pid can be read
  // in full. exec keeps the process id, so it is also the id of the sleep.
  const FakeGit git("echo $$ > \"$OUT/pid\"\n/bin/touch \"$OUT/started\"\nexec /bin/sleep 60");
  TestRuntime runtime;
  auto pending = runtime.spawn(read_worktree(worktree_.path(), git.options()));
  ASSERT_TRUE(test::wait_until([&] { return test::file_exists(git.out("started")); }));
  const pid_t pid = static_cast<pid_t>(std::atol(test::read_file(git.out("pid")).c_str()));
  // atol gives 0 for text that is no number, and the check below would then look at the wrong
  // process.
  ASSERT_GT(pid, 1);
  // The process is looked for right after this call, without polling, so git has to be gone by the
  // time it returns.
  runtime.abandon();
  EXPECT_FALSE(test::process_running(pid)) << "git " << pid << " survived its read";
  // No zombie either: the fixture looks for children of this process.
}

TEST_F(ReadWorktreeTest, NoGitOutlivesTheProcessThatStartedIt) {
  // The pid file appears by a rename, complete from the start, so the wait below cannot catch it
  // half written.
  const FakeGit git("echo $$ > \"$OUT/pid.new\"\n/bin/mv \"$OUT/pid.new\" \"$OUT/pid\"\nexec /bin/sleep 60");
  // The runtime is created after the fork, in the child, because a fork copies only the thread
  // that calls it.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // A process that reads and is killed while its git runs, with no chance to clean up.
    TestRuntime runtime;
    auto pending = runtime.spawn(read_worktree(worktree_.path(), git.options()));
    // Longer than the sleep of the fake git. Normally the parent kills this process long before,
    // and _exit keeps it from running on into the test framework if not.
    pending.wait_for(120s);
    ::_exit(1);
  }
  // The outcome is only noted here and asserted after the reader has been killed and reaped. An
  // assertion at this point would leave the reader behind.
  const bool started = test::wait_until([&] { return test::file_exists(git.out("pid")); });
  ::kill(reader, SIGKILL);
  int status = 0;
  // A signal may interrupt the wait, so it is repeated. It also reaps the reader, which would
  // otherwise remain as a zombie child of this process.
  while (::waitpid(reader, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(started) << "the reading process started no git";
  const pid_t pid = static_cast<pid_t>(std::atol(test::read_file(git.out("pid")).c_str()));
  ASSERT_GT(pid, 1);
  // This git was the reader's child, so it cannot be waited for from here, only polled, with ten
  // seconds for its end to show.
  const bool gone = test::wait_until([&] { return !test::process_running(pid); }, 10s);
  // Keeps a failing run from leaving the git asleep for the rest of its minute.
  if (!gone) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone) << "git " << pid << " outlived the process that started it";
}

TEST_F(ReadWorktreeTest, AbandonedWhileWaitingForAPermitLeavesTheQueue) {
  // Each blocking git leaves a file named after its own pid, so counting these files counts the
  // gits that have started.
  const FakeGit blocking("/bin/touch \"$OUT/started.$$\"\nexec /bin/sleep 60");
  const FakeGit waiting("/bin/touch \"$OUT/ran\"");
  {
    TestRuntime runtime;
    std::vector<std::future<ReadResult>> reads;
    for (std::size_t i = 0; i < GIT_PROCESS_LIMIT_PERMITS; ++i) {
      reads.push_back(runtime.spawn(read_worktree(worktree_.path(), blocking.options())));
    }
    // The permits must all be taken before the last read is spawned. Otherwise that read could get
    // one and start its git instead of queueing.
    ASSERT_TRUE(test::wait_until(
        [&] { return test::count_entries(blocking.out_dir(), "started.") == GIT_PROCESS_LIMIT_PERMITS; }));
    reads.push_back(runtime.spawn(read_worktree(worktree_.path(), waiting.options())));
    ASSERT_TRUE(test::wait_until([&] { return GIT_PROCESS_LIMIT.waiting() == 1; }));
    runtime.abandon();
  }
  EXPECT_FALSE(test::file_exists(waiting.out("ran")));
  // The fixture checks that every permit is back and nothing waits.
}

TEST_F(ReadWorktreeTest, ConcurrentReadsKeepTheirOwnPipesAndResults) {
  constexpr int READS = 12;
  const TempDir shared;
  std::vector<std::unique_ptr<FakeGit>> gits;
  for (int i = 0; i < READS; ++i) {
    // Each git waits (a minute at most) until eight are alive, so that its descriptors are
    // looked at while other reads have pipes open.
    const std::string started = "'" + shared.path() + "'/started.";
    // The started files are never removed, so a git that starts after the eighth does not wait.
    // Inside the parentheses $$ still means the main shell, so the list shows that shell's
    // descriptors and not the redirection to "fds", which belongs to the subshell.
    gits.push_back(std::make_unique<FakeGit>("/bin/touch " + started +
                                             "$$\n"
                                             "i=0; while [ $i -lt 3000 ]; do set -- " +
                                             started +
                                             "*; [ $# -ge 8 ] && break; "
                                             "/bin/sleep 0.02; i=$((i+1)); done\n"
                                             "(for f in /proc/$$/fd/*; do /bin/readlink \"$f\"; done) > \"$OUT/fds\"\n"
                                             "/bin/cat \"$OUT/out\""));
    // Each git reports a branch of its own, b0 to b11, so a result delivered to the wrong read
    // shows up as a wrong name.
    gits.back()->put("out", "# branch.oid (initial)\0# branch.head b"s + std::to_string(i) + '\0');
  }
  // Taken before any read starts: pipes and sockets that this process would hand to any child, for
  // instance from the program that runs the tests. They are left out of the count below.
  const std::vector<std::string> inherited = test::inheritable_fd_targets();
  std::vector<std::future<ReadResult>> reads;
  {
    TestRuntime runtime;
    for (const auto& git : gits) {
      reads.push_back(runtime.spawn(read_worktree(worktree_.path(), git->options())));
    }
  }
  for (int i = 0; i < READS; ++i) {
    const ReadResult result = test::get_bounded(reads[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result);
    EXPECT_EQ(result->branch, "b" + std::to_string(i));

    const std::string fds = test::read_file(gits[static_cast<std::size_t>(i)]->out("fds"));
    std::size_t pipes = 0;
    std::size_t at = 0;
    while (at < fds.size()) {
      const std::size_t end = fds.find('\n', at);
      const std::string target = fds.substr(at, end - at);
      at = end + 1;
      // Only these kinds of descriptor can stem from another read's plumbing. Regular files and
      // devices are passed over.
      if (!target.starts_with("pipe:") && !target.starts_with("anon_inode:") && !target.starts_with("socket:")) {
        continue;
      }
      if (std::find(inherited.begin(), inherited.end(), target) != inherited.end()) continue;
      ++pipes;
    }
    // The two are git's own stdout and stderr. A third would be an end of another read's pipe,
    // which could hold that pipe open after its own git has ended.
    EXPECT_EQ(pipes, 2U) << "git " << i << " holds descriptors of other reads:\n" << fds;
  }
}

// Reads of real repositories made here, against what the same git command writes when
// this test runs it itself.
class RealGitReadTest : public test::LeakCheckedTest {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests need no check for git of their
  // own.
  void SetUp() override {
    test::LeakCheckedTest::SetUp();
    if (git_.empty()) GTEST_SKIP() << "no git on PATH";
  }

  // For commands that must succeed, with at least one argument, since the message names the first.
  // A failure ends this helper but not the test that called it.
  void git(const std::vector<std::string>& args, const std::string& cwd) {
    const test::CommandResult result = real_git_.run(args, cwd);
    ASSERT_EQ(result.raw_status, 0) << "git " << args.front() << " failed";
  }

  // What `git status` itself writes here, given the environment the read gives it.
  std::string status_output(const std::string& cwd, const std::optional<EnvList>& base) {
    // Uses the read's own argument list and environment function, so the two outputs can differ
    // only through the way the read runs git and collects its output.
    std::vector<std::string> argv{git_};
    for (const std::string_view arg : GIT_STATUS_ARGS) argv.emplace_back(arg);
    const test::CommandResult result = test::run_command(argv, git_environment(base), cwd);
    EXPECT_EQ(result.raw_status, 0);
    return result.out;
  }

  // Git runs twice here, once for the read and once directly, so the repository must not change in
  // between.
  void expect_read_matches(const std::string& cwd, const std::optional<EnvList>& base) {
    ReadOptions options;
    options.env = base;
    const ReadResult result = run_read(cwd, std::move(options));
    const std::string output = status_output(cwd, base);
    ASSERT_TRUE(result.has_value()) << testing::PrintToString(result);
    EXPECT_EQ(result, parse_status_output(output)) << test::escaped(output);
  }

  // Naming the branch makes the tests independent of the default branch that git is configured
  // with.
  void init(const std::string& cwd) { git({"init", "-q", "-b", "main", cwd}, home_.path()); }

  test::RealGit real_git_;
  // This and the other references point into real_git_, which has to be declared before them
  // because members are initialised in the order of declaration. base_ is a copy.
  const TempDir& home_ = real_git_.home;
  TempDir repo_;
  const std::string& path_ = real_git_.path;
  const std::string& git_ = real_git_.program;
  EnvList base_ = real_git_.env;
};

// Before the first commit there is a branch name but no commit for head: the reverse of the
// detached case.
TEST_F(RealGitReadTest, RepositoryWithoutCommits) {
  init(repo_.path());
  test::write_file(repo_.file("untracked.txt"), "u\n");
  expect_read_matches(repo_.path(), base_);
  const ReadResult result = run_read(repo_.path(), ReadOptions{base_, 30s, BIG});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->branch, "main");
  EXPECT_FALSE(result->head.has_value());
  EXPECT_EQ(result->paths, PathList{"untracked.txt"});
}

TEST_F(RealGitReadTest, DirtyRepository) {
  init(repo_.path());
  // kept.txt is committed and never touched again. Each of the other files goes through one kind
  // of change below.
  for (const char* name : {"kept.txt", "modified.txt", "deleted.txt", "renamed.txt"}) {
    test::write_file(repo_.file(name), std::string(name) + "\n");
  }
  git({"add", "."}, repo_.path());
  git({"commit", "-q", "-m", "first"}, repo_.path());
  test::write_file(repo_.file("modified.txt"), "changed\n");
  ASSERT_EQ(::unlink(repo_.file("deleted.txt").c_str()), 0);
  git({"mv", "renamed.txt", "now named.txt"}, repo_.path());
  test::make_dir(repo_.file("new dir"));
  test::make_dir(repo_.file("new dir/deeper"));
  // Non-ASCII bytes and, in the next file, a line feed in the name: both must come back as they
  // are, without quotes or escapes.
  test::write_file(repo_.file("new dir/deeper/\xC3\xBCml\xC3\xA4ut.txt"), "x\n");
  test::write_file(repo_.file("line\nbreak.txt"), "x\n");
  test::write_file(repo_.file("staged.txt"), "s\n");
  git({"add", "staged.txt"}, repo_.path());

  expect_read_matches(repo_.path(), base_);
  const ReadResult result = run_read(repo_.path(), ReadOptions{base_, 30s, BIG});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->branch, "main");
  EXPECT_TRUE(result->head.has_value());
  // Six changes were made: one edit, one deletion, one rename, one staged file and two untracked
  // files. The check is a lower bound, and the exact state is compared with git's own output
  // above.
  EXPECT_GE(result->dirty_count, 6U);
  // The renamed file is looked up under its new name.
  for (const char* path : {"modified.txt", "deleted.txt", "now named.txt", "staged.txt",
                           "new dir/deeper/\xC3\xBCml\xC3\xA4ut.txt", "line\nbreak.txt"}) {
    EXPECT_NE(std::find(result->paths.begin(), result->paths.end(), std::string(path)), result->paths.end())
        << test::escaped(path);
  }
}

TEST_F(RealGitReadTest, DetachedHead) {
  init(repo_.path());
  test::write_file(repo_.file("a.txt"), "a\n");
  git({"add", "."}, repo_.path());
  git({"commit", "-q", "-m", "first"}, repo_.path());
  git({"checkout", "-q", "--detach"}, repo_.path());
  expect_read_matches(repo_.path(), base_);
  const ReadResult result = run_read(repo_.path(), ReadOptions{base_, 30s, BIG});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->head.has_value());
  // Detached, HEAD names a commit directly, so there is a head but no branch.
  EXPECT_FALSE(result->branch.has_value());
}

TEST_F(RealGitReadTest, RedirectingVariablesOfTheCallerAreIgnored) {
  init(repo_.path());
  test::write_file(repo_.file("a.txt"), "a\n");
  const TempDir elsewhere;
  init(elsewhere.path());
  EnvList hostile = base_;
  // The first three would send git to the other repository or to an index that does not exist, the
  // config variables would hide untracked files, and the locale could translate messages.
  for (const EnvPair& pair : EnvList{{"GIT_DIR", elsewhere.path() + "/.git"},
                                     {"GIT_WORK_TREE", elsewhere.path()},
                                     {"GIT_INDEX_FILE", elsewhere.path() + "/no-index"},
                                     {"GIT_CONFIG_COUNT", "1"},
                                     {"GIT_CONFIG_KEY_0", "status.showUntrackedFiles"},
                                     {"GIT_CONFIG_VALUE_0", "no"},
                                     {"PAGER", "false"},
                                     {"LC_ALL", "de_DE.UTF-8"}}) {
    hostile.push_back(pair);
  }
  ReadOptions options;
  options.env = hostile;
  const ReadResult result = run_read(repo_.path(), std::move(options));
  // The expected state comes from the environment without these variables. Had they reached git,
  // a.txt would be missing, either because the other repository is empty or because untracked
  // files are hidden.
  EXPECT_EQ(result, parse_status_output(status_output(repo_.path(), base_)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->paths, PathList{"a.txt"});
}

// Nothing specific is expected of the state, because it depends on the environment the tests are
// run in. The read only has to agree with a git that was given the same one.
TEST_F(RealGitReadTest, AbsentEnvironmentMeansThisProcessEnvironment) {
  init(repo_.path());
  test::write_file(repo_.file("a.txt"), "a\n");
  const ReadResult result = run_read(repo_.path(), ReadOptions{std::nullopt, 30s, BIG});
  EXPECT_EQ(result, parse_status_output(status_output(repo_.path(), std::nullopt)));
}

TEST_F(RealGitReadTest, OutsideARepositoryGitFails) {
  // A directory under /tmp is outside every repository unless /tmp itself is in one.
  if (test::file_exists("/tmp/.git") || test::file_exists("/.git")) {
    // Git looks for a repository in each parent directory as well, so one in /tmp or at the root
    // would be found and the read would succeed.
    GTEST_SKIP() << "/tmp lies inside a git repository";
  }
  const ReadResult result = run_read(repo_.path(), ReadOptions{base_, 30s, BIG});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FailureKind::failed);
  EXPECT_EQ(result.error().exit_code, 128);
  EXPECT_TRUE(result.error().message.starts_with("fatal: not a git repository")) << result.error().message;
  // The message is the start of the stderr text, which keeps its final line feed. The wording
  // after the fixed beginning is left open, as it is git's own.
  EXPECT_EQ(result.error().stderr_text.find(result.error().message), 0U);
  EXPECT_TRUE(result.error().stderr_text.ends_with("\n"));
}

}  // namespace
}  // namespace tarnel
