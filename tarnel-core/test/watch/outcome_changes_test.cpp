// What changed between two outcomes, row by row: two outputs as git prints them, parsed with
// record keys, and the paths the tracker names against those whose records differ.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "read/status.hpp"
#include "tarnel/watch.hpp"

namespace tarnel {
namespace {

using namespace std::string_literals;

const std::string OID_A(40, 'a');
const std::string OID_B(40, 'b');
// The `s` suffix keeps the NULs inside the literal. As a plain C string it would start with a NUL
// and append nothing, so the header would run into the first path record.
const std::string HEADERS = "# branch.oid " + OID_A + "\0# branch.head main\0"s;

// An ordinary changed entry. `oid` fills the second id, the index's, while the first, HEAD's,
// stays OID_A; `worktree_mode` fills the third mode. So `one("b", ".M", OID_B)` differs from
// `one("b")` in one field only.
std::string one(std::string_view path, std::string_view xy = ".M", const std::string& oid = OID_A,
                std::string_view worktree_mode = "100644") {
  return "1 "s.append(xy) + " N... 100644 100644 " + std::string(worktree_mode) + " " + OID_A + " " + oid + " " +
         std::string(path) + '\0';
}
// A rename takes two NUL-ended fields, the new path first and then its source, so one record
// yields two paths.
std::string two(std::string_view path, std::string_view orig, std::string_view score = "R100") {
  return "2 R. N... 100644 100644 100644 " + OID_A + " " + OID_A + " " + std::string(score) + " " + std::string(path) +
         '\0' + std::string(orig) + '\0';
}
std::string untracked(std::string_view path) { return "? "s.append(path) + '\0'; }

// Asks for the record keys that the tracker compares by. The check is an EXPECT because gtest's
// ASSERT macros need a function returning void.
ReadOutcome parsed(const std::string& records) {
  auto state = parse_status_output(HEADERS + records, ParseOptions{.record_keys = true});
  EXPECT_TRUE(state.has_value());
  return state;
}

std::vector<std::string> as_strings(const PathList& paths) { return {paths.begin(), paths.end()}; }

// `before` and `after` hold path records without headers, so an empty string is a state with no
// paths. `changed` is compared in order: bytewise, each path once.
struct ChangeRow {
  const char* what;
  std::string before;
  std::string after;
  std::vector<std::string> changed;
};

class OutcomeChangesTest : public ::testing::TestWithParam<ChangeRow> {};

TEST_P(OutcomeChangesTest, NamesThePathsWhoseRecordsDiffer) {
  const ChangeRow& row = GetParam();
  ChangeTracker tracker;
  const OutcomeChanges first = tracker.next(parsed(row.before));
  EXPECT_TRUE(first.everything);
  EXPECT_TRUE(first.paths.empty());
  const ReadOutcome after = parsed(row.after);
  const OutcomeChanges changes = tracker.next(after);
  EXPECT_FALSE(changes.everything);
  EXPECT_EQ(as_strings(changes.paths), row.changed);
  // The shared start and end are the previous outcome's, record for record.
  const ReadOutcome before = parsed(row.before);
  // The shared start and end may not overlap in either list: for two equal lists of two paths,
  // counts of 2 and 2 would fail here. ASSERT ends the test, because the loops below index by
  // these counts.
  ASSERT_LE(changes.same_before + changes.same_after, after->paths.size());
  ASSERT_LE(changes.same_before + changes.same_after, before->paths.size());
  EXPECT_EQ(changes.previous_count, before->paths.size());
  for (std::size_t i = 0; i < changes.same_before; ++i) EXPECT_EQ(before->paths[i], after->paths[i]);
  for (std::size_t i = 1; i <= changes.same_after; ++i) {
    EXPECT_EQ(before->paths[before->paths.size() - i], after->paths[after->paths.size() - i]);
  }
}

// A record that only moves is no change: when `c` goes from untracked to added, `b` slides from
// second to third place with the same record, and only `c` is named. A new rename source names
// three paths: the target, the old source and the new one. Names sort by unsigned byte: `B`
// (0x42), `b` (0x62), then 0xc3. Tests are named by index because gtest rejects the spaces in
// `what`.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutcomeChangesTest,
    ::testing::Values(
        ChangeRow{"same", one("a") + untracked("b"), one("a") + untracked("b"), {}},
        ChangeRow{"new untracked file between others",
                  untracked("a") + untracked("c"),
                  untracked("a") + untracked("b") + untracked("c"),
                  {"b"}},
        ChangeRow{"edit of a tracked file", untracked("z"), one("m") + untracked("z"), {"m"}},
        ChangeRow{"staged add",
                  one("k") + untracked("n") + untracked("z"),
                  one("k") + one("n", "A.") + untracked("z"),
                  {"n"}},
        ChangeRow{"only the index's object id differs",
                  one("a") + one("b") + one("c"),
                  one("a") + one("b", ".M", OID_B) + one("c"),
                  {"b"}},
        ChangeRow{
            "only the worktree mode differs", one("a") + one("b"), one("a") + one("b", ".M", OID_A, "100755"), {"b"}},
        ChangeRow{"rename: both paths",
                  one("a") + untracked("x"),
                  one("a") + two("new", "old") + untracked("x"),
                  {"new", "old"}},
        ChangeRow{"rename's score only", two("new", "old", "R090"), two("new", "old", "R080"), {"new", "old"}},
        ChangeRow{"rename's source only", two("new", "old"), two("new", "older"), {"new", "old", "older"}},
        ChangeRow{"deletion", one("a") + one("d", ".D") + untracked("u"), one("a") + untracked("u"), {"d"}},
        ChangeRow{"untracked becomes tracked elsewhere in the order",
                  one("a") + untracked("b") + untracked("c"),
                  one("a") + one("c", "A.") + untracked("b"),
                  {"c"}},
        ChangeRow{"everything gone", one("a") + untracked("b"), "", {"a", "b"}},
        ChangeRow{"byte order, once each",
                  untracked("b") + untracked("\xc3\xa9") + untracked("B"),
                  one("\xc3\xa9") + one("b", "A.") + one("B", "A."),
                  {"B", "b", "\xc3\xa9"}}),
    [](const ::testing::TestParamInfo<ChangeRow>& row) { return "Row" + std::to_string(row.index); });

// A failure breaks the chain: the same `a` after it is everything again, although an equal state
// came before the failure. Only the fourth call directly follows a state it can be compared with.
TEST(OutcomeChangesTest, AFailureAndTheStateAfterItAreEverything) {
  ChangeTracker tracker;
  EXPECT_TRUE(tracker.next(parsed(one("a"))).everything);
  const ReadOutcome failure = std::unexpected(new_failure(FailureKind::io, "gone"));
  const OutcomeChanges failed = tracker.next(failure);
  EXPECT_TRUE(failed.everything);
  EXPECT_TRUE(failed.paths.empty());
  EXPECT_TRUE(tracker.next(parsed(one("a"))).everything);
  EXPECT_FALSE(tracker.next(parsed(one("a"))).everything);
}

// Both states list the same `a`, but the second was parsed without keys, so its record cannot be
// compared.
TEST(OutcomeChangesTest, AStateWithoutKeysIsEverything) {
  ChangeTracker tracker;
  EXPECT_TRUE(tracker.next(parsed(one("a"))).everything);
  EXPECT_TRUE(tracker.next(parse_status_output(HEADERS + one("a"))).everything);
}

TEST(OutcomeChangesTest, KeysComeWithThePathsAndOnlyWhenAskedFor) {
  const auto keyed = parse_status_output(HEADERS + one("a") + two("n", "o") + untracked("u"),
                                         ParseOptions{.record_keys = true});
  ASSERT_TRUE(keyed);
  // Three records give four paths: a, n, o, u. The sizes are asserted first because the keys are
  // then read by index.
  ASSERT_EQ(keyed->record_keys.size(), keyed->paths.size());
  EXPECT_EQ(keyed->record_keys[1], keyed->record_keys[2]);  // a rename's two paths share its record
  EXPECT_NE(keyed->record_keys[0], keyed->record_keys[1]);
  const auto plain = parse_status_output(HEADERS + one("a") + two("n", "o") + untracked("u"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->record_keys.empty());
}

}  // namespace
}  // namespace tarnel
