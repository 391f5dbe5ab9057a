/*
 * Checks the parser of git's NUL-terminated status records, given whole or in pieces. Small
 * helpers build records, tables of named cases join them into inputs, and a parameterised test for
 * each case type parses an input and compares the failure, state, details, counts or header
 * values. Many inputs are parsed again under other options, to show that an option adds its own
 * fields and alters nothing else. The last tests lower the entry ceiling through the detail
 * overload and take slices from the stream parser, where the slices joined with the final state
 * must equal the parse of the whole.
 */
#include "read/status.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/entries.hpp"
#include "support/printers.hpp"
#include "support/status_pieces.hpp"

namespace tarnel {
namespace {

using test::entry_from;
using test::entry_path;
using test::entry_path_bytes;

using std::string_literals::operator""s;

// A 40-digit id. The string constants of this file are built at start-up from top to bottom, so
// each must stand below those it uses: HEADERS, ONE, TWO, UNMERGED and IDS all read this one.
const std::string OID = "1234567890abcdef1234567890abcdef12345678";
// Also 40 digits. Upper-case hex is accepted, and the state keeps the letters as they were
// written.
const std::string OID_UPPER = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
// The other accepted length, 64 digits. Cases cut it to 63 or extend it to 65 to step just outside
// the rule.
const std::string OID64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// U+FFFD in UTF-8, the three bytes that the parser puts in place of an ill-formed sequence in a
// path or branch name.
const std::string FFFD = "\xEF\xBF\xBD";
// Longer than any small-string buffer: a path kept as a view into the input would dangle.
const std::string LONG_PATH = "src/very/deeply/nested/directory/with a space/file-name.txt";

// Each record followed by its NUL, as git writes them with -z.
std::string z(std::initializer_list<std::string> records) {
  std::string out;
  for (const std::string& record : records) {
    out += record;
    // Appended as a char, because the literal "\0" would be read as an empty C string and add
    // nothing. An empty record thus becomes a lone NUL, which is how cases write an empty rename
    // source.
    out += '\0';
  }
  return out;
}

// `text` with its first byte replaced by `first`.
std::string with_first(std::string text, std::string_view first) {
  // The new start may be longer than the byte it replaces: "g" keeps an id at 40 digits, while
  // "1x" turns "1 .M ..." into "1x .M ..." with the remaining fields intact.
  text.replace(0, 1, first);
  return text;
}

// The value is not checked here, so cases can pass a malformed id, an empty string, or
// "(initial)", which the parser reads as a branch with no commit yet.
std::string oid_header(const std::string& value = OID) { return "# branch.oid " + value; }
std::string head_header(const std::string& value = "main") { return "# branch.head " + value; }
// The smallest input the parser accepts: one id header and one branch header. Parsed alone it
// gives a clean state on "main" at OID, so a case that appends records to it tests those records
// and not the headers.
const std::string HEADERS = z({oid_header(), head_header()});

// Tracked entry prefixes up to and including the space before the path.
const std::string ONE = "1 .M N... 100644 100644 100644 " + OID + " " + OID + " ";
// Nine fields, the last being the score. The record that follows must be the source path: z({TWO +
// "b", "a"}) is one entry with the paths b and then a.
const std::string TWO = "2 R. N... 100644 100644 100644 " + OID + " " + OID + " R100 ";
// Ten fields: four modes and three ids instead of three and two, and no score.
const std::string UNMERGED = "u UU N... 100644 100644 100644 100644 " + OID + " " + OID + " " + OID + " ";

// Joins the fields without checking them, so that a case can break one and leave the others valid.
// The modes and ids arguments hold several fields with their own spaces: "x x" stands for two
// malformed ids.
std::string one_with(std::string_view xy, std::string_view sub, std::string_view modes, std::string_view ids,
                     std::string_view path = "p") {
  std::string out = "1 ";
  out.append(xy).append(" ").append(sub).append(" ").append(modes).append(" ").append(ids);
  out.append(" ").append(path);
  return out;
}
const std::string MODES = "100644 100644 100644";
// The two ids of a "1" or "2" record. Unmerged records append a third one.
const std::string IDS = OID + " " + OID;

struct FailureCase {
  std::string name;
  std::string input;
  // The part of the message after the fixed prefix "invalid git status output: ", which the test
  // adds itself.
  std::string detail;

  // GoogleTest finds this by argument-dependent lookup when it reports a failing case.
  // PrintToString escapes the NULs and other unprintable bytes, so the records stay readable in
  // the log.
  friend void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name << ": " << testing::PrintToString(c.input);
  }
};

class ParseFailureTest : public testing::TestWithParam<FailureCase> {};

const ParseOptions DETAILS{.details = true};
// Every option this file uses, switched on together. A malformed input must fail under it exactly
// as it does under none.
const ParseOptions EVERYTHING{.details = true, .counts = true, .ahead_behind = true, .stash = true};

// The plain parse is checked field by field, and the parses with options are then compared with
// that whole failure. No option may therefore accept the input, pick another rule to report or
// change the text.
TEST_P(ParseFailureTest, RejectsWithDetail) {
  const FailureCase& c = GetParam();
  const auto result = parse_status_output(c.input);
  ASSERT_FALSE(result.has_value()) << "accepted: " << testing::PrintToString(c.input);
  const ReadFailure& failure = result.error();
  EXPECT_EQ(failure.kind, FailureKind::invalid_output);
  EXPECT_EQ(failure.message, "invalid git status output: " + c.detail);
  // The failure comes from reading the bytes, so it carries neither error text nor an exit code of
  // a git process.
  EXPECT_EQ(failure.stderr_text, "");
  EXPECT_FALSE(failure.exit_code.has_value());

  const auto detailed = parse_status_output(c.input, DETAILS);
  ASSERT_FALSE(detailed.has_value()) << "accepted with details: " << testing::PrintToString(c.input);
  EXPECT_EQ(detailed.error(), failure);

  test::expect_every_cut_gives_the_whole(c.input);
  test::expect_every_cut_gives_the_whole(c.input, DETAILS);

  const auto extras = parse_status_output(c.input, EVERYTHING);
  ASSERT_FALSE(extras.has_value()) << "accepted with every option: " << testing::PrintToString(c.input);
  EXPECT_EQ(extras.error(), failure);
}

// GoogleTest builds the test name from this value, so it must be unique within its instantiation
// and hold nothing but ASCII letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<FailureCase>& info) { return info.param.name; }

// An input that does not end in NUL gets this failure whatever else is wrong with it. The last
// case shows the precedence: "x" has an unknown letter and "1" is incomplete, yet the missing NUL
// after "?" is what is reported.
INSTANTIATE_TEST_SUITE_P(
    FinalNul, ParseFailureTest,
    testing::Values(FailureCase{"empty", "", "missing final NUL"},
                    FailureCase{"newline_terminated", oid_header("(initial)") + "\n" + head_header() + "\n",
                                "missing final NUL"},
                    FailureCase{"last_record_unterminated", z({oid_header()}) + head_header(), "missing final NUL"},
                    FailureCase{"decided_before_anything_else", z({"x", "1"}) + "?", "missing final NUL"}),
    case_name);

// The s suffix keeps the NUL in "\0"s; without it the literal would convert to an empty string. A
// lone NUL is an empty record, which has no type at all. The 1x and 2x cases are otherwise
// complete records, so their fields split without error and the letter is what fails. Cut short,
// as "1x" alone, the same letter gives "incomplete tracked entry" instead.
INSTANTIATE_TEST_SUITE_P(
    EntryType, ParseFailureTest,
    testing::Values(
        FailureCase{"single_nul", "\0"s, "unknown entry type"},
        FailureCase{"extra_nul_at_end", HEADERS + "\0"s, "unknown entry type"},
        FailureCase{"empty_record_between", z({oid_header()}) + "\0"s + z({head_header()}), "unknown entry type"},
        FailureCase{"hash_alone", HEADERS + z({"#"}), "unknown entry type"},
        FailureCase{"hash_then_letter", HEADERS + z({"#branch.oid " + OID}), "unknown entry type"},
        FailureCase{"hash_then_tab", HEADERS + z({"#\tx"}), "unknown entry type"},
        FailureCase{"unknown_letter", HEADERS + z({"3 .M N... x"}), "unknown entry type"},
        FailureCase{"leading_space", HEADERS + z({" ? a"}), "unknown entry type"},
        FailureCase{"upper_case_u",
                    HEADERS + z({"U UU N... 100644 100644 100644 100644 " + OID + " " + OID + " " + OID + " p"}),
                    "unknown entry type"},
        FailureCase{"complete_record_letter_1x", HEADERS + z({"1x .M N... " + MODES + " " + IDS + " p"}),
                    "unknown entry type"},
        FailureCase{"complete_record_letter_2x", HEADERS + z({"2x R. N... " + MODES + " " + IDS + " R100 p", "q"}),
                    "unknown entry type"}),
    case_name);

// A repeated id header is reported as a duplicate before its value is looked at, so the second
// value "zz" never counts as an invalid id. Lengths are exact: 39, 41 and 63 digits fail, while 40
// and 64 pass. An empty branch name shares its message with a repeated one. A prefix without its
// trailing space is some other header and is skipped, so the input then fails for lack of the two
// that are required, not for a bad value.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseFailureTest,
    testing::Values(
        FailureCase{"duplicate_oid", z({oid_header(), oid_header(), head_header()}), "duplicate branch object id"},
        FailureCase{"duplicate_oid_with_malformed_value", z({oid_header("(initial)"), oid_header("zz"), head_header()}),
                    "duplicate branch object id"},
        FailureCase{"oid_41_digits", z({oid_header(OID + "a"), head_header()}), "invalid branch object id"},
        FailureCase{"oid_39_digits", z({oid_header(OID.substr(1)), head_header()}), "invalid branch object id"},
        FailureCase{"oid_63_digits", z({oid_header(OID64.substr(1)), head_header()}), "invalid branch object id"},
        FailureCase{"oid_non_hex", z({oid_header(with_first(OID, "g")), head_header()}), "invalid branch object id"},
        FailureCase{"oid_empty", z({oid_header(""), head_header()}), "invalid branch object id"},
        FailureCase{"oid_initial_with_space", z({oid_header("(initial) "), head_header()}), "invalid branch object id"},
        FailureCase{"oid_unknown", z({oid_header("(unknown)"), head_header()}), "invalid branch object id"},
        FailureCase{"branch_empty", z({oid_header(), head_header("")}), "missing or duplicate branch name"},
        FailureCase{"branch_duplicate", z({oid_header(), head_header(), head_header("other")}),
                    "missing or duplicate branch name"},
        FailureCase{"branch_duplicate_detached",
                    z({head_header("(detached)"), oid_header(), head_header("(detached)")}),
                    "missing or duplicate branch name"},
        FailureCase{"no_headers", z({"? a"}), "missing branch headers"},
        FailureCase{"no_branch_header", z({oid_header()}), "missing branch headers"},
        FailureCase{"no_oid_header", z({head_header()}), "missing branch headers"},
        FailureCase{"prefixes_without_space_are_other_headers",
                    z({"# branch.oid", "# branch.head", "# branch.ab +0 -0", "# "}), "missing branch headers"},
        FailureCase{"oid_prefix_without_space", z({"# branch.oid" + OID, head_header()}), "missing branch headers"}),
    case_name);

// The first byte decides how many fields must come before the path: eight for "1", nine for "2"
// with its score, ten for "u" with its extra mode and id, the letter itself included. Fields are
// taken from left to right, so "1  " fails on its empty second field before it is found too short.
// A "2" record without a score has only eight and is incomplete. An empty path is also reported
// before the letter is checked in full, as the "1x" case shows.
INSTANTIATE_TEST_SUITE_P(
    TrackedSplit, ParseFailureTest,
    testing::Values(
        FailureCase{"letter_alone", HEADERS + z({"1"}), "incomplete tracked entry"},
        FailureCase{"letter_and_space", HEADERS + z({"1 "}), "incomplete tracked entry"},
        FailureCase{"rename_letter_alone", HEADERS + z({"2"}), "incomplete tracked entry"},
        FailureCase{"unmerged_letter_alone", HEADERS + z({"u"}), "incomplete tracked entry"},
        FailureCase{"letter_1x_alone", HEADERS + z({"1x"}), "incomplete tracked entry"},
        FailureCase{"eight_fields_no_space", HEADERS + z({ONE.substr(0, ONE.size() - 1)}), "incomplete tracked entry"},
        FailureCase{"rename_missing_score", HEADERS + z({with_first(ONE, "2") + "p", "q"}), "incomplete tracked entry"},
        FailureCase{"unmerged_with_two_ids", HEADERS + z({"u UU N... 100644 100644 100644 100644 " + IDS + " p"}),
                    "incomplete tracked entry"},
        FailureCase{"double_space", HEADERS + z({"1 .M  N... " + MODES + " " + IDS + " p"}), "empty metadata field"},
        FailureCase{"double_space_after_letter", HEADERS + z({"1  .M N... " + MODES + " " + IDS + " p"}),
                    "empty metadata field"},
        FailureCase{"empty_field_before_short_record", HEADERS + z({"1  "}), "empty metadata field"},
        FailureCase{"empty_last_field", HEADERS + z({"1 .M N... " + MODES + " " + OID + "  p"}),
                    "empty metadata field"},
        FailureCase{"empty_pathname", HEADERS + z({ONE}), "empty pathname"},
        FailureCase{"empty_pathname_rename", HEADERS + z({TWO, "src"}), "empty pathname"},
        FailureCase{"empty_pathname_unmerged", HEADERS + z({UNMERGED}), "empty pathname"},
        FailureCase{"empty_pathname_before_letter", HEADERS + z({with_first(ONE, "1x")}), "empty pathname"}),
    case_name);

// Status letters, submodule state, modes and ids are checked in that order, after the type letter.
// The submodule flags have fixed places, C then M then U, with a dot for one not set: "S.MU" is
// valid but "SMCU" is not, and "N" takes dots alone. A mode is six octal digits, so "100648" fails
// on its 8. OID64 + "0" has 65 digits, one too many. For unmerged records the fourth mode and the
// third id are checked as well.
INSTANTIATE_TEST_SUITE_P(
    TrackedFields, ParseFailureTest,
    testing::Values(
        FailureCase{"xy_question_marks", HEADERS + z({one_with("??", "N...", MODES, IDS)}),
                    "invalid index/worktree status"},
        FailureCase{"xy_one_letter", HEADERS + z({one_with("M", "N...", MODES, IDS)}), "invalid index/worktree status"},
        FailureCase{"xy_three_letters", HEADERS + z({one_with(".MM", "N...", MODES, IDS)}),
                    "invalid index/worktree status"},
        FailureCase{"xy_lower_case", HEADERS + z({one_with(".m", "N...", MODES, IDS)}),
                    "invalid index/worktree status"},
        FailureCase{"xy_unmerged_bang",
                    HEADERS + z({"u U! N... 100644 100644 100644 100644 " + IDS + " " + OID + " p"}),
                    "invalid index/worktree status"},
        FailureCase{"sub_n_with_flags", HEADERS + z({one_with(".M", "N.M.", MODES, IDS)}), "invalid submodule state"},
        FailureCase{"sub_bad_flag", HEADERS + z({one_with(".M", "SXM.", MODES, IDS)}), "invalid submodule state"},
        FailureCase{"sub_flags_out_of_place", HEADERS + z({one_with(".M", "SMCU", MODES, IDS)}),
                    "invalid submodule state"},
        FailureCase{"sub_too_long", HEADERS + z({one_with(".M", "SCMU.", MODES, IDS)}), "invalid submodule state"},
        FailureCase{"sub_too_short", HEADERS + z({one_with(".M", "SCM", MODES, IDS)}), "invalid submodule state"},
        FailureCase{"mode_digit_8", HEADERS + z({one_with(".M", "N...", "100648 100644 100644", IDS)}),
                    "invalid file mode"},
        FailureCase{"mode_five_digits", HEADERS + z({one_with(".M", "N...", "100644 10064 100644", IDS)}),
                    "invalid file mode"},
        FailureCase{"mode_seven_digits", HEADERS + z({one_with(".M", "N...", "100644 100644 1006440", IDS)}),
                    "invalid file mode"},
        FailureCase{"mode_fourth_of_unmerged",
                    HEADERS + z({"u UU N... 100644 100644 100644 10064x " + IDS + " " + OID + " p"}),
                    "invalid file mode"},
        FailureCase{"id_39_digits", HEADERS + z({one_with(".M", "N...", MODES, OID.substr(1) + " " + OID)}),
                    "invalid index object id"},
        FailureCase{"id_non_hex", HEADERS + z({one_with(".M", "N...", MODES, OID + " " + OID.substr(1) + "g")}),
                    "invalid index object id"},
        FailureCase{"id_third_of_unmerged",
                    HEADERS + z({"u UU N... 100644 100644 100644 100644 " + IDS + " " + OID64 + "0 p"}),
                    "invalid index object id"},
        // Field rules run in order: each case breaks every later rule too.
        FailureCase{"status_before_submodule", HEADERS + z({one_with("??", "N.M.", "100648 100644 100644", "x x")}),
                    "invalid index/worktree status"},
        FailureCase{"submodule_before_mode", HEADERS + z({one_with(".M", "N.M.", "100648 100644 100644", "x x")}),
                    "invalid submodule state"},
        FailureCase{"mode_before_id", HEADERS + z({one_with(".M", "N...", "100644 100644 100648", "x x")}),
                    "invalid file mode"},
        FailureCase{"letter_before_field_rules", HEADERS + z({"1x ?? N.M. 100648 100644 100644 x x p"}),
                    "unknown entry type"}),
    case_name);

// The path is always "new". The caller supplies the source as the next record, or leaves it out to
// test that failure.
std::string rename_with(std::string_view score) {
  return "2 R. N... " + MODES + " " + IDS + " " + std::string(score) + " new";
}

// A score is R or C followed by decimal digits alone, with a value from 0 to 100. R256 would pass
// as 0 if the value were held in eight bits, so it is tested beside R101. The score is checked
// before the source is looked for: "X50" with no source still reports the score. An empty source
// counts as missing, even when another record follows: the parser does not go on and take "? a" as
// the source.
INSTANTIATE_TEST_SUITE_P(
    RenameCopy, ParseFailureTest,
    testing::Values(FailureCase{"score_101", HEADERS + z({rename_with("R101"), "old"}), "invalid rename/copy score"},
                    FailureCase{"score_256", HEADERS + z({rename_with("R256"), "old"}), "invalid rename/copy score"},
                    FailureCase{"score_1000", HEADERS + z({rename_with("C1000"), "old"}), "invalid rename/copy score"},
                    FailureCase{"score_lone_r", HEADERS + z({rename_with("R"), "old"}), "invalid rename/copy score"},
                    FailureCase{"score_x50", HEADERS + z({rename_with("X50"), "old"}), "invalid rename/copy score"},
                    FailureCase{"score_lower_r", HEADERS + z({rename_with("r50"), "old"}), "invalid rename/copy score"},
                    FailureCase{"score_plus", HEADERS + z({rename_with("R+5"), "old"}), "invalid rename/copy score"},
                    FailureCase{"score_minus", HEADERS + z({rename_with("R-1"), "old"}), "invalid rename/copy score"},
                    FailureCase{"score_point", HEADERS + z({rename_with("R5.0"), "old"}), "invalid rename/copy score"},
                    FailureCase{"score_before_source", HEADERS + z({rename_with("X50")}), "invalid rename/copy score"},
                    FailureCase{"source_missing", HEADERS + z({rename_with("R100")}), "missing rename/copy source"},
                    FailureCase{"source_empty", HEADERS + z({rename_with("R100")}) + "\0"s + z({"? a"}),
                                "missing rename/copy source"},
                    FailureCase{"source_empty_at_end", HEADERS + z({rename_with("C75"), ""}),
                                "missing rename/copy source"}),
    case_name);

// An untracked or ignored record is the letter, one space and at least one byte of path. A tab
// does not replace the space. The two letters have separate messages, so a failure tells which
// kind of record was bad.
INSTANTIATE_TEST_SUITE_P(
    UntrackedIgnored, ParseFailureTest,
    testing::Values(FailureCase{"question_alone", HEADERS + z({"?"}), "invalid untracked entry"},
                    FailureCase{"question_space", HEADERS + z({"? "}), "invalid untracked entry"},
                    FailureCase{"question_path", HEADERS + z({"?path"}), "invalid untracked entry"},
                    FailureCase{"question_tab", HEADERS + z({"?\tpath"}), "invalid untracked entry"},
                    FailureCase{"bang_alone", HEADERS + z({"!"}), "invalid ignored entry"},
                    FailureCase{"bang_space", HEADERS + z({"! "}), "invalid ignored entry"},
                    FailureCase{"bang_path", HEADERS + z({"!path"}), "invalid ignored entry"}),
    case_name);

// Records are judged in input order and the first bad one ends the parse; missing headers are
// noticed only after the last record. So "? " with no headers reports the entry, and "!" placed
// before a second id header reports the entry and not the duplicate. Good records earlier in the
// input do not soften a later failure: no partial state is returned.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ParseFailureTest,
    testing::Values(FailureCase{"entry_before_missing_headers", z({"? "}), "invalid untracked entry"},
                    FailureCase{"tracked_before_missing_headers", z({oid_header(), ONE}), "empty pathname"},
                    FailureCase{"first_bad_record_wins", HEADERS + z({"? ", "x", "1"}), "invalid untracked entry"},
                    FailureCase{"bad_record_before_duplicate_header", z({oid_header(), "!", oid_header()}),
                                "invalid ignored entry"},
                    FailureCase{"stops_at_first_bad_record_even_after_good_ones",
                                HEADERS + z({"? " + LONG_PATH, ONE + LONG_PATH, rename_with("R100"), "old", "#"}),
                                "unknown entry type"}),
    case_name);

struct SuccessCase {
  std::string name;
  std::string input;
  // Counts records, not paths: a rename or copy adds one here and two to the paths. Ignored
  // entries add to neither.
  std::uint32_t dirty_count;
  // The paths in input order, with a rename's new path directly before its source. Repeated paths
  // are kept.
  PathList paths;
  // Empty when the id header says "(initial)"; the branch below is empty when its header says
  // "(detached)".
  std::optional<std::string> head;
  std::optional<std::string> branch;

  friend void PrintTo(const SuccessCase& c, std::ostream* os) {
    *os << c.name << ": " << testing::PrintToString(c.input);
  }
};

class ParseSuccessTest : public testing::TestWithParam<SuccessCase> {};

// The input is parsed without options first, and that state is the reference. Parsing again with
// details, and then with the other options, must give the same state once the added fields are
// taken out.
TEST_P(ParseSuccessTest, BuildsState) {
  const SuccessCase& c = GetParam();
  WorktreeState state;
  {
    // Parsed from a buffer that is gone before the checks: under ASan a kept view would show.
    const std::string buffer = c.input;
    auto result = parse_status_output(buffer);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    state = std::move(*result);
  }
  EXPECT_EQ(state.dirty_count, c.dirty_count);
  EXPECT_EQ(state.paths, c.paths);
  EXPECT_EQ(state.head, c.head);
  EXPECT_EQ(state.branch, c.branch);
  // The fingerprint is a SHA-256 digest in lower-case hex: 32 bytes, two digits each.
  ASSERT_EQ(state.status_fingerprint.size(), 64U);
  EXPECT_EQ(state.status_fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Counts the rename and copy records from the raw input, independently of the parser, so that
  // the number of paths can be checked against the number of entries.
  std::size_t renames = 0;
  for (std::string_view path : state.paths) {
    EXPECT_FALSE(path.empty());
  }
  // No case has a rename source that begins with "2", so every such record is a rename.
  for (std::size_t i = 0; i < c.input.size(); ++i) {
    // A record starts at offset 0 or just after a NUL. In z({TWO + "new name", "old name", ONE +
    // "other"}) one record starts with 2, so two counted entries must give 2 + 1 = 3 paths.
    if (c.input[i] == '2' && (i == 0 || c.input[i - 1] == '\0')) {
      ++renames;
    }
  }
  EXPECT_EQ(state.paths.size(), state.dirty_count + renames);
  EXPECT_FALSE(state.details.has_value());

  // With details: the same state besides them, and one entry per record.
  auto detailed = parse_status_output(c.input, DETAILS);
  ASSERT_TRUE(detailed.has_value()) << detailed.error().message;
  ASSERT_TRUE(detailed->details.has_value());
  // Takes the details out and leaves the optional empty in one step. The plain state has no
  // details, so the comparison below would fail if they were still there.
  const StatusDetails details = *std::exchange(detailed->details, std::nullopt);
  EXPECT_EQ(*detailed, state);
  std::size_t counted = 0;
  std::size_t next_path = 0;
  std::size_t next_ignored = 0;
  // An entry holds an index, not a path: into ignored_paths for an ignored entry, into the state's
  // paths for the rest. The walk shows that both sequences start at 0 and have no gaps. For "? a",
  // "! i" and "? b" the indexes are 0, 0 and 1.
  for (const StatusEntry& entry : details.entries) {
    if (entry.kind == EntryKind::ignored) {
      EXPECT_EQ(entry.path, next_ignored++);
      continue;
    }
    ++counted;
    EXPECT_EQ(entry.path, next_path);
    const bool two_paths = entry.kind == EntryKind::renamed || entry.kind == EntryKind::copied;
    // The source of a rename or copy sits in the slot after its new path, so the next entry starts
    // two further on.
    next_path += two_paths ? 2 : 1;
  }
  // The walk must end exactly at the ends of both lists; a path that belongs to no entry would
  // show here.
  EXPECT_EQ(counted, state.dirty_count);
  EXPECT_EQ(next_path, state.paths.size());
  EXPECT_EQ(next_ignored, details.ignored_paths.size());

  test::expect_every_cut_gives_the_whole(c.input);
  test::expect_every_cut_gives_the_whole(c.input, DETAILS);

  // The other options add their fields and change nothing else either.
  auto extras = parse_status_output(c.input, ParseOptions{.counts = true, .ahead_behind = true, .stash = true});
  ASSERT_TRUE(extras.has_value()) << extras.error().message;
  ASSERT_TRUE(extras->counts.has_value());
  // Asking for the stash count gives a value even when the input has no stash header. The ahead
  // and behind counts are not asserted, since they stay empty without a readable header; they are
  // just cleared below.
  EXPECT_TRUE(extras->stash_count.has_value());
  extras->counts.reset();
  extras->stash_count.reset();
  extras->ahead_behind.reset();
  EXPECT_EQ(*extras, state);
}

std::string success_name(const testing::TestParamInfo<SuccessCase>& info) { return info.param.name; }

// Headers may stand anywhere, even after entries, and unknown ones are skipped. The record after a
// "2" record is its source whatever it looks like: in rename_with_headers_only_in_sources_is_first
// the first id header is consumed as a path, so the second one is not a duplicate. Leading zeros
// in a score are accepted: C0100 is 100. For ill-formed UTF-8, a cut-off sequence such as E2 82
// gives one U+FFFD, while C0 AF gives two and ED A0 80 gives three.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseSuccessTest,
    testing::Values(
        SuccessCase{"clean", HEADERS, 0, {}, OID, "main"},
        SuccessCase{"no_commits", z({oid_header("(initial)"), head_header()}), 0, {}, std::nullopt, "main"},
        SuccessCase{"detached", z({oid_header(), head_header("(detached)")}), 0, {}, OID, std::nullopt},
        SuccessCase{
            "both_absent", z({oid_header("(initial)"), head_header("(detached)")}), 0, {}, std::nullopt, std::nullopt},
        SuccessCase{"headers_reversed_after_entries",
                    z({"? a", ONE + "b", head_header("dev"), "# branch.upstream origin/dev", oid_header()}),
                    2,
                    {"a", "b"},
                    OID,
                    "dev"},
        SuccessCase{"upper_case_header_id_kept", z({oid_header(OID_UPPER), head_header()}), 0, {}, OID_UPPER, "main"},
        SuccessCase{"sha256_repository",
                    z({oid_header(OID64), head_header(), "1 M. N... 100644 100644 100644 " + OID64 + " " + OID64 + " x",
                       "u AA N... 000000 100644 100644 100644 " + OID64 + " " + OID + " " + OID_UPPER + " y"}),
                    2,
                    {"x", "y"},
                    OID64,
                    "main"},
        SuccessCase{"mixed_id_lengths_in_one_entry",
                    HEADERS + z({"1 .M N... " + MODES + " " + OID64 + " " + OID_UPPER + " p"}),
                    1,
                    {"p"},
                    OID,
                    "main"},
        SuccessCase{"branch_with_spaces_and_invalid_byte",
                    z({oid_header(), head_header(" we\xFFird  name ")}),
                    0,
                    {},
                    OID,
                    " we" + FFFD + "ird  name "},
        SuccessCase{"other_headers_ignored",
                    z({"# branch.oid", "# branch.head", "# ", "# stash 3", "# branch.ab +1 -2", oid_header(),
                       head_header(), "# branch.upstream origin/main"}),
                    0,
                    {},
                    OID,
                    "main"},
        SuccessCase{
            "ignored_entries_skipped", HEADERS + z({"! build/out.o", "! " + LONG_PATH, "!  "}), 0, {}, OID, "main"},
        SuccessCase{"untracked_keeps_spaces",
                    HEADERS + z({"? " + LONG_PATH, "?  lead and trail ", "? \t"}),
                    3,
                    {LONG_PATH, " lead and trail ", "\t"},
                    OID,
                    "main"},
        SuccessCase{"tracked_keeps_spaces",
                    HEADERS + z({ONE + LONG_PATH, ONE + " ", UNMERGED + "a  b"}),
                    3,
                    {LONG_PATH, " ", "a  b"},
                    OID,
                    "main"},
        SuccessCase{"all_status_letters_and_submodule_states",
                    HEADERS + z({one_with("AD", "S.MU", MODES, IDS, "a"), one_with("CM", "SC..", MODES, IDS, "b"),
                                 one_with("RT", "S...", MODES, IDS, "c"), one_with("U.", "SCMU", MODES, IDS, "d"),
                                 one_with("..", "N...", "000000 000000 160000", IDS, "e")}),
                    5,
                    {"a", "b", "c", "d", "e"},
                    OID,
                    "main"},
        SuccessCase{"rename_source_after_path",
                    HEADERS + z({TWO + "new name", "old name", ONE + "other"}),
                    2,
                    {"new name", "old name", "other"},
                    OID,
                    "main"},
        SuccessCase{"rename_scores_accepted",
                    HEADERS + z({rename_with("R100"), "a", rename_with("C0"), "b", rename_with("R007"), "c",
                                 rename_with("C0100"), "d", rename_with("R99"), "e"}),
                    5,
                    {"new", "a", "new", "b", "new", "c", "new", "d", "new", "e"},
                    OID,
                    "main"},
        SuccessCase{"rename_source_looks_like_header",
                    HEADERS + z({TWO + "n", "# branch.head other", TWO + "m", "# branch.oid " + OID}),
                    2,
                    {"n", "# branch.head other", "m", "# branch.oid " + OID},
                    OID,
                    "main"},
        SuccessCase{"rename_source_looks_like_entry",
                    HEADERS + z({TWO + "n", "?", TWO + "m", "1"}),
                    2,
                    {"n", "?", "m", "1"},
                    OID,
                    "main"},
        SuccessCase{"rename_with_headers_only_in_sources_is_first",
                    z({TWO + "n", oid_header(), oid_header(), head_header()}),
                    1,
                    {"n", oid_header()},
                    OID,
                    "main"},
        SuccessCase{"duplicates_kept",
                    HEADERS + z({"? a", ONE + "a", TWO + "b", "a", "? a"}),
                    4,
                    {"a", "a", "b", "a", "a"},
                    OID,
                    "main"},
        SuccessCase{"invalid_bytes_replaced",
                    HEADERS + z({"? caf\xFF"
                                 "e",
                                 ONE + "\xC3\xA9t\xC3\xA9/\xE2\x82", TWO + LONG_PATH + "\xED\xA0\x80", "src\xC0\xAF"}),
                    3,
                    {"caf" + FFFD + "e", "\xC3\xA9t\xC3\xA9/" + FFFD, LONG_PATH + FFFD + FFFD + FFFD,
                     "src" + FFFD + FFFD},
                    OID,
                    "main"}),
    success_name);

// What a test expects of one entry, in the terms a caller reads it in.
struct ExpectedEntry {
  EntryKind kind = EntryKind::changed;
  std::string path;
  // The source of a rename or copy; left empty for the other kinds.
  std::string from;
  std::string letters;  // index and worktree letters; empty for untracked and ignored
  unsigned score = 0;
  // Empty for an "N..." record. "S..." is a submodule with no flag set, so there it holds three
  // false values.
  std::optional<SubmoduleFlags> submodule;
  // The original bytes, set only when the path was not valid UTF-8 and so differs from the text
  // above. The source has its own field, since either one can be ill-formed alone.
  std::optional<std::string> path_bytes;
  std::optional<std::string> from_bytes;

  // Callable on a temporary only, and returns a reference to that same temporary. The result must
  // be copied or moved within the same expression, as the case tables do; a reference kept longer
  // would dangle.
  ExpectedEntry&& sub(bool commit, bool tracked, bool untracked) && {
    submodule = SubmoduleFlags{commit, tracked, untracked};
    return std::move(*this);
  }
  ExpectedEntry&& bytes(std::string path_raw, std::optional<std::string> from_raw = std::nullopt) && {
    // An empty first argument means that the path itself was valid. A rename with only its source
    // ill-formed is written .bytes("", raw).
    if (!path_raw.empty()) {
      path_bytes = std::move(path_raw);
    }
    from_bytes = std::move(from_raw);
    return std::move(*this);
  }

  // Compares every field, so an unexpected score, submodule or raw path fails a case just as a
  // wrong path does.
  friend bool operator==(const ExpectedEntry&, const ExpectedEntry&) = default;
  friend void PrintTo(const ExpectedEntry& e, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the names must follow the order of the
    // enumerators, and a new kind needs a name here before it can be printed.
    constexpr std::string_view KINDS[] = {"changed", "renamed", "copied", "unmerged", "untracked", "ignored"};
    *os << KINDS[static_cast<int>(e.kind)] << " " << testing::PrintToString(e.path) << " from "
        << testing::PrintToString(e.from) << " '" << e.letters << "' score " << e.score;
    if (e.submodule) {
      *os << " sub " << e.submodule->commit_changed << e.submodule->tracked_changes << e.submodule->untracked_changes;
    }
    if (e.path_bytes) *os << " bytes " << testing::PrintToString(*e.path_bytes);
    if (e.from_bytes) *os << " from bytes " << testing::PrintToString(*e.from_bytes);
  }
};

// What a kind does not use keeps its default: no letters, score 0 and no source. That is also what
// entries_of yields for such an entry, so the two compare equal.
ExpectedEntry entry(EntryKind kind, std::string path, std::string letters = "", unsigned score = 0,
                    std::string from = "") {
  ExpectedEntry e;
  e.kind = kind;
  e.path = std::move(path);
  e.from = std::move(from);
  e.letters = std::move(letters);
  e.score = score;
  return e;
}
// This and the helpers below take the letters first, in the order of a record, while entry() takes
// the path first. Both are strings, so swapped arguments would still compile.
ExpectedEntry changed(std::string letters, std::string path) {
  return entry(EntryKind::changed, std::move(path), std::move(letters));
}
ExpectedEntry renamed(std::string letters, unsigned score, std::string path, std::string from) {
  return entry(EntryKind::renamed, std::move(path), std::move(letters), score, std::move(from));
}
ExpectedEntry copied(std::string letters, unsigned score, std::string path, std::string from) {
  return entry(EntryKind::copied, std::move(path), std::move(letters), score, std::move(from));
}
ExpectedEntry unmerged(std::string letters, std::string path) {
  return entry(EntryKind::unmerged, std::move(path), std::move(letters));
}
ExpectedEntry untracked(std::string path) { return entry(EntryKind::untracked, std::move(path)); }
ExpectedEntry ignored(std::string path) { return entry(EntryKind::ignored, std::move(path)); }

// The entries of a detailed state, read through the lookups a caller uses.
std::vector<ExpectedEntry> entries_of(const WorktreeState& state) {
  std::vector<ExpectedEntry> out;
  // Reads the optional without a check, so the state must have been parsed with details and hold
  // them.
  const StatusDetails& details = *state.details;
  for (std::size_t i = 0; i < details.entries.size(); ++i) {
    // Position i in this list covers ignored entries too. It is the position that the lookups
    // below take, not an index into the paths.
    const StatusEntry& entry = details.entries[i];
    ExpectedEntry e;
    e.kind = entry.kind;
    e.path = entry_path(state, i);
    e.from = entry_from(state, i);
    // Untracked and ignored entries have NUL for both letters, which leaves the text empty. When
    // either one is set both are copied, so a stray NUL beside a real letter would show up as a
    // mismatch.
    if (entry.index != '\0' || entry.worktree != '\0') {
      e.letters = {entry.index, entry.worktree};
    }
    e.score = entry.score;
    e.submodule = entry.submodule;
    if (const auto bytes = entry_path_bytes(details, i)) e.path_bytes = std::string(*bytes);
    // The last argument asks for the source of a rename or copy instead of its new path.
    if (const auto bytes = entry_path_bytes(details, i, true)) e.from_bytes = std::string(*bytes);
    out.push_back(std::move(e));
  }
  return out;
}

struct DetailsCase {
  std::string name;
  std::string input;
  std::vector<ExpectedEntry> entries;
  // Left out by cases with no upstream header, or with one that must be ignored.
  std::optional<std::string> upstream = std::nullopt;
  // Three outcomes: no value without a branch.ab header, true for exactly "+0 -0", and false for
  // any other value, including "+? -?".
  std::optional<bool> upstream_in_sync = std::nullopt;

  friend void PrintTo(const DetailsCase& c, std::ostream* os) {
    *os << c.name << ": " << testing::PrintToString(c.input);
  }
};

class ParseDetailsTest : public testing::TestWithParam<DetailsCase> {};

// The input is destroyed before the checks, so paths, raw bytes and the upstream name must all
// have been copied out of it.
TEST_P(ParseDetailsTest, KeepsEntriesAndUpstream) {
  const DetailsCase& c = GetParam();
  WorktreeState state;
  {
    const std::string buffer = c.input;
    auto result = parse_status_output(buffer, DETAILS);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    state = std::move(*result);
  }
  // Must stop the test here on failure, because entries_of and the two lines after it read the
  // details directly.
  ASSERT_TRUE(state.details.has_value());
  EXPECT_EQ(entries_of(state), c.entries);
  EXPECT_EQ(state.details->upstream, c.upstream);
  EXPECT_EQ(state.details->upstream_in_sync, c.upstream_in_sync);
  test::expect_every_cut_gives_the_whole(c.input, DETAILS);
}

std::string details_name(const testing::TestParamInfo<DetailsCase>& info) { return info.param.name; }

// Builds a "1" or "u" record, where the letter decides how many modes and ids follow. There is no
// score field, so "2" records come from moved() instead.
std::string tracked(std::string_view letter, std::string_view xy, std::string_view sub, std::string_view path) {
  std::string out(letter);
  out.append(" ").append(xy).append(" ").append(sub).append(" ");
  // With "u" this writes four modes and three ids, otherwise three modes and two ids, to match the
  // field counts the parser expects.
  out += letter == "u" ? "100644 100644 100644 100644 " + IDS + " " + OID : MODES + " " + IDS;
  out.append(" ").append(path);
  return out;
}
// A rename or copy that is not a submodule. As with TWO, the source must be given as the record
// after it.
std::string moved(std::string_view xy, std::string_view score, std::string_view path) {
  return "2 " + std::string(xy) + " N... " + MODES + " " + IDS + " " + std::string(score) + " " + std::string(path);
}

// Entries keep the input order with ignored ones in place. In ignored_entries_between_counted_ones
// the rename is entry 3 of the list, yet its path is number 1 and its source number 2, because
// ignored paths are kept in a list of their own. Scores are read as decimal despite leading zeros,
// so C010 is 10 and R000 is 0. A source that looks like an upstream or ab header stays a path and
// leaves the upstream fields empty.
INSTANTIATE_TEST_SUITE_P(
    Entries, ParseDetailsTest,
    testing::Values(
        DetailsCase{"clean", HEADERS, {}},
        DetailsCase{"every_kind_in_git_order",
                    HEADERS + z({tracked("1", ".M", "N...", "changed"), moved("R.", "R087", "new"), "old",
                                 moved("C.", "C100", "copy"), "original", tracked("u", "UU", "N...", "both"),
                                 "? " + LONG_PATH, "! build/out.o"}),
                    {changed(".M", "changed"), renamed("R.", 87, "new", "old"), copied("C.", 100, "copy", "original"),
                     unmerged("UU", "both"), untracked(LONG_PATH), ignored("build/out.o")}},
        DetailsCase{"staged_add_and_conflict_differ",
                    HEADERS + z({tracked("1", "A.", "N...", "g"), tracked("u", "UU", "N...", "f"),
                                 tracked("u", "AA", "N...", "h"), tracked("u", "DU", "N...", "i")}),
                    {changed("A.", "g"), unmerged("UU", "f"), unmerged("AA", "h"), unmerged("DU", "i")}},
        DetailsCase{"ignored_entries_between_counted_ones",
                    HEADERS + z({"! i1", "? a", "! i2", moved("R.", "R50", "b"), "c", "! i3", "? d"}),
                    {ignored("i1"), untracked("a"), ignored("i2"), renamed("R.", 50, "b", "c"), ignored("i3"),
                     untracked("d")}},
        DetailsCase{"submodule_flags",
                    HEADERS + z({tracked("1", ".M", "SC..", "new commit"), tracked("1", ".M", "S.M.", "tracked"),
                                 tracked("1", ".M", "S..U", "untracked"), tracked("1", ".M", "SCMU", "all"),
                                 tracked("1", "A.", "S...", "added"), tracked("1", ".M", "N...", "plain"),
                                 tracked("u", "UU", "SC.U", "conflict")}),
                    {changed(".M", "new commit").sub(true, false, false),
                     changed(".M", "tracked").sub(false, true, false),
                     changed(".M", "untracked").sub(false, false, true), changed(".M", "all").sub(true, true, true),
                     changed("A.", "added").sub(false, false, false), changed(".M", "plain"),
                     unmerged("UU", "conflict").sub(true, false, true)}},
        DetailsCase{"submodule_renamed",
                    HEADERS + z({"2 R. S.M. 160000 160000 160000 " + IDS + " R100 lib/new", "lib/old"}),
                    {renamed("R.", 100, "lib/new", "lib/old").sub(false, true, false)}},
        DetailsCase{"scores",
                    HEADERS + z({moved("R.", "R0", "a"), "a0", moved("RM", "R000", "b"), "b0", moved("C.", "C7", "c"),
                                 "c0", moved("CD", "C0100", "d"), "d0", moved(".R", "R99", "e"), "e0",
                                 moved("R.", "R100", "f"), "f0", moved("C.", "C010", "g"), "g0"}),
                    {renamed("R.", 0, "a", "a0"), renamed("RM", 0, "b", "b0"), copied("C.", 7, "c", "c0"),
                     copied("CD", 100, "d", "d0"), renamed(".R", 99, "e", "e0"), renamed("R.", 100, "f", "f0"),
                     copied("C.", 10, "g", "g0")}},
        DetailsCase{"every_status_letter",
                    HEADERS + z({tracked("1", "AD", "N...", "a"), tracked("1", "CM", "N...", "b"),
                                 tracked("1", "RT", "N...", "c"), tracked("1", "U.", "N...", "d"),
                                 tracked("1", "..", "N...", "e")}),
                    {changed("AD", "a"), changed("CM", "b"), changed("RT", "c"), changed("U.", "d"),
                     changed("..", "e")}},
        DetailsCase{"rename_source_that_looks_like_a_header_is_a_path",
                    HEADERS + z({moved("R.", "R100", "n"), "# branch.ab +0 -0", moved("R.", "R100", "m"),
                                 "# branch.upstream origin/x"}),
                    {renamed("R.", 100, "n", "# branch.ab +0 -0"),
                     renamed("R.", 100, "m", "# branch.upstream origin/x")}}),
    details_name);

// Raw bytes are kept exactly when the text had to be altered. Neither a change of length nor the
// presence of U+FFFD can decide that: F0 90 80 is replaced by three other bytes, and an input may
// hold a valid U+FFFD of its own. Some literals are split, as in "caf\xFF" "e", because a hex
// escape takes every hex digit after it and would otherwise swallow the e.
INSTANTIATE_TEST_SUITE_P(
    RawBytes, ParseDetailsTest,
    testing::Values(DetailsCase{"untracked_invalid",
                                HEADERS + z({"? caf\xFF"
                                             "e",
                                             "? fine"}),
                                {untracked("caf" + FFFD + "e")
                                     .bytes("caf\xFF"
                                            "e"),
                                 untracked("fine")}},
        // One ill-formed subpart of three bytes becomes one U+FFFD of three: same length.
                    DetailsCase{"replacement_of_the_same_length",
                                HEADERS + z({"? a\xF0\x90\x80"
                                             "b"}),
                                {untracked("a" + FFFD + "b")
                                     .bytes("a\xF0\x90\x80"
                                            "b")}},
                    DetailsCase{"valid_replacement_character_is_not_raw",
                                HEADERS + z({"? a" + FFFD + "b"}),
                                {untracked("a" + FFFD + "b")}},
                    DetailsCase{"valid_multibyte_is_not_raw",
                                HEADERS + z({"? d\xC3\xBC/\xE2\x82\xAC \xF0\x9F\x98\x80"}),
                                {untracked("d\xC3\xBC/\xE2\x82\xAC \xF0\x9F\x98\x80")}},
                    DetailsCase{"rename_new_path_invalid",
                                HEADERS + z({moved("R.", "R90", LONG_PATH + "\xC0\xAF"), "old"}),
                                {renamed("R.", 90, LONG_PATH + FFFD + FFFD, "old").bytes(LONG_PATH + "\xC0\xAF")}},
                    DetailsCase{"rename_source_invalid",
                                HEADERS + z({moved("R.", "R90", "new"), "old\xED\xA0\x80"}),
                                {renamed("R.", 90, "new", "old" + FFFD + FFFD + FFFD).bytes("", "old\xED\xA0\x80")}},
                    DetailsCase{"copy_both_invalid",
                                HEADERS + z({moved("C.", "C80", "n\xFF"), "o\xFE"}),
                                {copied("C.", 80, "n" + FFFD, "o" + FFFD).bytes("n\xFF", "o\xFE")}},
                    DetailsCase{"tracked_unmerged_and_ignored_invalid",
                                HEADERS + z({tracked("1", ".M", "N...", "t\x80"), tracked("u", "UU", "N...", "u\xC3"),
                                             "! i\xFF", "! fine", "? \xE2\x82"}),
                                {changed(".M", "t" + FFFD).bytes("t\x80"), unmerged("UU", "u" + FFFD).bytes("u\xC3"),
                                 ignored("i" + FFFD).bytes("i\xFF"), ignored("fine"),
                                 untracked(FFFD).bytes("\xE2\x82")}}),
    details_name);

// The first ab header is kept even when it has no numbers: "+? -?" followed by "+0 -0" stays out
// of sync. The first upstream is kept as well, but an empty one does not count, so a later name
// can still be taken. Spaces in the name are part of it. The sync test is an exact comparison, so
// "+0 -0 " with a trailing space is false. The ab header is read independently of an upstream, and
// either may come first.
INSTANTIATE_TEST_SUITE_P(
    Upstream, ParseDetailsTest,
    testing::Values(
        DetailsCase{"none", HEADERS, {}},
        DetailsCase{
            "equal", HEADERS + z({"# branch.upstream origin/main", "# branch.ab +0 -0"}), {}, "origin/main", true},
        DetailsCase{
            "diverged", HEADERS + z({"# branch.upstream origin/main", "# branch.ab +? -?"}), {}, "origin/main", false},
        DetailsCase{"counted_and_ahead", HEADERS + z({"# branch.upstream up", "# branch.ab +1 -0"}), {}, "up", false},
        DetailsCase{"gone_has_no_ab_header", HEADERS + z({"# branch.upstream origin/gone"}), {}, "origin/gone"},
        DetailsCase{"ab_before_everything",
                    z({"# branch.ab +0 -0", "? a", "# branch.upstream u", oid_header(), head_header()}),
                    {untracked("a")},
                    "u",
                    true},
        DetailsCase{"first_of_each_is_kept",
                    HEADERS + z({"# branch.upstream first", "# branch.ab +? -?", "# branch.upstream second",
                                 "# branch.ab +0 -0"}),
                    {},
                    "first",
                    false},
        DetailsCase{"empty_upstream_is_not_kept",
                    HEADERS + z({"# branch.upstream ", "# branch.ab +0 -0", "# branch.upstream later"}),
                    {},
                    "later",
                    true},
        DetailsCase{
            "upstream_spaces_and_invalid_bytes", HEADERS + z({"# branch.upstream a b\xFF "}), {}, "a b" + FFFD + " "},
        DetailsCase{"in_sync_only_exactly", HEADERS + z({"# branch.ab +0 -0 "}), {}, std::nullopt, false},
        DetailsCase{"ab_empty_value", HEADERS + z({"# branch.ab "}), {}, std::nullopt, false},
        DetailsCase{"prefixes_without_space_are_other_headers",
                    HEADERS + z({"# branch.upstream", "# branch.ab", "# branch.abc +0 -0", "# branch.upstreams x"}),
                    {}}),
    details_name);

struct CountsCase {
  std::string name;
  std::string input;
  // Cases name the fields they expect to be non-zero. Those left out are expected to be 0 and are
  // compared as well.
  StatusCounts counts;

  friend void PrintTo(const CountsCase& c, std::ostream* os) {
    *os << c.name << ": " << testing::PrintToString(c.input);
  }
};

class ParseCountsTest : public testing::TestWithParam<CountsCase> {};

const ParseOptions COUNTS{.counts = true};

// Field by field first, so that a failure names the count that is wrong, then as a whole in the
// parse with details.
TEST_P(ParseCountsTest, TalliesTheRecordsByTheirLetters) {
  const CountsCase& c = GetParam();
  auto counted = parse_status_output(c.input, COUNTS);
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  ASSERT_TRUE(counted->counts.has_value());
  const StatusCounts& counts = *counted->counts;
  EXPECT_EQ(counts.staged, c.counts.staged);
  EXPECT_EQ(counts.modified, c.counts.modified);
  EXPECT_EQ(counts.deleted, c.counts.deleted);
  EXPECT_EQ(counts.renamed, c.counts.renamed);
  EXPECT_EQ(counts.copied, c.counts.copied);
  EXPECT_EQ(counts.type_changed, c.counts.type_changed);
  EXPECT_EQ(counts.conflicted, c.counts.conflicted);
  EXPECT_EQ(counts.untracked, c.counts.untracked);
  EXPECT_EQ(counts.submodules, c.counts.submodules);

  // Besides the counts, the state without them; with details too, the same counts.
  counted->counts.reset();
  // Compares two results, not two states, so it also requires that the plain parse succeeds.
  EXPECT_EQ(*counted, parse_status_output(c.input));
  const auto both = parse_status_output(c.input, ParseOptions{.details = true, .counts = true});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->counts, c.counts);
  test::expect_every_cut_gives_the_whole(c.input, COUNTS);
}

// Shares its suite name with the parameterised test, which GoogleTest registers under the prefix
// Letters/, so the two do not clash. The inputs fail in four ways: a short tracked record, a
// rename without its source, no headers, and no final NUL. Comparing the results includes the
// failure text.
TEST(ParseCountsTest, RejectsExactlyWhatThePlainParseRejects) {
  for (const std::string& input :
       {HEADERS + z({"? a", "1 XY"}), HEADERS + z({TWO + "b"}), z({"? a"}), HEADERS + "? a"}) {
    const auto plain = parse_status_output(input);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(parse_status_output(input, COUNTS), plain);
  }
}

std::string counts_name(const testing::TestParamInfo<CountsCase>& info) { return info.param.name; }

// One record can raise several counts. Any letter but a dot in the first place counts as staged; M
// counts as modified in the second place only, while D and T count in either place but once per
// record. So D., .D and AD give 2 staged and 3 deleted, and "RD" is staged, renamed and deleted.
// Unmerged records raise conflicted alone, even with "DD" or "AA". An S state adds to submodules
// on top of the rest, conflicts included.
INSTANTIATE_TEST_SUITE_P(
    Letters, ParseCountsTest,
    testing::Values(CountsCase{"clean", HEADERS, {}},
                    CountsCase{"ignored_and_headers_count_nowhere", HEADERS + z({"! i", "# branch.upstream o/m"}), {}},
                    CountsCase{"staged_only",
                               HEADERS + z({tracked("1", "M.", "N...", "a"), tracked("1", "A.", "N...", "b")}),
                               {.staged = 2}},
                    CountsCase{"modified_only", HEADERS + z({tracked("1", ".M", "N...", "a")}), {.modified = 1}},
                    CountsCase{"staged_and_modified_again",
                               HEADERS + z({tracked("1", "MM", "N...", "a"), tracked("1", "AM", "N...", "b")}),
                               {.staged = 2, .modified = 2}},
                    CountsCase{"deleted_in_the_index_or_the_worktree",
                               HEADERS + z({tracked("1", "D.", "N...", "a"), tracked("1", ".D", "N...", "b"),
                                            tracked("1", "AD", "N...", "c")}),
                               {.staged = 2, .deleted = 3}},
                    CountsCase{"type_changed_in_the_index_or_the_worktree",
                               HEADERS + z({tracked("1", "T.", "N...", "a"), tracked("1", ".T", "N...", "b"),
                                            tracked("1", "TM", "N...", "c")}),
                               {.staged = 2, .modified = 1, .type_changed = 3}},
                    CountsCase{"renames_and_copies_are_staged",
                               HEADERS + z({moved("R.", "R100", "new"), "old", moved("RM", "R075", "n2"), "o2",
                                            moved("C.", "C090", "copy"), "orig", moved("RD", "R100", "n3"), "o3"}),
                               {.staged = 4, .modified = 1, .deleted = 1, .renamed = 3, .copied = 1}},
                    CountsCase{"every_conflict_is_conflicted_only",
                               HEADERS + z({tracked("u", "UU", "N...", "a"), tracked("u", "AA", "N...", "b"),
                                            tracked("u", "DD", "N...", "c"), tracked("u", "DU", "N...", "d"),
                                            tracked("u", "UD", "N...", "e"), tracked("u", "AU", "N...", "f"),
                                            tracked("u", "UA", "N...", "g")}),
                               {.conflicted = 7}},
                    CountsCase{"untracked", HEADERS + z({"? a", "? " + LONG_PATH, "! b"}), {.untracked = 2}},
                    CountsCase{"submodules_of_every_record_kind",
                               HEADERS + z({tracked("1", ".M", "SC..", "s1"), tracked("1", "A.", "S...", "s2"),
                                            tracked("u", "UU", "SC.U", "s3"), tracked("1", ".M", "N...", "plain")}),
                               {.staged = 1, .modified = 2, .conflicted = 1, .submodules = 3}}),
    counts_name);

// The digest covers every byte, including NULs, skipped headers and ignored entries. The expected
// values depend on the exact text of the helpers and constants above, so a change to OID, HEADERS,
// ONE, UNMERGED, MODES or IDS means computing them again.
TEST(ParseFingerprintTest, IsSha256OfTheWholeInput) {
  struct Case {
    std::string input;
    std::string_view digest;  // sha256sum of the same bytes
  };
  const Case cases[] = {
      {z({oid_header("(initial)"), head_header()}), "f9082e84ca9f4f3c10ed97b1ec4a18de804f263d000fea3bcb028cfa5224a2ca"},
      {HEADERS, "13a4bb841b2c91ae3d6f381b418b980dd20121b13e830ac4f1313c2f31b4b836"},
      {HEADERS + z({"# branch.upstream origin/main"}),
       "a8772098597126843d0799950d80056697effab7820cdff067227ee4ed90642b"},
      {HEADERS + z({"# branch.upstream origin/main", "? ignored but not", "! build/out.o"}),
       "20212ee0d02884ffb7796e0697921c1a78fca52576e5c1d0f419215293bd36cd"},
      {z({oid_header(), head_header("feature/x y"), ONE + "src/a file.c",
          "2 R. N... " + MODES + " " + IDS + " R087 new name.txt", "# old", UNMERGED + "conflict.txt",
          "? untracked \xFF.bin", "! ignored.o"}),
       "b987cf5a76491e5059fbc9bf537dbd959499f188dc1352f98d290e494e4a6ab1"},
  };
  for (const Case& c : cases) {
    const auto result = parse_status_output(c.input);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status_fingerprint, c.digest);
  }
}

// Without details, an upstream header or an ignored entry leaves no other trace in the state, so a
// caller comparing states sees such a change through this field.
TEST(ParseFingerprintTest, SeesBytesTheStateDropsAndIsStable) {
  // Identical states from different bytes: the fingerprint is what tells them apart.
  const auto plain = parse_status_output(HEADERS);
  const auto with_upstream = parse_status_output(HEADERS + z({"# branch.upstream origin/main"}));
  const auto with_ignored = parse_status_output(HEADERS + z({"! x"}));
  // Must come before the lines below, which read all three results without a check.
  ASSERT_TRUE(plain && with_upstream && with_ignored);
  EXPECT_EQ(plain->paths, with_ignored->paths);
  EXPECT_NE(plain->status_fingerprint, with_upstream->status_fingerprint);
  EXPECT_NE(plain->status_fingerprint, with_ignored->status_fingerprint);
  EXPECT_NE(with_upstream->status_fingerprint, with_ignored->status_fingerprint);
  // The digest depends on the input alone: parsing equal bytes twice gives equal text.
  EXPECT_EQ(parse_status_output(HEADERS)->status_fingerprint, plain->status_fingerprint);
}

struct ExtrasCase {
  std::string name;
  std::string records;  // after HEADERS
  StatusCounts counts;
  // Empty when the header is absent or cannot be read as two counts. A header that cannot be read
  // does not make the parse fail.
  std::optional<AheadBehind> ahead_behind;
  // What is expected when no usable stash header is present: the parser then reports 0, not an
  // empty value.
  std::uint32_t stash_count = 0;
};

class ParseExtrasTest : public testing::TestWithParam<ExtrasCase> {};

TEST_P(ParseExtrasTest, CountsWhatTheLettersAndHeadersSay) {
  const ExtrasCase& c = GetParam();
  const std::string input = HEADERS + c.records;
  const auto plain = parse_status_output(input);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // Fields that were not asked for stay empty even though the input may hold their headers. The
  // operation is empty as well.
  EXPECT_FALSE(plain->counts || plain->ahead_behind || plain->stash_count || plain->operation);
  const auto state = parse_status_output(input, ParseOptions{.counts = true, .ahead_behind = true, .stash = true});
  ASSERT_TRUE(state.has_value()) << state.error().message;
  // An empty optional never equals a value, so this also fails if the counts are missing. The
  // stash comparison two lines down works the same way.
  EXPECT_EQ(state->counts, c.counts);
  EXPECT_EQ(state->ahead_behind, c.ahead_behind);
  EXPECT_EQ(state->stash_count, c.stash_count);
  // Each alone gives its own field only.
  EXPECT_EQ(parse_status_output(input, ParseOptions{.counts = true})->ahead_behind, std::nullopt);
  // The ahead and behind counts do not need the other options to be on; the stash count is checked
  // in the same way below.
  EXPECT_EQ(parse_status_output(input, ParseOptions{.ahead_behind = true})->ahead_behind, c.ahead_behind);
  EXPECT_EQ(parse_status_output(input, ParseOptions{.ahead_behind = true})->counts, std::nullopt);
  EXPECT_EQ(parse_status_output(input, ParseOptions{.stash = true})->stash_count, c.stash_count);
  EXPECT_EQ(parse_status_output(input, ParseOptions{.stash = true})->counts, std::nullopt);
}

std::string extras_name(const testing::TestParamInfo<ExtrasCase>& info) { return info.param.name; }

// 4294967295 is the largest value of 32 bits. One more leaves the pair empty instead of wrapping
// to 0, which would read as in sync. The signs are required, and so is the end of the record after
// the second number. The first ab header wins over a later one. For the stash the first readable
// number wins: "x" is passed over and the 2 after it is taken, but after a 1 the 2 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseExtrasTest,
    testing::Values(
        ExtrasCase{"in_sync", z({"# branch.upstream origin/main", "# branch.ab +0 -0"}), {}, AheadBehind{0, 0}, 0},
        ExtrasCase{"diverged", z({"# branch.ab +12 -3"}), {}, AheadBehind{12, 3}, 0},
        ExtrasCase{"largest", z({"# branch.ab +4294967295 -0"}), {}, AheadBehind{4294967295U, 0}, 0},
        ExtrasCase{"first_header_wins", z({"# branch.ab +1 -2", "# branch.ab +3 -4"}), {}, AheadBehind{1, 2}, 0},
        ExtrasCase{"not_counted", z({"# branch.ab +? -?"}), {}, std::nullopt, 0},
        ExtrasCase{"too_large", z({"# branch.ab +4294967296 -0"}), {}, std::nullopt, 0},
        ExtrasCase{"signs_missing", z({"# branch.ab 1 2"}), {}, std::nullopt, 0},
        ExtrasCase{"trailing_bytes", z({"# branch.ab +1 -2 "}), {}, std::nullopt, 0},
        ExtrasCase{"stash", z({"# stash 3"}), {}, std::nullopt, 3},
        ExtrasCase{"stash_not_a_number", z({"# stash x", "# stash 2"}), {}, std::nullopt, 2},
        ExtrasCase{"stash_first_number_wins", z({"# stash 1", "# stash 2"}), {}, std::nullopt, 1}),
    extras_name);

TEST(ParseCountTest, FailsInsteadOfWrapping) {
  // Three counted entries, one of them a rename with two paths; ignored entries and headers do not count.
  const std::string input = HEADERS + z({"? a", "! i", TWO + "b", "c", "# x", ONE + "d", "! j"});
  // The second argument is the highest number of counted entries allowed. It is inclusive: a, the
  // rename to b, and d make 3 and pass, although they bring 4 paths.
  const auto at_limit = detail::parse_status_output(input, 3);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(at_limit->dirty_count, 3U);
  EXPECT_EQ(at_limit->paths, (PathList{"a", "b", "c", "d"}));

  // One below the number of entries: a and the rename fill the limit, and d is the third that no
  // longer fits.
  const auto over = detail::parse_status_output(input, 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "invalid git status output: too many entries");

  // A later malformed record is never reached once the counter is full.
  const auto first_failure = detail::parse_status_output(HEADERS + z({"? a", "? b", "#"}), 1);
  ASSERT_FALSE(first_failure.has_value());
  // The limit is hit at "? b", so the malformed "#" after it is not the failure reported.
  EXPECT_EQ(first_failure.error().message, "invalid git status output: too many entries");

  EXPECT_EQ(parse_status_output(input), at_limit);

  // Details change neither the ceiling nor which failure comes first.
  const auto detailed_at_limit = detail::parse_status_output(input, 3, DETAILS);
  ASSERT_TRUE(detailed_at_limit.has_value()) << detailed_at_limit.error().message;
  // The three counted entries and the two ignored ones, i and j.
  EXPECT_EQ(detailed_at_limit->details->entries.size(), 5U) << "ignored entries are kept, not counted";
  EXPECT_EQ(detail::parse_status_output(input, 2, DETAILS), over);
  EXPECT_EQ(detail::parse_status_output(HEADERS + z({"? a", "? b", "#"}), 1, DETAILS), first_failure);

  // One ceiling that the input breaks and one that it just meets, so both a failure and a success
  // are compared.
  for (const std::uint32_t ceiling : {2U, 3U}) {
    test::expect_every_cut_gives_the_whole(input, {}, ceiling);
    test::expect_every_cut_gives_the_whole(input, DETAILS, ceiling);
  }
}

// Feeds `input` in pieces cut before each offset of `cuts`, taking a slice (of any size) after
// every piece; returns the slices and the state joined, and how many slices there were.
std::pair<std::expected<WorktreeState, ReadFailure>, std::size_t> parse_in_slices(std::string_view input,
                                                                                  const std::vector<std::size_t>& cuts,
                                                                                  ParseOptions options) {
  StatusStreamParser parser(options);
  std::vector<StateSlice> slices;
  std::size_t from = 0;
  // Takes the end offset of the next piece. Cuts must be in ascending order, because a smaller one
  // would make the unsigned length wrap.
  const auto feed = [&](std::size_t to) {
    // A copy that is destroyed when the lambda returns, so whatever the parser carries over to the
    // next piece must have been copied from this one.
    const std::string piece(input.substr(from, to - from));
    parser.feed(piece);
    from = to;
    // With a minimum of 1, a slice comes out as soon as one path is waiting; otherwise nothing is
    // returned and no slice is counted.
    if (auto slice = parser.take_slice(1)) slices.push_back(std::move(*slice));
  };
  for (const std::size_t cut : cuts) feed(cut);
  // Feeds what follows the last cut. When that cut is the end of the input, this is an empty
  // piece, which the parser must accept.
  feed(input.size());
  auto last = parser.finish();
  // Read before the slices are moved away. The parts of the braced return value are evaluated from
  // left to right, so size() written in its second place would be called on a vector already moved
  // from.
  const std::size_t count = slices.size();
  // On failure the slices already taken are dropped, and the caller gets the failure alone.
  if (!last) return {std::move(last), count};
  return {test::join_slices(std::move(slices), std::move(*last)), count};
}

struct SliceCase {
  std::string name;
  std::string input;
  bool slices = true;  // whether any piece ends after a whole record with a path

  friend void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }
};

class ParseSliceTest : public testing::TestWithParam<SliceCase> {};

std::string slice_name(const testing::TestParamInfo<SliceCase>& info) { return info.param.name; }

// Every cut into two pieces, and a piece per byte: the slices and the rest always add up to
// the parse of the whole, with and without details.
TEST_P(ParseSliceTest, SlicesAndTheRestAreTheWhole) {
  const SliceCase& c = GetParam();
  for (const ParseOptions options : {ParseOptions{}, DETAILS}) {
    const auto whole = parse_status_output(c.input, options);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    std::vector<std::size_t> every_byte;
    // Offsets 1 to size - 1, and the final feed adds the end, so each piece is exactly one byte.
    for (std::size_t at = 1; at < c.input.size(); ++at) every_byte.push_back(at);
    const auto [joined, count] = parse_in_slices(c.input, every_byte, options);
    ASSERT_TRUE(joined.has_value()) << joined.error().message;
    EXPECT_EQ(*joined, *whole) << "a piece per byte, details " << options.details;
    // Checked for the run with a piece per byte, where every record boundary is also the end of a
    // piece. With a single cut the number of slices depends on where it falls, so that count is
    // not compared.
    EXPECT_EQ(count > 0, c.slices);
    // Both ends are included, so the first or the second piece is empty once. Each cut parses the
    // whole input again, so the work grows with the square of its length.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      const auto [two, two_count] = parse_in_slices(c.input, {cut}, options);
      ASSERT_TRUE(two.has_value()) << two.error().message;
      EXPECT_EQ(*two, *whole) << "cut at " << cut << ", details " << options.details;
    }
  }
}

// The inputs put what is easily torn apart at a cut: a new path and its source, the bytes of one
// character, and an ill-formed sequence at the end of a record. Ignored entries and an upstream
// header stand between paths, so the indexes of both path lists must still agree after joining.
// Headers alone have no path, so no slice comes out.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ParseSliceTest,
    testing::Values(
        SliceCase{"zero_records", HEADERS, false},
        SliceCase{"rename_split_from_its_source",
                  HEADERS + z({"? " + LONG_PATH, moved("R.", "R087", "new " + LONG_PATH), "old " + LONG_PATH, "? b"})},
        SliceCase{"invalid_utf8_at_a_boundary",
                  HEADERS + z({"? a\xC3", "? \xFF" + LONG_PATH, moved("R.", "R100", "n\xE2\x82"), "o\xF0\x9F",
                               "? \xC3\xA9t\xC3\xA9"})},
        SliceCase{"ignored_and_upstream_between_paths",
                  HEADERS + z({"? a", "! " + LONG_PATH, "# branch.upstream origin/main", "! \xFF", "? b"})}),
    slice_name);

// Two conditions make take_slice return nothing: fewer paths waiting than asked for, and a parse
// that has already failed.
TEST(ParseSliceTest, NothingIsTakenBelowTheMinimumOrAfterAFailure) {
  StatusStreamParser parser;
  parser.feed(HEADERS + z({"? a", "? b"}));
  // Two paths are waiting and three are asked for. The refusal must leave them in place, since the
  // next call takes both.
  EXPECT_FALSE(parser.take_slice(3).has_value());
  const auto taken = parser.take_slice(2);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->paths, (PathList{"a", "b"}));
  // The two paths were handed over by the call before, so nothing is left even for a minimum of 1.
  EXPECT_FALSE(parser.take_slice(1).has_value());
  parser.feed(z({"? c", "x unknown"}));
  // "? c" is a valid record and would meet the minimum, but the bad record in the same piece has
  // failed the parse, so its path is held back. The finish below reports the failure.
  EXPECT_FALSE(parser.take_slice(1).has_value());
  EXPECT_FALSE(parser.finish().has_value());
}

}  // namespace
}  // namespace tarnel
