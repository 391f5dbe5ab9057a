// The watcher's private directory, its copy of the index, and the checks of the fast path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/command.hpp"
#include "support/real_git.hpp"
#include "support/temp_dir.hpp"
#include "sys/environment.hpp"
#include "watch/reads/fast_path_checks.hpp"
#include "watch/reads/index_file.hpp"
#include "watch/reads/private_copy.hpp"
#include "watch/reads/private_dir.hpp"
#include "watch/reads/private_dir_reaper.hpp"

namespace tarnel::watch {
namespace {

namespace fs = std::filesystem;

// TMP wins over TEMP even when TEMP is listed first, and an empty TMPDIR counts as unset. A
// trailing slash is dropped, except where the slash is the whole path. Names are matched by case,
// so tmpdir is passed over and the default /tmp comes out.
TEST(TempDirectory, FoundAsNodeFindsIt) {
  struct Row {
    EnvList env;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {{}, "/tmp"},
      {{{"TMPDIR", "/t/"}}, "/t"},
      {{{"TMPDIR", "/"}}, "/"},
      {{{"TMPDIR", ""}, {"TMP", "/tmp2"}}, "/tmp2"},
      {{{"TEMP", "/t3"}, {"TMP", "/t2"}}, "/t2"},
      {{{"TEMP", "/t3"}}, "/t3"},
      {{{"tmpdir", "/lower"}}, "/tmp"},
  };
  for (const Row& row : rows) EXPECT_EQ(temp_directory(row.env), row.expected);
}

// A pid alone can be handed to a later process, so the pid and start time together are what name a
// process. The start time must therefore read the same each time for one process.
TEST(ProcessStartTime, TellsAReusedPidFromItsFirstProcess) {
  const std::optional<std::uint64_t> mine = process_start_time(::getpid());
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(process_start_time(::getpid()), mine);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child reads its own start time while it is surely alive. A missing time is sent as 0,
    // which the parent rejects below, so it can't pass for a real one.
    const std::uint64_t start = process_start_time(::getpid()).value_or(0);
    ::_exit(::write(fds[1], &start, sizeof start) == sizeof start ? 0 : 1);
  }
  ::close(fds[1]);
  std::uint64_t child_start = 0;
  ASSERT_EQ(::read(fds[0], &child_start, sizeof child_start), static_cast<ssize_t>(sizeof child_start));
  ::close(fds[0]);
  EXPECT_NE(child_start, 0U);
  int status = 0;
  // A child that has ended keeps its pid until it is waited for, so the last check has to come
  // after this.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Gone, or the pid already taken by a process that started later: never the same.
  EXPECT_NE(process_start_time(child), std::optional<std::uint64_t>(child_start));
}

// Compares text alone, so both paths should be canonical. The added slash keeps /tmp2 from
// counting as inside /tmp.
bool is_within_for_test(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

std::string created_dir_name(const std::string& path) { return fs::path(path).filename().string(); }

TEST(PrivateDir, IsOwnPrivateAndNamedForItsProcess) {
  test::TempDir root;
  std::string path;
  {
    auto dir = PrivateDir::create(root.path());
    ASSERT_TRUE(dir.has_value()) << dir.error().detail;
    path = dir->path();
    // lstat does not follow a link, so a symlink to a directory at this path would fail the check
    // below.
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask takes in the setuid, setgid and sticky bits too, so the mode must be 0700 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    // The sweep tells a live owner from a dead one by this pid and start time, as the tests
    // further down rely on.
    const std::string expected_prefix = "tarnel-watch-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(process_start_time(::getpid()).value()) + "-";
    EXPECT_TRUE(created_dir_name(path).starts_with(expected_prefix)) << path;
    // A file, a nested directory and a link back to the root: removal has to go down into real
    // directories but delete the link itself.
    test::write_file(path + "/index", "x");
    test::make_dir(path + "/sub");
    test::write_file(path + "/sub/file", "y");
    ASSERT_EQ(::symlink(root.path().c_str(), (path + "/link").c_str()), 0);
    // Both objects are destroyed at the end of this scope, moved first. The directory must go
    // once, with the new owner, and the emptied source must do no harm.
    PrivateDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(root.path())) << "a link inside was followed";
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(PrivateDir, ARelativeTemporaryDirectoryIsMadeAbsolute) {
  test::TempDir root;
  const std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  test::make_dir(root.path() + "/rel");
  // The relative name is resolved while the root is the current directory. The next line goes back
  // before anything is checked, so a path kept relative would no longer be found, either by the
  // last check or by the removal.
  auto dir = PrivateDir::create("rel");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->path().front(), '/');
  EXPECT_TRUE(fs::exists(dir->path()));
}

// A child process that makes a private directory, tells its path, and ends by `how`.
std::string child_dir(const std::string& root, bool by_exit) {
  // The path comes back through a pipe because the child's memory is its own after the fork. An
  // empty result means that the pipe or the directory could not be made, so callers check for it.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // What _exit leaves is for the sweep to find, not for the reaper to take first.
    if (!by_exit) set_private_dir_reaper_enabled(false);
    auto dir = PrivateDir::create(root);
    const std::string path = dir ? dir->path() : std::string();
    if (::write(fds[1], path.data(), path.size()) < 0) ::_exit(2);
    ::close(fds[1]);
    // exit() runs the exit handlers but does not destroy locals such as dir, so a removal in this
    // case comes from work done at process exit. _exit() skips those handlers as well and leaves
    // the directory in place.
    if (by_exit) std::exit(0);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string path;
  char buffer[512];
  // The loop ends at end of file, which comes once every copy of the write end is closed. That is
  // why the parent closes its own copy first.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) path.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return path;
}

// Gives `path` a modification time older than the sweep's grace.
void age_past_grace(const std::string& path) {
  // Call this after filling a directory, since adding an entry sets its modification time to now
  // again.
  const timespec old{std::time(nullptr) - 2 * PRIVATE_DIR_GRACE_SECONDS, 0};
  const std::array<timespec, 2> times{old, old};
  // A failed assertion here leaves this helper alone; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
}

TEST(PrivateDir, GoesAtExitAndWhatADeadProcessLeftGoesAtTheNextSweep) {
  test::TempDir root;
  // The parent's own, which a child's exit must not take along.
  auto parents = PrivateDir::create(root.path());
  ASSERT_TRUE(parents.has_value());
  const std::string exited = child_dir(root.path(), true);
  ASSERT_FALSE(exited.empty());
  EXPECT_FALSE(fs::exists(exited)) << "exit() left it";
  EXPECT_TRUE(fs::exists(parents->path())) << "a child's exit removed its parent's directory";

  const std::string killed = child_dir(root.path(), false);
  ASSERT_TRUE(fs::exists(killed));
  test::write_file(killed + "/index", "left");

  // A second live directory of this same process. Making it must not sweep the root, or the count
  // below would lack the killed child's directory.
  auto mine = PrivateDir::create(root.path());
  ASSERT_TRUE(mine.has_value());
  // This pid with another start time: a process before this one that had the same pid.
  const std::string reused = root.path() + "/tarnel-watch-" + std::to_string(::getpid()) + "-1-abcdef";
  test::make_dir(reused, 0700);
  // Another user's is not ours to remove, nor is anything not named as ours.
  const std::string foreign = root.path() + "/tarnel-watch-999999999-1-abcdef";
  test::make_dir(foreign, 0700);
  // Giving a directory to another user needs root or CAP_CHOWN, so the test has to run with that
  // right.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const std::string unrelated = root.path() + "/tarnel-watch-notapid";
  test::make_dir(unrelated, 0700);

  // The two are killed and reused. Both are fresh, so a directory whose name points to a dead
  // process goes without waiting for the grace.
  EXPECT_EQ(remove_abandoned_private_dirs(root.path()), 2U);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(fs::exists(mine->path()));
  EXPECT_TRUE(fs::exists(parents->path()));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(unrelated));
}

// A process of another PID namespace: a pid that names no process here, and a child of this
// one holding the directory's lock until told to end.
class LockHolder {
 public:
  // Returns once the child has answered, so the lock is settled before the test goes on. The child
  // opens the directory itself after the fork, so the lock belongs to its own open file and goes
  // when it ends.
  explicit LockHolder(const std::string& dir) {
    int ready[2];
    int release[2];
    // On failure the members keep their defaults and locked() stays false. Close-on-exec keeps a
    // program started meanwhile from inheriting the release pipe, whose open write end would keep
    // the child waiting.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // LOCK_EX waits if someone else has the lock. One letter tells the parent how it went.
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char end = 0;
      // Nothing is ever written to this pipe. The read returns 0 when the parent closes the write
      // end, which works because the child closed its own copy above; an interrupted read is tried
      // again.
      while (::read(release[0], &end, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // Holding this end open is what keeps the child, and so the lock, alive.
    release_ = release[1];
    char ok = 0;
    // A child that ended before answering gives a read of 0 bytes, which counts as not locked.
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    // Closing comes before waiting: the child ends when it sees the pipe close, so the other order
    // would wait forever.
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  // -1 in this field and the next means not started, and the destructor then skips its steps.
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(PrivateDir, ADirectoryWhoseLockIsHeldIsKeptWhateverItsPid) {
  test::TempDir root;
  // No process here has this pid: as a watcher in another PID namespace sharing the
  // temporary directory looks from here.
  const std::string elsewhere = root.path() + "/tarnel-watch-999999999-1234-locked-abcdef";
  const std::string abandoned = root.path() + "/tarnel-watch-999999998-1234-locked-ghijkl";
  // Both directories have dead pids and the same age, so the held lock is the one thing that can
  // tell them apart.
  for (const std::string& dir : {elsewhere, abandoned}) {
    test::make_dir(dir, 0700);
    test::write_file(dir + "/index", "a whole copy");
    // Aged last, because writing the index file into the directory renews its modification time.
    age_past_grace(dir);
  }
  LockHolder holder(elsewhere);
  ASSERT_TRUE(holder.locked());
  // One removal, the abandoned directory. The holder lives until the test ends, so the later
  // counts do not include the locked one either.
  EXPECT_EQ(remove_abandoned_private_dirs(root.path()), 1U);
  EXPECT_TRUE(fs::exists(elsewhere + "/index")) << "a live watcher's directory was removed";
  EXPECT_FALSE(fs::exists(abandoned));
  // One a process left while making it (not yet named, so not yet locked): removed only once
  // old, since its maker may be taking the lock now.
  const std::string unnamed = root.path() + "/.tarnel-watch-new-mnopqr";
  test::make_dir(unnamed, 0700);
  EXPECT_EQ(remove_abandoned_private_dirs(root.path()), 0U);
  EXPECT_TRUE(fs::exists(unnamed));
  age_past_grace(unnamed);
  EXPECT_EQ(remove_abandoned_private_dirs(root.path()), 1U);
  EXPECT_FALSE(fs::exists(unnamed));
  // This process's own, however old, is held by its lock.
  auto mine = PrivateDir::create(root.path());
  ASSERT_TRUE(mine.has_value()) << mine.error().detail;
  // Age is no reason to remove a directory whose owner still runs.
  age_past_grace(mine->path());
  EXPECT_EQ(remove_abandoned_private_dirs(root.path()), 0U);
  EXPECT_TRUE(mine->intact());
}

TEST(PrivateRoot, NeverInTheWorktreeNorTheGitDirectory) {
  test::TempDir tree;
  test::TempDir elsewhere;
  // Canonical, because the expected values are compared as text and the temporary directory may
  // itself be reached through a link.
  const std::string top = fs::canonical(tree.path()).string();
  const std::string git_dir = top + "/.git";
  test::make_dir(git_dir);
  test::make_dir(top + "/tmp");
  test::make_dir(git_dir + "/tmp");
  // By its text this path lies outside the tree. Resolving the link shows that it leads inside, so
  // it has to be turned down like top + "/tmp".
  ASSERT_EQ(::symlink((top + "/tmp").c_str(), (elsewhere.path() + "/into-tree").c_str()), 0);
  const std::string tmp = fs::canonical("/tmp").string();
  // The rows expect /tmp as the fallback, which would itself be kept out if it lay in the tree.
  if (is_within_for_test(tmp, top)) GTEST_SKIP() << "/tmp is in the test's own tree";
  struct Row {
    std::string temp_root;
    std::vector<std::string> keep_out;
    std::optional<std::string> expected;  // nothing: refused
  };
  // A root inside a kept-out directory is replaced by /tmp, while one that does not exist is
  // refused rather than replaced. With "/" kept out, /tmp is ruled out as well and nothing is left
  // to fall back to.
  const std::vector<Row> rows = {
      {elsewhere.path(), {top, git_dir}, fs::canonical(elsewhere.path()).string()},
      {top + "/tmp", {top, git_dir}, tmp},
      {git_dir + "/tmp", {git_dir}, tmp},
      {elsewhere.path() + "/into-tree", {top, git_dir}, tmp},
      {top, {top, git_dir}, tmp},
      // A worktree at the root holds every temporary directory.
      {top + "/tmp", {"/"}, std::nullopt},
      {"/nonexistent/tmp", {top}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.temp_root);
    const auto root = private_root(row.temp_root, row.keep_out);
    // An assertion rather than an expectation, since the branches below read the value or the
    // error according to which one is there.
    ASSERT_EQ(root.has_value(), row.expected.has_value()) << (root ? *root : root.error().detail);
    if (root) {
      EXPECT_EQ(*root, *row.expected);
    } else {
      EXPECT_EQ(root.error().reason, RefusalReason::private_state);
    }
  }
}

// A child process that makes a private directory, tells its path and ends by `signal` with
// its default action; SIGSTOP leaves it stopped, for the caller to end.
struct SignalledChild {
  // Already waited for unless the signal was SIGSTOP, so it may be signalled by pid in that case
  // alone.
  pid_t pid = -1;
  std::string path;
};
SignalledChild child_dir_signalled(const std::string& root, int signal, bool with_reaper) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Set in both cases, because a forked child starts with whatever setting its parent had.
    set_private_dir_reaper_enabled(with_reaper);
    auto dir = PrivateDir::create(root);
    const std::string path = dir ? dir->path() : std::string();
    // The path is sent before the signal is raised, since the child can do nothing after it.
    if (::write(fds[1], path.data(), path.size()) < 0) ::_exit(2);
    ::close(fds[1]);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    ::_exit(3);
  }
  ::close(fds[1]);
  SignalledChild ended{child, {}};
  char buffer[512];
  // End of file comes even from a child that is merely stopped, because it closes its write end
  // before raising the signal.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    ended.path.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // A plain waitpid reports children that ended, not ones that stopped, so waiting after SIGSTOP
  // would hang.
  if (signal != SIGSTOP) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // Catches a child that left through one of its _exit calls instead, with code 2 for a failed
    // write or 3 for a signal that did not end it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
  }
  return ended;
}

// The reaper works in a process of its own, so the removal may come a little after the child was
// waited for. Looking every 20 ms returns soon after it, and the steady clock keeps the limit
// right if the system time is changed.
bool gone_within(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// No handler of its own runs when a process is ended by a signal's default action or by
// SIGKILL: its reaper, which sees its input end, removes the directory with no sweep. The
// process is a child forked from one that may have a reaper of its own already.
TEST(PrivateDir, WhatAProcessEndedByASignalLeftGoesWithItsReaper) {
  test::TempDir top;
  // A line the shell reads must come through whole: spaces at either end, a backslash, a
  // leading dash.
  for (const std::string name : {"plain", " a b\\c ", "-n"}) {
    const std::string root = top.path() + "/" + name;
    test::make_dir(root, 0700);
    for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
      SCOPED_TRACE(name + " " + std::to_string(signal));
      const SignalledChild ended = child_dir_signalled(root, signal, true);
      ASSERT_FALSE(ended.path.empty());
      EXPECT_TRUE(gone_within(ended.path, std::chrono::seconds(10))) << "left after its process ended";
    }
    // The root itself must be empty too: nothing may be left under another name.
    EXPECT_TRUE(fs::is_empty(root));
  }
}

// Without a reaper (killed along with its process, or no shell to run it), the directory
// stays until a later sweep, which takes it once its lock is gone.
TEST(PrivateDir, WhatAProcessEndedByASignalLeftGoesAtALaterSweep) {
  test::TempDir root;
  for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const SignalledChild ended = child_dir_signalled(root.path(), signal, false);
    ASSERT_FALSE(ended.path.empty());
    // Without the reaper the directory must still be there, or the sweep below would prove
    // nothing.
    ASSERT_TRUE(fs::exists(ended.path));
    age_past_grace(ended.path);
    // Each round removes its own directory, so the count is 1 every time.
    EXPECT_EQ(remove_abandoned_private_dirs(root.path()), 1U);
    EXPECT_FALSE(fs::exists(ended.path));
  }
  // Stopped, not ended: its lock still holds.
  const SignalledChild stopped = child_dir_signalled(root.path(), SIGSTOP, false);
  ASSERT_FALSE(stopped.path.empty());
  age_past_grace(stopped.path);
  EXPECT_EQ(remove_abandoned_private_dirs(root.path()), 0U);
  EXPECT_TRUE(fs::exists(stopped.path));
  ::kill(stopped.pid, SIGKILL);
  ::waitpid(stopped.pid, nullptr, 0);
  // The age set above still stands, so the end of the process, which frees its lock, is the one
  // change that lets the sweep take it.
  EXPECT_EQ(remove_abandoned_private_dirs(root.path()), 1U);
}

class IndexFilesTest : public testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so the tests can count on a git being
  // there.
  void SetUp() override {
    if (real_git_.program.empty()) GTEST_SKIP() << "no git on PATH";
  }

  int git(const std::string& cwd, const std::vector<std::string>& args) { return real_git_.run(args, cwd).raw_status; }

  // A repository with a few files (names longer than eight bytes, and of lengths that
  // end on each padding) after `setup`; its index's bytes.
  std::string index_of(const std::vector<std::vector<std::string>>& setup, const std::vector<std::string>& init = {}) {
    // The repository goes when this function returns, which is why the index comes back as bytes
    // and not as a path.
    test::TempDir repo;
    std::vector<std::string> init_args{"init", "-q"};
    // The extra options go before the path, such as --object-format=sha256 for a repository with
    // longer object ids.
    init_args.insert(init_args.end(), init.begin(), init.end());
    init_args.push_back(repo.path());
    EXPECT_EQ(git(home_.path(), init_args), 0);
    for (const char* name : {"a", "bb/ccc", "dddddddd/eeeeeeeee", "ffffffffffffffff/ggggggg"}) {
      fs::create_directories(fs::path(repo.path() + "/" + name).parent_path());
      test::write_file(repo.path() + "/" + name, name);
    }
    EXPECT_EQ(git(repo.path(), {"add", "."}), 0);
    // These run after the first add, so they start from an index of four entries.
    for (const auto& args : setup) EXPECT_EQ(git(repo.path(), args), 0);
    return test::read_file(repo.path() + "/.git/index");
  }

  test::RealGit real_git_;
  // Refers into real_git_, which lives as long as the fixture does.
  const test::TempDir& home_ = real_git_.home;
};

TEST_F(IndexFilesTest, WalksEveryFormGitWrites) {
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    std::vector<std::string> init;
    std::uint32_t version;
    bool split;
    bool gitlinks;
  };
  // No such object exists in the repository. git records an entry of mode 160000, a submodule's
  // commit, without needing to have that commit.
  const std::string submodule_oid = "1111111111111111111111111111111111111111";
  const std::vector<Row> rows = {
      {"version 2", {}, {}, 2, false, false},
      {"version 3 (an intent-to-add entry)", {{"rm", "-q", "--cached", "a"}, {"add", "-N", "a"}}, {}, 3, false, false},
      {"version 4", {{"update-index", "--index-version", "4"}}, {}, 4, false, false},
      {"extensions (cache tree, untracked cache)",
       {{"commit", "-qm", "x"}, {"update-index", "--untracked-cache"}},
       {},
       2,
       false,
       false},
      {"split", {{"update-index", "--split-index"}}, {}, 2, true, false},
      {"a submodule entry",
       {{"update-index", "--add", "--cacheinfo", "160000," + submodule_oid + ",sub"}},
       {},
       2,
       false,
       true},
      {"SHA-256", {{"update-index", "--index-version", "4"}}, {"--object-format=sha256"}, 4, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bytes = index_of(row.setup, row.init);
    const std::optional<IndexFacts> facts = inspect_index(bytes);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->version, row.version);
    // The submodule row adds sub to the four files, which makes five.
    EXPECT_EQ(facts->entries, row.gitlinks ? 5U : 4U);
    EXPECT_EQ(facts->split, row.split);
    EXPECT_EQ(facts->gitlinks, row.gitlinks);
    // Any cut is caught, wherever it falls.
    for (std::size_t cut = 1; cut < bytes.size(); cut += 7) {
      // The cuts take off 1, 8, 15, 22 bytes and so on. Steps of 7 against entries padded to 8
      // bytes make the end fall at a different place within an entry each time.
      EXPECT_FALSE(inspect_index(bytes.substr(0, bytes.size() - cut)).has_value()) << "cut " << cut;
    }
  }
  EXPECT_FALSE(inspect_index("").has_value());
  // The explicit 12 keeps the zero bytes, at the first of which a plain literal would end. They
  // are the signature, version 2 and a count of 0, followed by 20 bytes for the checksum. This
  // line and the next differ in the signature alone, so that is what decides.
  EXPECT_FALSE(inspect_index(std::string("DIRX\0\0\0\2\0\0\0\0", 12) + std::string(20, '\0')).has_value());
  EXPECT_TRUE(inspect_index(std::string("DIRC\0\0\0\2\0\0\0\0", 12) + std::string(20, '\0')).has_value());
}

TEST_F(IndexFilesTest, ACopyTakenAwayDuringAReadIsCaughtAfterIt) {
  const std::string four = index_of({});
  // A well-formed index with no entries. It parses, so a check of the form alone would not notice
  // that the four entries are gone.
  const std::string empty = std::string("DIRC\0\0\0\2\0\0\0\0", 12) + std::string(20, '\x01');
  struct Row {
    const char* name;
    std::string real;                                 // empty: no index at all
    std::optional<std::string> after;                 // the copy as the read left it; nothing: gone
    // With no real index there is nothing to lose, so both of those rows count as held.
    bool held;
  };
  const std::vector<Row> rows = {
      {"left as copied", four, four, true},
      {"removed", four, std::nullopt, false},
      {"replaced by an empty index (git wrote what it read: nothing)", four, empty, false},
      {"cut short", four, four.substr(0, 6), false},
      {"no index, none after", "", std::nullopt, true},
      {"no index, git wrote an empty one", "", empty, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir root;
    test::TempDir git_dir;
    auto dir = PrivateDir::create(root.path());
    ASSERT_TRUE(dir.has_value());
    const std::string real = git_dir.path() + "/index";
    if (!row.real.empty()) test::write_file(real, row.real);
    PrivateIndex index(real, *dir);
    ASSERT_TRUE(index.refresh().has_value());
    // This plays the part of a git read that rewrites or loses the copy between refresh() and the
    // check.
    if (row.after) {
      test::write_file(index.index_file(), *row.after);
    } else {
      ::unlink(index.index_file().c_str());
    }
    EXPECT_EQ(index.held_through_read(), row.held);
    // The steps below are for a lost copy, which must be restored from the real index.
    if (row.held) continue;
    // Whatever its stamp now, the next refresh copies again.
    index.forget_copy();
    // The real index has not changed, so without forget_copy() this could be taken for a copy
    // still up to date.
    EXPECT_EQ(index.refresh(), PrivateIndex::Refresh::copied);
    EXPECT_EQ(test::read_file(index.index_file()), row.real);
    EXPECT_TRUE(index.held_through_read());
  }
}

TEST(PrivateIndex, CopiesAtTheRealIndexsTimeAndOnlyWhenItChanged) {
  test::TempDir root;
  test::TempDir git_dir;
  auto dir = PrivateDir::create(root.path());
  ASSERT_TRUE(dir.has_value());
  const std::string real = git_dir.path() + "/index";
  const std::string empty_index = std::string("DIRC\0\0\0\2\0\0\0\0", 12) + std::string(20, '\x01');
  test::write_file(real, empty_index);
  // The nanoseconds are not zero, so a copy that keeps whole seconds fails. git compares the
  // files' times with the index's to spot entries that may have changed just after it was written;
  // a later time on the copy would hide them.
  const std::array<timespec, 2> times{timespec{1600000000, 987654321}, timespec{1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, real.c_str(), times.data(), 0), 0);

  PrivateIndex index(real, *dir);
  EXPECT_EQ(index.index_file(), dir->path() + "/index");
  ASSERT_EQ(index.refresh(), PrivateIndex::Refresh::copied);
  EXPECT_EQ(test::read_file(index.index_file()), empty_index);
  struct stat st{};
  ASSERT_EQ(::stat(index.index_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);

  // git rewrote the copy in a read: it is kept while the real index stays as it was.
  test::write_file(index.index_file(), "git's own");
  // Records the copy as the read left it. Without this call the rewrite would count as a change
  // from outside and be copied over, as happens further down.
  index.note_read();
  // A leftover lock file makes git refuse to write the index, so refresh() has to clear it even
  // when it copies nothing.
  test::write_file(dir->path() + "/index.lock", "left by a killed git");
  EXPECT_EQ(index.refresh(), PrivateIndex::Refresh::unchanged);
  EXPECT_EQ(test::read_file(index.index_file()), "git's own");
  EXPECT_FALSE(fs::exists(dir->path() + "/index.lock"));
  // Changed or removed outside a read: copied again.
  test::write_file(index.index_file(), "someone else's");
  EXPECT_EQ(index.refresh(), PrivateIndex::Refresh::copied);
  EXPECT_EQ(test::read_file(index.index_file()), empty_index);
  ASSERT_EQ(::unlink(index.index_file().c_str()), 0);
  EXPECT_EQ(index.refresh(), PrivateIndex::Refresh::copied);
  EXPECT_EQ(test::read_file(index.index_file()), empty_index);
  EXPECT_EQ(index.refresh(), PrivateIndex::Refresh::unchanged);

  // The same bytes with a new modification time are copied again: the change is judged by the
  // file's stamp, not its content.
  test::write_file(real, empty_index);
  EXPECT_EQ(index.refresh(), PrivateIndex::Refresh::copied);
  EXPECT_EQ(test::read_file(index.index_file()), empty_index);

  ASSERT_EQ(::unlink(real.c_str()), 0);
  // Taking the copy away because the real index is gone also counts as copied; the next call then
  // finds nothing changed.
  EXPECT_EQ(index.refresh(), PrivateIndex::Refresh::copied);
  EXPECT_FALSE(fs::exists(index.index_file()));
  EXPECT_EQ(index.refresh(), PrivateIndex::Refresh::unchanged);

  test::write_file(real, "not an index");
  auto refused = index.refresh();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, RefusalReason::unreadable_index);
  // Counts every entry in the directory, so a refused index must leave neither a copy nor a
  // half-written file.
  EXPECT_EQ(std::count_if(fs::directory_iterator(dir->path()), fs::directory_iterator(),
                          [](const auto&) { return true; }),
            0)
      << "a temporary file was left";
}

// Two numbers are enough, with a missing third read as 0, so 2.40 gives 2.40.0. One number is not.
// Text after the numbers is ignored, but the line must begin as git's own does.
TEST(GitVersion, ParsedAsGitPrintsIt) {
  struct Row {
    const char* output;
    std::optional<GitVersion> expected;
  };
  const Row rows[] = {
      {"git version 2.39.5\n", GitVersion{2, 39, 5}},
      {"git version 2.37.0.windows.1\n", GitVersion{2, 37, 0}},
      {"git version 2.39.3 (Apple Git-146)\n", GitVersion{2, 39, 3}},
      {"git version 2.40\n", GitVersion{2, 40, 0}},
      {"git version 3\n", std::nullopt},
      {"hub version 2.39.5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_git_version(row.output), row.expected) << row.output;
}

TEST(FastPathConfig, ParsedFromEveryScopeLastValueWinning) {
  using namespace std::string_literals;
  // Each record is a name, a newline, a value and a zero byte; a name with no newline is a setting
  // given without a value, which git reads as true. The s suffix keeps the zero bytes in the
  // string.
  struct Row {
    std::string output;
    std::optional<std::pair<bool, bool>> expected;  // split, own fsmonitor
  };
  // A path for core.fsmonitor counts as a monitor of the user's own, and false values match in any
  // case. For a repeated name the last wins: true, then no, gives false. A record without its
  // closing zero byte, or with an unexpected name, makes the whole output unusable.
  const std::vector<Row> rows = {
      {"", std::pair{false, false}},
      {"core.fsmonitor\n/usr/bin/hook\0"s, std::pair{false, true}},
      {"core.fsmonitor\ntrue\0"s, std::pair{false, true}},
      {"core.fsmonitor\nfalse\0"s, std::pair{false, false}},
      {"core.fsmonitor\nOFF\0"s, std::pair{false, false}},
      {"core.fsmonitor\ntrue\0core.fsmonitor\nno\0"s, std::pair{false, false}},
      {"core.splitindex\0"s, std::pair{true, false}},
      {"core.splitindex\n0\0core.splitindex\nyes\0"s, std::pair{true, false}},
      {"core.splitindex\ntrue"s, std::nullopt},
      {"core.other\ntrue\0"s, std::nullopt},
  };
  // A hook the configuration names for post-index-change, which a read that writes the
  // private copy would run; any other event is none of a status's.
  const std::vector<std::pair<std::string, bool>> hooks = {
      {"hook.marker.event\npost-index-change\0"s, true},
      {"hook.My Name.event\npre-commit\0hook.My Name.event\npost-index-change\0"s, true},
      {"hook.marker.event\npre-commit\0"s, false},
      {"hook.marker.event\0"s, false},
      {"core.fsmonitor\nfalse\0hook.marker.event\npost-commit\0"s, false},
  };
  // The middle of a hook's name is free text and may hold spaces, and one hook may list several
  // events. A single post-index-change among them is enough.
  for (const auto& [output, expected] : hooks) {
    const std::optional<FastPathConfig> config = parse_fast_path_config(output);
    ASSERT_TRUE(config.has_value()) << output;
    EXPECT_EQ(config->index_hook, expected) << output;
  }
  FastPathConfig hook_config;
  hook_config.index_hook = true;
  // The version is recent enough, so the hook alone brings the refusal.
  EXPECT_EQ(first_refusal(GitVersion{2, 54, 0}, hook_config)->reason, RefusalReason::configured_hook);
  for (const Row& row : rows) {
    const std::optional<FastPathConfig> config = parse_fast_path_config(row.output);
    ASSERT_EQ(config.has_value(), row.expected.has_value()) << row.output;
    if (config) {
      EXPECT_EQ(config->split_index, row.expected->first) << row.output;
      EXPECT_EQ(config->own_fsmonitor, row.expected->second) << row.output;
    }
  }
  // 2.36.9 is refused and 2.37.0 accepted below, which sets the oldest usable version. An unknown
  // version is treated as too old.
  EXPECT_EQ(first_refusal(GitVersion{2, 36, 9}, {})->reason, RefusalReason::git_too_old);
  EXPECT_EQ(first_refusal(std::nullopt, {})->reason, RefusalReason::git_too_old);
  EXPECT_FALSE(first_refusal(GitVersion{2, 37, 0}, {}).has_value());
  // More than one setting stands in the way here; the user's own monitor is the one reported.
  EXPECT_EQ(first_refusal(GitVersion{2, 39, 5}, {true, true})->reason, RefusalReason::own_fsmonitor);
}

// The temporary directory must lie on a file system the check knows. /proc exists but is not one
// of those, while a path that can't be looked up is refused for another reason, so callers can
// tell the two apart.
TEST(FileSystem, KnownLocalOnesOnly) {
  test::TempDir dir;
  EXPECT_TRUE(check_file_system(dir.path()).has_value());
  auto proc = check_file_system("/proc");
  ASSERT_FALSE(proc.has_value());
  EXPECT_EQ(proc.error().reason, RefusalReason::file_system);
  EXPECT_EQ(check_file_system("/nonexistent/x").error().reason, RefusalReason::private_state);
}

}  // namespace
}  // namespace tarnel::watch
