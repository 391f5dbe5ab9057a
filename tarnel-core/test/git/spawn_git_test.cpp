/*
 * Tests how a git command is built, started and awaited, and how a failed start becomes a
 * ReadFailure. The classification and exec-report tests feed the functions errno values and
 * hand-made pipes directly. The remaining tests mostly start a FakeGit, a shell script that
 * records what it was given, from a coroutine that run_to_completion drives. Their common path is
 * command_for, then start, then spawn_and_finish, which drains both pipes, waits for the child and
 * packs everything into a SpawnRun to check. Tests on ownership, signals and descriptors use
 * GitChild directly, and hold a blocking script in place with marker files so that git is known to
 * be alive at the moment of the check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/spawn_git.hpp"
#include "support/command.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/process_check.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tarnel {
namespace {

using namespace std::string_literals;
using test::FakeGit;
using test::TempDir;

// Spelled out here rather than taken from GIT_STATUS_ARGS, which command_for uses, so a change to
// that list shows up as a failed argv comparison.
const std::vector<std::string> STATUS_ARGS = {
    "status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind", "-z"};

// The directories are an absolute path, one with dots that must not be normalised, one with a byte
// that is not UTF-8, and an empty one. The arguments stay empty because the caller fills them in,
// as command_for does below.
TEST(GitCommandTest, GitInTheGivenDirectoryWithTheGivenEnvironmentAndNoArguments) {
  const EnvList env = {{"PATH", "/opt/git/bin"}, {"LC_ALL", "C"}};
  for (const std::string& directory : {"/srv/repo"s, "rel/../x/./"s, "/tmp/\xFF dir"s, ""s}) {
    const GitCommand cmd = git_command(directory, env);
    EXPECT_EQ(cmd.program, "git");
    EXPECT_TRUE(cmd.args.empty());
    EXPECT_EQ(cmd.working_directory, directory) << "kept byte for byte";
    EXPECT_EQ(cmd.env, env);
  }
}

struct ClassifyCase {
  // Also becomes the last part of the gtest name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  std::string_view name;
  // Written as an errno and a flag for a NUL byte in the input. {ENOENT, false} is a system error,
  // while {0, true} has no errno at all.
  SpawnError error;
  std::string_view directory;  // relative to a fixture directory; "" for none
  FailureKind kind;
  std::string message;  // "{dir}" stands for the directory as passed
};

// Parameters show as their case name in test output.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class ClassifySpawnErrorTest : public testing::TestWithParam<ClassifyCase> {};

// Replaces the first "{dir}" only, and 5 is the length of that marker. Text without the marker
// comes back unchanged, so messages that name no directory can go through here too. With
// "/t/gone", "no longer exists: {dir}" becomes "no longer exists: /t/gone".
std::string expand(std::string text, const std::string& directory) {
  const std::size_t at = text.find("{dir}");
  if (at != std::string::npos) text.replace(at, 5, directory);
  return text;
}

// Every case gets the same fixture directory: a directory, a file, a link to the directory and a
// link to nothing. "gone" is deliberately never created, so it serves both as the missing path and
// as the target of the dangling link.
TEST_P(ClassifySpawnErrorTest, GivesTheFailureOfTheStartError) {
  const ClassifyCase& c = GetParam();
  const TempDir tmp;
  test::make_dir(tmp.file("dir"));
  test::write_file(tmp.file("file"), "x");
  ASSERT_EQ(::symlink(tmp.file("gone").c_str(), tmp.file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("dir").c_str(), tmp.file("link").c_str()), 0);
  const std::string directory = tmp.file(c.directory);

  const ReadFailure failure = classify_spawn_error(c.error, directory);
  // Compares the whole failure, so the two fields after the message must stay empty for a start
  // error: there is no git output or exit to report.
  EXPECT_EQ(failure, (ReadFailure{c.kind, expand(c.message, directory), "", std::nullopt}));
}

const std::string NO_WORKTREE = "working directory no longer exists: {dir}";
const std::string NO_GIT = "git executable not found in PATH";

// ENOENT is the ambiguous error, since both a missing directory and a missing git give it; the
// state of the path then decides. For "gone" and "dangling" it means the worktree, for "dir",
// "link" and "file" it means git. Other errors ignore the path: "enomem" is passed the missing
// "gone" and still gives an io failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifySpawnErrorTest,
    testing::Values(
        ClassifyCase{"enotdir_on_a_file", {ENOTDIR, false}, "file", FailureKind::missing_worktree, NO_WORKTREE},
        // The error alone decides, even when the path is a directory now.
        ClassifyCase{"enotdir_on_a_directory", {ENOTDIR, false}, "dir", FailureKind::missing_worktree, NO_WORKTREE},
        ClassifyCase{"enoent_missing_path", {ENOENT, false}, "gone", FailureKind::missing_worktree, NO_WORKTREE},
        ClassifyCase{"enoent_dangling_link", {ENOENT, false}, "dangling", FailureKind::missing_worktree, NO_WORKTREE},
        ClassifyCase{"enoent_existing_directory", {ENOENT, false}, "dir", FailureKind::missing_git, NO_GIT},
        ClassifyCase{"enoent_link_to_directory", {ENOENT, false}, "link", FailureKind::missing_git, NO_GIT},
        // The status query succeeds on a file too; what it names does not matter.
        ClassifyCase{"enoent_regular_file", {ENOENT, false}, "file", FailureKind::missing_git, NO_GIT},
        ClassifyCase{
            "eacces", {EACCES, false}, "dir", FailureKind::io, "could not start git: Permission denied (os error 13)"},
        ClassifyCase{"emfile",
                     {EMFILE, false},
                     "dir",
                     FailureKind::io,
                     "could not start git: Too many open files (os error 24)"},
        ClassifyCase{"enomem",
                     {ENOMEM, false},
                     "gone",
                     FailureKind::io,
                     "could not start git: Cannot allocate memory (os error 12)"},
        ClassifyCase{
            "nul_byte", {0, true}, "dir", FailureKind::io, "could not start git: nul byte found in provided data"}),
    [](const testing::TestParamInfo<ClassifyCase>& param_info) { return std::string(param_info.param.name); });

TEST(ClassifySpawnErrorTest, ShowsInvalidUtf8OfTheDirectoryAsReplacementCharacters) {
  const TempDir tmp;
  // The two bytes C3 A9 are valid UTF-8 and must survive. FF and FE can never occur in UTF-8, and
  // each turns into its own replacement character, EF BF BD, so two bad bytes give two of them.
  const std::string directory = tmp.file("caf\xC3\xA9-\xFF\xFE-gone");
  const ReadFailure failure = classify_spawn_error({ENOENT, false}, directory);
  EXPECT_EQ(failure.kind, FailureKind::missing_worktree);
  EXPECT_EQ(failure.message,
            "working directory no longer exists: " + tmp.path() + "/caf\xC3\xA9-\xEF\xBF\xBD\xEF\xBF\xBD-gone");
}

// The child's report of its exec, on a pipe made as the start makes it: nothing written and
// the write end open (a child not yet at its exec, where vfork runs as a fork) must come back
// as pending at once, where a blocking read would wait for that child.
TEST(ExecReportTest, TellsStartedFailedAndPendingWithoutWaiting) {
  struct Case {
    std::string_view name;
    std::optional<int> written;  // the errno the child wrote, if any
    bool write_end_open;
    ExecReport::Kind kind;
    int error_number;
  };
  // Closing the write end is what a successful exec does through close-on-exec, so end of file
  // with no data means started. An errno in the pipe means failed, whether or not the write end is
  // still open. No data with an open write end is the pending case.
  const Case cases[] = {
      {"exec'd", std::nullopt, false, ExecReport::Kind::started, 0},
      {"exec failed", ENOENT, false, ExecReport::Kind::failed, ENOENT},
      {"failed, exit not yet closed the pipe", EACCES, true, ExecReport::Kind::failed, EACCES},
      {"not yet at its exec", std::nullopt, true, ExecReport::Kind::pending, 0},
  };
  for (const Case& c : cases) {
    int fds[2];
    // O_NONBLOCK makes a read of an empty pipe with an open writer return at once with EAGAIN,
    // which is what lets pending be told apart without a wait.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    if (c.written) {
      // The report is the raw bytes of one int. A write this small goes into a pipe whole, so the
      // reader never sees half an errno.
      ASSERT_EQ(::write(fds[1], &*c.written, sizeof(int)), static_cast<ssize_t>(sizeof(int)));
    }
    // Must come before the read: while this end is open, an empty pipe reads as pending instead of
    // as end of file.
    if (!c.write_end_open) ::close(fds[1]);
    const ExecReport report = read_exec_report(fds[0]);
    EXPECT_EQ(report.kind, c.kind) << c.name;
    EXPECT_EQ(report.error_number, c.error_number) << c.name;
    ::close(fds[0]);
    if (c.write_end_open) ::close(fds[1]);
  }
}

// What one start of git gave: a start failure, or the child's whole output and status.
struct SpawnRun {
  // Empty when git ran. It can be set although pid and the other fields are filled in, when the
  // exec failure is learned only after the wait.
  std::optional<ReadFailure> failure;
  pid_t pid = -1;
  std::string out;
  std::string err;
  // In the encoding of waitpid, not an exit code: exit 3 is 768 here. It stays -1 if the start or
  // the wait failed.
  int raw_status = -1;
  bool reaped = false;
  // Read right after the start, before draining, so it describes the handles as spawn_git returned
  // them.
  bool pipes_open = false;
};

asio::awaitable<std::string> drain(asio::posix::stream_descriptor& pipe) {
  std::string data;
  char chunk[4096];
  for (;;) {
    // as_tuple hands the error back as a value. With plain use_awaitable the end of the stream
    // would throw, though it is the normal way out of this loop.
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(chunk),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes delivered together with an error would be
    // kept. At end of file n is 0 and this adds nothing.
    data.append(chunk, n);
    if (error) break;
  }
  co_return data;
}

// Output small enough for a pipe's buffer, so draining one stream after the other cannot
// stall the child.
asio::awaitable<SpawnRun> spawn_and_finish(GitCommand cmd, std::string directory) {
  // The command and the directory are taken by value, so they live in the coroutine frame and stay
  // valid across each co_await, whatever the caller does with its own copies.
  SpawnRun run;
  auto started = spawn_git(co_await asio::this_coro::executor, cmd, directory);
  if (!started) {
    run.failure = std::move(started.error());
    co_return run;
  }
  // Refers into started, which lives in the frame until the coroutine ends. Leaving early
  // therefore destroys the child handle, and that kills and reaps a git still running.
  GitChild& child = *started;
  run.pid = child.pid();
  run.pipes_open = child.stdout_pipe().is_open() && child.stderr_pipe().is_open();
  if (!run.pipes_open) co_return run;
  run.out = co_await drain(child.stdout_pipe());
  run.err = co_await drain(child.stderr_pipe());
  // Waiting comes after both drains: a git that is still writing could block on a full pipe if
  // nobody read it, and then would never exit.
  const auto status = co_await child.wait();
  run.raw_status = status.value_or(-1);
  // True only if the handle also kept the same status that wait gave, so a child that was reaped
  // but stored another status counts as not reaped.
  run.reaped = child.reaped() && child.raw_status() == status.value_or(-1);
  // Where vfork runs as a fork (these tests under qemu-user) a failed exec is known only now.
  if (auto failure = child.exec_failure(directory)) run.failure = std::move(*failure);
  co_return run;
}

// Drives the coroutine to its end and returns its result. The directory is passed a second time
// because the failure message is built from that parameter, not from the command.
SpawnRun start(const GitCommand& cmd) { return test::run_to_completion(spawn_and_finish(cmd, cmd.working_directory)); }

// git status as a read runs it.
GitCommand command_for(const std::string& directory, EnvList env) {
  GitCommand cmd = git_command(directory, std::move(env));
  // git_command leaves the arguments empty, so this sets the complete argument list.
  cmd.args.assign(GIT_STATUS_ARGS.begin(), GIT_STATUS_ARGS.end());
  return cmd;
}

class SpawnGitTest : public test::LeakCheckedTest {};

TEST_F(SpawnGitTest, GitGetsTheArgumentsDirectoryEnvironmentAndStreams) {
  // The script calls its tools by absolute path because the PATH it gets holds only the directory
  // of the fake git. $$ remains the pid of the main shell even in a subshell, so the /proc entries
  // describe the process that was started. /proc/$$/environ holds the environment as it was at
  // exec, so variables the shell sets later do not appear.
  const FakeGit git(
      "/usr/bin/printf '%s\\0' \"$@\" > \"$OUT/argv\"\n"
      "/bin/readlink -n /proc/$$/cwd > \"$OUT/cwd\"\n"
      // In a subshell, so that the shell's own descriptors are not redirected while read.
      "(/bin/readlink -n /proc/$$/fd/0) > \"$OUT/stdin\"\n"
      "(/bin/readlink -n /proc/$$/fd/1) > \"$OUT/stdout\"\n"
      "(/bin/readlink -n /proc/$$/fd/2) > \"$OUT/stderr\"\n"
      "/bin/cat /proc/$$/environ > \"$OUT/environ\"\n"
      "/bin/cat /proc/$$/status > \"$OUT/status\"\n"
      "/usr/bin/printf 'out\\0put'\n"
      "/usr/bin/printf 'warning: err\\n' >&2\n"
      "exit 0");
  const TempDir worktree;
  // Ignored here, where it might be inherited, but git must get the default action back.
  const test::IgnoredSigpipe ignored;
  // Signal n is bit n-1 of the mask, so SIGPIPE, 13, is bit 12. An ignored signal stays ignored
  // across exec; without this check the last expectation could pass merely because nothing was
  // ignored to begin with.
  ASSERT_NE(test::ignored_signal_mask(test::read_file("/proc/self/status")) & (1ULL << (SIGPIPE - 1)), 0U);

  const SpawnRun run = start(command_for(worktree.path(), {{"PATH", git.bin_dir()}, {"A", "1"}, {"B", "x=y"}}));
  ASSERT_FALSE(run.failure) << testing::PrintToString(*run.failure);
  EXPECT_TRUE(run.pipes_open);
  // The s suffix keeps the text after the NUL, so seven bytes are compared. Output must not be cut
  // at a NUL, since status -z separates its entries with them.
  EXPECT_EQ(run.out, "out\0put"s);
  EXPECT_EQ(run.err, "warning: err\n");
  EXPECT_EQ(run.raw_status, 0);
  EXPECT_TRUE(run.reaped);

  std::string argv;
  // Matches the script's printf format, which ends each argument with a NUL. "$@" leaves out the
  // program name, so it is not expected here.
  for (const std::string& arg : STATUS_ARGS) argv += arg + '\0';
  EXPECT_EQ(test::read_file(git.out("argv")), argv);
  EXPECT_EQ(test::read_file(git.out("cwd")), worktree.path());
  EXPECT_EQ(test::read_file(git.out("stdin")), "/dev/null");
  const std::string out_pipe = test::read_file(git.out("stdout"));
  const std::string err_pipe = test::read_file(git.out("stderr"));
  EXPECT_TRUE(out_pipe.starts_with("pipe:")) << out_pipe;
  EXPECT_TRUE(err_pipe.starts_with("pipe:")) << err_pipe;
  // The link text holds the inode, as in "pipe:[123]", so different texts prove that the two
  // streams do not share one pipe.
  EXPECT_NE(out_pipe, err_pipe);
  EXPECT_EQ(test::parse_environ_block(test::read_file(git.out("environ"))),
            test::sorted({{"PATH", git.bin_dir()}, {"A", "1"}, {"B", "x=y"}}))
      << "the given list replaces the whole environment";
  EXPECT_EQ(test::ignored_signal_mask(test::read_file(git.out("status"))) & (1ULL << (SIGPIPE - 1)), 0U)
      << "SIGPIPE is still ignored in git";
}

// A name holding "=" would read as another variable once written as NAME=VALUE; it is
// left out rather than letting "GIT_DIR=..." past the scrub list.
TEST_F(SpawnGitTest, NamesThatCannotBeWrittenAsNameEqualsValueAreLeftOut) {
  const FakeGit git("/bin/cat /proc/$$/environ > \"$OUT/environ\"");
  const TempDir worktree;
  // "GIT_DIR=/elsewhere" with the value "x" would be written as "GIT_DIR=/elsewhere=x" and read
  // back as GIT_DIR. The empty name would give "=y". KEEP stays, because a reader splits at the
  // first "=" and a later one belongs to the value.
  const SpawnRun run = start(
      command_for(worktree.path(), {{"PATH", git.bin_dir()}, {"GIT_DIR=/elsewhere", "x"}, {"", "y"}, {"KEEP", "a=b"}}));
  ASSERT_FALSE(run.failure) << testing::PrintToString(*run.failure);
  EXPECT_EQ(test::parse_environ_block(test::read_file(git.out("environ"))),
            test::sorted({{"PATH", git.bin_dir()}, {"KEEP", "a=b"}}));
}

TEST_F(SpawnGitTest, GitGetsNoDescriptorOfThisProcessBeyondItsThreeStreams) {
  const FakeGit git("(for f in /proc/$$/fd/*; do /bin/readlink \"$f\"; done) > \"$OUT/fds\"");
  const TempDir worktree;
  // Descriptors this process holds without close-on-exec reach every child it execs,
  // whoever started it; they are not the start's doing.
  const std::vector<std::string> inherited = test::inheritable_fd_targets();
  const SpawnRun run = start(command_for(worktree.path(), {{"PATH", git.bin_dir()}}));
  ASSERT_FALSE(run.failure) << testing::PrintToString(*run.failure);

  const std::string fds = test::read_file(git.out("fds"));
  // An empty listing would skip the loop below, so it is ruled out first.
  ASSERT_FALSE(fds.empty());
  std::size_t pipes = 0;
  std::size_t start_of_line = 0;
  while (start_of_line < fds.size()) {
    // The loop relies on every target ending in a newline, which readlink writes.
    const std::size_t end = fds.find('\n', start_of_line);
    const std::string target = fds.substr(start_of_line, end - start_of_line);
    start_of_line = end + 1;
    const bool kernel_object = target.starts_with("pipe:") || target.starts_with("socket:") ||
                               target.starts_with("anon_inode:");
    // Regular files and devices are passed over: stdin is /dev/null, and the shell may hold its
    // own script open.
    if (!kernel_object) continue;
    if (std::find(inherited.begin(), inherited.end(), target) != inherited.end()) continue;
    ++pipes;
    EXPECT_TRUE(target.starts_with("pipe:")) << "git inherited " << target;
  }
  // Any further pipe that leaked into git, such as the one for the exec report, would make the
  // count 3.
  EXPECT_EQ(pipes, 2U) << "only stdout and stderr are pipes of the start:\n" << fds;
}

TEST_F(SpawnGitTest, GitIsSearchedInTheBuiltPathInOrder) {
  const FakeGit git("/usr/bin/printf fake");
  const TempDir tmp;
  test::make_dir(tmp.file("empty"));
  test::make_dir(tmp.file("noexec"));
  test::write_file(tmp.file("noexec/git"), "#!/bin/sh\n/usr/bin/printf wrong\n", 0644);
  const TempDir worktree;

  // Four entries: a directory without git, one whose git has mode 0644 and cannot be executed, an
  // empty entry, and the fake. The search must go on past each of the first three. The empty entry
  // finds nothing either way, as the worktree is empty.
  const std::string path = tmp.file("empty") + ":" + tmp.file("noexec") + "::" + git.bin_dir();
  const SpawnRun run = start(command_for(worktree.path(), {{"PATH", path}}));
  ASSERT_FALSE(run.failure) << testing::PrintToString(*run.failure);
  EXPECT_EQ(run.out, "fake");
}

TEST_F(SpawnGitTest, OnlyANonExecutableGitOnThePathIsPermissionDenied) {
  const TempDir tmp;
  test::make_dir(tmp.file("noexec"));
  test::write_file(tmp.file("noexec/git"), "#!/bin/sh\nexit 0\n", 0644);
  const TempDir worktree;
  // A git that was found but may not be run is an io failure with EACCES, not missing_git: the
  // search has to remember the refusal instead of reporting that nothing was found.
  const SpawnRun run = start(command_for(worktree.path(), {{"PATH", tmp.file("noexec")}}));
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(*run.failure,
            (ReadFailure{FailureKind::io, "could not start git: Permission denied (os error 13)", "", std::nullopt}));
}

TEST_F(SpawnGitTest, ThisProcessPathIsNeverSearched) {
  const FakeGit git("/usr/bin/printf found");
  const TempDir tmp;
  test::make_dir(tmp.file("empty"));
  const TempDir worktree;
  // Offers both the fake and the system directories, so a search through this process's PATH would
  // be likely to find some git and the start would succeed.
  const test::ScopedEnvVar own("PATH", git.bin_dir() + ":/usr/bin:/bin");

  const SpawnRun run = start(command_for(worktree.path(), {{"PATH", tmp.file("empty")}}));
  ASSERT_TRUE(run.failure) << "git was found through this process's PATH: " << run.out;
  EXPECT_EQ(*run.failure,
            (ReadFailure{FailureKind::missing_git, "git executable not found in PATH", "", std::nullopt}));
}

TEST_F(SpawnGitTest, WithoutPathTheDefaultSearchPathIsUsed) {
  const std::string system_git = test::find_program("git", "/bin:/usr/bin");
  if (system_git.empty()) GTEST_SKIP() << "no git in /bin or /usr/bin";
  const TempDir tmp;
  test::make_dir(tmp.file("empty"));
  const TempDir worktree;
  // Even with a PATH of this process that would find nothing.
  const test::ScopedEnvVar own("PATH", tmp.file("empty"));

  const SpawnRun run = start(command_for(worktree.path(), git_environment(EnvList{})));
  ASSERT_FALSE(run.failure) << testing::PrintToString(*run.failure);
  // A real git, outside any repository.
  EXPECT_TRUE(WIFEXITED(run.raw_status));
  // 128 is git's exit code for a fatal error. Together with the message it shows that a real git
  // ran in the worktree.
  EXPECT_EQ(WEXITSTATUS(run.raw_status), 128) << run.err;
  EXPECT_NE(run.err.find("not a git repository"), std::string::npos) << run.err;
}

struct StartFailureCase {
  std::string_view name;
  // Turns a command that would start the fake git into the one under test.
  std::function<void(GitCommand&, const TempDir&)> change;
  FailureKind kind;
  std::string message;  // "{dir}" stands for the working directory
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter interface alone, not TestWithParam, because LeakCheckedTest already brings
// the testing::Test base and a second one would be ambiguous.
class SpawnGitFailureTest : public test::LeakCheckedTest, public testing::WithParamInterface<StartFailureCase> {};

TEST_P(SpawnGitFailureTest, GivesOneFailureAndRunsNoGit) {
  const StartFailureCase& c = GetParam();
  const FakeGit git("/bin/touch \"$OUT/ran\"");
  const TempDir tmp;
  test::make_dir(tmp.file("worktree"));
  test::make_dir(tmp.file("empty"));
  test::write_file(tmp.file("file"), "x");
  GitCommand cmd = command_for(tmp.file("worktree"), {{"PATH", git.bin_dir()}});
  // Applied last, to a command that would otherwise start the fake git, so the failure comes from
  // this one change. The expected message below uses the changed working directory.
  c.change(cmd, tmp);

  const SpawnRun run = test::run_to_completion(spawn_and_finish(cmd, cmd.working_directory));
  ASSERT_TRUE(run.failure) << "started, output " << test::escaped(run.out);
  EXPECT_EQ(*run.failure, (ReadFailure{c.kind, expand(c.message, cmd.working_directory), "", std::nullopt}));
  // The script's only act is to create this file, so its absence shows that git did not run, not
  // even briefly before the failure was reported.
  EXPECT_FALSE(test::file_exists(git.out("ran")));
}

const std::string NUL = "could not start git: nul byte found in provided data";

// The literals with \0 need the s suffix; as plain C strings they would end at the NUL and the
// case would test nothing. C strings given to exec would be cut the same way, "-\0z" to "-", so
// such input must be refused. env[0] is PATH, the single entry that the test puts in.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnGitFailureTest,
    testing::Values(
        StartFailureCase{"missing_directory",
                         [](GitCommand& cmd, const TempDir& tmp) { cmd.working_directory = tmp.file("gone"); },
                         FailureKind::missing_worktree, NO_WORKTREE},
        StartFailureCase{"file_as_directory",
                         [](GitCommand& cmd, const TempDir& tmp) { cmd.working_directory = tmp.file("file"); },
                         FailureKind::missing_worktree, NO_WORKTREE},
        StartFailureCase{"below_a_file",
                         [](GitCommand& cmd, const TempDir& tmp) { cmd.working_directory = tmp.file("file/sub"); },
                         FailureKind::missing_worktree, NO_WORKTREE},
        // The change of directory comes before the search for git.
        StartFailureCase{"file_as_directory_and_no_git",
                         [](GitCommand& cmd, const TempDir& tmp) {
                           cmd.working_directory = tmp.file("file");
                           cmd.env = {{"PATH", tmp.file("empty")}};
                         },
                         FailureKind::missing_worktree, NO_WORKTREE},
        StartFailureCase{"no_git_on_path",
                         [](GitCommand& cmd, const TempDir& tmp) { cmd.env = {{"PATH", tmp.file("empty")}}; },
                         FailureKind::missing_git, NO_GIT},
        StartFailureCase{"path_of_missing_directories",
                         [](GitCommand& cmd, const TempDir& tmp) {
                           // Neither directory exists. The ENOENT must still be blamed on git,
                           // since the working directory is there.
                           cmd.env = {{"PATH", tmp.file("no") + ":" + tmp.file("such")}};
                         },
                         FailureKind::missing_git, NO_GIT},
        StartFailureCase{"nul_in_directory", [](GitCommand& cmd, const TempDir&) { cmd.working_directory += "\0x"s; },
                         FailureKind::io, NUL},
        StartFailureCase{"nul_in_env_name",
                         [](GitCommand& cmd, const TempDir&) { cmd.env.push_back({"BAD\0NAME"s, "v"}); },
                         FailureKind::io, NUL},
        StartFailureCase{"nul_in_env_value",
                         [](GitCommand& cmd, const TempDir&) { cmd.env.push_back({"BAD", "va\0lue"s}); },
                         FailureKind::io, NUL},
        StartFailureCase{"nul_in_path_value", [](GitCommand& cmd, const TempDir&) { cmd.env[0].value += "\0/x"s; },
                         FailureKind::io, NUL},
        StartFailureCase{"nul_in_argument", [](GitCommand& cmd, const TempDir&) { cmd.args.push_back("-\0z"s); },
                         FailureKind::io, NUL}),
    [](const testing::TestParamInfo<StartFailureCase>& param_info) { return std::string(param_info.param.name); });

// Waits for git's exit without reading its pipes; the output is too small to block it.
asio::awaitable<int> wait_status(GitCommand cmd) {
  auto started = spawn_git(co_await asio::this_coro::executor, cmd, cmd.working_directory);
  // -1 stands for a failed start and -2 for a failed wait, so neither is mistaken for a status
  // that the tests expect.
  if (!started) co_return -1;
  const auto status = co_await started->wait();
  co_return status.value_or(-2);
}

// An exit code sits in the second byte, so exit 3 is 3 << 8 = 768 and exit 255 is 65280. Death by
// a signal puts its number in the low bits, so SIGKILL is plain 9 and SIGTERM 15.
TEST_F(SpawnGitTest, WaitGivesTheRawWaitStatus) {
  struct Case {
    std::string body;
    int raw_status;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0}, {"exit 3", 3 << 8}, {"exit 255", 255 << 8}, {"kill -9 $$", SIGKILL}, {"kill -TERM $$", SIGTERM},
  };
  const TempDir worktree;
  for (const Case& c : cases) {
    const FakeGit git(c.body);
    EXPECT_EQ(test::run_to_completion(wait_status(command_for(worktree.path(), {{"PATH", git.bin_dir()}}))),
              c.raw_status)
        << c.body;
  }
}

TEST_F(SpawnGitTest, AProgramAndEnvironmentShortEnoughToFitInAStringStillRun) {
  // Ten bytes of plan text: a string would keep them inside itself and move them away from
  // the pointers the child gets.
  GitCommand cmd;
  // "/bin/true" is nine characters and its closing NUL. No arguments or variables are added, which
  // keeps the text that short.
  cmd.program = "/bin/true";
  cmd.working_directory = "/";
  EXPECT_EQ(test::run_to_completion(wait_status(cmd)), 0);
}

// A git that says it started and then blocks until the test lets it go (a minute at most,
// so that it never outlives a test that died).
const char* const BLOCKING_GIT =
    "/bin/touch \"$OUT/started\"\n"
    "i=0; while [ ! -e \"$OUT/go\" ] && [ $i -lt 3000 ]; do /bin/sleep 0.02; i=$((i+1)); done\n"
    "exit 0";

TEST_F(SpawnGitTest, DestroyingAnUnreapedChildKillsAndReapsIt) {
  // exec turns the shell into sleep under the same pid. Without it the kill would hit the shell
  // and leave sleep behind as an orphan.
  const FakeGit git("/bin/touch \"$OUT/started\"\nexec /bin/sleep 60");
  const TempDir worktree;
  const GitCommand cmd = command_for(worktree.path(), {{"PATH", git.bin_dir()}});
  const std::string started = git.out("started");
  // The command and the marker path go in as by-value parameters, which the coroutine frame owns;
  // captures would live in the lambda object instead.
  const pid_t pid = test::run_to_completion([](GitCommand c, std::string marker) -> asio::awaitable<pid_t> {
    auto child = spawn_git(co_await asio::this_coro::executor, c, c.working_directory);
    if (!child) co_return -1;
    // Waits until the script is really running, so that the destructor is tested on a live git and
    // not on one still starting.
    if (!test::wait_until([&] { return test::file_exists(marker); })) co_return -2;
    co_return child->pid();
  }(cmd, started));
  ASSERT_GT(pid, 0);
  // The handle is gone; git with it, reaped at once, so that not even a zombie is left.
  EXPECT_EQ(test::process_state(pid), 0) << "git " << pid << " is still there";
}

TEST_F(SpawnGitTest, AMovedFromChildOwnsNothing) {
  const FakeGit git(BLOCKING_GIT);
  const TempDir worktree;
  const GitCommand cmd = command_for(worktree.path(), {{"PATH", git.bin_dir()}});
  struct Outcome {
    bool alive_after_moved_from_destroyed = false;
    int raw_status = -1;
  };
  const Outcome outcome = test::run_to_completion([](GitCommand c, std::string out_dir) -> asio::awaitable<Outcome> {
    Outcome o;
    auto started = spawn_git(co_await asio::this_coro::executor, c, c.working_directory);
    if (!started) co_return o;
    // Held in an optional so that the moved-from handle can be destroyed at a chosen moment, while
    // owner lives on.
    std::optional<GitChild> moved_from(std::move(*started));
    GitChild owner(std::move(*moved_from));
    // If the moved-from handle still owned the child, its destructor would kill git here, just as
    // in the test above.
    moved_from.reset();
    test::wait_until([&] { return test::file_exists(out_dir + "/started"); });
    // Must be read before "go" is written, since git may exit by itself at any time after that.
    o.alive_after_moved_from_destroyed = test::process_running(owner.pid());
    test::write_file(out_dir + "/go", "");
    o.raw_status = (co_await owner.wait()).value_or(-2);
    co_return o;
  }(cmd, git.out_dir()));
  EXPECT_TRUE(outcome.alive_after_moved_from_destroyed);
  // 0 means that git left its loop and exited normally; a kill by the moved-from handle would show
  // as 9.
  EXPECT_EQ(outcome.raw_status, 0);
}

// What this process's kernel and filters answer to pidfd_open: 0 when it gives a pidfd.
int pidfd_open_error() {
  // Asks for a pidfd of this very process, which surely exists, so a refusal says something about
  // the system and not about the target.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

TEST_F(SpawnGitTest, TheExitIsWatchedThroughAPidfdWhereThereAreAnyElseByAnEventfd) {
  const int refusal = pidfd_open_error();
  // ENOSYS is a kernel without the call and EPERM a filter that forbids it. Any other error makes
  // the expected fallback uncertain, so the test stops.
  ASSERT_TRUE(refusal == 0 || refusal == ENOSYS || refusal == EPERM) << std::strerror(refusal);
  const std::string expected = refusal == 0 ? "anon_inode:[pidfd]" : "anon_inode:[eventfd]";
  const FakeGit git(BLOCKING_GIT);
  const TempDir worktree;
  const GitCommand cmd = command_for(worktree.path(), {{"PATH", git.bin_dir()}});
  struct Seen {
    std::vector<std::string> new_targets;
    int raw_status = -1;
  };
  const Seen seen = test::run_to_completion([](GitCommand c, std::string out_dir) -> asio::awaitable<Seen> {
    Seen s;
    // The runtime's own descriptors (epoll, its eventfd, a timerfd) come with its first one.
    const asio::posix::stream_descriptor unused(co_await asio::this_coro::executor);
    const auto fds_before = test::open_fds();
    auto child = spawn_git(co_await asio::this_coro::executor, c, c.working_directory);
    if (!child) co_return s;
    // Compared while git still blocks, so whatever watches its exit must be open now. The pipes
    // are skipped because they carry git's output.
    for (const auto& [fd, target] : test::open_fds()) {
      if (!fds_before.contains(fd) && !target.starts_with("pipe:")) s.new_targets.push_back(target);
    }
    test::write_file(out_dir + "/go", "");
    s.raw_status = (co_await child->wait()).value_or(-2);
    co_return s;
  }(cmd, git.out_dir()));
  // Compares the whole list, so a second descriptor left open by the start fails as well.
  EXPECT_EQ(seen.new_targets, std::vector<std::string>{expected});
  EXPECT_EQ(seen.raw_status, 0);
}

TEST_F(SpawnGitTest, KillThenReapBlockingEndsGitBySigkill) {
  const FakeGit git(BLOCKING_GIT);
  const TempDir worktree;
  const GitCommand cmd = command_for(worktree.path(), {{"PATH", git.bin_dir()}});
  // Nothing here awaits the child, so the kill and the reaping are tested without the asynchronous
  // wait. An empty result means that the start failed or that the child was not reaped.
  const std::optional<int> status = test::run_to_completion([](GitCommand c) -> asio::awaitable<std::optional<int>> {
    auto child = spawn_git(co_await asio::this_coro::executor, c, c.working_directory);
    if (!child) co_return std::nullopt;
    child->kill();
    child->reap_blocking();
    if (!child->reaped()) co_return std::nullopt;
        // Both are no-ops on a reaped child; the pid may belong to someone else by now.
    child->kill();
    child->reap_blocking();
    // Read after the second kill and reap, so it also shows that they left the stored status
    // alone.
    co_return child->raw_status();
  }(cmd));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

}  // namespace
}  // namespace tarnel
