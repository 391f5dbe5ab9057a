// What git is given by a read with and without a watch cache: the plain read's command line
// and environment exactly as they always were, the watcher's with the cache on top.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "read/read_worktree.hpp"
#include "support/fake_git.hpp"
#include "support/process_check.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tarnel {
namespace {

using namespace std::string_literals;

// A fake git that keeps its argv and its environment block, NUL-separated as the kernel
// gave them, then prints the smallest status.
constexpr std::string_view RECORDING_GIT =
    "/usr/bin/printf '%s\\0' \"$@\" > \"$OUT/argv\"\n"
    "/bin/cat /proc/$$/environ > \"$OUT/envp\"\n"
    "/bin/cat \"$OUT/status\"";

// Each item gets its own terminator, the last one included, so {"-c", "x"} becomes five bytes and
// can't be mistaken for the single argument "-c x". This is the layout that the script's printf
// writes and that /proc's environ has, so a test can compare whole blocks, order included.
std::string nul_joined(const std::vector<std::string>& items) {
  std::string block;
  for (const std::string& item : items) {
    block += item;
    block.push_back('\0');
  }
  return block;
}

class WatchCacheReadTest : public test::LeakCheckedTest {
 protected:
  void SetUp() override {
    test::LeakCheckedTest::SetUp();
    // The fake git ends by printing $OUT/status, so the file is put in place before any read
    // starts it.
    git_.put("status", test::MINIMAL_STATUS);
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the comparisons after
  // a failed read still run.
  void read(WatchReadOptions options) {
    auto result = test::run_to_completion(read_worktree(worktree_.path(), std::move(options)));
    ASSERT_TRUE(result.has_value()) << result.error().message;
  }

  // The caller's own index and lock setting are there to be displaced: neither /caller/index nor
  // this value of "1" may reach git in a plain read.
  WatchReadOptions options() const {
    WatchReadOptions options(git_.options());
    options.env = git_.env(
        {{"HOME", "/nonexistent"}, {"GIT_INDEX_FILE", "/caller/index"}, {"GIT_OPTIONAL_LOCKS", "1"}});
    return options;
  }

  // The NULs are added as characters, since a C string would end at them.
  std::string base_block() const { return "PATH=" + git_.bin_dir() + '\0' + "HOME=/nonexistent"s + '\0'; }

  test::FakeGit git_{RECORDING_GIT};
  test::TempDir worktree_;
};

TEST_F(WatchCacheReadTest, APlainReadGivesGitWhatItAlwaysGave) {
  read(options());
  EXPECT_EQ(test::read_file(git_.out("argv")),
            nul_joined({"status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind", "-z"}));
  EXPECT_EQ(test::read_file(git_.out("envp")),
            base_block() + nul_joined({"LC_ALL=C", "GIT_PAGER=cat", "PAGER=cat", "GIT_TERMINAL_PROMPT=0",
                                       "GIT_OPTIONAL_LOCKS=0"}));
}

TEST_F(WatchCacheReadTest, AWatcherReadAddsThePrivateIndexAndItsConfiguration) {
  // Only the lock variable differs between the two rounds. The script's redirections truncate argv
  // and envp, so each round sees its own read alone. The space in the index path and the quotes
  // around the hook must arrive unchanged, as parts of single items.
  for (const bool write_index : {false, true}) {
    SCOPED_TRACE(write_index ? "writing" : "not writing");
    WatchReadOptions with_cache = options();
    with_cache.cache = WatchCache{"/private dir/index",
                                  {"core.untrackedCache=true", "core.fsmonitor='/a b/hook'"},
                                  write_index};
    read(with_cache);
    EXPECT_EQ(test::read_file(git_.out("argv")),
              nul_joined({"-c", "core.untrackedCache=true", "-c", "core.fsmonitor='/a b/hook'", "status",
                          "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind", "-z"}));
    EXPECT_EQ(test::read_file(git_.out("envp")),
              base_block() + nul_joined({"LC_ALL=C", "GIT_PAGER=cat", "PAGER=cat", "GIT_TERMINAL_PROMPT=0",
                                         write_index ? "GIT_OPTIONAL_LOCKS=1" : "GIT_OPTIONAL_LOCKS=0",
                                         "GIT_INDEX_FILE=/private dir/index"}));
  }
}

}  // namespace
}  // namespace tarnel
