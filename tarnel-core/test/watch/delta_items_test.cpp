// The items of a delta read, row by row: the paths the journal named and the last complete
// output → the items asked for, or why the complete read is made instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "watch/reads/delta_items.hpp"

namespace tarnel::watch {
namespace {

using namespace std::string_literals;

// The object id fields need forty hex digits but no row depends on which object they name, so one
// made-up id serves every record.
const std::string OID(40, 'a');
// The `s` suffix keeps the NULs: the string operator gets the literal's length, while a plain
// literal starting with `\0` would append nothing and leave the header records unterminated.
const std::string HEADERS = "# branch.oid " + OID + "\0# branch.head main\0"s;

// Builds one ordinary changed entry, as `git status --porcelain=v2 -z` prints it. In `xy` the
// first letter is the index side and the second the worktree side, a dot meaning unchanged, so the
// default `.M` is an edit that is not staged. The final NUL is added as a char because an empty
// literal would add nothing.
std::string one(const std::string& path, const std::string& xy = ".M") {
  return "1 " + xy + " N... 100644 100644 100644 " + OID + " " + OID + " " + path + '\0';
}
// A rename or copy record carries two NUL-ended paths, the new one first: `two("d/new", "e/old")`
// ends in `R100 d/new`, NUL, `e/old`, NUL. An empty `xy` becomes the kind and a dot, here `R.`, a
// staged pair. The `s` on the dot matters: a char plus a plain literal would be pointer
// arithmetic.
std::string two(const std::string& path, const std::string& orig, char kind = 'R', const std::string& xy = "") {
  return "2 " + (xy.empty() ? kind + "."s : xy) + " N... 100644 100644 100644 " + OID + " " + OID + " " + kind +
         "100 " + path + '\0' + orig + '\0';
}
std::string untracked(const std::string& path) { return "? " + path + '\0'; }

// Several rows use the result as the expected items, which come back in byte order, so keep
// `count` at ten or less there: `f10` would sort before `f2`.
std::vector<std::string> files(const std::string& directory, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(directory + "/f" + std::to_string(i));
  return paths;
}

// Takes `a` by value, so `paths = joined(paths, more)` extends a copy. Nothing is sorted or
// merged: a result used as expected items must already be in order.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Row {
  const char* why;
  std::string last;
  std::vector<std::string> changed;
  // Success with an empty vector (nothing to ask git for) differs from an error, which means that
  // the complete read is made.
  std::expected<std::vector<std::string>, CompleteRead> expected;
  // True when `changed` is known to be incomplete. The row that sets it names a valid path and
  // still expects the complete read.
  bool everything = false;
  // Under `normal` an item is cut to its first component: `a/b/c`, `x` and `a/d` become `a` and
  // `x`. Rows are filled by position, so one that sets this must also spell out `everything`.
  UntrackedFiles untracked = UntrackedFiles::all;
};

std::unexpected<CompleteRead> complete(CompleteRead reason) { return std::unexpected(reason); }

TEST(DeltaPathspec, EachRow) {
  // The pair `x` and `y` is named by no row: it shows that a rename stays out until one of its
  // sides is touched.
  const std::string renames = HEADERS + one("a") + two("d/new", "e/old") + two("x", "y");
  // Two copies share one source, so `c1` reaches `c2` only by way of `orig`. Following a single
  // record would miss it.
  const std::string copies = HEADERS + two("c1", "orig", 'C') + two("c2", "orig", 'C') + one("orig");
  std::vector<std::string> top_files;
  // The names run from `t100` to `t150`, all three digits wide so that number order is byte order.
  // Being at the top level they cannot be grouped, so all 51 count against the default ceiling.
  for (int i = 0; i < 51; ++i) top_files.push_back("t" + std::to_string(100 + i));
  // Twelve is more than the nine files that turn `d/s` into one item, yet these must stay files.
  const std::vector<std::string> twelve_top(top_files.begin(), top_files.begin() + 12);
  const std::vector<Row> rows = {
      {"the journal could not name everything", HEADERS, {"a"}, complete(CompleteRead::everything), true},
      {"nothing named: nothing to ask", HEADERS, {}, std::vector<std::string>{}},
      {"one file", HEADERS, {"a.txt"}, std::vector<std::string>{"a.txt"}},
      {"a directory's trailing slash let go of", HEADERS, {"d/"}, std::vector<std::string>{"d"}},
      {"a path below a named directory is in it", HEADERS, {"d/x", "d", "d/y/z"}, std::vector<std::string>{"d"}},
      {"sorted in byte order, a prefix of another path apart from it",
       HEADERS,
       {"a/b", "a.txt", "a", "a0"},
       std::vector<std::string>{"a", "a.txt", "a0"}},
      {"names with pattern and magic bytes as they are",
       HEADERS,
       {"[ab].txt", ":x", "*", "?"},
       std::vector<std::string>{"*", ":x", "?", "[ab].txt"}},
      {"an empty path", HEADERS, {""}, complete(CompleteRead::invalid_path)},
      {"a path with a dot-dot component", HEADERS, {"../x"}, complete(CompleteRead::invalid_path)},
      {"an absolute path", HEADERS, {"/x"}, complete(CompleteRead::invalid_path)},
      {"a path with an empty component", HEADERS, {"a//b"}, complete(CompleteRead::invalid_path)},
      {"the new side of a rename brings its old side", renames, {"d/new"}, std::vector<std::string>{"d/new", "e/old"}},
      {"the old side of a rename brings its new side", renames, {"e/old"}, std::vector<std::string>{"d/new", "e/old"}},
      {"a directory holding one side brings the other", renames, {"e"}, std::vector<std::string>{"d/new", "e"}},
      {"a rename no changed path touches stays out", renames, {"a"}, std::vector<std::string>{"a"}},
      {"copies of one source: each copy and the source, transitively",
       copies,
       {"c1"},
       std::vector<std::string>{"c1", "c2", "orig"}},
      {"a folded untracked directory in place of a path below it",
       HEADERS + untracked("n/"),
       {"n/f", "m"},
       std::vector<std::string>{"m", "n"}},
      {"a nested repository's record in place of a path below it",
       HEADERS + untracked("lib/sub/"),
       {"lib/sub/x/y"},
       std::vector<std::string>{"lib/sub"}},
      {"as many files in one directory as are asked one by one", HEADERS, files("d/s", 8), files("d/s", 8)},
      {"one more: the directory", HEADERS, files("d/s", 9), std::vector<std::string>{"d/s"}},
      {"grouped by the items right in a directory, not all below it", HEADERS, joined(files("d/a", 5), files("d/b", 5)),
       joined(files("d/a", 5), files("d/b", 5))},
      {"deepest first: a lifted directory counts as one item of its parent", HEADERS,
       joined(files("d/a", 9), files("d/b", 1)), std::vector<std::string>{"d/a", "d/b/f0"}},
      {"directories lifted in their turn", HEADERS,
       [] {
         std::vector<std::string> paths;
         // Nine files in each of `p/m0` to `p/m8` make 81 paths. Each `m` directory is lifted
         // first, which leaves nine items right in `p`, and then `p` is lifted too. The 81 paths
         // are over the ceiling that refuses 51 top files, so the ceiling has to be applied after
         // grouping.
         for (int i = 0; i < 9; ++i) paths = joined(paths, files("p/m" + std::to_string(i), 9));
         return paths;
       }(),
       std::vector<std::string>{"p"}},
      {"one file in each of many directories stays files", HEADERS,
       [] {
         std::vector<std::string> paths;
         for (int i = 0; i < 12; ++i) paths.push_back("packages/p" + std::to_string(i) + "/m/f");
         return paths;
       }(),
       [] {
         std::vector<std::string> paths;
         for (int i = 0; i < 12; ++i) paths.push_back("packages/p" + std::to_string(i) + "/m/f");
         // Without the sort the expected list would be in number order, while byte order puts
         // `p10` and `p11` before `p2`.
         std::ranges::sort(paths);
         return paths;
       }()},
      {"never the top level: top files stay files", HEADERS, twelve_top, twelve_top},
      {"a grouped directory holding one side of a rename brings the other", renames, joined(files("d", 9), {"a"}),
       std::vector<std::string>{"a", "d", "e/old"}},
      {"more items than the ceiling", HEADERS, top_files, complete(CompleteRead::too_many_items)},
      {"normal untracked mode: each item's first component",
       HEADERS,
       {"a/b/c", "x", "a/d"},
       std::vector<std::string>{"a", "x"},
       false,
       UntrackedFiles::normal},
      {"normal untracked mode: a rename's other side too",
       renames,
       {"d/new"},
       std::vector<std::string>{"d", "e"},
       false,
       UntrackedFiles::normal},
      {"normal untracked mode: top files never grouped", HEADERS, twelve_top, twelve_top, false,
       UntrackedFiles::normal},
      {"an unreadable last output", HEADERS + "1 .M\0"s, {"a"}, complete(CompleteRead::unreadable_output)},
      {"an intent-to-add entry anywhere",
       HEADERS + one("a") + one("z", ".A"),
       {"a"},
       complete(CompleteRead::intent_to_add)},
      {"a worktree rename, made with an intent-to-add entry",
       HEADERS + two("n", "o", 'R', ".R"),
       {"a"},
       complete(CompleteRead::intent_to_add)},
      {"a staged rename modified in the worktree is no worktree pair",
       HEADERS + two("n", "o", 'R', "RM"),
       {"a"},
       std::vector<std::string>{"a"}},
      {"a file added to the index and deleted from the worktree",
       HEADERS + one("a", "AD"),
       {"a"},
       std::vector<std::string>{"a"}},
      {"a submodule's record",
       HEADERS + one("a") + "1 .M S.M. 160000 160000 160000 " + OID + " " + OID + " sub\0"s,
       {"a"},
       complete(CompleteRead::submodule)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto items = delta_pathspec(row.last, row.changed, row.everything, row.untracked);
    if (!row.expected) {
      // The message may read `*items` because gtest builds it only when the assertion fails, that
      // is, when there is a value. A failed ASSERT also leaves the test, so later rows do not run.
      ASSERT_FALSE(items.has_value()) << testing::PrintToString(*items);
      EXPECT_EQ(as_str(items.error()), as_str(row.expected.error()));
    } else {
      ASSERT_TRUE(items.has_value()) << as_str(items.error());
      EXPECT_EQ(*items, *row.expected);
    }
  }
}

TEST(DeltaPathspec, LimitsAreTheCallers) {
  const std::vector<std::string> changed = files("d", 3);
  // Three files with `group_at` 2 become their directory. The default limits would have left them
  // as files, as eight in one directory are.
  const auto grouped = delta_pathspec(HEADERS, changed, false, UntrackedFiles::all, {.max_items = 30, .group_at = 2});
  ASSERT_TRUE(grouped.has_value());
  EXPECT_EQ(*grouped, std::vector<std::string>{"d"});
  // With `group_at` 8 the three files stay apart, and three items are more than the two allowed.
  const auto capped = delta_pathspec(HEADERS, changed, false, UntrackedFiles::all, {.max_items = 2, .group_at = 8});
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error(), CompleteRead::too_many_items);
}

TEST(DeltaPathspec, ArgumentsFromGitsWorkingDirectory) {
  const std::vector<std::string> items{"a", "src/lib/x", ":y"};
  EXPECT_EQ(pathspec_arguments(items, ""), items);
  // Each component of the working directory adds one `../`, even for an item below it: `src/lib/x`
  // is not shortened to `lib/x`. The next case has two components and a trailing slash that must
  // not count as a third.
  EXPECT_EQ(pathspec_arguments(items, "src"), (std::vector<std::string>{"../a", "../src/lib/x", "../:y"}));
  EXPECT_EQ(pathspec_arguments(items, "src/lib/"),
            (std::vector<std::string>{"../../a", "../../src/lib/x", "../../:y"}));
}

}  // namespace
}  // namespace tarnel::watch
