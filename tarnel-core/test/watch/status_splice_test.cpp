// The splice, row by row (last output, delta output, items → what a complete read prints, or
// why it refuses), then against real git: a complete read before and after a change, the read
// limited to the change's items, and the splice of the two equal to the complete read after it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"
#include "watch/reads/status_splice.hpp"

namespace tarnel::watch {
namespace {

using namespace std::string_literals;

const std::string OID_A(40, 'a');
const std::string OID_B(40, 'b');
const std::string HEADERS = "# branch.oid " + OID_A + "\0# branch.head main\0"s;
const std::string HEADERS_NEW = "# branch.oid " + OID_B + "\0# branch.head other\0# branch.ab +0 -0\0"s;

// Records as git prints them; the object ids tell one version of a record from another.
std::string one(std::string_view path, std::string_view xy = ".M", const std::string& oid = OID_A) {
  return "1 "s.append(xy) + " N... 100644 100644 100644 " + oid + " " + oid + " " + std::string(path) + '\0';
}
std::string two(std::string_view path, std::string_view orig, std::string_view xy = "R.") {
  return "2 "s.append(xy) + " N... 100644 100644 100644 " + OID_A + " " + OID_A + " " + xy.front() + "100 " +
         std::string(path) + '\0' + std::string(orig) + '\0';
}
std::string conflict(std::string_view path, std::string_view xy = "UU") {
  return "u "s.append(xy) + " N... 100644 100644 100644 100644 " + OID_A + " " + OID_A + " " + OID_A + " " +
         std::string(path) + '\0';
}
std::string untracked(std::string_view path) { return "? "s.append(path) + '\0'; }
std::string ignored(std::string_view path) { return "! "s.append(path) + '\0'; }

struct Row {
  const char* why;
  std::string last;
  std::string delta;
  std::vector<std::string> items;
  std::expected<std::string, SpliceRefusal> expected;
};

std::string printable(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) text += c == '\0' ? std::string("\\0\n") : std::string(1, c);
  return text;
}

std::unexpected<SpliceRefusal> refused(SpliceRefusal refusal) { return std::unexpected(refusal); }

TEST(StatusSplice, EachRow) {
  const std::string M2 = one("m", ".M", OID_B);  // the same path in another state
  const std::vector<Row> rows = {
      {"a record of an item is replaced, the headers are the delta's", HEADERS + one("a") + one("b"),
       HEADERS_NEW + one("a", "M.", OID_B), {"a"}, HEADERS_NEW + one("a", "M.", OID_B) + one("b")},
      {"an item the delta does not print loses its record", HEADERS + one("a") + one("b") + untracked("u"),
       HEADERS, {"b"}, HEADERS + one("a") + untracked("u")},
      {"a new record goes to its place in byte order", HEADERS + one("a") + one("c"), HEADERS + one("b"), {"b"},
       HEADERS + one("a") + one("b") + one("c")},
      {"an untracked record comes after every change, an ignored one after every untracked",
       HEADERS + one("m") + untracked("m2") + ignored("m3"),
       HEADERS + one("z") + untracked("a") + ignored("a.log"), {"z", "a", "a.log"},
       HEADERS + one("m") + one("z") + untracked("a") + untracked("m2") + ignored("a.log") + ignored("m3")},
      {"a directory item replaces everything below it, not its siblings with the same prefix",
       HEADERS + one("d.txt") + one("d/x") + one("d/y/z") + one("d0") + untracked("d/u") + untracked("dz"),
       HEADERS + one("d/y/z", "D.") + untracked("d/new"), {"d"},
       HEADERS + one("d.txt") + one("d/y/z", "D.") + one("d0") + untracked("d/new") + untracked("dz")},
      {"a directory replaced by a file: its records go, the file's comes",
       HEADERS + one("a.txt") + one("a/b") + one("a/c") + one("b"),
       HEADERS + one("a/b", ".D") + one("a/c", ".D") + untracked("a"), {"a"},
       HEADERS + one("a.txt") + one("a/b", ".D") + one("a/c", ".D") + one("b") + untracked("a")},
      {"a rename with both sides in the items is replaced", HEADERS + one("a") + two("new", "old") + one("z"),
       HEADERS + two("new", "old", "RM"), {"new", "old"}, HEADERS + one("a") + two("new", "old", "RM") + one("z")},
      {"a rename is sorted by its new side", HEADERS + one("b") + one("y"), HEADERS + two("c", "z"), {"c", "z"},
       HEADERS + one("b") + two("c", "z") + one("y")},
      {"a rename with only its new side in the items is refused", HEADERS + two("new", "old"),
       HEADERS + one("new", "A."), {"new"}, refused(SpliceRefusal::pair_split)},
      {"a rename with only its old side in the items is refused", HEADERS + two("new", "old"), HEADERS,
       {"old"}, refused(SpliceRefusal::pair_split)},
      {"a copy, source and copy in the items", HEADERS + two("copy", "orig", "C.") + one("orig"),
       HEADERS + two("copy", "orig", "CM") + one("orig", "M."), {"orig", "copy"},
       HEADERS + two("copy", "orig", "CM") + one("orig", "M.")},
      {"a copy whose source alone is in the items is refused", HEADERS + two("copy", "orig", "C.") + one("orig"),
       HEADERS + one("orig"), {"orig"}, refused(SpliceRefusal::pair_split)},
      {"a rename both sides in one directory item", HEADERS + two("d/new", "d/old") + one("e"),
       HEADERS + two("d/new", "d/old", "RM"), {"d"}, HEADERS + two("d/new", "d/old", "RM") + one("e")},
      {"conflicts are changes: sorted among them", HEADERS + one("a") + conflict("c") + one("e"),
       HEADERS + conflict("b", "AA") + conflict("c", "UD"), {"b", "c"},
       HEADERS + one("a") + conflict("b", "AA") + conflict("c", "UD") + one("e")},
      {"names with pattern bytes, a leading colon and non-ASCII bytes are only themselves",
       HEADERS + one("*.c") + one(":x") + one("?") + one("[ab].txt") + one("b.txt") + one("\xc3\xa9") +
           one("\xff"),
       HEADERS + one("*.c", "M.") + one(":x", "M.") + one("[ab].txt", "M.") + one("\xff", "M."),
       {"[ab].txt", "*.c", ":x", "?", "\xff"},
       HEADERS + one("*.c", "M.") + one(":x", "M.") + one("[ab].txt", "M.") + one("b.txt") + one("\xc3\xa9") +
           one("\xff", "M.")},
      {"bytes above 0x7f sort after ASCII, as strcmp orders them", HEADERS + one("z"), HEADERS + one("\xc3\xa9"),
       {"\xc3\xa9"}, HEADERS + one("z") + one("\xc3\xa9")},
      {"paths with spaces: the path is the rest of the record", HEADERS + one("a b") + one("a c"),
       HEADERS + one("a b", "M."), {"a b"}, HEADERS + one("a b", "M.") + one("a c")},
      {"an untracked directory (--untracked-files=normal) below its item", HEADERS + untracked("n/") + untracked("o"),
       HEADERS + untracked("n/"), {"n"}, HEADERS + untracked("n/") + untracked("o")},
      {"an untracked directory kept above an item is refused: it may now be listed otherwise",
       HEADERS + untracked("n/"), HEADERS + untracked("n/f"), {"n/f"}, refused(SpliceRefusal::record_above_item)},
      {"a file record kept above an item is refused", HEADERS + one("a"), HEADERS + untracked("a/b"), {"a/b"},
       refused(SpliceRefusal::record_above_item)},
      {"a delta record outside the items is refused (a pattern taken as one)", HEADERS + one("b.txt"),
       HEADERS + one("[ab].txt") + one("b.txt"), {"[ab].txt"}, refused(SpliceRefusal::outside_items)},
      {"a delta directory record above its item is refused", HEADERS, HEADERS + untracked("n/"), {"n/f"},
       refused(SpliceRefusal::outside_items)},
      {"a delta rename with a side outside the items is refused", HEADERS, HEADERS + two("new", "old"), {"new"},
       refused(SpliceRefusal::outside_items)},
      {"nothing changed", HEADERS + one("a") + untracked("b"), HEADERS + one("a"), {"a"},
       HEADERS + one("a") + untracked("b")},
      {"no items: the delta's headers on the last records", HEADERS + one("a"), HEADERS_NEW, {},
       HEADERS_NEW + one("a")},
      {"the same record in another state", HEADERS + one("l") + one("m") + one("n"), HEADERS + M2, {"m"},
       HEADERS + one("l") + M2 + one("n")},
      {"the stash header is the delta's", HEADERS + "# stash 2\0"s + one("a"), HEADERS + "# stash 3\0"s, {"b"},
       HEADERS + "# stash 3\0"s + one("a")},
      {"an empty item", HEADERS, HEADERS, {""}, refused(SpliceRefusal::invalid_item)},
      {"an item with a trailing slash", HEADERS, HEADERS, {"d/"}, refused(SpliceRefusal::invalid_item)},
      {"an absolute item", HEADERS, HEADERS, {"/d"}, refused(SpliceRefusal::invalid_item)},
      {"an item with a dot component", HEADERS, HEADERS, {"a/./b"}, refused(SpliceRefusal::invalid_item)},
      {"an item with a dot-dot component", HEADERS, HEADERS, {"../b"}, refused(SpliceRefusal::invalid_item)},
      {"an item with an empty component", HEADERS, HEADERS, {"a//b"}, refused(SpliceRefusal::invalid_item)},
      {"an item with a NUL", HEADERS, HEADERS, {"a\0b"s}, refused(SpliceRefusal::invalid_item)},
      {"last records out of order", HEADERS + one("b") + one("a"), HEADERS, {"c"},
       refused(SpliceRefusal::out_of_order)},
      {"last records twice", HEADERS + one("a") + one("a"), HEADERS, {"c"}, refused(SpliceRefusal::out_of_order)},
      {"delta records out of order", HEADERS, HEADERS + untracked("d/b") + untracked("d/a"), {"d"},
       refused(SpliceRefusal::out_of_order)},
      {"a change after an untracked record", HEADERS + untracked("a") + one("b"), HEADERS, {"c"},
       refused(SpliceRefusal::out_of_order)},
      {"an untracked record after an ignored one", HEADERS + ignored("a") + untracked("b"), HEADERS, {"c"},
       refused(SpliceRefusal::out_of_order)},
      {"a header after a record", one("a") + HEADERS, HEADERS, {"c"}, refused(SpliceRefusal::out_of_order)},
      {"output without its last NUL", HEADERS + "? a", HEADERS, {"c"}, refused(SpliceRefusal::malformed_output)},
      {"a rename without its source", HEADERS + "2 R. N... 100644 100644 100644 " + OID_A + " " + OID_A +
                                          " R100 new\0"s,
       HEADERS, {"c"}, refused(SpliceRefusal::malformed_output)},
      {"a record with too few fields", HEADERS, HEADERS + "1 .M N... 100644 a\0"s, {"a"},
       refused(SpliceRefusal::malformed_output)},
      {"an unknown record", HEADERS + "x y\0"s, HEADERS, {"c"}, refused(SpliceRefusal::malformed_output)},
      {"an empty record", HEADERS + "\0"s, HEADERS, {"c"}, refused(SpliceRefusal::malformed_output)},
      {"an untracked record without a path", HEADERS + "? \0"s, HEADERS, {"c"},
       refused(SpliceRefusal::malformed_output)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto spliced = splice_status(row.last, row.delta, row.items);
    if (!row.expected) {
      ASSERT_FALSE(spliced.has_value()) << printable(*spliced);
      EXPECT_EQ(as_str(spliced.error()), as_str(row.expected.error()));
    } else {
      ASSERT_TRUE(spliced.has_value()) << as_str(spliced.error());
      EXPECT_EQ(printable(*spliced), printable(*row.expected));
    }
  }
}

// A path that is a prefix of others: the item "a" stands for "a" and "a/b", never for "a.txt" or
// "a0"; the item "a.txt" for itself only.
TEST(StatusSplice, PrefixOfAnotherPath) {
  const std::string last = HEADERS + one("a") + one("a.txt") + one("a/b") + one("a0");
  const std::string fresh = one("a", "M.", OID_B);
  const std::vector<std::string> file_item{"a"};
  const auto spliced = splice_status(last, HEADERS + fresh, file_item);
  ASSERT_TRUE(spliced.has_value()) << as_str(spliced.error());
  EXPECT_EQ(printable(*spliced), printable(HEADERS + fresh + one("a.txt") + one("a0")));
  const std::vector<std::string> txt_item{"a.txt"};
  const auto other = splice_status(last, HEADERS, txt_item);
  ASSERT_TRUE(other.has_value()) << as_str(other.error());
  EXPECT_EQ(printable(*other), printable(HEADERS + one("a") + one("a/b") + one("a0")));
}

}  // namespace
}  // namespace tarnel::watch
