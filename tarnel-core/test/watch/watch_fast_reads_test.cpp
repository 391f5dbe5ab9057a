// A watch with fast reads against real git: every outcome it delivers catches up with what
// a plain read gives, the caches are really used, the refusals say why, and nothing of the
// repository is written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/command.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/process_check.hpp"
#include "support/real_git.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/watch_recorder.hpp"
#include "tarnel/read.hpp"
#include "tarnel/watch.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto LIMIT = std::chrono::milliseconds(60s);

class WatchFastReadsTest : public test::LeakCheckedTest {
 protected:
  void SetUp() override {
    test::LeakCheckedTest::SetUp();
    if (git_.empty()) GTEST_SKIP() << "no git on PATH";
    top_ = repo_.path();
    git({"init", "-q", "-b", "main", top_});
    write("README", "hello\n");
    write("src/a.txt", "a\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial"});
  }

  void TearDown() override {
    if (watch_) {
      watch_.reset();
      EXPECT_TRUE(latest_.wait_closed());
      EXPECT_EQ(latest_.after_close(), 0) << "a callback came after on_closed";
    }
    runtime_.reset();
    test::LeakCheckedTest::TearDown();
  }

  void git(const std::vector<std::string>& args) {
    ASSERT_EQ(real_git_.run(args, top_).raw_status, 0) << "git " << args.front() << " failed";
  }

  void write(const std::string& relative, const std::string& bytes) {
    fs::create_directories(fs::path(top_ + "/" + relative).parent_path());
    test::write_file(top_ + "/" + relative, bytes);
  }

  void start(bool fast_reads = true, const std::optional<std::string>& path = std::nullopt,
             const std::optional<std::string>& temp_root = std::nullopt) {
    WatchOptions options;
    options.read.env = base_;
    if (path) (*options.read.env)[2].value = *path;
    options.read.env->push_back({"TMPDIR", temp_root.value_or(temp_root_.path())});
    options.fast_reads = fast_reads;
    runtime_.emplace();
    watch_.emplace(watch_worktree(runtime_->context().get_executor(), top_, std::move(options), latest_.callbacks()));
    ASSERT_TRUE(latest_.wait_count(1));
    // The first outcome may come before the set-up; the read after it decides the read path.
    ASSERT_TRUE(test::wait_until([&] { return watch_->stats().cycle_reads_done > 0; }, LIMIT));
  }

  ReadOutcome plain() {
    ReadOptions options;
    options.env = base_;
    return test::run_to_completion(read_worktree(top_, std::move(options)));
  }

  // Waits until the last delivered outcome is what a plain read gives now.
  void expect_caught_up(const char* what) {
    const bool caught_up = test::wait_until(
        [&] {
          auto latest = latest_.latest();
          return latest && *latest == plain();
        },
        LIMIT);
    EXPECT_TRUE(caught_up) << what << "\nlast delivered: " << testing::PrintToString(latest_.latest())
                           << "\nplain: " << testing::PrintToString(plain());
  }

  std::vector<std::string> private_dirs() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_root_.path())) names.push_back(entry.path().string());
    return names;
  }

  test::RealGit real_git_;
  const test::TempDir& home_ = real_git_.home;
  test::TempDir repo_;
  test::TempDir temp_root_;
  const std::string& path_ = real_git_.path;
  const std::string& git_ = real_git_.program;
  std::string top_;
  EnvList base_ = real_git_.env;
  test::WatchRecorder latest_;
  std::optional<test::TestRuntime> runtime_;
  std::optional<WorktreeWatch> watch_;
};

TEST_F(WatchFastReadsTest, EveryChangeIsCaughtUpOnTheCaches) {
  const test::TreeSnapshot git_dir = test::snapshot_tree(top_ + "/.git");
  start();
  expect_caught_up("the first read");
  EXPECT_EQ(watch_->stats().read_path, FastReadState::fast);
  EXPECT_EQ(watch_->stats().helper_gits_started, 5U)
      << "the plain watch's three helpers, git's version and configuration";
  ASSERT_EQ(private_dirs().size(), 1U);
  EXPECT_TRUE(fs::exists(private_dirs().front() + "/index"));

  write("src/a.txt", "changed, and longer\n");
  expect_caught_up("a modified file");
  write("newdir/sub/deeper/x.txt", "x\n");
  expect_caught_up("a new directory with files");
  write("newdir/sub/deeper/y.txt", "y\n");
  expect_caught_up("a file in a directory the watch walked");
  fs::rename(top_ + "/src", top_ + "/src2");
  expect_caught_up("a renamed directory");
  write(".gitignore", "newdir/\n");
  expect_caught_up("a directory ignored");
  write(".gitignore", "");
  expect_caught_up("and unignored");
  fs::remove(top_ + "/README");
  expect_caught_up("a deleted file");
  EXPECT_EQ(watch_->stats().read_path, FastReadState::fast);

  EXPECT_EQ(test::snapshot_tree(top_ + "/.git"), git_dir) << "the watch wrote into the git directory";
  watch_.reset();
  EXPECT_TRUE(latest_.wait_closed());
  EXPECT_TRUE(private_dirs().empty()) << "the private directory outlived the watch";
}

TEST_F(WatchFastReadsTest, IndexChangesFromGitCommandsAreFollowed) {
  start();
  expect_caught_up("the first read");
  write("src/a.txt", "changed\n");
  expect_caught_up("modified");
  git({"add", "-A"});
  expect_caught_up("staged");
  git({"commit", "-q", "-m", "second"});
  expect_caught_up("committed");
  git({"checkout", "-q", "-b", "other"});
  write("other.txt", "o\n");
  git({"add", "other.txt"});
  git({"commit", "-q", "-m", "other"});
  git({"checkout", "-q", "main"});
  expect_caught_up("switched back");
  EXPECT_EQ(watch_->stats().read_path, FastReadState::fast);
}

TEST_F(WatchFastReadsTest, AnEditLandingAsGitStartsIsInALaterRead) {
  // git's status, once armed, is preceded by an edit: after the hook's answer was
  // published, before git looks at anything.
  const test::FakeGit wrapper(
      "for a in \"$@\"; do\n"
      "  if [ \"$a\" = status ] && [ -e \"$OUT/arm\" ]; then\n"
      "    /bin/rm \"$OUT/arm\"; printf 'edited as git started\\n' >> '" +
      top_ +
      "/README'\n"
      "  fi\n"
      "done\n"
      "exec '" +
      git_ + "' \"$@\"");
  start(true, wrapper.bin_dir() + ":" + path_);
  expect_caught_up("the first read");
  write("src/a.txt", "changed\n");
  expect_caught_up("a first edit");
  wrapper.put("arm", "");
  write("src/a.txt", "changed again, and longer\n");
  // The edit itself, not the marker's removal just before it: a caught-up check made in
  // between compares with a fresh read that does not have the edit yet.
  ASSERT_TRUE(test::wait_until(
      [&] { return test::read_file(top_ + "/README").find("edited as git started") != std::string::npos; }, LIMIT));
  expect_caught_up("the edit made as git started");
  EXPECT_EQ(watch_->stats().read_path, FastReadState::fast);
}

TEST_F(WatchFastReadsTest, TheRepositorysOwnFsmonitorMakesReadsPlain) {
  git({"config", "core.fsmonitor", "/nonexistent/their-hook"});
  start();
  expect_caught_up("the first read");
  EXPECT_EQ(watch_->stats().read_path, FastReadState::own_fsmonitor);
  EXPECT_TRUE(private_dirs().empty());
  write("src/a.txt", "changed\n");
  expect_caught_up("a modified file");
}

TEST_F(WatchFastReadsTest, AConfigurationChangeIsCheckedAgain) {
  start();
  expect_caught_up("the first read");
  EXPECT_EQ(watch_->stats().read_path, FastReadState::fast);
  git({"config", "core.splitIndex", "true"});
  write("src/a.txt", "changed\n");
  expect_caught_up("after the change");
  EXPECT_TRUE(test::wait_until([&] { return watch_->stats().read_path == FastReadState::split_index; }, LIMIT));
}

// What the journal records, seen in what the hook was given for the last read: a file the
// hook prints for the token git holds names the paths; without one it answers everything.
// An edit names its path; a .gitignore edit answers everything, since the ignore query it
// asks for may bring back directories no event named.
TEST_F(WatchFastReadsTest, AnIgnoreFileEditAnswersEverythingWhereAnEditNamesItsPath) {
  start();
  expect_caught_up("the first read");
  ASSERT_EQ(private_dirs().size(), 1U);
  const std::string dir = private_dirs().front();
  const auto named_answer = [&dir]() -> std::optional<std::string> {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("answer-")) return test::read_file(entry.path().string());
    }
    return std::nullopt;
  };
  write("src/a.txt", "changed, and longer\n");
  expect_caught_up("an edit");
  const std::optional<std::string> edit = named_answer();
  ASSERT_TRUE(edit.has_value()) << "an edit answered everything";
  EXPECT_NE(edit->find(std::string("\0src/a.txt\0", 11)), std::string::npos) << "the edit's path is not named";

  write(".gitignore", "build/\n");
  expect_caught_up("a .gitignore edit");
  EXPECT_EQ(named_answer(), std::nullopt) << "a .gitignore edit named paths";
}

TEST_F(WatchFastReadsTest, ThePrivateStateRemovedBetweenReadsIsMadeAgain) {
  start();
  expect_caught_up("the first read");
  ASSERT_EQ(private_dirs().size(), 1U);
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"the copy removed", [&] { fs::remove(private_dirs().front() + "/index"); }},
      {"the private directory removed", [&] { fs::remove_all(private_dirs().front()); }},
  };
  int step = 0;
  for (const auto& [what, damage] : rows) {
    SCOPED_TRACE(what);
    // Each edit changes what the status lists, so that a new outcome is delivered.
    write("before-" + std::to_string(step), "settled\n");
    expect_caught_up("before");
    ASSERT_EQ(private_dirs().size(), 1U);
    damage();
    write("after-" + std::to_string(step++), "an edit after the damage\n");
    expect_caught_up("the next read");
    EXPECT_EQ(watch_->stats().read_path, FastReadState::fast);
  }
}

// What the index held refused the fast path; once it no longer holds it, the fast path is
// taken again.
TEST_F(WatchFastReadsTest, ARefusalForWhatTheIndexHeldEndsWithIt) {
  struct Row {
    const char* what;
    std::vector<std::vector<std::string>> cause;
    std::vector<std::string> mend;
    FastReadState refused;
  };
  const std::string commit = "0123456789012345678901234567890123456789";
  const std::vector<Row> rows = {
      {"a submodule entry",
       {{"update-index", "--add", "--cacheinfo", "160000," + commit + ",sub"}},
       {"rm", "-q", "--cached", "sub"},
       FastReadState::submodules},
      {"a split index",
       {{"update-index", "--split-index"}},
       {"update-index", "--no-split-index"},
       FastReadState::split_index},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& args : row.cause) git(args);
    start();
    expect_caught_up("refused");
    EXPECT_EQ(watch_->stats().read_path, row.refused);
    git(row.mend);
    expect_caught_up("its cause gone");
    EXPECT_TRUE(test::wait_until([&] { return watch_->stats().read_path == FastReadState::fast; }, LIMIT))
        << "still " << static_cast<int>(watch_->stats().read_path);
    write(std::string("new after ") + row.what, "n\n");
    expect_caught_up("an edit on the fast path");
    watch_.reset();
    ASSERT_TRUE(latest_.wait_closed());
    runtime_.reset();
    latest_.reset();
  }
}

// A temporary directory in the worktree (not ignored) or in the git directory: the private
// files would be listed as untracked, or written into the repository, and each read's
// publication would start the next.
TEST_F(WatchFastReadsTest, ATemporaryDirectoryInTheRepositoryHoldsNothingOfTheWatch) {
  for (const std::string relative : {"tmp", ".git/tmp"}) {
    SCOPED_TRACE(relative);
    const std::string inside = top_ + "/" + relative;
    test::make_dir(inside, 0700);
    start(true, std::nullopt, inside);
    expect_caught_up("the first read");
    EXPECT_EQ(watch_->stats().read_path, FastReadState::fast);
    write("new-" + std::to_string(relative.size()), "n\n");
    expect_caught_up("an edit");
    EXPECT_TRUE(fs::is_empty(inside)) << "the private directory is in the repository";
    // Idle: nothing of the watch's own starts a read.
    const auto gits = [&] { return watch_->stats().reads_started + watch_->stats().helper_gits_started; };
    const std::uint64_t settled = gits();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(gits(), settled) << "an idle tree started gits";
    watch_.reset();
    ASSERT_TRUE(latest_.wait_closed());
    runtime_.reset();
    latest_.reset();
    fs::remove_all(inside);
  }
}

TEST_F(WatchFastReadsTest, ATemporaryDirectoryThatRunsNoProgramMakesReadsPlain) {
  test::NoexecMount noexec;
  if (!noexec.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  start(true, std::nullopt, noexec.path());
  expect_caught_up("the first read");
  EXPECT_EQ(watch_->stats().read_path, FastReadState::private_state);
  write("src/new.txt", "n\n");
  expect_caught_up("an edit");
  EXPECT_TRUE(fs::is_empty(noexec.path())) << "the private directory was left";
  watch_.reset();
  ASSERT_TRUE(latest_.wait_closed());
}

TEST_F(WatchFastReadsTest, OffUnlessAskedFor) {
  start(false);
  expect_caught_up("the first read");
  EXPECT_EQ(watch_->stats().read_path, FastReadState::off);
  EXPECT_EQ(watch_->stats().helper_gits_started, 3U) << "the plain watch's own helpers only";
  EXPECT_TRUE(private_dirs().empty());
}

}  // namespace
}  // namespace tarnel
