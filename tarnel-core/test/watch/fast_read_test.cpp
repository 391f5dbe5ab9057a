// The watcher's fast read against real git in small repositories made here: git status on
// the private index with the untracked cache and the hook answering from the journal gives
// byte for byte what a plain read gives, through the cases that break such caches, and
// nothing of the repository is written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "git/git_environment.hpp"
#include "read/read_worktree.hpp"
#include "support/command.hpp"
#include "support/process_check.hpp"
#include "support/real_git.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "tarnel/read.hpp"
#include "watch/reads/change_journal.hpp"
#include "watch/reads/fast_path_checks.hpp"
#include "watch/reads/fast_read.hpp"
#include "watch/reads/index_file.hpp"
#include "watch/reads/private_copy.hpp"

namespace tarnel::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FastReadTest : public testing::Test {
 protected:
  void SetUp() override {
    if (git_.empty()) GTEST_SKIP() << "no git on PATH";
    top_ = repo_.path();
    const std::optional<GitVersion> version = parse_git_version(git_out({"--version"}));
    if (!version || *version < FAST_PATH_MIN_GIT) GTEST_SKIP() << "git older than 2.37";
    git({"init", "-q", "-b", "main", top_});
  }

  test::CommandResult run_git(const std::vector<std::string>& args) { return real_git_.run(args, top_); }

  void git(const std::vector<std::string>& args) {
    const test::CommandResult result = run_git(args);
    ASSERT_EQ(result.raw_status, 0) << "git " << args.front() << " failed";
  }

  std::string git_out(const std::vector<std::string>& args) { return run_git(args).out; }

  void commit_all(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
  }

  std::string file(const std::string& relative) const { return top_ + "/" + relative; }

  // Writes a worktree file and records it as its watch would (each new directory first).
  void edit(const std::string& relative, const std::string& bytes) {
    fs::path parent = fs::path(relative).parent_path();
    std::vector<std::string> created;
    for (fs::path at = parent; !at.empty() && !fs::exists(file(at.string())); at = at.parent_path()) {
      created.insert(created.begin(), at.string());
    }
    fs::create_directories(file(parent.string()));
    for (const std::string& dir : created) journal_.record(dir);
    test::write_file(file(relative), bytes);
    journal_.record(relative);
  }

  std::string status(const std::optional<WatchCache>& cache) {
    WatchReadOptions options;
    options.env = base_;
    options.cache = cache;
    std::vector<std::string> argv{git_};
    StatusArgs wanted;
    if (cache) wanted.config = cache->config;
    for (std::string& arg : git_status_args(wanted)) argv.push_back(std::move(arg));
    EnvList env = git_environment(options.env);
    if (cache) add_watch_cache_environment(env, *cache);
    const test::CommandResult result = test::run_command(argv, env, top_);
    EXPECT_EQ(result.raw_status, 0);
    return result.out;
  }

  std::string plain() { return status(std::nullopt); }

  std::string fast() {
    if (!fast_) {
      auto opened = FastRead::open(temp_root_.path(), top_, top_ + "/.git/index");
      EXPECT_TRUE(opened.has_value()) << opened.error().detail;
      if (!opened) return {};
      fast_.emplace(std::move(*opened));
    }
    now_ += 1s;
    auto cache = fast_->before_read(journal_, now_);
    EXPECT_TRUE(cache.has_value()) << cache.error().detail;
    if (!cache) return {};
    std::string out = status(*cache);
    fast_->after_read();
    return out;
  }

  void expect_same(const char* what) {
    const std::string expected = plain();
    EXPECT_EQ(fast(), expected) << what;
  }

  test::RealGit real_git_;
  const test::TempDir& home_ = real_git_.home;
  test::TempDir repo_;
  test::TempDir temp_root_;
  const std::string& path_ = real_git_.path;
  const std::string& git_ = real_git_.program;
  std::string top_;
  EnvList base_ = real_git_.env;
  JournalClock::time_point now_{};
  ChangeJournal journal_{JournalClock::time_point{}};
  std::optional<FastRead> fast_;
};

TEST_F(FastReadTest, TheHooksAnswersAreTrustedSoAnUnrecordedChangeStaysUnseen) {
  edit("a.txt", "one\n");
  commit_all("first");
  expect_same("the first read");
  expect_same("the second read");
  // Written behind the journal's back: only a full scan would find it.
  test::write_file(file("a.txt"), "two, longer\n");
  EXPECT_NE(fast(), plain());
  journal_.record("a.txt");
  expect_same("once recorded");
}

// Rewrites a file in place, keeping its inode, and gives it the time `when`.
void rewrite_in_place(const std::string& path, std::string_view bytes, const timespec& when) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const std::array<timespec, 2> times{when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
}

TEST_F(FastReadTest, ATemporaryDirectoryWhoseNameTheShellWouldSplit) {
  // git runs such a hook through `sh -c`: the quoted value must still reach the script.
  const std::string root = temp_root_.path() + "/it's a dir";
  test::make_dir(root, 0700);
  auto opened = FastRead::open(root, top_, top_ + "/.git/index");
  ASSERT_TRUE(opened.has_value());
  fast_.emplace(std::move(*opened));
  edit("a.txt", "one\n");
  commit_all("first");
  expect_same("the first read");
  expect_same("the second read");
  test::write_file(file("a.txt"), "two, longer\n");
  EXPECT_NE(fast(), plain()) << "the hook's answers were not used";
  journal_.record("a.txt");
  expect_same("once recorded");
  fast_.reset();
}

TEST_F(FastReadTest, ARacilyCleanEntryIsStillCompared) {
  // The entry, the file and the index file all carry one time, and the rewrite kept the
  // size and the inode (ctime aside): only the entry's time not being older than the index
  // file's makes git compare the content. A copy of the index with a later time would not.
  git({"config", "core.trustctime", "false"});
  edit("racy.txt", "aaaa\n");
  edit("other.txt", "x\n");
  commit_all("first");
  const std::string index = top_ + "/.git/index";
  const timespec instant{1700000000, 123456789};
  rewrite_in_place(file("racy.txt"), "bbbb\n", instant);
  git({"update-index", "racy.txt"});
  const std::array<timespec, 2> times{instant, instant};
  ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times.data(), 0), 0);
  rewrite_in_place(file("racy.txt"), "cccc\n", instant);
  journal_.record("racy.txt");
  const std::string expected = plain();
  ASSERT_NE(expected.find("racy.txt"), std::string::npos) << "the fixture is not racy";
  EXPECT_EQ(fast(), expected);
  expect_same("the read after");
}

TEST_F(FastReadTest, CreatedDirectoriesNamedEntryByEntry) {
  edit("src/a.txt", "a\n");
  commit_all("first");
  expect_same("the first read");
  expect_same("the cache written");
  edit("newdir/sub/x.txt", "x\n");
  edit("src/deeper/y.txt", "y\n");
  expect_same("new directories");
  // A renamed directory, named by its two entries.
  fs::rename(file("src"), file("src2"));
  journal_.record("src");
  journal_.record("src2");
  expect_same("a renamed directory");
}

TEST_F(FastReadTest, OnlyTheDeepestPathOfACreatedDirectoryIsNotEnough) {
  edit("a.txt", "a\n");
  commit_all("first");
  expect_same("the first read");
  expect_same("the cache written");
  fs::create_directories(file("newdir/sub"));
  test::write_file(file("newdir/sub/x.txt"), "x\n");
  journal_.record("newdir/sub/x.txt");
  // What the journal's rule guards against: git re-lists only the named path's directory.
  EXPECT_NE(fast(), plain());
}

TEST_F(FastReadTest, GitignoreEditsThatUnignoreDirectories) {
  edit(".gitignore", "build/\n*.log\n");
  edit("a.txt", "a\n");
  commit_all("first");
  edit("build/out/bin.o", "o\n");
  edit("x.log", "l\n");
  expect_same("ignored");
  expect_same("the cache written");
  edit(".gitignore", "*.log\n");
  expect_same("build unignored");
  edit(".gitignore", "");
  expect_same("everything unignored");
  edit(".gitignore", "build/\n*.log\n");
  expect_same("ignored again");
}

// One of many files in ten directories.
std::string many(int i) {
  std::string path = "d";
  path.append(std::to_string(i % 10)).append("/f").append(std::to_string(i));
  return path;
}

TEST_F(FastReadTest, ABranchSwitchRewritingManyFiles) {
  for (int i = 0; i < 300; ++i) edit(many(i), "main\n");
  commit_all("first");
  git({"checkout", "-q", "-b", "other"});
  for (int i = 0; i < 300; ++i) edit(many(i), "other branch\n");
  edit("only-here/new.txt", "n\n");
  commit_all("second");
  expect_same("on the branch");
  expect_same("the cache written");
  git({"checkout", "-q", "main"});
  for (int i = 0; i < 300; ++i) journal_.record(many(i));
  journal_.record("only-here");
  journal_.record("only-here/new.txt");
  expect_same("switched back");
  edit("d3/f3", "dirty\n");
  expect_same("then an edit");
}

TEST_F(FastReadTest, ALongAnswerLetsGitSaveAndTheNextAnswersStartFromItsToken) {
  for (std::size_t i = 0; i < FAST_READ_WRITE_PATHS; ++i) edit(many(static_cast<int>(i)), "v1\n");
  edit("clean.txt", "c\n");
  commit_all("first");
  expect_same("the first read");
  // The first read, of a fresh copy, builds the untracked cache and git saves it.
  expect_same("the second read");
  const FileStamp saved = stamp_of(fast_->index_file());
  expect_same("a short answer");
  EXPECT_EQ(stamp_of(fast_->index_file()), saved) << "a short answer rewrote the index";
  for (std::size_t i = 0; i < FAST_READ_WRITE_PATHS; ++i) edit(many(static_cast<int>(i)), "v2\n");
  expect_same("a long answer");
  EXPECT_NE(stamp_of(fast_->index_file()), saved) << "a long answer did not let git save";
  // Answered from the saved token, not with everything: an unrecorded change stays unseen.
  test::write_file(file("clean.txt"), "behind the journal's back\n");
  EXPECT_TRUE(fast() != plain()) << "answered with everything";
  journal_.record("clean.txt");
  expect_same("recorded");
}

// A fresh copy of an index without an untracked cache has nothing git could trust wrongly:
// its first read, answered with everything, builds the cache and git saves it, so that the
// next read already takes the cache. A copy that carries the user's own cache is first read
// without one, since a cached listing can outlive what it lists.
TEST_F(FastReadTest, TheFirstReadOfAFreshCopyBuildsTheCacheUnlessTheCopyHasOne) {
  for (const bool users_cache : {false, true}) {
    SCOPED_TRACE(users_cache ? "the index has the user's untracked cache" : "the index has no untracked cache");
    fast_.reset();
    edit("src/a.txt", "a\n");
    commit_all(users_cache ? "with a cache" : "without");
    git({"update-index", users_cache ? "--untracked-cache" : "--no-untracked-cache"});
    ASSERT_EQ(inspect_index(test::read_file(top_ + "/.git/index"))->untracked_cache, users_cache);
    edit("src/new.txt", "n\n");
    auto opened = FastRead::open(temp_root_.path(), top_, top_ + "/.git/index");
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    fast_.emplace(std::move(*opened));
    const std::string expected = plain();
    now_ += 1s;
    auto cache = fast_->before_read(journal_, now_);
    ASSERT_TRUE(cache.has_value()) << cache.error().detail;
    const auto takes_cache = [](const WatchCache& c) {
      return std::ranges::find(c.config, std::string("core.untrackedCache=true")) != c.config.end();
    };
    EXPECT_EQ(takes_cache(*cache), !users_cache);
    EXPECT_EQ(status(*cache), expected) << "the first read";
    fast_->after_read();
    EXPECT_EQ(inspect_index(test::read_file(fast_->index_file()))->untracked_cache, !users_cache);
    now_ += 1s;
    cache = fast_->before_read(journal_, now_);
    ASSERT_TRUE(cache.has_value()) << cache.error().detail;
    EXPECT_TRUE(takes_cache(*cache)) << "the second read";
    EXPECT_EQ(status(*cache), expected) << "the second read";
    fast_->after_read();
  }
}

TEST_F(FastReadTest, StashAndResetHard) {
  edit("a.txt", "a\n");
  edit("b/c.txt", "c\n");
  commit_all("first");
  expect_same("clean");
  edit("a.txt", "changed\n");
  edit("b/c.txt", "changed too\n");
  edit("new.txt", "untracked\n");
  expect_same("dirty");
  git({"stash", "-q"});
  journal_.record("a.txt");
  journal_.record("b/c.txt");
  expect_same("stashed");
  git({"stash", "pop", "-q"});
  journal_.record("a.txt");
  journal_.record("b/c.txt");
  expect_same("popped");
  git({"reset", "-q", "--hard"});
  journal_.record("a.txt");
  journal_.record("b/c.txt");
  expect_same("reset");
}

TEST_F(FastReadTest, SkipWorktreeAndAssumeUnchanged) {
  edit("skip.txt", "s\n");
  edit("assume.txt", "a\n");
  edit("plain.txt", "p\n");
  commit_all("first");
  git({"update-index", "--skip-worktree", "skip.txt"});
  git({"update-index", "--assume-unchanged", "assume.txt"});
  expect_same("flags set");
  edit("skip.txt", "changed\n");
  edit("assume.txt", "changed\n");
  edit("plain.txt", "changed\n");
  expect_same("all three edited");
  git({"update-index", "--no-skip-worktree", "skip.txt"});
  git({"update-index", "--no-assume-unchanged", "assume.txt"});
  expect_same("flags cleared");
}

TEST_F(FastReadTest, IndexVersionFour) {
  git({"config", "index.version", "4"});
  for (int i = 0; i < 20; ++i) edit("dir/with/a/long/prefix/file" + std::to_string(i), "v\n");
  commit_all("first");
  ASSERT_EQ(inspect_index(test::read_file(top_ + "/.git/index"))->version, 4U);
  expect_same("version 4");
  expect_same("the cache written");
  edit("dir/with/a/long/prefix/file7", "changed\n");
  edit("dir/with/new.txt", "n\n");
  expect_same("edited");
}

TEST_F(FastReadTest, ASplitIndexIsRefused) {
  edit("a.txt", "a\n");
  commit_all("first");
  git({"update-index", "--split-index"});
  auto opened = FastRead::open(temp_root_.path(), top_, top_ + "/.git/index");
  ASSERT_TRUE(opened.has_value());
  auto cache = opened->before_read(journal_, now_);
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().reason, RefusalReason::split_index);
}

TEST_F(FastReadTest, TheRepositorysOwnConfigurationIsRefused) {
  const auto reason = [&] {
    const std::optional<FastPathConfig> config = parse_fast_path_config(git_out(fast_path_config_args()));
    EXPECT_TRUE(config.has_value());
    return first_refusal(parse_git_version(git_out({"--version"})), config.value_or(FastPathConfig{}));
  };
  EXPECT_FALSE(reason().has_value());
  git({"config", "core.fsmonitor", "false"});
  EXPECT_FALSE(reason().has_value());
  git({"config", "core.fsmonitor", "/usr/local/bin/their-hook"});
  ASSERT_TRUE(reason().has_value());
  EXPECT_EQ(reason()->reason, RefusalReason::own_fsmonitor);
  git({"config", "--unset", "core.fsmonitor"});
  git({"config", "core.splitIndex", "true"});
  ASSERT_TRUE(reason().has_value());
  EXPECT_EQ(reason()->reason, RefusalReason::split_index);
  git({"config", "--unset", "core.splitIndex"});
  // What git 2.54 runs after a write of the index, whatever core.hooksPath says.
  git({"config", "hook.Their Linter.event", "post-index-change"});
  git({"config", "hook.Their Linter.command", "touch ran"});
  ASSERT_TRUE(reason().has_value());
  EXPECT_EQ(reason()->reason, RefusalReason::configured_hook);
}

TEST_F(FastReadTest, AReadThroughReadWorktreeWithTheCache) {
  edit("a.txt", "a\n");
  commit_all("first");
  edit("a.txt", "b, longer\n");
  edit("u/new.txt", "n\n");
  auto opened = FastRead::open(temp_root_.path(), top_, top_ + "/.git/index");
  ASSERT_TRUE(opened.has_value());
  for (int i = 0; i < 2; ++i) {
    WatchReadOptions options;
    options.env = base_;
    auto cache = opened->before_read(journal_, now_);
    ASSERT_TRUE(cache.has_value());
    options.cache = *cache;
    auto fast_state = test::run_to_completion(read_worktree(top_, options));
    opened->after_read();
    options.cache.reset();
    auto plain_state = test::run_to_completion(read_worktree(top_, options));
    ASSERT_TRUE(fast_state.has_value());
    EXPECT_EQ(fast_state, plain_state);
  }
}

TEST_F(FastReadTest, FastReadsWriteNothingOfTheRepository) {
  edit(".gitignore", "*.log\n");
  edit("a.txt", "a\n");
  edit("d/b.txt", "b\n");
  commit_all("first");
  edit("a.txt", "dirty, longer\n");
  edit("x.log", "ignored\n");
  edit("new/untracked.txt", "u\n");
  // Edits in the same second as the index would leave entries racily clean, which a
  // writing git would refresh: a plain read's state must stay the one it is.
  const auto before = test::snapshot_tree(top_);
  for (int i = 0; i < 5; ++i) {
    fast();
    journal_.record("a.txt");
  }
  EXPECT_EQ(test::snapshot_tree(top_), before);
  EXPECT_EQ(fast(), plain());
  EXPECT_EQ(test::snapshot_tree(top_), before);
}

// A read that may write the private index makes git run post-index-change after the write,
// from the hooks directory or the one core.hooksPath names; a plain read writes nothing and
// runs none, and neither may a fast one.
TEST_F(FastReadTest, NoHookOfTheRepositoryRuns) {
  const std::string marker = home_.path() + "/hook-ran";
  const std::string hook = "#!/bin/sh\n: > '" + marker + "'\n";
  for (const bool hooks_path : {false, true}) {
    SCOPED_TRACE(hooks_path ? "a hook in core.hooksPath" : "a hook in .git/hooks");
    fast_.reset();
    edit("a.txt", hooks_path ? "second\n" : "first\n");
    commit_all("files");
    std::string dir = top_ + "/.git/hooks";
    if (hooks_path) {
      dir = home_.path() + "/their-hooks";
      test::make_dir(dir, 0755);
      git({"config", "core.hooksPath", dir});
    }
    test::write_file(dir + "/post-index-change", hook, 0755);
    // The fixture: the repository's own git runs it. A refresh writes the index only when an
    // entry changed, which depends on the clock: the write is forced.
    git({"update-index", "--force-write-index"});
    ASSERT_TRUE(test::file_exists(marker)) << "the fixture's hook did not run";
    ASSERT_EQ(::unlink(marker.c_str()), 0);
    // A fresh copy is answered with everything and a long answer lets git write: each of
    // these reads may write the private index.
    for (int i = 0; i < 3; ++i) {
      for (std::size_t n = 0; n < FAST_READ_WRITE_PATHS; ++n) journal_.record(many(static_cast<int>(n)));
      edit("u" + std::to_string(i) + ".txt", "u\n");
      expect_same("a read that may write");
    }
    EXPECT_FALSE(test::file_exists(marker)) << "a hook of the repository ran";
  }
}

// A temporary-file cleaner removes old files, and the copy carries the real index's old
// time: without it git reads no index and lists every tracked file as deleted and untracked.
TEST_F(FastReadTest, ACopyRemovedOrReplacedBehindTheWatchersBackIsCopiedAgain) {
  edit("a.txt", "a\n");
  edit("d/b.txt", "b\n");
  commit_all("first");
  const std::string empty_index = std::string("DIRC\0\0\0\2\0\0\0\0", 12) + std::string(20, '\x01');
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> rows = {
      {"removed", [](const std::string& copy) { ASSERT_EQ(::unlink(copy.c_str()), 0); }},
      {"replaced by another index", [&](const std::string& copy) { test::write_file(copy, empty_index); }},
  };
  for (const auto& [what, damage] : rows) {
    SCOPED_TRACE(what);
    expect_same("before");
    expect_same("the cache written");
    damage(fast_->index_file());
    edit("a.txt", std::string("after the copy was ") + what + "\n");
    expect_same("the next read");
    expect_same("the read after");
  }
  // The whole private directory gone: the fast read says so, and one made anew reads right.
  ASSERT_TRUE(fast_->intact());
  fs::remove_all(fast_->private_dir());
  EXPECT_FALSE(fast_->intact());
  fast_.reset();
  edit("d/b.txt", "after the directory was removed\n");
  expect_same("a new private directory");
}

TEST_F(FastReadTest, ThePrivateDirectoryGoesWithTheFastRead) {
  edit("a.txt", "a\n");
  commit_all("first");
  fast();
  ASSERT_TRUE(fast_.has_value());
  const std::string dir = fast_->private_dir();
  EXPECT_TRUE(fs::exists(dir + "/index"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  fast_.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(temp_root_.path()));
}

}  // namespace
}  // namespace tarnel::watch
