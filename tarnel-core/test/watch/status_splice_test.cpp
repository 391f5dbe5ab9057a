// The splice, row by row (last output, delta output, items → what a complete read prints, or
// why it refuses), then against real git: a complete read before and after a change, the read
// limited to the change's items, and the splice of the two equal to the complete read after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "read/status.hpp"
#include "support/command.hpp"
#include "support/real_git.hpp"
#include "support/temp_dir.hpp"
#include "watch/reads/delta_items.hpp"
#include "watch/reads/status_splice.hpp"

namespace tarnel::watch {
namespace {

using namespace std::string_literals;

// Ids of 40 characters that differ in every digit. A record built with one never equals the same
// path's record built with the other, so a row shows whether the old or the fresh record ended up
// in the result. They stay above the header constants, which are built from them in order of
// declaration.
const std::string OID_A(40, 'a');
const std::string OID_B(40, 'b');
// The s suffix on the second piece is needed: as a plain C string it would end at its leading NUL
// and add nothing. The text ends with a NUL, so records can be appended directly.
const std::string HEADERS = "# branch.oid " + OID_A + "\0# branch.head main\0"s;
// Differs from HEADERS in each shared line and has one line more, so a result that kept or merged
// the old headers cannot compare equal.
const std::string HEADERS_NEW = "# branch.oid " + OID_B + "\0# branch.head other\0# branch.ab +0 -0\0"s;

// Records as git prints them; the object ids tell one version of a record from another.
std::string one(std::string_view path, std::string_view xy = ".M", const std::string& oid = OID_A) {
  // Eight spaces come before the path, which then runs to the NUL. That is how one("a b") stays a
  // single path with a space in it. The NUL is added as a char, since an empty C string would add
  // nothing.
  return "1 "s.append(xy) + " N... 100644 100644 100644 " + oid + " " + oid + " " + std::string(path) + '\0';
}
// A rename or copy takes two NUL-terminated pieces, the new path first and the path it came from
// second. Code that cuts the output at each NUL has to take both pieces as one record.
std::string two(std::string_view path, std::string_view orig, std::string_view xy = "R.") {
  // The score's letter is the first character of xy, so "R." gives R100 and "CM" gives C100. The
  // xy passed must not be empty and must begin with the letter of the pairing.
  return "2 "s.append(xy) + " N... 100644 100644 100644 " + OID_A + " " + OID_A + " " + xy.front() + "100 " +
         std::string(path) + '\0' + std::string(orig) + '\0';
}
// A conflict has one more mode and one more object id than an ordinary change, so ten spaces come
// before its path instead of eight.
std::string conflict(std::string_view path, std::string_view xy = "UU") {
  return "u "s.append(xy) + " N... 100644 100644 100644 100644 " + OID_A + " " + OID_A + " " + OID_A + " " +
         std::string(path) + '\0';
}
// These two kinds have no fields but the path. An untracked directory is written with its slash,
// as in untracked("n/"), which makes it a different record from a file named n.
std::string untracked(std::string_view path) { return "? "s.append(path) + '\0'; }
std::string ignored(std::string_view path) { return "! "s.append(path) + '\0'; }

struct Row {
  const char* why;
  std::string last;
  std::string delta;
  std::vector<std::string> items;
  // Holds either the complete bytes of the result or the reason for the refusal, so a row cannot
  // ask for both.
  std::expected<std::string, SpliceRefusal> expected;
};

// Makes NULs visible and ends a line at each, so a failed comparison shows one record per line; a
// rename takes two lines, one per side.
std::string printable(std::string_view bytes) {
  std::string text;
  // The string "? a" with its NUL becomes "? a\0" with a visible backslash and zero, then a line
  // break.
  for (const char c : bytes) text += c == '\0' ? std::string("\\0\n") : std::string(1, c);
  return text;
}

// Lets a row name a refusal where others give a string; the result converts to the error side of
// Row's expected.
std::unexpected<SpliceRefusal> refused(SpliceRefusal refusal) { return std::unexpected(refusal); }

// Runs no git, so a row can hold outputs that git would not print, such as records out of order.
// Take the directory row with item "d": d/x and d/y/z are dropped from the last output, d.txt and
// d0 stay because neither is d nor below d/, and the delta's d/y/z goes in between them. d/x is
// gone since the delta does not print it.
TEST(StatusSplice, EachRow) {
  const std::string M2 = one("m", ".M", OID_B);  // the same path in another state
  const std::vector<Row> rows = {
      {"a record of an item is replaced, the headers are the delta's",
       HEADERS + one("a") + one("b"),
       HEADERS_NEW + one("a", "M.", OID_B),
       {"a"},
       HEADERS_NEW + one("a", "M.", OID_B) + one("b")},
      {"an item the delta does not print loses its record",
       HEADERS + one("a") + one("b") + untracked("u"),
       HEADERS,
       {"b"},
       HEADERS + one("a") + untracked("u")},
      {"a new record goes to its place in byte order",
       HEADERS + one("a") + one("c"),
       HEADERS + one("b"),
       {"b"},
       HEADERS + one("a") + one("b") + one("c")},
      {"an untracked record comes after every change, an ignored one after every untracked",
       HEADERS + one("m") + untracked("m2") + ignored("m3"),
       HEADERS + one("z") + untracked("a") + ignored("a.log"),
       {"z", "a", "a.log"},
       HEADERS + one("m") + one("z") + untracked("a") + untracked("m2") + ignored("a.log") + ignored("m3")},
      {"a directory item replaces everything below it, not its siblings with the same prefix",
       HEADERS + one("d.txt") + one("d/x") + one("d/y/z") + one("d0") + untracked("d/u") + untracked("dz"),
       HEADERS + one("d/y/z", "D.") + untracked("d/new"),
       {"d"},
       HEADERS + one("d.txt") + one("d/y/z", "D.") + one("d0") + untracked("d/new") + untracked("dz")},
      {"a directory replaced by a file: its records go, the file's comes",
       HEADERS + one("a.txt") + one("a/b") + one("a/c") + one("b"),
       HEADERS + one("a/b", ".D") + one("a/c", ".D") + untracked("a"),
       {"a"},
       HEADERS + one("a.txt") + one("a/b", ".D") + one("a/c", ".D") + one("b") + untracked("a")},
      {"a rename with both sides in the items is replaced",
       HEADERS + one("a") + two("new", "old") + one("z"),
       HEADERS + two("new", "old", "RM"),
       {"new", "old"},
       HEADERS + one("a") + two("new", "old", "RM") + one("z")},
      {"a rename is sorted by its new side",
       HEADERS + one("b") + one("y"),
       HEADERS + two("c", "z"),
       {"c", "z"},
       HEADERS + one("b") + two("c", "z") + one("y")},
      {"a rename with only its new side in the items is refused",
       HEADERS + two("new", "old"),
       HEADERS + one("new", "A."),
       {"new"},
       refused(SpliceRefusal::pair_split)},
      {"a rename with only its old side in the items is refused",
       HEADERS + two("new", "old"),
       HEADERS,
       {"old"},
       refused(SpliceRefusal::pair_split)},
      {"a copy, source and copy in the items",
       HEADERS + two("copy", "orig", "C.") + one("orig"),
       HEADERS + two("copy", "orig", "CM") + one("orig", "M."),
       {"orig", "copy"},
       HEADERS + two("copy", "orig", "CM") + one("orig", "M.")},
      {"a copy whose source alone is in the items is refused",
       HEADERS + two("copy", "orig", "C.") + one("orig"),
       HEADERS + one("orig"),
       {"orig"},
       refused(SpliceRefusal::pair_split)},
      {"a rename both sides in one directory item",
       HEADERS + two("d/new", "d/old") + one("e"),
       HEADERS + two("d/new", "d/old", "RM"),
       {"d"},
       HEADERS + two("d/new", "d/old", "RM") + one("e")},
      {"conflicts come after every other change, sorted among themselves",
       HEADERS + one("a") + one("e") + conflict("c") + untracked("a0"),
       HEADERS + one("b") + conflict("b0", "AA") + conflict("c", "UD"),
       {"b", "b0", "c"},
       HEADERS + one("a") + one("b") + one("e") + conflict("b0", "AA") + conflict("c", "UD") + untracked("a0")},
      {"a conflict before a change is out of order",
       HEADERS + conflict("a") + one("b"),
       HEADERS,
       {"c"},
       refused(SpliceRefusal::out_of_order)},
      {"names with pattern bytes, a leading colon and non-ASCII bytes are only themselves",
       HEADERS + one("*.c") + one(":x") + one("?") + one("[ab].txt") + one("b.txt") + one("\xc3\xa9") + one("\xff"),
       HEADERS + one("*.c", "M.") + one(":x", "M.") + one("[ab].txt", "M.") + one("\xff", "M."),
       {"[ab].txt", "*.c", ":x", "?", "\xff"},
       HEADERS + one("*.c", "M.") + one(":x", "M.") + one("[ab].txt", "M.") + one("b.txt") + one("\xc3\xa9") +
           one("\xff", "M.")},
      {"bytes above 0x7f sort after ASCII, as strcmp orders them",
       HEADERS + one("z"),
       HEADERS + one("\xc3\xa9"),
       {"\xc3\xa9"},
       HEADERS + one("z") + one("\xc3\xa9")},
      {"paths with spaces: the path is the rest of the record",
       HEADERS + one("a b") + one("a c"),
       HEADERS + one("a b", "M."),
       {"a b"},
       HEADERS + one("a b", "M.") + one("a c")},
      {"an untracked directory (--untracked-files=normal) below its item",
       HEADERS + untracked("n/") + untracked("o"),
       HEADERS + untracked("n/"),
       {"n"},
       HEADERS + untracked("n/") + untracked("o")},
      {"an untracked directory kept above an item is refused: it may now be listed otherwise",
       HEADERS + untracked("n/"),
       HEADERS + untracked("n/f"),
       {"n/f"},
       refused(SpliceRefusal::record_above_item)},
      {"a file record kept above an item is refused",
       HEADERS + one("a"),
       HEADERS + untracked("a/b"),
       {"a/b"},
       refused(SpliceRefusal::record_above_item)},
      {"a delta record outside the items is refused (a pattern taken as one)",
       HEADERS + one("b.txt"),
       HEADERS + one("[ab].txt") + one("b.txt"),
       {"[ab].txt"},
       refused(SpliceRefusal::outside_items)},
      {"a delta directory record above its item is refused",
       HEADERS,
       HEADERS + untracked("n/"),
       {"n/f"},
       refused(SpliceRefusal::outside_items)},
      {"a delta rename with a side outside the items is refused",
       HEADERS,
       HEADERS + two("new", "old"),
       {"new"},
       refused(SpliceRefusal::outside_items)},
      {"nothing changed",
       HEADERS + one("a") + untracked("b"),
       HEADERS + one("a"),
       {"a"},
       HEADERS + one("a") + untracked("b")},
      {"no items: the delta's headers on the last records",
       HEADERS + one("a"),
       HEADERS_NEW,
       {},
       HEADERS_NEW + one("a")},
      {"the same record in another state",
       HEADERS + one("l") + one("m") + one("n"),
       HEADERS + M2,
       {"m"},
       HEADERS + one("l") + M2 + one("n")},
      {"the stash header is the delta's",
       HEADERS + "# stash 2\0"s + one("a"),
       HEADERS + "# stash 3\0"s,
       {"b"},
       HEADERS + "# stash 3\0"s + one("a")},
      {"an empty item", HEADERS, HEADERS, {""}, refused(SpliceRefusal::invalid_item)},
      {"an item with a trailing slash", HEADERS, HEADERS, {"d/"}, refused(SpliceRefusal::invalid_item)},
      {"an absolute item", HEADERS, HEADERS, {"/d"}, refused(SpliceRefusal::invalid_item)},
      {"an item with a dot component", HEADERS, HEADERS, {"a/./b"}, refused(SpliceRefusal::invalid_item)},
      {"an item with a dot-dot component", HEADERS, HEADERS, {"../b"}, refused(SpliceRefusal::invalid_item)},
      {"an item with an empty component", HEADERS, HEADERS, {"a//b"}, refused(SpliceRefusal::invalid_item)},
      {"an item with a NUL", HEADERS, HEADERS, {"a\0b"s}, refused(SpliceRefusal::invalid_item)},
      {"last records out of order",
       HEADERS + one("b") + one("a"),
       HEADERS,
       {"c"},
       refused(SpliceRefusal::out_of_order)},
      {"last records twice", HEADERS + one("a") + one("a"), HEADERS, {"c"}, refused(SpliceRefusal::out_of_order)},
      {"delta records out of order",
       HEADERS,
       HEADERS + untracked("d/b") + untracked("d/a"),
       {"d"},
       refused(SpliceRefusal::out_of_order)},
      {"a change after an untracked record",
       HEADERS + untracked("a") + one("b"),
       HEADERS,
       {"c"},
       refused(SpliceRefusal::out_of_order)},
      {"an untracked record after an ignored one",
       HEADERS + ignored("a") + untracked("b"),
       HEADERS,
       {"c"},
       refused(SpliceRefusal::out_of_order)},
      {"a header after a record", one("a") + HEADERS, HEADERS, {"c"}, refused(SpliceRefusal::out_of_order)},
      {"output without its last NUL", HEADERS + "? a", HEADERS, {"c"}, refused(SpliceRefusal::malformed_output)},
      {"a rename without its source",
       HEADERS + "2 R. N... 100644 100644 100644 " + OID_A + " " + OID_A + " R100 new\0"s,
       HEADERS,
       {"c"},
       refused(SpliceRefusal::malformed_output)},
      {"a record with too few fields",
       HEADERS,
       HEADERS + "1 .M N... 100644 a\0"s,
       {"a"},
       refused(SpliceRefusal::malformed_output)},
      {"an unknown record", HEADERS + "x y\0"s, HEADERS, {"c"}, refused(SpliceRefusal::malformed_output)},
      {"an empty record", HEADERS + "\0"s, HEADERS, {"c"}, refused(SpliceRefusal::malformed_output)},
      {"an untracked record without a path",
       HEADERS + "? \0"s,
       HEADERS,
       {"c"},
       refused(SpliceRefusal::malformed_output)},
  };
  for (const Row& row : rows) {
    // Puts the row's text into each failure below, which would otherwise point at the same few
    // lines for the whole table.
    SCOPED_TRACE(row.why);
    const auto spliced = splice_status(row.last, row.delta, row.items);
    if (!row.expected) {
      // Has to be an ASSERT: the next line reads error(), which is undefined when the splice
      // returned a value. It also ends the test, so the rows after this one do not run.
      ASSERT_FALSE(spliced.has_value()) << printable(*spliced);
      // Compared as text so that a failure names both refusals.
      EXPECT_EQ(as_str(spliced.error()), as_str(row.expected.error()));
    } else {
      // Guards the dereference below in the same way, and prints the refusal that came instead of
      // a result.
      ASSERT_TRUE(spliced.has_value()) << as_str(spliced.error());
      EXPECT_EQ(printable(*spliced), printable(*row.expected));
    }
  }
}

// A path that is a prefix of others: the item "a" stands for "a" and "a/b", never for "a.txt" or
// "a0"; the item "a.txt" for itself only.
TEST(StatusSplice, PrefixOfAnotherPath) {
  // In byte order '.' is 0x2E, '/' is 0x2F and '0' is 0x30, so a.txt stands between a and a/b. The
  // records that belong to item "a" are therefore not one unbroken run, and a splice that cut out
  // a single range would take a.txt with them.
  const std::string last = HEADERS + one("a") + one("a.txt") + one("a/b") + one("a0");
  const std::string fresh = one("a", "M.", OID_B);
  const std::vector<std::string> file_item{"a"};
  // The delta prints a but not a/b. Both fall under the item, so a is replaced and a/b disappears,
  // while a.txt and a0 are carried over.
  const auto spliced = splice_status(last, HEADERS + fresh, file_item);
  ASSERT_TRUE(spliced.has_value()) << as_str(spliced.error());
  EXPECT_EQ(printable(*spliced), printable(HEADERS + fresh + one("a.txt") + one("a0")));
  // The opposite case: the item is the longer name and the delta has no records. Exactly one
  // record goes, and the shorter name a is untouched.
  const std::vector<std::string> txt_item{"a.txt"};
  const auto other = splice_status(last, HEADERS, txt_item);
  ASSERT_TRUE(other.has_value()) << as_str(other.error());
  EXPECT_EQ(printable(*other), printable(HEADERS + one("a") + one("a/b") + one("a0")));
}

namespace fs = std::filesystem;

// A small repository whose complete read, before each change, already holds modified, staged,
// renamed, untracked and ignored records, and names that are patterns or magic as pathspecs.
class StatusSpliceOnGit : public testing::Test {
 public:
  // Skipping here also keeps the test body from running. top_ is set before the first git command
  // because run_git uses it as the working directory.
  void SetUp() override {
    if (git_.empty()) GTEST_SKIP() << "no git on PATH";
    top_ = repo_.path();
    git({"init", "-q", "-b", "main", top_});
  }

  // An empty repository again, in the same place.
  void start_over() {
    // Empties the directory without removing it, so top_ stays valid. The .git directory goes too,
    // with its index and commits, which is why init has to follow.
    for (const fs::directory_entry& entry : fs::directory_iterator(top_)) fs::remove_all(entry.path());
    git({"init", "-q", "-b", "main", top_});
  }

  // Returns the result without judging the exit status, so a command that is meant to fail, like
  // the conflicting merge, can be run through it.
  test::CommandResult run_git(const std::vector<std::string>& args, bool literal = false,
                              const std::string& below = "") {
    // A copy, so the variables added for one command do not pile up in the fixture's environment.
    EnvList env = real_git_.env;
    // With optional locks off, status does not write refreshed file times back to the index. The
    // reads being compared thus leave the repository as they found it.
    env.insert(env.end(), {{"LC_ALL", "C"}, {"GIT_OPTIONAL_LOCKS", "0"}});
    // Without this, git would read the item [ab].txt as a pattern that also matches b.txt, and
    // take :colon for pathspec magic. The delta would then hold records outside its items, which
    // the splice refuses.
    if (literal) env.push_back({"GIT_LITERAL_PATHSPECS", "1"});
    return test::run_git_as_author(git_, args, env, below.empty() ? top_ : top_ + "/" + below);
  }

  // The ASSERT returns from this helper only, not from the test that called it. Tests that build
  // on make_base therefore check HasFatalFailure afterwards.
  void git(const std::vector<std::string>& args) {
    const test::CommandResult result = run_git(args);
    ASSERT_EQ(result.raw_status, 0) << "git " << testing::PrintToString(args);
  }

  // The watcher's status command, run `below` the top level when given.
  std::string status(const std::vector<std::string>& extra, const std::vector<std::string>& items = {},
                     bool limited = false, const std::string& below = "") {
    // The -z form ends records with NUL and leaves paths unquoted, so a name like the non-ASCII
    // one arrives as its raw bytes. Both the complete and the limited read start from these same
    // arguments, since a differing option would show up as a difference in the splice.
    std::vector<std::string> args{"status", "--porcelain=v2", "--branch", "--no-ahead-behind", "-z"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The items count only when limited is set. An empty list after "--" would limit nothing, so
    // git would print a complete read.
    if (limited) {
      // Ends the options, so that what follows is taken as paths.
      args.emplace_back("--");
      args.insert(args.end(), items.begin(), items.end());
    }
    const test::CommandResult result = run_git(args, true, below);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(result.raw_status, 0) << "git " << testing::PrintToString(args);
    return result.out;
  }

  // Creates the parent directories and replaces the old content. A file standing where a parent
  // directory is needed must be removed first, as the change from file ab to ab/x does.
  void write(const std::string& relative, const std::string& bytes) {
    const fs::path file = fs::path(top_) / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Takes a directory with everything below it, and a path that does not exist is no error.
  void remove(const std::string& relative) { fs::remove_all(fs::path(top_) / relative); }

  void make_base() {
    for (const char* name : {"a.txt", "a/b", "a/c/d", "a0", "ab", "[ab].txt", "b.txt", "*.c", "?x", ":colon",
                             "\xc3\xa9.txt", "dir/one", "dir/two", "keep/k"}) {
      // The content includes the name, so no two of these files have equal bytes. The change that
      // restores b.txt relies on this exact text.
      write(name, std::string("committed ") + name + "\n");
    }
    write("old.txt", "a file long enough that its rename is found by content, line one\nline two\nthree\n");
    write(".gitignore", "*.log\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    // Modified before any change is applied, so b.txt already has a record when [ab].txt is
    // edited. A mix-up of the two names would show.
    write("b.txt", "modified\n");
    write("u1", "untracked\n");
    write("dir/new", "untracked\n");
    write("a/c/e", "untracked\n");
    // fold has nothing tracked in it, so with --untracked-files=normal git prints the single
    // record fold/ for it. A later change at fold/u2 then lies below an existing record, a case
    // the splice refuses unless the planned items cover the directory.
    write("fold/u1", "untracked\n");
    write("ign/x.log", "ignored\n");
    write("x.log", "ignored\n");
    write("keep/y.log", "ignored\n");
    // Leaves a staged rename in the starting state, so each change is also spliced around a record
    // with two paths.
    git({"mv", "old.txt", "ren.txt"});
  }

  // Stays above git_, which is a reference into it and is initialized from it.
  test::RealGit real_git_;
  const std::string& git_ = real_git_.program;
  std::string top_;
  test::TempDir repo_;
};

// A step applied to the fixture and the paths it touches. For the edit of ren.txt that list has
// just the new side; old.txt has to be added by delta_pathspec, because the splice refuses a
// rename with one side in the items.
struct Change {
  const char* why;
  std::function<void(StatusSpliceOnGit&)> apply;
  std::vector<std::string> changed;  // as the journal names them
};

// Turns the command-line argument into the value delta_pathspec expects, so the plan and the git
// command agree on the mode. Any other text gives all.
UntrackedFiles untracked_mode(std::string_view argument) {
  if (argument == "--untracked-files=normal") return UntrackedFiles::normal;
  if (argument == "--untracked-files=no") return UntrackedFiles::no;
  return UntrackedFiles::all;
}

// Runs 20 changes with 4 sets of options, each in a repository built anew, so no change sees what
// another left behind.
TEST_F(StatusSpliceOnGit, SpliceEqualsTheCompleteReadAfterEachChange) {
  using S = StatusSpliceOnGit;
  const std::vector<Change> changes = {
      {"a tracked file edited", [](S& t) { t.write("a.txt", "edited\n"); }, {"a.txt"}},
      {"a new untracked file beside tracked ones", [](S& t) { t.write("a/new", "new\n"); }, {"a/new"}},
      {"a tracked file deleted", [](S& t) { t.remove("a/b"); }, {"a/b"}},
      {"a tracked file made executable",
       [](S& t) { fs::permissions(fs::path(t.top_) / "a.txt", fs::perms::owner_exec, fs::perm_options::add); },
       {"a.txt"}},
      {"an edit of [ab].txt leaves b.txt to itself", [](S& t) { t.write("[ab].txt", "edited\n"); }, {"[ab].txt"}},
      {"names with *, ? and a leading colon edited",
       [](S& t) {
         t.write("*.c", "edited\n");
         t.write("?x", "edited\n");
         t.write(":colon", "edited\n");
       },
       {"*.c", "?x", ":colon"}},
      {"a non-ASCII name edited", [](S& t) { t.write("\xc3\xa9.txt", "edited\n"); }, {"\xc3\xa9.txt"}},
      {"the new side of a staged rename edited",
       [](S& t) {
         // Appends a line in the worktree only. The index keeps the renamed bytes, so the rename
         // stays staged while its new side is also modified.
         t.write("ren.txt",
                 "a file long enough that its rename is found by content, line one\nline two\nthree\nfour\n");
       },
       {"ren.txt"}},
      {"a file where the old side of a staged rename was",
       [](S& t) { t.write("old.txt", "another file\n"); },
       {"old.txt"}},
      {"a directory replaced by a file",
       [](S& t) {
         // Removes a/b, a/c/d and the untracked a/c/e in one go. The single item "a" then has to
         // account for deleted files below it and for the new file at its own path.
         t.remove("a");
         t.write("a", "now a file\n");
       },
       {"a"}},
      {"a file replaced by a directory",
       [](S& t) {
         // The tracked file has to go first, since a directory cannot be made where it stands.
         t.remove("ab");
         t.write("ab/x", "below\n");
       },
       {"ab"}},
      {"a directory named by the journal",
       [](S& t) {
         // One item covers four outcomes: an edited file, a deleted one, a new one, and an
         // untracked file whose record must vanish without a replacement.
         t.write("dir/one", "edited\n");
         t.remove("dir/two");
         t.write("dir/three", "new\n");
         t.remove("dir/new");
       },
       {"dir"}},
      {"more changes in one directory than are asked one by one",
       [](S& t) {
         // Twelve new files and keep/k make 13 changed paths. The ignored keep/y.log is not among
         // them, yet its record must still be there when --ignored is given.
         for (int i = 0; i < 12; ++i) t.write("keep/deep/f" + std::to_string(i), "new\n");
         t.write("keep/k", "edited\n");
       },
       {"keep/deep/f0", "keep/deep/f1", "keep/deep/f2", "keep/deep/f3", "keep/deep/f4", "keep/deep/f5", "keep/deep/f6",
        "keep/deep/f7", "keep/deep/f8", "keep/deep/f9", "keep/deep/f10", "keep/deep/f11", "keep/k"}},
      {"an untracked file deleted", [](S& t) { t.remove("u1"); }, {"u1"}},
      {"a modified file edited back to its committed bytes",
       [](S& t) { t.write("b.txt", "committed b.txt\n"); },
       {"b.txt"}},
      {"new untracked directories", [](S& t) { t.write("n/x/y", "new\n"); }, {"n", "n/x", "n/x/y"}},
      {"a new file in a directory of untracked files only", [](S& t) { t.write("fold/u2", "new\n"); }, {"fold/u2"}},
      {"a new file in a directory of ignored files only", [](S& t) { t.write("ign/new", "new\n"); }, {"ign/new"}},
      {"a new ignored file and a new untracked one",
       [](S& t) {
         // The .gitignore pattern *.log matches the first file and not the second, so two
         // neighbouring names end up in different groups of the output.
         t.write("keep/z.log", "ignored\n");
         t.write("keep/z", "untracked\n");
       },
       {"keep/z.log", "keep/z"}},
      {"nothing changed at the items", [](S&) {}, {"dir/one", "zz"}},
  };
  // The untracked mode comes first in each list because the loop passes extra.front() to
  // untracked_mode.
  const std::vector<std::vector<std::string>> variants = {{"--untracked-files=all"},
                                                          {"--untracked-files=all", "--ignored"},
                                                          {"--untracked-files=no"},
                                                          {"--untracked-files=normal"}};
  for (const Change& change : changes) {
    for (const std::vector<std::string>& extra : variants) {
      SCOPED_TRACE(std::string(change.why) + " with " + testing::PrintToString(extra));
      start_over();
      make_base();
      // A failed git command inside make_base ends only the helper, so the test has to stop here
      // itself instead of comparing outputs of a half-built repository.
      ASSERT_FALSE(HasFatalFailure());
      const std::string before = status(extra);
      // Planned before the change is applied, from the old output and the changed names alone, so
      // the plan cannot depend on what the new state looks like.
      const auto planned = delta_pathspec(before, change.changed, false, untracked_mode(extra.front()));
      ASSERT_TRUE(planned.has_value()) << as_str(planned.error());
      const std::vector<std::string>& items = *planned;
      // Makes sure the staged rename was really detected. If git had printed an add and a delete
      // instead, the rename cases would pass without testing anything.
      ASSERT_NE(before.find("2 R. "), std::string::npos) << printable(before);
      change.apply(*this);
      // The complete and the limited read follow each other with no change in between, so they
      // describe the same state and any difference comes from the plan or the splice.
      const std::string after = status(extra);
      const std::string delta = status(extra, items, true);
      const auto spliced = splice_status(before, delta, items);
      ASSERT_TRUE(spliced.has_value()) << as_str(spliced.error()) << "\nbefore:\n"
                                       << printable(before) << "delta:\n"
                                       << printable(delta);
      EXPECT_EQ(printable(*spliced), printable(after)) << "before:\n" << printable(before);
      // Equal bytes already imply a correct splice; this also shows that the status parser accepts
      // them.
      EXPECT_TRUE(parse_status_output(*spliced).has_value());
    }
  }
}

// On the staged rename, a delta asked about its new side alone prints an added file where the
// complete read prints the rename: the splice must not take it.
TEST_F(StatusSpliceOnGit, RenameAskedByOneSideIsRefused) {
  // The items are written by hand here and do not come from delta_pathspec, which is what lets a
  // rename be asked about by one side.
  make_base();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> extra{"--untracked-files=all"};
  const std::string before = status(extra);
  write("ren.txt", "edited\n");
  const std::vector<std::string> items{"ren.txt"};
  const std::string delta = status(extra, items, true);
  // Limited to ren.txt, git does not see that old.txt was deleted and has nothing to pair the new
  // file with. The check proves the delta really has the misleading record before the refusal is
  // tested.
  ASSERT_NE(delta.find("1 A"), std::string::npos) << printable(delta);
  const auto spliced = splice_status(before, delta, items);
  ASSERT_FALSE(spliced.has_value());
  EXPECT_EQ(as_str(spliced.error()), as_str(SpliceRefusal::pair_split));
}

// Conflicts: the u records of a stopped merge, one of them edited in the worktree, another
// file beside them.
TEST_F(StatusSpliceOnGit, ConflictsEditedInTheWorktree) {
  // c.txt and d.txt exist in the common base and are changed on both branches, which gives
  // conflicts. both.txt is added on each branch with different content, hence the AA record, and
  // e.txt is left alone so it can take an ordinary change later.
  write("c.txt", "base\n");
  write("d.txt", "base\n");
  write("e.txt", "base\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  git({"checkout", "-q", "-b", "other"});
  write("c.txt", "theirs\n");
  write("d.txt", "theirs\n");
  write("both.txt", "theirs\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "theirs"});
  git({"checkout", "-q", "main"});
  write("c.txt", "ours\n");
  write("d.txt", "ours\n");
  write("both.txt", "ours\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "ours"});
  // Calls run_git directly because git() would fail the test on the non-zero status that a
  // conflicting merge returns.
  EXPECT_NE(run_git({"merge", "-q", "other"}).raw_status, 0) << "the merge was meant to conflict";
  const std::vector<std::string> extra{"--untracked-files=all"};
  const std::string before = status(extra);
  ASSERT_NE(before.find("u AA "), std::string::npos) << printable(before);
  // Without git add the path stays unmerged, so c.txt keeps its conflict record. d.txt is neither
  // edited nor listed in the items, and its record must be carried over from the last output.
  write("c.txt", "resolved, not added\n");
  // Gives a new ordinary record, which has to be placed before the conflicts although e.txt sorts
  // after both.txt and c.txt by name.
  write("e.txt", "edited\n");
  write("both.txt", "resolved\n");
  const std::vector<std::string> items{"both.txt", "c.txt", "e.txt"};
  const std::string after = status(extra);
  const auto spliced = splice_status(before, status(extra, items, true), items);
  ASSERT_TRUE(spliced.has_value()) << as_str(spliced.error());
  EXPECT_EQ(printable(*spliced), printable(after));
}

// A watcher of a subdirectory runs git there: the items, relative to the top level like the
// output's paths, are given to git from its working directory.
TEST_F(StatusSpliceOnGit, DeltaReadFromASubdirectory) {
  make_base();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> extra{"--untracked-files=all"};
  // Two levels down, so that a.txt and [ab].txt lie outside the working directory and a/c/d inside
  // it.
  const std::string below = "a/c";
  const std::string before = status(extra, {}, false, below);
  write("a.txt", "edited\n");
  write("a/c/d", "edited\n");
  write("[ab].txt", "edited\n");
  const std::vector<std::string> changed{"a.txt", "a/c/d", "[ab].txt"};
  const auto items = delta_pathspec(before, changed, false, UntrackedFiles::all);
  ASSERT_TRUE(items.has_value()) << as_str(items.error());
  // Git gets the items converted for its working directory, while the splice below gets them
  // unconverted, because the paths in the output are relative to the top level. Swapping the two
  // forms would make the items miss their records.
  const std::string delta = status(extra, pathspec_arguments(*items, below), true, below);
  const auto spliced = splice_status(before, delta, *items);
  ASSERT_TRUE(spliced.has_value()) << as_str(spliced.error()) << "\n" << printable(delta);
  EXPECT_EQ(printable(*spliced), printable(status(extra, {}, false, below)));
}

// With an intent-to-add entry git pairs worktree files by content: deleting a file of the same
// bytes makes the complete read print a rename that the delta limited to the deleted file cannot.
// The splice cannot see it in the bytes; the pathspec refuses such a tree.
TEST_F(StatusSpliceOnGit, IntentToAddMakesTheCompleteRead) {
  // Both files get exactly these bytes, which is what lets git pair the deleted one with the new
  // one.
  const std::string bytes = "the same bytes in two files, enough of them to be paired by content\n";
  write("gone.txt", bytes);
  write("other.txt", "other\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  write("new.txt", bytes);
  // Records the path in the index without its content, so status prints new.txt as added in the
  // worktree and not as untracked.
  git({"add", "-N", "new.txt"});
  const std::vector<std::string> extra{"--untracked-files=all"};
  const std::string before = status(extra);
  ASSERT_NE(before.find("1 .A "), std::string::npos) << printable(before);
  remove("gone.txt");
  const std::string after = status(extra);
  // Confirms that the complete read now has one rename record in place of the separate record for
  // new.txt.
  ASSERT_NE(after.find("2 .R "), std::string::npos) << printable(after);
  const std::vector<std::string> changed{"gone.txt"};
  // The splice succeeds here: it keeps the old record of new.txt and takes the deletion of
  // gone.txt from the delta. Each record is valid and within the items, so nothing in the input
  // gives a reason to refuse.
  const auto spliced = splice_status(before, status(extra, changed, true), changed);
  ASSERT_TRUE(spliced.has_value());
  // The result has two ordinary records where the complete read has one rename, so success of the
  // splice alone does not prove equality. The planning step has to rule this tree out.
  EXPECT_NE(*spliced, after);
  // Given the same old output and changed path, the planner refuses, so a caller that plans first
  // reads completely and never reaches the splice above.
  const auto items = delta_pathspec(before, changed, false, UntrackedFiles::all);
  ASSERT_FALSE(items.has_value()) << testing::PrintToString(*items);
  EXPECT_EQ(as_str(items.error()), as_str(CompleteRead::intent_to_add));
}

}  // namespace
}  // namespace tarnel::watch
