// A read with the operation: the git directory git names, the state files found there, and
// the second git run held to the read's budget and failures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
using test::MINIMAL_STATUS;
using test::TempDir;

using ReadResult = std::expected<WorktreeState, ReadFailure>;

// Answers status with a minimal stream and rev-parse with the file "revparse", then exits
// with the code in "code"; "hang" makes rev-parse block instead.
const std::string SCRIPT =
    "case \"$1\" in\n"
    "status) /bin/cat \"$OUT/status\" ;;\n"
    "rev-parse) if [ -e \"$OUT/hang\" ]; then exec /bin/sleep 60; fi\n"
    "  /bin/cat \"$OUT/revparse\"; /bin/cat \"$OUT/err\" >&2; exit $(/bin/cat \"$OUT/code\") ;;\n"
    "esac\n";

// Both git runs of a read go to the one script, which tells them apart by the first argument. The
// constructor sets up the case where both succeed; a test changes a run by putting a file again
// before it reads.
class OperationReadTest : public test::LeakCheckedTest {
 protected:
  OperationReadTest() : git_(SCRIPT) {
    git_.put("status", MINIMAL_STATUS);
    // The git directory is a temp directory of its own, not a .git below worktree_. State files
    // made there can be found only by following the path that rev-parse prints.
    git_.put("revparse", git_dir_.path() + "\n");
    // The script cats err and code each time rev-parse answers, so both have to exist even when
    // there is nothing to report.
    git_.put("err", "");
    git_.put("code", "0");
  }

  // The 30 seconds are a bound for reads that should succeed. A test that wants the time to run
  // out passes its own value.
  ReadResult read(std::chrono::nanoseconds timeout = 30s) {
    ReadOptions options = git_.options(timeout);
    options.operation = true;
    return test::run_to_completion(read_worktree(worktree_.path(), std::move(options)));
  }

  // An empty string and an absent text differ here: "" makes an empty file such as BISECT_LOG,
  // while nullopt makes a directory. Parents are not created, so a directory must be made before
  // the files in it.
  void make(const std::string& relative, const std::optional<std::string>& text) {
    const std::string path = git_dir_.file(relative);
    if (text) {
      test::write_file(path, *text);
    } else {
      // A failed ASSERT returns from make alone. The failure is recorded, but the calling test
      // goes on to its next path.
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    }
  }

  TempDir worktree_;
  TempDir git_dir_;
  FakeGit git_;
};

// The files are a vector of pairs rather than a map because their order counts: rebase-merge has
// to exist before rebase-merge/msgnum can be written.
struct StateFilesCase {
  std::string name;
  // Paths made in the git directory, in order: a directory when without text.
  std::vector<std::pair<std::string, std::optional<std::string>>> files;
  // nullopt expects a read that succeeds and reports no operation, not a read that fails.
  std::optional<Operation> expected;
};

class OperationStateFilesTest : public OperationReadTest, public testing::WithParamInterface<StateFilesCase> {};

// The branch comes from the status run and the operation from the files, so checking both shows
// that the second step leaves the first one's result intact.
TEST_P(OperationStateFilesTest, NamesTheOperation) {
  for (const auto& [path, text] : GetParam().files) make(path, text);
  const ReadResult result = read();
  ASSERT_TRUE(result.has_value()) << testing::PrintToString(result);
  EXPECT_EQ(result->operation, GetParam().expected);
  EXPECT_EQ(result->branch, "main");
}

// With step and total left out they are expected to be absent, which is not the same as zero.
Operation op(OperationKind kind, std::optional<std::uint32_t> step = std::nullopt,
             std::optional<std::uint32_t> total = std::nullopt) {
  return Operation{.kind = kind, .step = step, .total = total};
}

constexpr std::nullopt_t AS_DIR = std::nullopt;

// The rows fix the order of precedence: a rebase directory wins over MERGE_HEAD, that over the
// pick and revert heads, those over the sequencer, and BISECT_LOG comes last. Step and total are
// read independently: 4294967296 is one more than 32 bits hold, so that step is absent, while
// 4294967295 just fits and stays as the total. A rebase-apply directory without the applying file
// counts as a rebase. The sequencer's command must match as a whole word, so "picked" is no pick.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationStateFilesTest,
    testing::Values(
        StateFilesCase{"none", {{"HEAD", "ref: refs/heads/main\n"}, {"ORIG_HEAD", "x\n"}}, std::nullopt},
        StateFilesCase{"merge", {{"MERGE_HEAD", "x\n"}}, op(OperationKind::merge)},
        StateFilesCase{"cherry_pick", {{"CHERRY_PICK_HEAD", "x\n"}}, op(OperationKind::cherry_pick)},
        StateFilesCase{"revert", {{"REVERT_HEAD", "x\n"}}, op(OperationKind::revert)},
        StateFilesCase{"bisect", {{"BISECT_LOG", ""}}, op(OperationKind::bisect)},
        StateFilesCase{"rebase_with_steps",
                       {{"rebase-merge", AS_DIR},
                        {"rebase-merge/interactive", ""},
                        {"rebase-merge/msgnum", "2\n"},
                        {"rebase-merge/end", "5\n"}},
                       op(OperationKind::rebase_interactive, 2, 5)},
        StateFilesCase{"rebase_merge_without_interactive",
                       {{"rebase-merge", AS_DIR}, {"rebase-merge/msgnum", "1"}, {"rebase-merge/end", "1"}},
                       op(OperationKind::rebase, 1, 1)},
        StateFilesCase{"apply_rebase",
                       {{"rebase-apply", AS_DIR},
                        {"rebase-apply/rebasing", ""},
                        {"rebase-apply/next", "3\n"},
                        {"rebase-apply/last", "4\n"}},
                       op(OperationKind::rebase, 3, 4)},
        StateFilesCase{"am",
                       {{"rebase-apply", AS_DIR},
                        {"rebase-apply/applying", ""},
                        {"rebase-apply/next", "1\n"},
                        {"rebase-apply/last", "2\n"}},
                       op(OperationKind::am, 1, 2)},
        StateFilesCase{"steps_not_numbers_or_missing",
                       {{"rebase-merge", AS_DIR}, {"rebase-merge/interactive", ""}, {"rebase-merge/msgnum", "two\n"}},
                       op(OperationKind::rebase_interactive)},
        StateFilesCase{
            "step_too_large",
            {{"rebase-apply", AS_DIR}, {"rebase-apply/next", "4294967296\n"}, {"rebase-apply/last", "4294967295\n"}},
            op(OperationKind::rebase, std::nullopt, 4294967295U)},
        StateFilesCase{"a merge inside a rebase is the rebase",
                       {{"MERGE_HEAD", "x\n"}, {"BISECT_LOG", ""}, {"rebase-merge", AS_DIR}},
                       op(OperationKind::rebase)},
        StateFilesCase{"merge_before_cherry_pick_revert_bisect",
                       {{"MERGE_HEAD", "x\n"}, {"CHERRY_PICK_HEAD", "x\n"}, {"REVERT_HEAD", "x\n"}, {"BISECT_LOG", ""}},
                       op(OperationKind::merge)},
        StateFilesCase{"bisect_under_a_revert",
                       {{"REVERT_HEAD", "x\n"}, {"BISECT_LOG", ""}},
                       op(OperationKind::revert)},
        // A sequence of picks or reverts stopped, its conflicted step committed: only the
        // sequencer says what is in progress.
        StateFilesCase{"sequenced_picks",
                       {{"sequencer", AS_DIR}, {"sequencer/todo", "pick 1234 two\npick 5678 three\n"}},
                       op(OperationKind::cherry_pick)},
        StateFilesCase{"sequenced_pick_short_form",
                       {{"sequencer", AS_DIR}, {"sequencer/todo", "\n  p\t1234 two\n"}},
                       op(OperationKind::cherry_pick)},
        StateFilesCase{"sequenced_reverts",
                       {{"sequencer", AS_DIR}, {"sequencer/todo", "revert 1234 two\n"}},
                       op(OperationKind::revert)},
        StateFilesCase{"sequencer_with_nothing_left", {{"sequencer", AS_DIR}, {"sequencer/todo", ""}}, std::nullopt},
        StateFilesCase{"sequencer_with_another_command",
                       {{"sequencer", AS_DIR}, {"sequencer/todo", "picked 1 x\n"}},
                       std::nullopt},
        StateFilesCase{"a pick_or_revert_head before the sequencer",
                       {{"REVERT_HEAD", "x\n"}, {"sequencer", AS_DIR}, {"sequencer/todo", "pick 1 x\n"}},
                       op(OperationKind::revert)},
        StateFilesCase{"bisect_under_sequenced_picks",
                       {{"BISECT_LOG", ""}, {"sequencer", AS_DIR}, {"sequencer/todo", "pick 1 x\n"}},
                       op(OperationKind::cherry_pick)}),
    [](const testing::TestParamInfo<StateFilesCase>& param) {
      // googletest accepts only letters, digits and underscores in a parameter name, and some case
      // names hold spaces. The info is const, so a copy is changed: "a merge inside a rebase is
      // the rebase" turns into "a_merge_inside_a_rebase_is_the_rebase".
      std::string name = param.param.name;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

// The status run has succeeded by now, yet no state without an operation is returned: the whole
// read fails. The message loses the line feed that the stderr text keeps, and the code is that of
// rev-parse.
TEST_F(OperationReadTest, RevParseFailingFailsTheRead) {
  git_.put("err", "fatal: not a git repository\n");
  git_.put("code", "128");
  EXPECT_EQ(read(), ReadResult(std::unexpected(ReadFailure{FailureKind::failed, "fatal: not a git repository",
                                                           "fatal: not a git repository\n", 128})));
}

// Status answers at once and rev-parse would sleep for 60 seconds, so the timeout can come only
// from the second run. It would not come after one second if that run had no deadline or a longer
// one of its own.
TEST_F(OperationReadTest, RevParseRunsInTheReadsBudget) {
  // The script tests only that the file exists, so its text does not matter.
  git_.put("hang", "");
  const ReadResult result = read(1s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FailureKind::timeout);
}

// Here hang serves as a detector: a rev-parse started by mistake would block until the 30 seconds
// are over and turn the result into a failure. The options are built by hand because the fixture's
// read always asks for the operation.
TEST_F(OperationReadTest, WithoutTheOptionNoRevParseRuns) {
  git_.put("hang", "");
  ReadOptions options = git_.options(30s);
  const ReadResult result = test::run_to_completion(read_worktree(worktree_.path(), std::move(options)));
  ASSERT_TRUE(result.has_value()) << testing::PrintToString(result);
  EXPECT_FALSE(result->operation.has_value());
}

}  // namespace
}  // namespace tarnel
