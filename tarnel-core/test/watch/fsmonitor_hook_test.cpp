// The fsmonitor hook script, run as git runs it, against what the watcher published.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/temp_dir.hpp"
#include "watch/reads/change_journal.hpp"
#include "watch/reads/fsmonitor_hook.hpp"
#include "watch/reads/private_dir.hpp"

namespace tarnel::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class FsmonitorHookTest : public testing::Test {
 protected:
  void SetUp() override {
    // A temporary directory whose name the shell would split and expand.
    root_ = outer_.path() + "/a b'c$(x)";
    test::make_dir(root_, 0700);
    auto dir = PrivateDir::create(root_);
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    auto hook = FsmonitorHook::install(*dir_);
    ASSERT_TRUE(hook.has_value()) << hook.error().detail;
    hook_.emplace(std::move(*hook));
  }

  // The hook run as git runs a core.fsmonitor value holding a metacharacter: through
  // `sh -c '<value> "$@"'`, in the worktree, with a PATH that has no cat.
  std::string ask(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", hook_->config_value() + " \"$@\"", hook_->config_value()};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::CommandResult result = test::run_command(argv, {{"PATH", "/nonexistent"}}, worktree_.path());
    EXPECT_EQ(result.raw_status, 0);
    return result.out;
  }

  test::TempDir outer_;
  test::TempDir worktree_;
  std::string root_;
  std::optional<PrivateDir> dir_;
  std::optional<FsmonitorHook> hook_;
};

TEST_F(FsmonitorHookTest, AnswersEverythingBeforeAnyPublication) {
  EXPECT_NE(hook_->config_value(), hook_->script_path()) << "a path with metacharacters is quoted";
  struct stat st{};
  ASSERT_EQ(::stat(hook_->script_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_EQ(ask({"2", "1798745778776808580"}), "none\0/"s);
}

TEST_F(FsmonitorHookTest, AnswersTheExpectedTokenAndEverythingForAnyOther) {
  ChangeJournal journal(JournalClock::time_point{});
  const std::string expected = journal.token();
  journal.record("src/a file.txt");
  journal.record("new\ndir");
  const ChangeJournal::Answer answer = journal.answer_since(expected, JournalClock::time_point{});
  ASSERT_TRUE(hook_->publish(expected, answer).has_value());
  EXPECT_EQ(ask({"2", expected}), answer.token + '\0' + "new\ndir" + '\0' + "src/a file.txt" + '\0');
  const std::string everything = answer.token + '\0' + '/';
  EXPECT_EQ(ask({"2", journal.token()}), everything);
  EXPECT_EQ(ask({"2", ""}), everything);
  // Protocol 1 has no token to print.
  EXPECT_EQ(ask({"1", "12345"}), "/");

  // Token text that would reach outside the directory or be expanded by the shell.
  const std::string probe = outer_.path() + "/probe";
  for (const std::string& bad : {"../" + fs::path(dir_->path()).filename().string() + "/answer-" + expected,
                                 "$(touch " + probe + ")", "`touch " + probe + "`", "*"s, "a b"s, expected + "/"}) {
    EXPECT_EQ(ask({"2", bad}), everything) << bad;
  }
  EXPECT_FALSE(fs::exists(probe));
}

TEST_F(FsmonitorHookTest, APublicationForAnotherTokenRemovesTheEarlierAnswer) {
  ChangeJournal journal(JournalClock::time_point{});
  const std::string first = journal.token();
  journal.record("x");
  ASSERT_TRUE(hook_->publish(first, journal.answer_since(first, JournalClock::time_point{})).has_value());
  const std::string second = journal.token();
  journal.record("y");
  const ChangeJournal::Answer answer = journal.answer_since(second, JournalClock::time_point{});
  ASSERT_TRUE(hook_->publish(second, answer).has_value());
  // The first token's answer would now leave out "y".
  EXPECT_EQ(ask({"2", first}), answer.token + '\0' + '/');
  EXPECT_EQ(ask({"2", second}), answer.token + '\0' + "y" + '\0');

  // An answer of everything for the expected token leaves no answer file at all.
  ASSERT_TRUE(hook_->publish(second, ChangeJournal::Answer{journal.token(), true, {}}).has_value());
  EXPECT_EQ(ask({"2", second}), journal.token() + '\0' + '/');
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_->path())) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"everything", "fsmonitor-hook"}));
}

TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
  struct Row {
    const char* text;
    const char* quoted;
  };
  const Row rows[] = {
      {"/tmp/tarnel-watch-1-2-abcDEF/fsmonitor-hook", "/tmp/tarnel-watch-1-2-abcDEF/fsmonitor-hook"},
      {"/a b/c", "'/a b/c'"},
      {"/it's", "'/it'\\''s'"},
      {"/$HOME", "'/$HOME'"},
      {"", "''"},
      {"/x=y", "'/x=y'"},
  };
  for (const Row& row : rows) EXPECT_EQ(shell_quote(row.text), row.quoted) << row.text;
}

// Where the temporary directory runs no program, git's every run of the hook fails: the hook
// is refused, so that the reads are plain and say why.
TEST(FsmonitorHookOnNoexec, IsRefused) {
  test::NoexecMount noexec;
  if (!noexec.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto dir = PrivateDir::create(noexec.path());
  ASSERT_TRUE(dir.has_value()) << dir.error().detail;
  // The fixture: a script there cannot be run.
  test::write_file(dir->path() + "/probe", "#!/bin/sh\nexit 0\n", 0700);
  EXPECT_NE(test::run_command({"/bin/sh", "-c", shell_quote(dir->path() + "/probe")}, {}, dir->path()).raw_status, 0);
  auto hook = FsmonitorHook::install(*dir);
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error().reason, RefusalReason::private_state);
}

}  // namespace
}  // namespace tarnel::watch
