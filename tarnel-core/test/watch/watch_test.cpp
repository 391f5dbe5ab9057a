// The watcher against real repositories and real file-system events. Each test waits for
// outcomes with generous limits and ends proving that no git, descriptor, inotify watch or
// thread is left.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/command.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/process_check.hpp"
#include "support/real_git.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/watch_recorder.hpp"
#include "tarnel/read.hpp"
#include "tarnel/watch.hpp"
// The shared inotify instance, to fake a queue overflow.
#include "watch/events/inotify_hub.hpp"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr auto LIMIT = std::chrono::milliseconds(60s);

std::size_t thread_count() { return test::count_entries("/proc/self/task", ""); }

// A joined thread can still be listed for a moment: it has woken its joiner but not yet
// finished leaving the kernel. The count once it has stayed the same for a few reads.
std::size_t settled_thread_count() {
  std::size_t count = thread_count();
  for (int same = 0, reads = 0; same < 3 && reads < 500; ++reads) {
    std::this_thread::sleep_for(2ms);
    const std::size_t now = thread_count();
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

// The process's inotify descriptor, or -1 while it has none.
int inotify_fd() {
  for (const auto& [fd, target] : test::open_fds()) {
    if (target == "anon_inode:inotify") return fd;
  }
  return -1;
}

std::size_t kernel_watches() {
  const int fd = inotify_fd();
  if (fd < 0) return 0;
  const std::string info = test::read_file("/proc/self/fdinfo/" + std::to_string(fd));
  std::size_t count = 0;
  for (std::size_t at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1)) {
    ++count;
  }
  return count;
}

bool same_outcome(const ReadOutcome& a, const ReadOutcome& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return a->status_fingerprint == b->status_fingerprint && a->operation == b->operation;
  return a.error() == b.error();
}

// Logs the subcommand of every git started (after any `-c key=value` pairs), then runs the
// real one.
std::string logging_git_body(const std::string& real_git, const std::string& before_status = "") {
  return "sub=; skip=0\n"
         "for a in \"$@\"; do if [ $skip = 1 ]; then skip=0; elif [ \"$a\" = -c ]; then skip=1; else sub=$a; break; fi; done\n"
         "printf '%s\\n' \"$sub\" >> \"$OUT/log\"\n"
         "if [ \"$sub\" = status ]; then :; " +
         before_status + "\nfi\nexec '" + real_git + "' \"$@\"";
}

class WatchTest : public test::LeakCheckedTest {
 public:
  void SetUp() override {
    // Sanitizer runtimes start a helper thread of their own at the first thread a process
    // makes, and keep it; make it exist before counting.
    std::thread([] {}).join();
    threads_before_ = settled_thread_count();
    test::LeakCheckedTest::SetUp();
    if (git_.empty()) GTEST_SKIP() << "no git on PATH";
    make_dir(repo());
    init(repo());
    write("README", "hello\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial"});
    fake_.emplace(logging_git_body(git_, status_hook_));
  }

  void TearDown() override {
    watches_.clear();
    for (auto& recorder : recorders_) {
      EXPECT_TRUE(recorder->wait_closed()) << "on_closed never came";
      EXPECT_EQ(recorder->after_close(), 0) << "a callback came after on_closed";
    }
    runtime_.reset();
    EXPECT_EQ(kernel_watches(), 0U);
    EXPECT_EQ(inotify_fd(), -1) << "the inotify instance outlived its watches";
    test::LeakCheckedTest::TearDown();
    EXPECT_EQ(settled_thread_count(), threads_before_) << "a thread outlived the test";
  }

  std::string repo() const { return root_.file("repo"); }
  std::string at(std::string_view relative) const { return repo() + "/" + std::string(relative); }
  void write(std::string_view relative, std::string_view bytes) { test::write_file(at(relative), bytes); }
  static void make_dir(const std::string& path) { test::make_dir(path); }

  test::CommandResult run_git(const std::vector<std::string>& args, const std::string& cwd) {
    return real_git_.run(args, cwd);
  }
  void git(const std::vector<std::string>& args, const std::string& cwd = "") {
    const test::CommandResult result = run_git(args, cwd.empty() ? repo() : cwd);
    ASSERT_EQ(result.raw_status, 0) << "git " << args.front() << " failed";
  }
  void init(const std::string& dir) { git({"init", "-q", "-b", "main", dir}, home_.path()); }
  void commit_ignore(std::string_view patterns) {
    write(".gitignore", patterns);
    git({"add", ".gitignore"});
    git({"commit", "-q", "-m", "ignore"});
  }
  // An untracked repository inside the worktree, with a file.
  void nested_repository(std::string_view relative) {
    make_dir(at(relative));
    init(at(relative));
    write(std::string(relative) + "/inner.txt", "i");
  }
  // A repository outside the worktree with one commit, to add as a submodule.
  std::string submodule_source() {
    const std::string sub = root_.file("sub");
    make_dir(sub);
    init(sub);
    test::write_file(sub + "/inner.txt", "inner\n");
    git({"add", "-A"}, sub);
    git({"commit", "-q", "-m", "sub"}, sub);
    return sub;
  }
  // A file of a dotfiles checkout outside HOME (under the test's root, in dots/).
  void dotfiles(const std::string& relative, std::string_view bytes) {
    const auto make_once = [](const std::string& path) {
      struct stat info{};
      if (::stat(path.c_str(), &info) != 0) make_dir(path);
    };
    make_once(root_.file("dots"));
    for (std::size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1)) {
      make_once(root_.file("dots/" + relative.substr(0, at)));
    }
    test::write_file(root_.file("dots/" + relative), bytes);
  }
  static void link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }
  // Points the link at `path` elsewhere at once, as `ln -sfn` and `mv -T` do.
  static void retarget(const std::string& target, const std::string& path) {
    const std::string fresh = path + ".new";
    ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0) << fresh;
    ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0) << path;
  }
  // A directory with an untracked file, for an ignore rule to hide or show.
  void untracked_in(const std::string& relative) {
    make_dir(at(relative));
    write(relative + "/a", "a");
  }
  void remove_tree(std::string_view relative) { ASSERT_EQ(std::system(("rm -rf '" + at(relative) + "'").c_str()), 0); }

  // Sets a variable for git everywhere: the test's own commands, fresh reads and the watch.
  void set_env(const std::string& name, const std::string& value) {
    std::erase_if(base_, [&](const EnvPair& pair) { return pair.name == name; });
    base_.push_back({name, value});
  }
  // Options of the watch: the same environment, the logging git first on PATH.
  ReadOptions watch_read_options() const {
    ReadOptions options = modes_;
    options.env = base_;
    for (EnvPair& pair : *options.env) {
      if (pair.name == "PATH") pair.value = fake_->bin_dir();
    }
    return options;
  }
  ReadOutcome fresh_read(const std::string& dir) {
    ReadOptions options = modes_;
    options.env = base_;
    return test::run_to_completion(read_worktree(dir, std::move(options)));
  }
  std::size_t started(std::string_view subcommand) const {
    const std::string log = test::read_file(fake_->out("log"));
    std::size_t count = 0;
    std::size_t line_start = 0;
    while (line_start < log.size()) {
      const std::size_t end = log.find('\n', line_start);
      if (log.substr(line_start, end - line_start) == subcommand) ++count;
      if (end == std::string::npos) break;
      line_start = end + 1;
    }
    return count;
  }

  asio::io_context::executor_type executor() {
    if (!runtime_) runtime_.emplace();
    return runtime_->context().get_executor();
  }

  // Starts a watch of `dir` and waits for its first outcome and for the read that follows
  // its set-up, after which its watches stand.
  std::pair<WorktreeWatch*, test::WatchRecorder*> start(const std::string& dir, WatchOptions options = {}) {
    if (!options.read.env) options.read = watch_read_options();
    recorders_.push_back(std::make_unique<test::WatchRecorder>());
    test::WatchRecorder* recorder = recorders_.back().get();
    watches_.push_back(
        std::make_unique<WorktreeWatch>(watch_worktree(executor(), dir, std::move(options), recorder->callbacks())));
    WorktreeWatch* watch = watches_.back().get();
    EXPECT_TRUE(recorder->wait_count(1)) << "no first outcome";
    EXPECT_TRUE(test::wait_until([&] { return watch->stats().cycle_reads_done > 0; }, LIMIT)) << "no set-up";
    return {watch, recorder};
  }

  // Waits until the last delivered outcome is what a fresh read gives, which must differ
  // from `before` so that a watcher that saw nothing cannot pass.
  void expect_caught_up(test::WatchRecorder& recorder, const std::string& dir,
                        const std::optional<ReadOutcome>& before) {
    const ReadOutcome fresh = fresh_read(dir);
    if (before) {
      ASSERT_FALSE(same_outcome(fresh, *before)) << "the change did not change the status";
    }
    const bool caught_up = test::wait_until(
        [&] {
          auto latest = recorder.latest();
          return latest && same_outcome(*latest, fresh_read(dir));
        },
        LIMIT);
    ASSERT_TRUE(caught_up) << "last delivered: " << testing::PrintToString(recorder.latest())
                           << "\nfresh: " << testing::PrintToString(fresh_read(dir));
  }

  void close_all() {
    for (auto& watch : watches_) watch->close();
    for (auto& recorder : recorders_) ASSERT_TRUE(recorder->wait_closed());
  }

  std::string status_hook_;
  ReadOptions modes_;  // what the watch and fresh reads both ask for (ahead/behind, stash, operation)
  std::size_t threads_before_ = 0;
  test::RealGit real_git_;
  const TempDir& home_ = real_git_.home;
  TempDir root_;
  const std::string& path_ = real_git_.path;
  const std::string& git_ = real_git_.program;
  EnvList base_ = real_git_.env;
  std::optional<test::FakeGit> fake_;
  std::optional<test::TestRuntime> runtime_;
  std::vector<std::unique_ptr<test::WatchRecorder>> recorders_;
  std::vector<std::unique_ptr<WorktreeWatch>> watches_;
};

// ---- one change, then the watcher must catch up with a fresh read ---------------------

struct ChangeCase {
  const char* name;
  std::function<void(WatchTest&)> prepare;  // before the watch starts
  std::function<void(WatchTest&)> change;
  std::function<void(WatchTest&)> then = nullptr;  // a second change, once the first is seen
};

void PrintTo(const ChangeCase& change_case, std::ostream* os) { *os << change_case.name; }

class WatchChangeTest : public WatchTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(WatchChangeTest, CatchesUp) {
  const ChangeCase& param = GetParam();
  if (param.prepare) param.prepare(*this);
  if (HasFatalFailure()) return;
  auto [watch, recorder] = start(repo());
  const auto first = recorder->latest();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << testing::PrintToString(*first);
  param.change(*this);
  if (HasFatalFailure()) return;
  expect_caught_up(*recorder, repo(), first);
  if (param.then) {
    const auto between = recorder->latest();
    param.then(*this);
    if (HasFatalFailure()) return;
    expect_caught_up(*recorder, repo(), between);
  }
  // Consecutive deliveries always differ.
  const auto outcomes = recorder->outcomes();
  for (std::size_t i = 1; i < outcomes.size(); ++i) EXPECT_FALSE(same_outcome(outcomes[i - 1], outcomes[i]));
  EXPECT_GT(kernel_watches(), 0U);
  EXPECT_EQ(recorder->modes(), std::vector<WatchMode>{});
  close_all();
}

// A directory whose name git would read as pathspec magic or a pattern, holding only ignored
// files (so that git is asked whether the directory itself is ignored), next to ignored
// directories the name would match; a file then written only there must be seen.
ChangeCase pathspec_like_case(const char* name, std::string dir) {
  return {name,
          [dir](WatchTest& t) {
            t.commit_ignore("/foo/\n/a/\n/b/\n/lead/\n*.log\n");
            for (const char* ignored : {"foo", "a", "b", "lead", ":"}) WatchTest::make_dir(t.at(ignored));
            WatchTest::make_dir(t.at(dir));
            t.write(dir + "/x.log", "ignored");
          },
          [dir](WatchTest& t) { t.write(dir + "/seen", "1"); }};
}

// A new untracked file whose name git's own path check refuses (core.protectNTFS, on by
// default), in a directory already listed: a plain status lists it, so the watcher must too.
ChangeCase refused_name_case(const char* name, std::string relative) {
  return {name,
          [](WatchTest& t) {
            WatchTest::make_dir(t.at("sub"));
            t.write("sub/keep", "k");
            t.git({"add", "-A"});
            t.git({"commit", "-q", "-m", "sub"});
          },
          // A read on git's caches first, started by an edit in another directory, so that
          // the listing of this one is a cached one.
          [relative](WatchTest& t) { t.write(relative.starts_with("sub/") ? "README" : "sub/keep", "edited"); },
          // Made in place: a side name renamed would name the directory to git by itself.
          [relative](WatchTest& t) {
            std::ofstream(t.at(relative), std::ios::binary) << "refused by git's path check";
          }};
}

const ChangeCase CHANGE_CASES[] = {
    refused_name_case("RefusedNameDotGitUpperCase", "sub/.GIT"),
    refused_name_case("RefusedNameDotGitMixedCase", "sub/.Git"),
    refused_name_case("RefusedNameShortName", "sub/git~1"),
    refused_name_case("RefusedNameShortNameUpperCase", "sub/GIT~1"),
    refused_name_case("RefusedNameTrailingPeriod", "sub/.git."),
    refused_name_case("RefusedNameTrailingSpace", "sub/.git "),
    refused_name_case("RefusedNameAtTheTop", ".GIT"),
    {"EditTrackedFile", nullptr, [](WatchTest& t) { t.write("README", "changed\n"); }},
    {"CreateFile", nullptr, [](WatchTest& t) { t.write("new.txt", "x"); }},
    {"CreateInNewNestedDirectory", nullptr,
     [](WatchTest& t) {
       WatchTest::make_dir(t.at("a"));
       WatchTest::make_dir(t.at("a/b"));
       WatchTest::make_dir(t.at("a/b/c"));
       t.write("a/b/c/deep.txt", "x");
     }},
    {"DeleteFile", nullptr, [](WatchTest& t) { ASSERT_EQ(::unlink(t.at("README").c_str()), 0); }},
    {"RenameDirectory",
     [](WatchTest& t) {
       WatchTest::make_dir(t.at("old"));
       t.write("old/f.txt", "f");
       t.git({"add", "-A"});
       t.git({"commit", "-q", "-m", "dir"});
     },
     [](WatchTest& t) { ASSERT_EQ(::rename(t.at("old").c_str(), t.at("renamed").c_str()), 0); }},
    {"Chmod", nullptr, [](WatchTest& t) { ASSERT_EQ(::chmod(t.at("README").c_str(), 0755), 0); }},
    {"GitAdd", [](WatchTest& t) { t.write("staged.txt", "s"); }, [](WatchTest& t) { t.git({"add", "staged.txt"}); }},
    {"Commit",
     [](WatchTest& t) {
       t.write("README", "changed\n");
       t.git({"add", "README"});
     },
     [](WatchTest& t) { t.git({"commit", "-q", "-m", "second"}); }},
    {"CheckoutOtherBranch",
     [](WatchTest& t) {
       t.git({"checkout", "-q", "-b", "other"});
       t.write("other.txt", "o");
       t.git({"add", "-A"});
       t.git({"commit", "-q", "-m", "other"});
       t.git({"checkout", "-q", "main"});
     },
     [](WatchTest& t) { t.git({"checkout", "-q", "other"}); }},
    {"GitignoreEditUnignoresDirectory",
     [](WatchTest& t) {
       t.write(".gitignore", "build/\n");
       t.git({"add", ".gitignore"});
       t.git({"commit", "-q", "-m", "ignore"});
       WatchTest::make_dir(t.at("build"));
       t.write("build/out.o", "o");
     },
     [](WatchTest& t) { t.write(".gitignore", "# nothing\n"); }},
    {"UntrackedNestedDirectoryFiles", nullptr,
     [](WatchTest& t) {
       WatchTest::make_dir(t.at("n"));
       for (int i = 0; i < 50; ++i) t.write("n/f" + std::to_string(i), "x");
     }},
    {"BranchRefMovedUnderneath",
     [](WatchTest& t) {
       t.write("README", "two\n");
       t.git({"commit", "-q", "-am", "two"});
     },
     [](WatchTest& t) { t.git({"update-ref", "refs/heads/main", "HEAD~1"}); }},
    {"GlobalExcludesFileNamedInHomeConfig",
     [](WatchTest& t) {
       t.write("scratch.tmp", "t");
       test::write_file(t.home_.file("global-ignore"), "*.tmp\n");
     },
     [](WatchTest& t) {
       test::write_file(t.home_.file(".gitconfig"), "[core]\n\texcludesFile = " + t.home_.file("global-ignore") + "\n");
     }},
    {"GlobalIgnoreUnderXdgConfigHome",
     [](WatchTest& t) {
       t.write("scratch.tmp", "t");
       test::make_dir(t.home_.file(".config"));
       test::make_dir(t.home_.file(".config/git"));
     },
     [](WatchTest& t) { test::write_file(t.home_.file(".config/git/ignore"), "*.tmp\n"); }},
    {"InfoExclude", [](WatchTest& t) { t.write("scratch.tmp", "t"); },
     [](WatchTest& t) { t.write(".git/info/exclude", "*.tmp\n"); }},
    {"RepositoryConfigNamesExcludesFile",
     [](WatchTest& t) {
       t.write("scratch.tmp", "t");
       test::write_file(t.home_.file("repo-ignore"), "*.tmp\n");
     },
     [](WatchTest& t) { t.git({"config", "core.excludesFile", t.home_.file("repo-ignore")}); }},
    {"WorktreeConfig",
     [](WatchTest& t) {
       t.git({"config", "extensions.worktreeConfig", "true"});
       t.write("scratch.tmp", "t");
       test::write_file(t.home_.file("worktree-ignore"), "*.tmp\n");
     },
     [](WatchTest& t) { t.git({"config", "--worktree", "core.excludesFile", t.home_.file("worktree-ignore")}); }},
    {"PackedRefs",
     [](WatchTest& t) {
       t.write("README", "two\n");
       t.git({"commit", "-q", "-am", "two"});
       t.git({"pack-refs", "--all"});
     },
     [](WatchTest& t) {
       t.git({"update-ref", "refs/heads/main", "HEAD~1"});
       t.git({"pack-refs", "--all"});
     }},
    // Skipped directories: what happens to their names in the parent is seen.
    {"SkippedNestedRepositoryRemoved", [](WatchTest& t) { t.nested_repository("nest"); },
     [](WatchTest& t) { t.remove_tree("nest"); }},
    {"NestedRepositoryLosesItsGit", [](WatchTest& t) { t.nested_repository("nest"); },
     [](WatchTest& t) { t.remove_tree("nest/.git"); }, [](WatchTest& t) { t.write("nest/later.txt", "l"); }},
    {"IgnoredDirectoryReplacedByFile",
     [](WatchTest& t) {
       t.commit_ignore("build/\n");
       WatchTest::make_dir(t.at("build"));
       t.write("build/out.o", "o");
     },
     [](WatchTest& t) {
       // Written in place: a temporary name beside it would start a read by itself.
       ASSERT_EQ(std::system(("rm -rf '" + t.at("build") + "' && echo x > '" + t.at("build") + "'").c_str()), 0);
     }},
    // An ignored directory holding a tracked file is watched from then on.
    {"ForceAddedIntoIgnoredDirectory",
     [](WatchTest& t) {
       t.commit_ignore("vendor/\n");
       WatchTest::make_dir(t.at("vendor"));
       WatchTest::make_dir(t.at("vendor/lib"));
       t.write("vendor/lib/a.c", "1");
     },
     [](WatchTest& t) { t.git({"add", "-f", "vendor/lib/a.c"}); },
     [](WatchTest& t) { t.write("vendor/lib/a.c", "2"); }},
    {"CheckoutBringsTrackedFilesIntoIgnoredDirectory",
     [](WatchTest& t) {
       t.commit_ignore("vendor/\n");
       t.git({"checkout", "-q", "-b", "vendored"});
       WatchTest::make_dir(t.at("vendor"));
       t.write("vendor/keep.c", "k");
       t.git({"add", "-f", "vendor/keep.c"});
       t.git({"commit", "-q", "-m", "vendored"});
       t.git({"checkout", "-q", "main"});
       WatchTest::make_dir(t.at("vendor"));
       t.write("vendor/junk.o", "j");  // keeps the ignored directory there on main
     },
     [](WatchTest& t) { t.git({"checkout", "-q", "vendored"}); },
     [](WatchTest& t) { t.write("vendor/keep.c", "changed"); }},
    // core.excludesFile wherever it points.
    {"ExcludesFileInWorktree",
     [](WatchTest& t) {
       t.git({"config", "core.excludesFile", ".myignore"});
       t.write(".myignore", "gen/\n");
       WatchTest::make_dir(t.at("gen"));
       t.write("gen/a", "a");
     },
     [](WatchTest& t) { t.write(".myignore", "# nothing\n"); }, [](WatchTest& t) { t.write("gen/b", "b"); }},
    {"ExcludesFileInHomeUnignoresDirectory",
     [](WatchTest& t) {
       test::write_file(t.home_.file(".gitignore_global"), "gen/\n");
       test::write_file(t.home_.file(".gitconfig"), "[core]\n\texcludesFile = ~/.gitignore_global\n");
       WatchTest::make_dir(t.at("gen"));
       t.write("gen/a", "a");
     },
     [](WatchTest& t) { test::write_file(t.home_.file(".gitignore_global"), "*.none\n"); },
     [](WatchTest& t) { t.write("gen/b", "b"); }},
    // Links in HOME and the configuration directories, as dotfile managers make them:
    // what git reads is the link's target, and that is where it changes.
    {"HomeGitconfigIsALinkWrittenThrough",
     [](WatchTest& t) {
       t.dotfiles("ignore", "gen/\n");
       t.dotfiles("gitconfig", "[core]\n\texcludesFile = " + t.root_.file("dots/ignore") + "\n");
       t.link(t.root_.file("dots/gitconfig"), t.home_.file(".gitconfig"));
       t.untracked_in("gen");
     },
     [](WatchTest& t) { t.git({"config", "--global", "core.excludesFile", t.root_.file("dots/none")}); },
     [](WatchTest& t) { t.write("gen/b", "b"); }},
    {"ExcludesFileIsALinkWhoseTargetIsEdited",
     [](WatchTest& t) {
       t.dotfiles("ignore", "gen/\n");
       t.link(t.root_.file("dots/ignore"), t.home_.file(".gitignore_global"));
       test::write_file(t.home_.file(".gitconfig"), "[core]\n\texcludesFile = ~/.gitignore_global\n");
       t.untracked_in("gen");
     },
     [](WatchTest& t) { test::write_file(t.root_.file("dots/ignore"), "*.none\n"); },
     [](WatchTest& t) { t.write("gen/b", "b"); }},
    {"HomeIsALink",
     [](WatchTest& t) {
       WatchTest::make_dir(t.root_.file("real-home"));
       t.link(t.root_.file("real-home"), t.root_.file("home-link"));
       t.set_env("HOME", t.root_.file("home-link"));
       test::write_file(t.root_.file("real-home/ignore"), "*.tmp\n");
       t.write("scratch.tmp", "t");
     },
     [](WatchTest& t) {
       test::write_file(t.root_.file("real-home/.gitconfig"), "[core]\n\texcludesFile = ~/ignore\n");
     }},
    {"XdgConfigGitIsALink",
     [](WatchTest& t) {
       t.dotfiles("git/attributes", "");
       WatchTest::make_dir(t.home_.file(".config"));
       t.link(t.root_.file("dots/git"), t.home_.file(".config/git"));
       t.write("scratch.tmp", "t");
     },
     [](WatchTest& t) { test::write_file(t.root_.file("dots/git/ignore"), "*.tmp\n"); }},
    {"LinkOnTheWayToXdgIgnoreRetargeted",
     [](WatchTest& t) {
       t.dotfiles("a/git/ignore", "# none\n");
       t.dotfiles("b/git/ignore", "*.tmp\n");
       WatchTest::make_dir(t.home_.file(".config"));
       t.link(t.root_.file("dots/a/git"), t.home_.file(".config/git"));
       t.write("scratch.tmp", "t");
     },
     [](WatchTest& t) { t.retarget(t.root_.file("dots/b/git"), t.home_.file(".config/git")); },
     [](WatchTest& t) { test::write_file(t.root_.file("dots/b/git/ignore"), "# none\n"); }},
    // git writes an index that is a link where it points: its lock and rename are there.
    {"IndexIsALink",
     [](WatchTest& t) {
       WatchTest::make_dir(t.root_.file("kept"));
       ASSERT_EQ(::rename(t.at(".git/index").c_str(), t.root_.file("kept/index").c_str()), 0);
       t.link(t.root_.file("kept/index"), t.at(".git/index"));
       t.write("staged.txt", "s");
       t.write("staged-later.txt", "l");
     },
     [](WatchTest& t) { t.git({"add", "staged.txt"}); }, [](WatchTest& t) { t.git({"add", "staged-later.txt"}); }},
    {"InfoIsALink",
     [](WatchTest& t) {
       WatchTest::make_dir(t.root_.file("shared-info"));
       t.remove_tree(".git/info");
       t.link(t.root_.file("shared-info"), t.at(".git/info"));
       t.write("scratch.tmp", "t");
     },
     [](WatchTest& t) { test::write_file(t.root_.file("shared-info/exclude"), "*.tmp\n"); },
     [](WatchTest& t) { test::write_file(t.root_.file("shared-info/exclude"), "# none\n"); }},
    // Configuration named by the environment.
    {"GitConfigGlobalNamesExcludesFile",
     [](WatchTest& t) {
       t.dotfiles("cfg", "");
       t.dotfiles("ignore", "*.tmp\n");
       t.set_env("GIT_CONFIG_GLOBAL", t.root_.file("dots/cfg"));
       t.write("scratch.tmp", "t");
     },
     [](WatchTest& t) {
       test::write_file(t.root_.file("dots/cfg"), "[core]\n\texcludesFile = " + t.root_.file("dots/ignore") + "\n");
     }},
    // Watches the kernel drops are made again.
    {"XdgConfigGitRemovedAndMadeAgain",
     [](WatchTest& t) {
       test::make_dir(t.home_.file(".config"));
       test::make_dir(t.home_.file(".config/git"));
       test::write_file(t.home_.file(".config/git/ignore"), "# none\n");
       t.write("scratch.tmp", "t");
     },
     [](WatchTest& t) {
       ASSERT_EQ(std::system(("rm -rf '" + t.home_.file(".config/git") + "'").c_str()), 0);
       test::make_dir(t.home_.file(".config/git"));
       test::write_file(t.home_.file(".config/git/ignore"), "*.tmp\n");
     },
     [](WatchTest& t) { test::write_file(t.home_.file(".config/git/ignore"), "# none again\n"); }},
    {"ExcludesFilesDirectoryCloneMadeAgain",
     [](WatchTest& t) {
       t.dotfiles("ignore", "gen/\n");
       test::write_file(t.home_.file(".gitconfig"), "[core]\n\texcludesFile = " + t.root_.file("dots/ignore") + "\n");
       t.untracked_in("gen");
     },
     [](WatchTest& t) {
       ASSERT_EQ(::rename(t.root_.file("dots").c_str(), t.root_.file("dots-old").c_str()), 0);
       t.dotfiles("ignore", "*.none\n");
     },
     [](WatchTest& t) { test::write_file(t.root_.file("dots/ignore"), "gen/\n"); }},
    {"ExcludesFilesDirectoryMadeAfterSetUp",
     [](WatchTest& t) {
       test::write_file(t.home_.file(".gitconfig"), "[core]\n\texcludesFile = ~/later/deeper/ignore\n");
       t.untracked_in("gen");
     },
     [](WatchTest& t) {
       test::make_dir(t.home_.file("later"));
       test::make_dir(t.home_.file("later/deeper"));
       test::write_file(t.home_.file("later/deeper/ignore"), "gen/\n");
     },
     [](WatchTest& t) { test::write_file(t.home_.file("later/deeper/ignore"), "*.none\n"); }},
    // Names that git would read as pathspec magic or patterns, each alone.
    pathspec_like_case("PathspecLikeNameColonSlash", ":/foo"),
    pathspec_like_case("PathspecLikeNameStar", "*"),
    pathspec_like_case("PathspecLikeNameBrackets", "[ab]"),
    pathspec_like_case("PathspecLikeNameLeadingDash", "-lead"),
    pathspec_like_case("PathspecLikeNameBackslash", "b\\c"),
};

INSTANTIATE_TEST_SUITE_P(Changes, WatchChangeTest, testing::ValuesIn(CHANGE_CASES),
                         [](const testing::TestParamInfo<ChangeCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

// ---- what is watched ------------------------------------------------------------------

TEST_F(WatchTest, UnignoredDirectoryIsWatchedAfterwards) {
  write(".gitignore", "build/\n");
  git({"add", ".gitignore"});
  git({"commit", "-q", "-m", "ignore"});
  make_dir(at("build"));
  auto [watch, recorder] = start(repo());
  write(".gitignore", "# nothing\n");
  write("build/first", "1");
  expect_caught_up(*recorder, repo(), recorder->outcomes().front());
  // A file created there now is only seen if the directory was watched again.
  const auto before = recorder->latest();
  write("build/second", "2");
  expect_caught_up(*recorder, repo(), before);
  close_all();
}

TEST_F(WatchTest, DirectoriesCreatedAtOnceAreAllWatched) {
  auto [watch, recorder] = start(repo());
  // Created faster than the watcher can add a watch to each: the inner ones are found by
  // listing each new directory once its own watch is in place.
  ASSERT_EQ(std::system(("mkdir -p '" + at("a/b/c/d/e") + "'").c_str()), 0);
  write("a/b/c/d/e/first", "1");
  expect_caught_up(*recorder, repo(), recorder->outcomes().front());
  const auto before = recorder->latest();
  write("a/b/c/d/e/second", "2");
  expect_caught_up(*recorder, repo(), before);
  EXPECT_EQ(watch->stats().watched_directories, kernel_watches());
  close_all();
}

TEST_F(WatchTest, WritesIntoIgnoredDirectoryStartNoRead) {
  write(".gitignore", "node_modules/\n*.log\n");
  git({"add", ".gitignore"});
  git({"commit", "-q", "-m", "ignore"});
  make_dir(at("node_modules"));
  make_dir(at("node_modules/pkg"));
  auto [watch, recorder] = start(repo());
  const std::size_t reads_before = started("status");
  const std::uint64_t changes_before = watch->stats().changes_noticed;
  EXPECT_EQ(reads_before, 2U) << "the first read and the one after the set-up";
  for (int i = 0; i < 300; ++i) write("node_modules/pkg/f" + std::to_string(i), "x");
  make_dir(at("node_modules/pkg/lib"));
  for (int i = 0; i < 100; ++i) write("node_modules/pkg/lib/g" + std::to_string(i), "x");
  // A tracked change after them: its events come after theirs on the one queue, so once
  // it is delivered every event of the writes above was handled.
  const auto before = recorder->latest();
  write("README", "changed\n");
  expect_caught_up(*recorder, repo(), before);
  const std::uint64_t changes = watch->stats().changes_noticed - changes_before;
  // The README write alone is a handful of events (temporary file, write, rename).
  EXPECT_LE(changes, 10U) << "events in the ignored directory called for reads";
  EXPECT_LE(started("status") - reads_before, 2U);
  close_all();
}

TEST_F(WatchTest, NoReadWhileNothingChanges) {
  auto [watch, recorder] = start(repo());
  const WatchStats before = watch->stats();
  // Reads of the tree by someone else (the fresh read) change nothing either.
  for (int i = 0; i < 3; ++i) (void)fresh_read(repo());
  ::usleep(300000);
  const WatchStats after = watch->stats();
  EXPECT_EQ(after.reads_started, before.reads_started);
  EXPECT_EQ(after.changes_noticed, before.changes_noticed);
  EXPECT_EQ(started("status"), 2U) << "the first read and the one after the set-up";
  close_all();
}

TEST_F(WatchTest, WatchesWorkingTreeAndGitFilesOnly) {
  make_dir(at("src"));
  make_dir(at("src/deep"));
  write("src/deep/a.txt", "a");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "src"});
  auto [watch, recorder] = start(repo());
  // repo, src, src/deep; .git, .git/info, .git/refs and its heads and tags, .git/logs and
  // logs/refs; HOME (for .gitconfig, and for the .config not made yet).
  const WatchStats stats = watch->stats();
  EXPECT_EQ(stats.watched_directories, kernel_watches());
  EXPECT_EQ(stats.watched_directories, 3U + 7U + 1U);
  close_all();
}

TEST_F(WatchTest, TwoWatchesOfOneTreeShareWatchDescriptors) {
  auto [first, first_recorder] = start(repo());
  const std::size_t one = kernel_watches();
  auto [second, second_recorder] = start(repo());
  EXPECT_EQ(kernel_watches(), one) << "the same directories are watched once";
  first->close();
  ASSERT_TRUE(first_recorder->wait_closed());
  EXPECT_EQ(kernel_watches(), one) << "closing one must not remove the other's watches";
  const auto before = second_recorder->latest();
  write("README", "changed\n");
  expect_caught_up(*second_recorder, repo(), before);
  close_all();
}

TEST_F(WatchTest, RefreshSeesChangeMadeBeforeIt) {
  WatchOptions options;
  options.debounce = 60000ms;  // only refresh makes it read within the test
  auto [watch, recorder] = start(repo(), std::move(options));
  write("README", "changed\n");
  std::promise<std::optional<ReadOutcome>> promise;
  auto future = promise.get_future();
  watch->refresh([&promise](std::optional<ReadOutcome> outcome) { promise.set_value(std::move(outcome)); });
  auto outcome = test::get_bounded(future);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(same_outcome(*outcome, fresh_read(repo())));
  // It differed from the first, so it was delivered as well.
  ASSERT_TRUE(recorder->wait_count(2));
  EXPECT_TRUE(same_outcome(*recorder->latest(), *outcome));
  // A refresh with nothing changed still answers, and delivers nothing new.
  std::promise<std::optional<ReadOutcome>> again;
  auto again_future = again.get_future();
  watch->refresh([&again](std::optional<ReadOutcome> result) { again.set_value(std::move(result)); });
  auto same = test::get_bounded(again_future);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same_outcome(*same, *outcome));
  EXPECT_EQ(recorder->count(), 2U);
  close_all();
}

TEST_F(WatchTest, PollModeReadsEveryInterval) {
  WatchOptions options;
  options.poll_interval = 20ms;
  auto [watch, recorder] = start(repo(), std::move(options));
  EXPECT_EQ(kernel_watches(), 0U) << "poll mode sets up no watch";
  ASSERT_TRUE(test::wait_until([&] { return started("status") >= 3; }, LIMIT));
  const auto before = recorder->latest();
  write("README", "changed\n");
  expect_caught_up(*recorder, repo(), before);
  EXPECT_EQ(recorder->modes(), std::vector<WatchMode>{});
  close_all();
}

TEST_F(WatchTest, WorktreeRemovedAndRecreated) {
  auto [watch, recorder] = start(repo());
  ASSERT_EQ(std::system(("rm -rf '" + repo() + "'").c_str()), 0);
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto latest = recorder->latest();
        return latest && !latest->has_value() && latest->error().kind == FailureKind::missing_worktree;
      },
      LIMIT))
      << testing::PrintToString(recorder->latest());
  EXPECT_EQ(kernel_watches(), 0U) << "a watch of a removed tree holds no inotify watch";
  make_dir(repo());
  init(repo());
  write("again.txt", "a");
  expect_caught_up(*recorder, repo(), std::nullopt);
  // Watched again: a change now is delivered.
  const auto before = recorder->latest();
  write("again.txt", "b");
  git({"add", "again.txt"});
  expect_caught_up(*recorder, repo(), before);
  close_all();
}

// A directory in no repository that becomes one while watched, its `.git` half made (or
// refused) when a set-up looks: what makes it whole must be seen, and the repository's files
// watched from then on.
struct BecomesRepository {
  const char* name;
  std::function<void(WatchTest&, const std::string& dir)> before;  // before the watch starts
  std::function<void(WatchTest&, const std::string& dir)> unfinish;  // once it stands; a set-up must see it
  std::function<void(WatchTest&, const std::string& dir)> finish;
};

void PrintTo(const BecomesRepository& param, std::ostream* os) { *os << param.name; }

class BecomesRepositoryTest : public WatchTest, public testing::WithParamInterface<BecomesRepository> {};

TEST_P(BecomesRepositoryTest, IsReadOnceWhole) {
  const BecomesRepository& param = GetParam();
  const std::string dir = root_.file("plain");
  make_dir(dir);
  if (param.before) param.before(*this, dir);
  if (HasFatalFailure()) return;
  auto [watch, recorder] = start(dir);
  const auto first = recorder->latest();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value()) << testing::PrintToString(*first);
  if (param.unfinish) {
    // The outcome stays the same failure, and is not delivered: a set-up and the read after
    // it, both started after the change, say it was looked at.
    const WatchStats before = watch->stats();
    param.unfinish(*this, dir);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::wait_until(
        [&] {
          const WatchStats now = watch->stats();
          return now.helper_gits_started > before.helper_gits_started && now.reads_started > before.reads_started;
        },
        LIMIT));
  }
  param.finish(*this, dir);
  if (HasFatalFailure()) return;
  expect_caught_up(*recorder, dir, first);
  // Set up as a repository: a file made in it is seen.
  const auto between = recorder->latest();
  test::write_file(dir + "/made.txt", "m\n");
  expect_caught_up(*recorder, dir, between);
  close_all();
}

const BecomesRepository BECOMES_REPOSITORY_CASES[] = {
    {"EmptyGitDirectoryThenInit", [](WatchTest&, const std::string& dir) { WatchTest::make_dir(dir + "/.git"); },
     nullptr, [](WatchTest& t, const std::string& dir) { t.init(dir); }},
    {"GitDirectoryMadeWhileWatchedThenInit", nullptr,
     [](WatchTest&, const std::string& dir) { WatchTest::make_dir(dir + "/.git"); },
     [](WatchTest& t, const std::string& dir) { t.init(dir); }},
    {"RefusedFormatVersionMended",
     [](WatchTest& t, const std::string& dir) {
       t.init(dir);
       t.git({"config", "core.repositoryformatversion", "99"}, dir);
     },
     nullptr,
     [](WatchTest&, const std::string& dir) {
       // Written beside and renamed into place, as git writes its configuration.
       test::write_file(dir + "/.git/config.new", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
       ASSERT_EQ(::rename((dir + "/.git/config.new").c_str(), (dir + "/.git/config").c_str()), 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Watch, BecomesRepositoryTest, testing::ValuesIn(BECOMES_REPOSITORY_CASES),
                         [](const testing::TestParamInfo<BecomesRepository>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(WatchTest, WorktreeReplacedBeforeTheNextRead) {
  WatchOptions options;
  options.debounce = 500ms;  // the replacement is done well before the read
  auto [watch, recorder] = start(repo(), std::move(options));
  const std::string replacement = root_.file("replacement");
  make_dir(replacement);
  init(replacement);
  test::write_file(replacement + "/other.txt", "o");
  ASSERT_EQ(std::system(("rm -rf '" + repo() + "' && mv '" + replacement + "' '" + repo() + "'").c_str()), 0);
  expect_caught_up(*recorder, repo(), recorder->outcomes().front());
  // The new tree is the one watched.
  const auto before = recorder->latest();
  write("other.txt", "changed");
  git({"add", "other.txt"});
  expect_caught_up(*recorder, repo(), before);
  EXPECT_EQ(watch->stats().watched_directories, kernel_watches());
  close_all();
}

TEST_F(WatchTest, LinkedWorktree) {
  const std::string linked = root_.file("linked");
  git({"worktree", "add", "-q", "-b", "feature", linked});
  auto [watch, recorder] = start(linked);
  auto before = recorder->latest();
  test::write_file(linked + "/README", "in the linked tree\n");
  expect_caught_up(*recorder, linked, before);
  before = recorder->latest();
  git({"add", "README"}, linked);  // the index in the worktree's own git directory
  expect_caught_up(*recorder, linked, before);
  before = recorder->latest();
  git({"commit", "-q", "-m", "linked"}, linked);  // the branch ref in the common directory
  expect_caught_up(*recorder, linked, before);
  close_all();
}

TEST_F(WatchTest, SubmoduleChange) {
  const std::string sub = submodule_source();
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "module"});
  git({"commit", "-q", "-m", "add module"});
  auto [watch, recorder] = start(repo());
  auto before = recorder->latest();
  write("module/inner.txt", "changed inside\n");
  expect_caught_up(*recorder, repo(), before);
  before = recorder->latest();
  git({"add", "inner.txt"}, at("module"));  // the submodule's own index, under .git/modules
  git({"commit", "-q", "-m", "inner"}, at("module"));
  expect_caught_up(*recorder, repo(), before);
  close_all();
}

TEST_F(WatchTest, SubmoduleAddedWhileWatching) {
  const std::string sub = submodule_source();
  auto [watch, recorder] = start(repo());
  auto before = recorder->latest();
  // Its `.git` file and git directory are written while the watch runs.
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "module"});
  expect_caught_up(*recorder, repo(), before);
  before = recorder->latest();
  write("module/inner.txt", "changed inside\n");
  git({"commit", "-q", "-am", "inner"}, at("module"));
  expect_caught_up(*recorder, repo(), before);
  close_all();
}

TEST_F(WatchTest, SubdirectoryOfWorktreeWhileGitMovesAwayAndBack) {
  make_dir(at("sub"));
  write("sub/file.txt", "f");
  auto [watch, recorder] = start(at("sub"));
  auto before = recorder->latest();
  ASSERT_EQ(::rename(at(".git").c_str(), at(".git-away").c_str()), 0);
  expect_caught_up(*recorder, at("sub"), before);
  ASSERT_FALSE(recorder->latest()->has_value()) << "not a repository while .git is away";
  before = recorder->latest();
  ASSERT_EQ(::rename(at(".git-away").c_str(), at(".git").c_str()), 0);
  expect_caught_up(*recorder, at("sub"), before);
  before = recorder->latest();
  write("sub/new.txt", "n");
  expect_caught_up(*recorder, at("sub"), before);
  close_all();
}

TEST_F(WatchTest, UntrackedNestedRepositoryIsNotWatched) {
  const std::string nested = at("nested");
  make_dir(nested);
  init(nested);
  for (int i = 0; i < 5; ++i) make_dir(nested + "/d" + std::to_string(i));
  auto [watch, recorder] = start(repo());
  ASSERT_TRUE(recorder->latest()->has_value());
  // The nested repository is one untracked entry, and none of its directories is watched.
  const WatchStats stats = watch->stats();
  EXPECT_EQ(stats.watched_directories, kernel_watches());
  EXPECT_LT(stats.watched_directories, 5U + 5U + 1U + 1U) << "the nested repository's directories are watched";
  close_all();
}

// ---- what a watch follows beyond the worktree's own directories -------------------------

// A relative directory is the one it names when the watch starts, whatever the process's
// working directory becomes.
TEST_F(WatchTest, RelativeDirectoryStaysTheSameTreeAfterChdir) {
  const std::string other = root_.file("other");
  make_dir(other);
  init(other);
  test::write_file(other + "/other.txt", "o");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(root_.path().c_str()), 0);
  auto [watch, recorder] = start("repo");
  ASSERT_EQ(::chdir(other.c_str()), 0);
  const auto before = recorder->latest();
  write("README", "changed\n");
  expect_caught_up(*recorder, repo(), before);
  ASSERT_EQ(::chdir(cwd), 0);
  close_all();
}

// A watched link retargeted (a deploy's `current`): the watch reads what it points at now.
TEST_F(WatchTest, WatchedLinkRetargetedIsFollowed) {
  const std::string second = root_.file("second");
  make_dir(second);
  init(second);
  test::write_file(second + "/second.txt", "s");
  const std::string current = root_.file("current");
  link(repo(), current);
  auto [watch, recorder] = start(current);
  const auto before = recorder->latest();
  retarget(second, current);
  expect_caught_up(*recorder, current, before);
  const auto between = recorder->latest();
  test::write_file(second + "/later.txt", "l");
  expect_caught_up(*recorder, current, between);
  close_all();
}

// Where history is cut: `fetch --unshallow` changes ahead and behind and nothing but
// .git/shallow (and objects) in the repository.
TEST_F(WatchTest, UnshallowChangesAheadBehind) {
  const std::string source = submodule_source();
  for (int i = 0; i < 3; ++i) {
    test::write_file(source + "/inner.txt", "v" + std::to_string(i));
    git({"commit", "-q", "-am", "more"}, source);
  }
  const std::string clone = root_.file("clone");
  git({"clone", "-q", "--depth", "1", "file://" + source, clone}, root_.path());
  test::write_file(source + "/inner.txt", "upstream");
  git({"commit", "-q", "-am", "upstream"}, source);
  test::write_file(clone + "/inner.txt", "local");
  git({"commit", "-q", "-am", "local"}, clone);
  git({"fetch", "-q", "--depth", "1"}, clone);
  modes_.ahead_behind = true;
  auto [watch, recorder] = start(clone);
  const auto before = recorder->latest();
  git({"fetch", "-q", "--unshallow"}, clone);
  expect_caught_up(*recorder, clone, before);
  close_all();
}

// The stash count is the stash's reflog: dropping an older entry leaves refs/stash as it is.
TEST_F(WatchTest, StashReflogEntryDeleted) {
  for (const char* text : {"one\n", "two\n"}) {
    write("README", text);
    git({"stash", "-q"});
  }
  modes_.stash = true;
  auto [watch, recorder] = start(repo());
  const auto before = recorder->latest();
  git({"reflog", "delete", "stash@{1}"});
  expect_caught_up(*recorder, repo(), before);
  close_all();
}

// A cherry-pick of several commits stopped on a conflict and committed: only sequencer/
// says it is in progress, and `--quit` ends it by removing that directory alone.
TEST_F(WatchTest, SequencedCherryPickAfterItsConflictIsCommitted) {
  git({"checkout", "-q", "-b", "picks"});
  write("README", "theirs\n");
  git({"commit", "-q", "-am", "conflicting"});
  write("other.txt", "o");
  git({"add", "other.txt"});
  git({"commit", "-q", "-m", "second"});
  git({"checkout", "-q", "main"});
  write("README", "ours\n");
  git({"commit", "-q", "-am", "ours"});
  modes_.operation = true;
  auto [watch, recorder] = start(repo());
  ASSERT_NE(run_git({"cherry-pick", "picks~1", "picks"}, repo()).raw_status, 0) << "the first pick must conflict";
  write("README", "resolved\n");
  git({"add", "README"});
  git({"commit", "-q", "--no-edit"});
  const ReadOutcome committed = fresh_read(repo());
  ASSERT_TRUE(committed.has_value());
  ASSERT_TRUE(committed->operation.has_value()) << "git says a cherry-pick is in progress";
  EXPECT_EQ(committed->operation->kind, OperationKind::cherry_pick);
  expect_caught_up(*recorder, repo(), std::nullopt);
  const auto before = recorder->latest();
  git({"cherry-pick", "--quit"});
  expect_caught_up(*recorder, repo(), before);
  close_all();
}

// An untracked nested repository whose `.git` file names a git directory elsewhere: when
// that directory is deleted, its files are untracked files of the outer worktree.
TEST_F(WatchTest, NestedRepositoryLosesTheGitDirectoryItsGitFileNames) {
  const std::string separate = root_.file("separate.git");
  git({"init", "-q", "--separate-git-dir", separate, at("inner")}, home_.path());
  write("inner/file.txt", "f");
  auto [watch, recorder] = start(repo());
  const auto before = recorder->latest();
  ASSERT_EQ(std::system(("rm -rf '" + separate + "'").c_str()), 0);
  expect_caught_up(*recorder, repo(), before);
  close_all();
}

// rev-parse prints one path a line; a worktree whose path holds a newline is still one.
TEST_F(WatchTest, WorktreePathWithANewline) {
  const std::string dir = root_.file("new\nline");
  make_dir(dir);
  init(dir);
  test::write_file(dir + "/a.txt", "a");
  auto [watch, recorder] = start(dir);
  const auto first = recorder->latest();
  ASSERT_TRUE(first && first->has_value()) << testing::PrintToString(first);
  test::write_file(dir + "/b.txt", "b");
  expect_caught_up(*recorder, dir, first);
  close_all();
}

// A file system mounted over a tracked directory hides its files without an event in any
// watched directory; the mount table says so.
TEST_F(WatchTest, MountOverTrackedDirectory) {
  make_dir(at("data"));
  write("data/tracked.txt", "t");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "data"});
  auto [watch, recorder] = start(repo());
  const auto before = recorder->latest();
  const std::string target = at("data");
  if (std::system(("mount -t tmpfs tarnel-test '" + target + "' 2>/dev/null").c_str()) != 0) {
    close_all();
    GTEST_SKIP() << "cannot mount here (needs root)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { std::system(("umount '" + path + "'").c_str()); }
  } unmount{target};
  expect_caught_up(*recorder, repo(), before);
  const auto mounted = recorder->latest();
  write("data/on-the-mount.txt", "m");
  expect_caught_up(*recorder, repo(), mounted);
  close_all();
}

// A write through a hard link from outside the tree reaches a file inotify cannot tell the
// watch about: the kernel reports events by the directory written through. The next read,
// however it is started, has it.
TEST_F(WatchTest, WriteThroughAHardLinkFromOutsideIsSeenByTheNextRead) {
  const std::string outside = root_.file("outside-link");
  ASSERT_EQ(::link(at("README").c_str(), outside.c_str()), 0);
  auto [watch, recorder] = start(repo());
  const auto before = recorder->latest();
  {
    // In place: a write to a side name and a rename would make another file.
    std::ofstream file(outside, std::ios::binary | std::ios::trunc);
    file << "written from outside\n";
  }
  std::promise<std::optional<ReadOutcome>> refreshed;
  watch->refresh([&refreshed](std::optional<ReadOutcome> outcome) { refreshed.set_value(std::move(outcome)); });
  const std::optional<ReadOutcome> outcome = refreshed.get_future().get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(same_outcome(*outcome, fresh_read(repo())));
  EXPECT_FALSE(same_outcome(*outcome, *before));
  close_all();
}

// A write through a shared mapping reports no IN_MODIFY; closing the file it was opened
// for writing reports IN_CLOSE_WRITE. A read another edit starts must then name the file
// to git, not trust its cached state.
TEST_F(WatchTest, WriteThroughASharedMappingIsSeen) {
  auto [watch, recorder] = start(repo());
  const auto before = recorder->latest();
  {
    const int fd = ::open(at("README").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::memcpy(mapped, "HELLO\n", 6);
    ASSERT_EQ(::msync(mapped, 6, MS_SYNC), 0);
    ASSERT_EQ(::munmap(mapped, 6), 0);
    ASSERT_EQ(::close(fd), 0);
  }
  std::ofstream(at("elsewhere.txt"), std::ios::binary) << "an edit elsewhere\n";
  expect_caught_up(*recorder, repo(), before);
  close_all();
}

// A directory unreadable when the walk met it (mode 000) cannot be watched; made readable
// later, its mode change (IN_ATTRIB from its parent) walks it, so that what is made in it
// afterwards is seen. The repository's owner does it all, not root, for whom no mode
// stops a read.
struct UnreadableDirectory {
  std::string repo;
  EnvList env;
};

std::string watch_a_directory_made_readable(void* context) {
  const auto& param = *static_cast<UnreadableDirectory*>(context);
  const std::string locked = param.repo + "/locked";
  if (::chmod(locked.c_str(), 0) != 0) return "chmod 000 failed";
  const auto fresh = [&param] {
    ReadOptions options;
    options.env = param.env;
    return test::run_to_completion(read_worktree(param.repo, std::move(options)));
  };
  std::string failure;
  test::WatchRecorder recorder;
  {
    test::TestRuntime runtime;
    WatchOptions options;
    options.read.env = param.env;
    WorktreeWatch watch = watch_worktree(runtime.context().get_executor(), param.repo, std::move(options),
                                         recorder.callbacks());
    const auto caught_up = [&] {
      return test::wait_until([&] { return recorder.latest() && same_outcome(*recorder.latest(), fresh()); }, LIMIT);
    };
    if (!recorder.wait_count(1)) {
      failure = "no first outcome";
    } else if (::chmod(locked.c_str(), 0755) != 0) {
      failure = "chmod 755 failed";
    } else if (!caught_up()) {
      failure = "the mode change was not seen";
    } else {
      std::ofstream(locked + "/new.txt", std::ios::binary) << "made once the directory was readable\n";
      if (!caught_up()) failure = "a file made in the directory made readable was not seen";
    }
    watch.close();
    if (!recorder.wait_closed()) failure += "; on_closed never came";
  }
  (void)::chmod(locked.c_str(), 0755);
  return failure;
}

TEST_F(WatchTest, DirectoryUnreadableAtTheWalkIsWatchedOnceReadable) {
  make_dir(at("locked"));
  write("locked/a", "a");
  UnreadableDirectory param{repo(), {{"HOME", home_.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"PATH", path_}}};
  if (::geteuid() != 0) {
    EXPECT_EQ(watch_a_directory_made_readable(&param), "");
    return;
  }
  // As root, the repository and HOME are given to the user the child becomes.
  for (const std::string& tree : {root_.path(), home_.path()}) {
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + tree + "'").c_str()), 0);
  }
  const test::UnprivilegedRun run = test::run_unprivileged(watch_a_directory_made_readable, &param);
  if (run.refused) GTEST_SKIP() << "cannot run as another user here: " << run.output;
  EXPECT_EQ(run.output, "");
}

// An ignored directory below one made unreadable after the walk (mode 000), unignored
// meanwhile: git cannot look inside to say that it is still ignored, nor can the watcher
// look at it. Once readable, its ancestor's mode change must walk it, so that what is made
// in it afterwards is seen.
struct UnignoredWhileUnreadable {
  const char* name;
  const char* locked;   // made unreadable after the watch stands, readable again later
  const char* ignored;  // below it, ignored until the rule goes
  const char* made;     // made at the end
};

void PrintTo(const UnignoredWhileUnreadable& param, std::ostream* os) { *os << param.name; }

struct UnignoredWhileUnreadableRun {
  UnignoredWhileUnreadable param;
  std::string repo;
  EnvList env;
};

std::string watch_a_directory_unignored_while_unreadable(void* context) {
  const auto& run = *static_cast<UnignoredWhileUnreadableRun*>(context);
  const std::string locked = run.repo + "/" + run.param.locked;
  const auto fresh = [&run] {
    ReadOptions options;
    options.env = run.env;
    return test::run_to_completion(read_worktree(run.repo, std::move(options)));
  };
  std::string failure;
  test::WatchRecorder recorder;
  {
    test::TestRuntime runtime;
    WatchOptions options;
    options.read.env = run.env;
    WorktreeWatch watch = watch_worktree(runtime.context().get_executor(), run.repo, std::move(options),
                                         recorder.callbacks());
    // Caught up with a fresh read that differs from what was delivered before the step.
    const auto step = [&](const char* what, const std::function<bool()>& change) {
      if (!failure.empty()) return;
      const std::optional<ReadOutcome> before = recorder.latest();
      if (!change()) {
        failure = std::string(what) + ": the change failed";
        return;
      }
      if (before && same_outcome(*before, fresh())) {
        failure = std::string(what) + ": the status did not change";
        return;
      }
      if (!test::wait_until([&] { return recorder.latest() && same_outcome(*recorder.latest(), fresh()); }, LIMIT)) {
        failure = std::string(what) + ": not seen";
      }
    };
    if (!recorder.wait_count(1)) failure = "no first outcome";
    if (failure.empty() && ::chmod(locked.c_str(), 0) != 0) failure = "chmod 000 failed";
    // The status changes: the rule's own file is tracked.
    step("the rule removed while unreadable", [&] {
      test::write_file(run.repo + "/.gitignore", "# nothing\n");
      return true;
    });
    step("the directory made readable", [&] { return ::chmod(locked.c_str(), 0755) == 0; });
    step("a file made in the unignored directory", [&] {
      test::write_file(run.repo + "/" + run.param.made, "made once the directory was readable\n");
      return true;
    });
    watch.close();
    if (!recorder.wait_closed()) failure += "; on_closed never came";
  }
  (void)::chmod(locked.c_str(), 0755);
  return failure;
}

class UnignoredWhileUnreadableTest : public WatchTest, public testing::WithParamInterface<UnignoredWhileUnreadable> {};

TEST_P(UnignoredWhileUnreadableTest, IsWalkedOnceReadable) {
  const UnignoredWhileUnreadable& param = GetParam();
  commit_ignore("b/\n");
  const std::string ignored(param.ignored);
  make_dir(at(param.locked));
  for (std::size_t slash = ignored.find('/', std::string_view(param.locked).size() + 1); slash != std::string::npos;
       slash = ignored.find('/', slash + 1)) {
    make_dir(at(ignored.substr(0, slash)));
  }
  make_dir(at(ignored));
  make_dir(at(ignored + "/sub"));
  write(ignored + "/sub/old.txt", "there before the watch\n");
  UnignoredWhileUnreadableRun run{param,
                                  repo(),
                                  {{"HOME", home_.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"PATH", path_}}};
  if (::geteuid() != 0) {
    EXPECT_EQ(watch_a_directory_unignored_while_unreadable(&run), "");
    return;
  }
  // As root, the repository and HOME are given to the user the child becomes.
  for (const std::string& tree : {root_.path(), home_.path()}) {
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + tree + "'").c_str()), 0);
  }
  const test::UnprivilegedRun result = test::run_unprivileged(watch_a_directory_unignored_while_unreadable, &run);
  if (result.refused) GTEST_SKIP() << "cannot run as another user here: " << result.output;
  EXPECT_EQ(result.output, "");
}

INSTANTIATE_TEST_SUITE_P(Watch, UnignoredWhileUnreadableTest,
                         testing::Values(UnignoredWhileUnreadable{"ItsParent", "locked", "locked/b",
                                                                  "locked/b/new.txt"},
                                         UnignoredWhileUnreadable{"AnAncestorFarAbove", "locked", "locked/deep/er/b",
                                                                  "locked/deep/er/b/sub/new.txt"}),
                         [](const testing::TestParamInfo<UnignoredWhileUnreadable>& param_info) {
                           return std::string(param_info.param.name);
                         });

// Directories made or a file written below `at` by one openat after another: past PATH_MAX
// the kernel refuses a path whole.
void make_dirs_at(int at, const std::vector<std::string>& names) {
  int fd = ::dup(at);
  ASSERT_GE(fd, 0);
  for (const std::string& name : names) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdirat " << name;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << name;
    fd = next;
  }
  ::close(fd);
}

void write_at(int at, const std::vector<std::string>& dirs, const std::string& name, std::string_view bytes) {
  std::string relative;
  for (const std::string& dir : dirs) relative += dir + "/";
  // The relative part alone is short enough to pass whole.
  const int fd = ::openat(at, (relative + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A directory whose absolute path is longer than PATH_MAX (the worktree itself deep, the
// directory's path inside it well within what git reads): watched through a descriptor, so
// a file made there is seen, and the mode stays events.
TEST_F(WatchTest, DirectoryPastPathMaxIsWatched) {
  const std::string long_name(250, 'd');
  std::string top = root_.file("deep");
  for (int i = 0; i < 12; ++i) top += "/" + long_name + std::to_string(i);
  ASSERT_EQ(std::system(("mkdir -p '" + top + "'").c_str()), 0);
  init(top);
  test::write_file(top + "/README", "top\n");
  const std::vector<std::string> inside{long_name + "a", long_name + "b", long_name + "c", long_name + "d",
                                        long_name + "e"};
  const int top_fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top_fd, 0);
  make_dirs_at(top_fd, inside);
  write_at(top_fd, inside, "tracked.txt", "t\n");
  git({"add", "-A"}, top);
  git({"commit", "-q", "-m", "deep"}, top);
  std::size_t length = top.size();
  for (const std::string& dir : inside) length += 1 + dir.size();
  ASSERT_GT(length, static_cast<std::size_t>(PATH_MAX));
  auto [watch, recorder] = start(top);
  const auto before = recorder->latest();
  write_at(top_fd, inside, "made-there.txt", "m\n");
  expect_caught_up(*recorder, top, before);
  EXPECT_EQ(recorder->modes(), std::vector<WatchMode>{});
  close_all();
  ::close(top_fd);
  // Deeper than the temporary directory's own removal reaches.
  ASSERT_EQ(std::system(("rm -rf '" + root_.file("deep") + "'").c_str()), 0);
}

// The verification compares a fast read with plain reads just before and after it. A file
// changed and changed back in between (written, then checked out again) leaves the two plain
// reads equal while the fast read rightly saw the change: no difference to report. The fake
// git makes that happen around the first read on the caches.
TEST_F(WatchTest, VerificationTakesAChangeGoneAgainForNoDifference) {
  const std::string readme = at("README");
  fake_.emplace(
      "sub=; skip=0\n"
      "for a in \"$@\"; do if [ $skip = 1 ]; then skip=0; elif [ \"$a\" = -c ]; then skip=1; else sub=$a; break; fi; done\n"
      "if [ \"$sub\" = status ] && [ -n \"$GIT_INDEX_FILE\" ] && [ ! -e \"$OUT/changed\" ]; then\n"
      "  : > \"$OUT/changed\"\n"
      "  printf 'changed\\n' > '" +
      readme +
      "'\n"
      "  '" +
      git_ +
      "' \"$@\"; code=$?\n"
      "  printf 'hello\\n' > '" +
      readme +
      "'\n"
      "  exit $code\n"
      "fi\n"
      "exec '" +
      git_ + "' \"$@\"");
  WatchOptions options;
  options.read = watch_read_options();
  options.verify_fast_reads = true;
  recorders_.push_back(std::make_unique<test::WatchRecorder>());
  test::WatchRecorder* recorder = recorders_.back().get();
  std::atomic<int> differences = 0;
  WatchCallbacks callbacks = recorder->callbacks();
  callbacks.on_fast_read_differs = [&differences](const ReadOutcome&, const ReadOutcome&) { ++differences; };
  watches_.push_back(
      std::make_unique<WorktreeWatch>(watch_worktree(executor(), repo(), std::move(options), std::move(callbacks))));
  ASSERT_TRUE(recorder->wait_count(1));
  ASSERT_TRUE(test::wait_until([&] { return test::file_exists(fake_->out("changed")); }, LIMIT))
      << "no read on the caches";
  expect_caught_up(*recorder, repo(), std::nullopt);
  close_all();
  EXPECT_EQ(differences.load(), 0);
}

// A read on the caches whose private copy a temporary-file cleaner took away while git ran
// is read again without them and never delivered: its outcome is no fast answer to verify.
// The fake git takes the copy away just before the first read on the caches.
TEST_F(WatchTest, VerificationLeavesOutAReadWhoseCopyWentAway) {
  fake_.emplace(
      "sub=; skip=0\n"
      "for a in \"$@\"; do if [ $skip = 1 ]; then skip=0; elif [ \"$a\" = -c ]; then skip=1; else sub=$a; break; fi; done\n"
      "if [ \"$sub\" = status ] && [ -n \"$GIT_INDEX_FILE\" ] && [ ! -e \"$OUT/removed\" ]; then\n"
      "  : > \"$OUT/removed\"\n"
      "  /bin/rm -f \"$GIT_INDEX_FILE\"\n"
      "fi\n"
      "exec '" +
      git_ + "' \"$@\"");
  WatchOptions options;
  options.read = watch_read_options();
  options.verify_fast_reads = true;
  recorders_.push_back(std::make_unique<test::WatchRecorder>());
  test::WatchRecorder* recorder = recorders_.back().get();
  std::atomic<int> differences = 0;
  WatchCallbacks callbacks = recorder->callbacks();
  callbacks.on_fast_read_differs = [&differences](const ReadOutcome&, const ReadOutcome&) { ++differences; };
  watches_.push_back(
      std::make_unique<WorktreeWatch>(watch_worktree(executor(), repo(), std::move(options), std::move(callbacks))));
  ASSERT_TRUE(recorder->wait_count(1));
  ASSERT_TRUE(test::wait_until([&] { return test::file_exists(fake_->out("removed")); }, LIMIT))
      << "no read on the caches";
  expect_caught_up(*recorder, repo(), std::nullopt);
  // Every delivery was a true one.
  for (const ReadOutcome& outcome : recorder->outcomes()) {
    EXPECT_TRUE(same_outcome(outcome, fresh_read(repo()))) << testing::PrintToString(outcome);
  }
  close_all();
  EXPECT_EQ(differences.load(), 0);
}

TEST_F(WatchTest, CloseWhileReading) {
  status_hook_ = "printf '%s\\n' $$ > \"$OUT/pid\"; /bin/sleep 2;";
  fake_.emplace(logging_git_body(git_, status_hook_));
  recorders_.push_back(std::make_unique<test::WatchRecorder>());
  test::WatchRecorder* recorder = recorders_.back().get();
  WatchOptions options;
  options.read = watch_read_options();
  WorktreeWatch watch = watch_worktree(executor(), repo(), std::move(options), recorder->callbacks());
  ASSERT_TRUE(test::wait_until([&] { return test::file_exists(fake_->out("pid")); }, LIMIT));
  std::promise<std::optional<ReadOutcome>> promise;
  auto future = promise.get_future();
  watch.refresh([&promise](std::optional<ReadOutcome> outcome) { promise.set_value(std::move(outcome)); });
  watch.close();
  watch.close();
  ASSERT_TRUE(recorder->wait_closed());
  EXPECT_EQ(recorder->count(), 0U) << "nothing is delivered after close";
  EXPECT_FALSE(test::get_bounded(future).has_value());
  EXPECT_TRUE(test::child_pids().empty());
  EXPECT_EQ(kernel_watches(), 0U);
}

TEST_F(WatchTest, LostEventsRebuildTheWatches) {
  make_dir(at("src"));
  auto [watch, recorder] = start(repo());
  const std::size_t watches = kernel_watches();
  const std::size_t reads = started("status");
  auto hub = watch::InotifyHub::acquire(runtime_->context());
  ASSERT_TRUE(hub);
  inotify_event overflow{};
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  hub->inject_for_testing(reinterpret_cast<const char*>(&overflow), sizeof overflow);
  hub.reset();
  ASSERT_TRUE(test::wait_until([&] { return recorder->modes().size() >= 2; }, LIMIT));
  EXPECT_EQ(recorder->modes(), (std::vector<WatchMode>{WatchMode::poll, WatchMode::events}));
  // The modes change before that read starts.
  EXPECT_TRUE(test::wait_until([&] { return started("status") > reads; }, LIMIT)) << "lost events call for a read";
  EXPECT_EQ(kernel_watches(), watches) << "the directory set is built again, once";
  EXPECT_EQ(watch->stats().watched_directories, watches);
  const auto before = recorder->latest();
  write("src/after.txt", "a");
  expect_caught_up(*recorder, repo(), before);
  close_all();
}

// Watches or instances run out: a per-user limit is lowered in a user namespace of a child
// process, which runs the body below with the variable naming the limit.
constexpr const char* LIMITED_CHILD_VARIABLE = "TARNEL_WATCH_LIMITED_CHILD";

TEST_F(WatchTest, ExhaustedInotifyFallsBackToPolling) {
  if (const char* limit = std::getenv(LIMITED_CHILD_VARIABLE)) {
    // Inside the namespace: the tree needs more watches than allowed, or no instance is.
    const std::string limit_file = std::string("/proc/sys/user/") + limit;
    const bool no_instances = std::string_view(limit) == "max_inotify_instances";
    const std::string value = no_instances ? "0\n" : "4\n";
    {
      // A /proc file takes one write in place; no temporary file and rename.
      const int fd = ::open(limit_file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << limit_file;
      EXPECT_EQ(::write(fd, value.data(), value.size()), static_cast<ssize_t>(value.size()));
      ::close(fd);
    }
    ASSERT_EQ(test::read_file(limit_file), value);
    for (int i = 0; i < 10; ++i) make_dir(at("d" + std::to_string(i)));
    auto [watch, recorder] = start(repo());
    ASSERT_TRUE(test::wait_until([&] { return !recorder->modes().empty(); }, LIMIT));
    EXPECT_EQ(recorder->modes(), std::vector<WatchMode>{WatchMode::poll});
    ASSERT_TRUE(recorder->latest()->has_value()) << "the first read happens all the same";
    EXPECT_EQ(kernel_watches(), watch->stats().watched_directories) << "the watches it could make are kept";
    if (no_instances) {
      EXPECT_EQ(inotify_fd(), -1);
      EXPECT_EQ(kernel_watches(), 0U);
    } else {
      EXPECT_GT(kernel_watches(), 0U) << "the git directory is watched before the tree";
    }
    auto before = recorder->latest();
    write("d3/new.txt", "n");
    expect_caught_up(*recorder, repo(), before);
    if (!no_instances) {
      // An add changes the index, in the watched git directory: an event, not a poll.
      const std::uint64_t noticed = watch->stats().changes_noticed;
      before = recorder->latest();
      git({"add", "d3/new.txt"});
      EXPECT_TRUE(test::wait_until([&] { return watch->stats().changes_noticed > noticed; }, LIMIT));
      expect_caught_up(*recorder, repo(), before);
    }
    close_all();
    return;
  }
  const std::string unshare = test::find_program("unshare", path_);
  if (unshare.empty()) GTEST_SKIP() << "no unshare(1)";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const test::CommandResult probe = test::run_command({unshare, "-Ur", "/bin/true"}, base_, root_.path());
  if (probe.raw_status != 0) GTEST_SKIP() << "user namespaces are not available here";
  for (const char* limit : {"max_inotify_watches", "max_inotify_instances"}) {
    EnvList env = base_;
    env.push_back({LIMITED_CHILD_VARIABLE, limit});
    const test::CommandResult result = test::run_command(
        {unshare, "-Ur", self, "--gtest_filter=WatchTest.ExhaustedInotifyFallsBackToPolling"}, env, root_.path());
    EXPECT_EQ(result.raw_status, 0) << limit << ": the test failed in its user namespace:\n" << result.out;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace tarnel
