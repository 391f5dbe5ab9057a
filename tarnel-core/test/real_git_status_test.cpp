// The parser against what an installed git really writes, in small repositories made here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "read/status.hpp"
#include "support/command.hpp"
#include "support/entries.hpp"
#include "support/real_git.hpp"
#include "support/runtime.hpp"
#include "support/status_pieces.hpp"
#include "tarnel/read.hpp"

namespace tarnel {
namespace {

using test::entry_from;
using test::entry_path;
using test::entry_path_bytes;

namespace fs = std::filesystem;

// Each test gets its own directory under TARNEL_TEST_TMPDIR and builds a repository there by
// running git through git() or git_in(). The raw status bytes then go to the parser: status()
// parses them and also runs the checks on cut input, while detailed_status() parses them with and
// without details and compares the two. git init is left to the tests, because some need another
// branch name or object format.
class RealGitStatusTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running. TearDown still runs with root_ empty, so it
    // must cope with there being nothing to remove.
    if (real_git_.program.empty()) GTEST_SKIP() << "no git on PATH";
    fs::create_directories(TARNEL_TEST_TMPDIR);
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string.
    // root_ is taken from it only after the call has succeeded.
    std::string pattern = std::string(TARNEL_TEST_TMPDIR) + "/real-git-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The repository sits one level below root_, so a test can put helper files beside it without
    // git listing them as untracked.
    repo_ = root_ / "repo";
    fs::create_directories(repo_);
  }

  void TearDown() override {
    // With an error_code, remove_all reports a failure instead of throwing, so a cleanup problem
    // does not fail a test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // `argv` (its program looked up on PATH) in `dir`, in the C locale.
  test::CommandResult run(const fs::path& dir, std::vector<std::string> argv) const {
    argv.front() = test::find_program(argv.front(), real_git_.path);
    // The environment is copied because real_git_ is shared by all calls in a test, and LC_ALL is
    // added to this one run only.
    EnvList env = real_git_.env;
    env.push_back({"LC_ALL", "C"});
    return test::run_command(argv, env, dir.string());
  }

  // A git command that must succeed; returns its standard output.
  std::string git(std::vector<std::string> args) {
    // The identity comes from the command line, so commits do not depend on a configured user. For
    // example, {"init", "-q"} becomes git -c user.name=t -c user.email=t@t init -q.
    args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@t"});
    const test::CommandResult result = run(repo_, args);
    // EXPECT rather than ASSERT, since the ASSERT macros cannot be used in a function that returns
    // a value. After a failure the test goes on with whatever output there was.
    EXPECT_EQ(result.raw_status, 0) << "git " << testing::PrintToString(args);
    return result.out;
  }

  // Creates missing parent directories and replaces any earlier content. The temporary stream is
  // closed at the end of its statement, so the next git command sees the whole file.
  void write(const std::string& relative, const std::string& content) {
    const fs::path file = repo_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  // On main, a conflicted merge of a branch "other" that changed `file` as main did too;
  // `file` is committed first when the repository does not have it yet.
  void merge_conflict(const std::string& file) {
    // A caller that committed the file itself keeps its own base. The commits below use -a, which
    // would also take in other pending edits to tracked files, so call this before making changes
    // that should stay uncommitted.
    if (!fs::exists(repo_ / file)) {
      write(file, "base\n");
      git({"add", file});
      git({"commit", "-q", "-m", "base"});
    }
    git({"checkout", "-q", "-b", "other"});
    write(file, "theirs\n");
    git({"commit", "-q", "-am", "theirs"});
    git({"checkout", "-q", "main"});
    // Both branches now replace the same single line of their common base, which git cannot merge
    // by itself.
    write(file, "ours\n");
    git({"commit", "-q", "-am", "ours"});
    // Goes through run() and not git(), because git() would record the expected non-zero exit as a
    // failure.
    const test::CommandResult merge = run(repo_,
                                          {"git", "-c", "user.name=t", "-c", "user.email=t@t", "merge", "-q", "other"});
    EXPECT_NE(merge.raw_status, 0) << "the merge was meant to conflict";
  }

  // rev-parse ends its output with a newline, which has to go before the id can equal the parsed
  // head.
  std::string head_id() {
    std::string id = git({"rev-parse", "HEAD"});
    while (!id.empty() && id.back() == '\n') {
      id.pop_back();
    }
    return id;
  }

  std::string status_output() {
    // With -z, paths arrive unquoted and end in NUL, and a rename's source follows as a field of
    // its own. --untracked-files=all lists the files inside an untracked directory instead of the
    // directory alone. --no-ahead-behind makes git write "+? -?" instead of counting commits when
    // the branch and its upstream differ.
    return git({"status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind", "-z"});
  }

  WorktreeState status() {
    const std::string raw = status_output();
    auto parsed = parse_status_output(raw);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message) << " for " << testing::PrintToString(raw);
    // The same bytes go through the cut check in both modes, so each test that calls status()
    // exercises it on its own repository as well.
    test::expect_every_cut_gives_the_whole(raw);
    test::expect_every_cut_gives_the_whole(raw, ParseOptions{.details = true});
    // If parsing failed, the failure is already recorded and the caller gets an empty state to
    // compare against.
    return parsed ? std::move(*parsed) : WorktreeState{};
  }

  // The status with details, checked to be the plain one besides them.
  WorktreeState detailed_status() {
    const std::string raw = status_output();
    auto detailed = parse_status_output(raw, ParseOptions{.details = true});
    const auto plain = parse_status_output(raw);
    // The last condition catches a parse that succeeded but ignored the option. The empty state
    // returned then has no details, so callers should assert that details are there before using
    // them.
    if (!detailed || !plain || !detailed->details) {
      ADD_FAILURE() << "not parsed with and without details: " << testing::PrintToString(raw);
      return {};
    }
    // Dropping the details must leave exactly the plain state: asking for them may add information
    // but not alter the paths, the counts or the fingerprint.
    WorktreeState stripped = *detailed;
    stripped.details.reset();
    EXPECT_EQ(stripped, *plain) << testing::PrintToString(raw);
    return std::move(*detailed);
  }

  // A git command that must succeed, in another directory than the repository.
  void git_in(const fs::path& dir, std::vector<std::string> args) {
    // Git can refuse to clone a submodule from a local path unless the file protocol is allowed,
    // and the submodule test does just that.
    args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "protocol.file.allow=always"});
    EXPECT_EQ(run(dir, args).raw_status, 0) << "git " << testing::PrintToString(args);
  }

  test::RealGit real_git_;
  fs::path root_;
  fs::path repo_;
};

// For comparisons in which order does not matter. Duplicates are kept, so a path reported twice
// still makes a difference.
std::vector<std::string> sorted(const PathList& list) {
  std::vector<std::string> paths(list.begin(), list.end());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(RealGitStatusTest, NoCommitsWithUntrackedNamesOfEveryKind) {
  git({"init", "-q", "-b", "main"});
  write("with space.txt", "a");
  write("dir/nested file.txt", "b");
  write("d\xC3\xBC/\xC3\xBCn\xC3\xAF \xE2\x82\xAC.txt", "c");
  write(" leading and trailing ", "d");
  // The byte FF can never occur in valid UTF-8, yet it is a legal file name byte on Linux.
  write("bad\xFFname", "e");
  write(".gitignore", "*.o\n");
  write("ignored.o", "f");

  const WorktreeState state = status();
  // Before the first commit there is no id to report, but the branch already has its name.
  EXPECT_FALSE(state.head.has_value());
  EXPECT_EQ(state.branch, "main");
  // Seven files were written, but ignored.o matches the *.o pattern, which leaves six. The
  // .gitignore file is itself untracked and counts.
  EXPECT_EQ(state.dirty_count, 6U);
  // Valid UTF-8 and the outer spaces come through unchanged, while the lone FF byte appears as
  // U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(sorted(state.paths),
            sorted({"with space.txt", "dir/nested file.txt", "d\xC3\xBC/\xC3\xBCn\xC3\xAF \xE2\x82\xAC.txt",
                    " leading and trailing ", "bad\xEF\xBF\xBDname", ".gitignore"}));
}

TEST_F(RealGitStatusTest, CleanTreeFingerprintIsDigestOfTheRawOutput) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "a");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "one"});

  // Calls the parser directly, because the digest has to be taken over the very bytes that were
  // parsed.
  const std::string raw = status_output();
  const auto parsed = parse_status_output(raw);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->dirty_count, 0U);
  EXPECT_TRUE(parsed->paths.empty());
  EXPECT_EQ(parsed->head, head_id());
  EXPECT_EQ(parsed->branch, "main");

  // Written to root_, outside the repository, and in binary mode so the NUL separators and
  // newlines stay as they are.
  std::ofstream(root_ / "raw", std::ios::binary) << raw;
  const test::CommandResult digest = run(root_, {"sha256sum", "raw"});
  ASSERT_EQ(digest.raw_status, 0);
  // sha256sum prints 64 hex digits followed by the file name, so the first 64 characters are the
  // digest.
  EXPECT_EQ(parsed->status_fingerprint, digest.out.substr(0, 64));
}

TEST_F(RealGitStatusTest, StagedRenameAndOtherChanges) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "some content long enough to be recognised as the same file\n");
  write("b.txt", "b\n");
  write("c.txt", "c\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "one"});
  git({"mv", "a.txt", "renamed a.txt"});
  write("b.txt", "b changed\n");
  git({"rm", "-q", "c.txt"});
  write("d.txt", "d\n");
  git({"add", "d.txt"});
  write("new dir/u.txt", "u\n");

  const WorktreeState state = status();
  EXPECT_EQ(state.head, head_id());
  EXPECT_EQ(state.branch, "main");
  // The five are the rename, the edited b.txt, the removed c.txt, the added d.txt and the
  // untracked u.txt.
  EXPECT_EQ(state.dirty_count, 5U) << "a rename counts once";
  ASSERT_EQ(state.paths.size(), 6U) << "a rename adds its path and its source";
  const auto renamed = std::find(state.paths.begin(), state.paths.end(), "renamed a.txt");
  ASSERT_NE(renamed, state.paths.end());
  // Without this check the next line could read past the end if the new path were last in the
  // list.
  ASSERT_NE(renamed + 1, state.paths.end());
  EXPECT_EQ(*(renamed + 1), "a.txt") << "the source follows the new path";
  EXPECT_EQ(sorted(state.paths), sorted({"renamed a.txt", "a.txt", "b.txt", "c.txt", "d.txt", "new dir/u.txt"}));
}

TEST_F(RealGitStatusTest, MergeConflictIsAnUnmergedEntry) {
  git({"init", "-q", "-b", "main"});
  write("f.txt", "base\n");
  write("g.txt", "g\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "base"});
  // f.txt is already committed, so the helper adds no base commit of its own. The unchanged g.txt
  // must not appear in the status.
  merge_conflict("f.txt");
  // A conflicted merge leaves HEAD on main's own commit.
  const std::string main_id = head_id();

  const WorktreeState state = status();
  EXPECT_EQ(state.head, main_id);
  EXPECT_EQ(state.branch, "main");
  EXPECT_EQ(state.dirty_count, 1U);
  EXPECT_EQ(state.paths, PathList{"f.txt"});
}

TEST_F(RealGitStatusTest, CountsTallyWhatGitShows) {
  git({"init", "-q", "-b", "main"});
  // Every file holds its own name, so the contents differ and git pairs renamed.txt with d.txt,
  // not with the deleted c.txt.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) write(name, std::string(name) + "\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "files"});
  // This comes before the other changes, since the helper's commits and merge need a tree without
  // pending edits.
  merge_conflict("f.txt");                         // UU
  write("new.txt", "new\n");
  git({"add", "new.txt"});                         // A.
  write("a.txt", "staged\n");
  git({"add", "a.txt"});
  write("a.txt", "and changed again\n");           // MM
  fs::remove(repo_ / "b.txt");                     // .D
  git({"rm", "-q", "c.txt"});                      // D.
  git({"mv", "d.txt", "renamed.txt"});             // R.
  fs::remove(repo_ / "e.txt");
  fs::create_symlink("a.txt", repo_ / "e.txt");    // .T
  write("u.txt", "untracked\n");                   // ?

  const std::string raw = status_output();
  auto counted = parse_status_output(raw, ParseOptions{.counts = true});
  ASSERT_TRUE(counted.has_value()) << counted.error().message << " for " << testing::PrintToString(raw);
  ASSERT_TRUE(counted->counts.has_value());
  const StatusCounts& counts = *counted->counts;
  // The four are new.txt, a.txt, c.txt and the rename. The conflicted f.txt is not among them,
  // although both its letters are set. One entry can add to several tallies: c.txt is both staged
  // and deleted.
  EXPECT_EQ(counts.staged, 4U) << testing::PrintToString(raw);
  // Only a.txt, which counts once although it is modified in the index and again in the worktree.
  EXPECT_EQ(counts.modified, 1U);
  // b.txt is deleted in the worktree only and c.txt in the index; both count here.
  EXPECT_EQ(counts.deleted, 2U);
  EXPECT_EQ(counts.renamed, 1U);
  EXPECT_EQ(counts.copied, 0U);
  EXPECT_EQ(counts.type_changed, 1U);
  EXPECT_EQ(counts.conflicted, 1U);
  EXPECT_EQ(counts.untracked, 1U);
  EXPECT_EQ(counts.submodules, 0U);
  test::expect_every_cut_gives_the_whole(raw, ParseOptions{.counts = true});
}

TEST_F(RealGitStatusTest, DetachedHeadHasNoBranch) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "a");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "one"});
  git({"checkout", "-q", "--detach"});
  write("a.txt", "changed");

  const WorktreeState state = status();
  EXPECT_EQ(state.head, head_id());
  // Git writes "(detached)" in place of a branch name, and that text must not be taken for a
  // branch.
  EXPECT_FALSE(state.branch.has_value());
  EXPECT_EQ(state.dirty_count, 1U);
  EXPECT_EQ(state.paths, PathList{"a.txt"});
}

TEST_F(RealGitStatusTest, Sha256RepositoryHas64DigitIds) {
  git({"init", "-q", "-b", "trunk", "--object-format=sha256"});
  write("a.txt", "a");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "one"});
  write("a.txt", "changed");

  const WorktreeState state = status();
  ASSERT_TRUE(state.head.has_value());
  // A SHA-1 id has 40 hex digits. The entry for a.txt carries ids of the longer form too, so
  // finding its path below shows that they are read past correctly.
  EXPECT_EQ(state.head->size(), 64U);
  EXPECT_EQ(state.head, head_id());
  EXPECT_EQ(state.branch, "trunk");
  EXPECT_EQ(state.paths, PathList{"a.txt"});
}

// One entry as a test reads it back: kind, path, source and the two letters.
struct Seen {
  EntryKind kind;
  std::string path;
  std::string from;
  // The index letter and then the worktree letter, with '.' for an unchanged side, as in "A.";
  // empty for an untracked entry.
  std::string letters;

  friend bool operator==(const Seen&, const Seen&) = default;
  // googletest finds this by argument-dependent lookup and uses it to print the entries when a
  // comparison fails.
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << static_cast<int>(s.kind) << " " << testing::PrintToString(s.path) << " <- " << testing::PrintToString(s.from)
        << " '" << s.letters << "'";
  }
};

// Needs state.details to be set. Names are looked up by entry index, and the result keeps the
// order of the entries, so comparisons against it check the order as well.
std::vector<Seen> seen(const WorktreeState& state) {
  std::vector<Seen> out;
  for (std::size_t i = 0; i < state.details->entries.size(); ++i) {
    const StatusEntry& entry = state.details->entries[i];
    std::string letters;
    // A NUL index letter marks an entry without letters. Copying it would put NUL characters into
    // the string, which would then not equal the expected empty one.
    if (entry.index != '\0') letters = {entry.index, entry.worktree};
    out.push_back({entry.kind, std::string(entry_path(state, i)), std::string(entry_from(state, i)), letters});
  }
  return out;
}

// The entry at `path`, which the test expects to be there.
const StatusEntry* find_entry(const WorktreeState& state, std::string_view path) {
  // The returned pointer refers into the state, so the state must outlive it.
  for (std::size_t i = 0; i < state.details->entries.size(); ++i) {
    if (entry_path(state, i) == path) return &state.details->entries[i];
  }
  // The failure is recorded here, but the caller still has to check for null before using the
  // result.
  ADD_FAILURE() << "no entry for " << path;
  return nullptr;
}

TEST_F(RealGitStatusTest, DetailsTellAConflictFromAStagedAdd) {
  git({"init", "-q", "-b", "main"});
  merge_conflict("f.txt");
  write("g.txt", "new\n");
  git({"add", "g.txt"});
  write("h.txt", "untracked\n");

  const WorktreeState state = detailed_status();
  ASSERT_TRUE(state.details);
  // f.txt comes after g.txt because git lists ordinary changes first, then unmerged entries, then
  // untracked files.
  EXPECT_EQ(seen(state), (std::vector<Seen>{{EntryKind::changed, "g.txt", "", "A."},
                                            {EntryKind::unmerged, "f.txt", "", "UU"},
                                            {EntryKind::untracked, "h.txt", "", ""}}));
  for (const StatusEntry& entry : state.details->entries) {
    EXPECT_FALSE(entry.submodule.has_value());
    EXPECT_EQ(entry.score, 0U);
  }
  EXPECT_FALSE(state.details->upstream.has_value());
  EXPECT_FALSE(state.details->upstream_in_sync.has_value());
}

// git status finds copies only when configured to; its command line stays the same, so the
// repository's configuration asks for them, under either name git reads.
TEST_F(RealGitStatusTest, DetailsCarryRenameAndCopyScores) {
  for (const std::string key : {"diff.renames", "status.renames"}) {
    SCOPED_TRACE(key);
    std::error_code ignored;
    // Removing the repository also removes its configuration, so the second key is tried without
    // the first one still set.
    fs::remove_all(repo_, ignored);
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
    std::string moved;
    std::string copied;
    // Ten lines per file leave the similarity high after one of them is changed, and the different
    // wording keeps the two files from being matched with each other.
    for (int i = 1; i <= 10; ++i) {
      moved += "line " + std::to_string(i) + " of the file that moves\n";
      copied += "line " + std::to_string(i) + " of the file that is copied\n";
    }
    write("a.txt", moved);
    write("b.txt", copied);
    git({"add", "."});
    git({"commit", "-q", "-m", "one"});
    git({"mv", "a.txt", "moved a.txt"});
    // replace() edits moved in place and returns it. Only the third of the ten lines changes, so
    // git still sees a rename, but one that is not exact.
    write("moved a.txt", moved.replace(moved.find("line 3 "), 7, "line three "));
    write("copy of b.txt", copied);
    write("b.txt", copied + "more\n");  // copies are looked for among changed files only
    git({"add", "-A"});
    git({"config", key, "copies"});

    const WorktreeState state = detailed_status();
    ASSERT_TRUE(state.details);
    EXPECT_EQ(seen(state), (std::vector<Seen>{{EntryKind::changed, "b.txt", "", "M."},
                                              {EntryKind::copied, "copy of b.txt", "b.txt", "C."},
                                              {EntryKind::renamed, "moved a.txt", "a.txt", "R."}}));
    const StatusEntry* copy = find_entry(state, "copy of b.txt");
    const StatusEntry* rename = find_entry(state, "moved a.txt");
    ASSERT_TRUE(copy && rename);
    // The copy equals b.txt as committed, and that is the version git compares with, so the line
    // added to b.txt does not lower the score.
    EXPECT_EQ(copy->score, 100U);
    // The similarity as git's own diff reports it ("R088\ta.txt\tmoved a.txt").
    const std::string diff = git({"diff", "--cached", "--name-status", "-C", "--", "a.txt", "moved a.txt"});
    ASSERT_TRUE(diff.starts_with("R")) << diff;
    // In "R088\t..." the tab is at index 4, so substr(1, 3) gives "088", which stoul reads in base
    // ten as 88.
    EXPECT_EQ(rename->score, std::stoul(diff.substr(1, diff.find('\t') - 1))) << diff;
    EXPECT_LT(rename->score, 100U);
    EXPECT_EQ(state.dirty_count, 3U);
    // b.txt appears twice, once for its own change and once as the source of the copy. The copy,
    // the renamed file and a.txt make up the five.
    EXPECT_EQ(state.paths.size(), 5U);
  }
}

TEST_F(RealGitStatusTest, DetailsShowWhatChangedInASubmodule) {
  const fs::path upstream = root_ / "sub-upstream";
  // Beside the repository rather than in it, so it can be cloned as a submodule without showing up
  // as untracked.
  fs::create_directories(upstream);
  git_in(upstream, {"init", "-q", "-b", "main"});
  std::ofstream(upstream / "s.txt") << "s\n";
  git_in(upstream, {"add", "s.txt"});
  git_in(upstream, {"commit", "-q", "-m", "s"});
  git({"init", "-q", "-b", "main"});
  git_in(repo_, {"submodule", "add", "-q", upstream.string(), "sub"});
  git({"commit", "-q", "-m", "with sub"});
  ASSERT_TRUE(detailed_status().details->entries.empty());

  std::ofstream(repo_ / "sub" / "s.txt") << "changed\n";
  // The submodule's HEAD moves past the commit recorded in the outer repository, which is what
  // sets the first flag.
  git_in(repo_ / "sub", {"commit", "-q", "-am", "new commit"});
  WorktreeState state = detailed_status();
  ASSERT_TRUE(state.details);
  ASSERT_EQ(seen(state), (std::vector<Seen>{{EntryKind::changed, "sub", "", ".M"}}));
  EXPECT_EQ(state.details->entries[0].submodule, (SubmoduleFlags{true, false, false}));

  // The changes pile up from step to step, so the first flag stays set while the untracked file
  // sets the third.
  std::ofstream(repo_ / "sub" / "untracked inside") << "u\n";
  state = detailed_status();
  ASSERT_TRUE(state.details);
  ASSERT_EQ(seen(state), (std::vector<Seen>{{EntryKind::changed, "sub", "", ".M"}}));
  EXPECT_EQ(state.details->entries[0].submodule, (SubmoduleFlags{true, false, true}));

  // An uncommitted edit to a tracked file sets the remaining, second flag.
  std::ofstream(repo_ / "sub" / "s.txt") << "changed again\n";
  state = detailed_status();
  ASSERT_TRUE(state.details);
  EXPECT_EQ(state.details->entries[0].submodule, (SubmoduleFlags{true, true, true}));
  // However much changes inside the submodule, the outer repository reports it as one entry.
  EXPECT_EQ(state.details->entries.size(), 1U);
}

TEST_F(RealGitStatusTest, DetailsKeepTheBytesOfNamesThatAreNotUtf8) {
  const std::string tracked_name = "tracked \xFF\xFE.txt";
  const std::string untracked_name = "caf\xE9 \xF0\x90\x80.txt";  // Latin-1, then a cut sequence
  git({"init", "-q", "-b", "main"});
  write(tracked_name, "before\n");
  write("plain.txt", "plain\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "one"});
  write(tracked_name, "after\n");
  write("plain.txt", "changed\n");
  write(untracked_name, "u\n");

  const WorktreeState state = detailed_status();
  ASSERT_TRUE(state.details);
  ASSERT_EQ(state.details->entries.size(), 3U);
  std::vector<std::string> opened;
  for (std::size_t i = 0; i < state.details->entries.size(); ++i) {
    const std::optional<std::string_view> bytes = entry_path_bytes(*state.details, i);
    if (entry_path(state, i) == "plain.txt") {
      // The text of a valid UTF-8 name is already exact, so no separate bytes are kept for it.
      EXPECT_FALSE(bytes.has_value());
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << entry_path(state, i);
    // The text has replacement characters where the name was invalid, so only the kept bytes can
    // be used to open the file.
    EXPECT_NE(*bytes, entry_path(state, i));
    EXPECT_FALSE(fs::exists(repo_ / std::string(entry_path(state, i)))) << "the text names no file";
    std::ifstream file(repo_ / std::string(*bytes), std::ios::binary);
    ASSERT_TRUE(file.is_open()) << "the bytes name the file";
    opened.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    EXPECT_FALSE(entry_path_bytes(*state.details, i, true).has_value());
  }
  std::sort(opened.begin(), opened.end());
  // Reading the contents back proves that each set of bytes led to the right file; plain.txt was
  // skipped above.
  EXPECT_EQ(opened, (std::vector<std::string>{"after\n", "u\n"}));
}

TEST_F(RealGitStatusTest, DetailsTellWhetherTheUpstreamIsInSync) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "a\n");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "one"});
  WorktreeState state = detailed_status();
  ASSERT_TRUE(state.details);
  EXPECT_FALSE(state.details->upstream.has_value()) << "no upstream yet";
  EXPECT_FALSE(state.details->upstream_in_sync.has_value());

  // The new branch starts at the current commit, so main and its upstream are equal at first.
  git({"branch", "-q", "up"});
  git({"branch", "-q", "--set-upstream-to=up"});
  state = detailed_status();
  ASSERT_TRUE(state.details);
  EXPECT_EQ(state.details->upstream, "up");
  EXPECT_EQ(state.details->upstream_in_sync, true) << "equal: +0 -0";

  // This commit moves main only and leaves "up" one commit behind.
  write("a.txt", "b\n");
  git({"commit", "-q", "-am", "two"});
  state = detailed_status();
  ASSERT_TRUE(state.details);
  EXPECT_EQ(state.details->upstream, "up");
  EXPECT_EQ(state.details->upstream_in_sync, false) << "diverged: +? -?";

  // Deletes the branch but not main's upstream setting, so there is a name left and nothing to
  // compare with.
  git({"branch", "-q", "-D", "up"});
  state = detailed_status();
  ASSERT_TRUE(state.details);
  EXPECT_EQ(state.details->upstream, "up") << "git still names the configured upstream";
  EXPECT_FALSE(state.details->upstream_in_sync.has_value()) << "gone: no ab header";
}

// The option reaches the parser through a whole read, and stays off by default.
TEST_F(RealGitStatusTest, ReadWorktreeKeepsDetailsOnlyWhenAsked) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "a\n");
  ReadOptions options;
  // The read gets the same environment as the fixture's own git commands.
  options.env = real_git_.env;
  const auto plain = test::run_to_completion(read_worktree(repo_.string(), options));
  // Only this option differs between the two reads and the repository is not touched in between,
  // so any other difference in the results would come from the option.
  options.details = true;
  const auto detailed = test::run_to_completion(read_worktree(repo_.string(), options));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  ASSERT_TRUE(detailed.has_value()) << detailed.error().message;
  EXPECT_FALSE(plain->details.has_value());
  ASSERT_TRUE(detailed->details.has_value());
  ASSERT_EQ(detailed->details->entries.size(), 1U);
  EXPECT_EQ(detailed->details->entries[0].kind, EntryKind::untracked);
  WorktreeState stripped = *detailed;
  stripped.details.reset();
  EXPECT_EQ(stripped, *plain);
}

}  // namespace
}  // namespace tarnel
