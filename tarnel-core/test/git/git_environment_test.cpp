/*
 * Checks which variables from a base environment a read hands to git, which it drops and which it
 * forces. The first tests run the name check, the status arguments and the environment builder
 * against tables of cases. A further test lets a read start a fake git that copies its own
 * environment block to a file, so what is compared is what arrived in the child. The last fixture
 * builds two real repositories and gives the same variables once to git directly and once to a
 * read: git must react, or the row proves nothing, and the read must not.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git_environment.hpp"
#include "support/command.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/process_check.hpp"
#include "support/real_git.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "tarnel/read.hpp"

namespace tarnel {
namespace {

using namespace std::string_literals;
using test::FakeGit;

// Spelled out here rather than taken from the header, so that a change to the table in
// the code has to be a deliberate change to this list too.
const EnvList FORCED = {
    {"LC_ALL", "C"}, {"GIT_PAGER", "cat"}, {"PAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"},
};

std::string lower(std::string_view name) {
  std::string out(name);
  // std::tolower takes an int that must be EOF or fit in an unsigned char; a plain char may be
  // negative, so it is cast first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every other letter lower case: GiT_DiR.
std::string mixed(std::string_view name) {
  std::string out(name);
  // Counts positions and not letters, so an underscore takes a turn too: PAGER becomes PaGeR, and
  // GIT_INDEX_FILE becomes GiT_InDeX_FiLe.
  for (std::size_t i = 1; i < out.size(); i += 2) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// The forced pairs go after the kept ones, and the tests compare whole lists, so this also fixes
// where git_environment has to put them.
EnvList with_forced(EnvList kept) {
  kept.insert(kept.end(), FORCED.begin(), FORCED.end());
  return kept;
}

// git reads its variables case-sensitively, so only the exact spelling changes what it
// does; the other spellings go too, for platforms whose environment folds case.
TEST(IsScrubbedEnvNameTest, AnyAsciiCaseOfANameAndNothingAroundIt) {
  for (const std::string_view name : {"GIT_DIR", "GIT_INDEX_FILE", "GIT_CONFIG_PARAMETERS", "PAGER"}) {
    EXPECT_TRUE(is_scrubbed_env_name(name)) << name;
    EXPECT_TRUE(is_scrubbed_env_name(lower(name))) << lower(name);
    EXPECT_TRUE(is_scrubbed_env_name(mixed(name))) << mixed(name);
    // One byte more or less is another name.
    EXPECT_FALSE(is_scrubbed_env_name(std::string(name) + "_")) << name << "_";
    // This relies on no name in the loop being another scrubbed name once its last byte is gone:
    // GIT_DIR becomes GIT_DI, PAGER becomes PAGE.
    EXPECT_FALSE(is_scrubbed_env_name(name.substr(0, name.size() - 1))) << name << " less one";
    // Built with append: GCC 12 misreports "literal" + std::string under -Wrestrict.
    EXPECT_FALSE(is_scrubbed_env_name(std::string(" ").append(name))) << "space before " << name;
    // Adding the character appends a real NUL byte, so the name is one byte longer. A comparison
    // that went through C strings would stop at that byte and take it for the listed name.
    EXPECT_FALSE(is_scrubbed_env_name(std::string(name) + '\0')) << name << " with a NUL";
  }
}

struct NameCase {
  std::string name;
  bool scrubbed;
};

// A numbered name is scrubbed when the prefix, in whatever ASCII case, is followed by one or more
// ASCII digits and nothing else. Leading zeros count as digits, as in 007. The 30-digit number
// fits no 64-bit integer, so a check that parsed the number instead of looking at its characters
// would trip over it.
TEST(IsScrubbedEnvNameTest, NumberedFamiliesAndLookAlikes) {
  const std::vector<NameCase> cases = {
      {"GIT_CONFIG_KEY_0", true},
      {"GIT_CONFIG_VALUE_12", true},
      {"git_config_key_007", true},
      {"Git_Config_Value_9", true},
      {"GIT_CONFIG_KEY_123456789012345678901234567890", true},
      {"GIT_CONFIG_KEY_", false},
      {"GIT_CONFIG_VALUE_", false},
      {"GIT_CONFIG_KEY_1A", false},
      {"GIT_CONFIG_KEY_A1", false},
      {"GIT_CONFIG_KEY_-1", false},
      {"GIT_CONFIG_KEY_+1", false},
      {"GIT_CONFIG_KEY_ 1", false},
      {"GIT_CONFIG_KEY_1 ", false},
      {"GIT_CONFIG_KEY0", false},
      {"GIT_CONFIG_KEYS_0", false},
      {"GIT_CONFIG_VALUE0", false},
      {"GIT_CONFIG_KEY_\xD9\xA1", false},      // ARABIC-INDIC DIGIT ONE
      {"GIT_CONFIG_KEY_\xEF\xBC\x91", false},  // FULLWIDTH DIGIT ONE
      {"GIT_CONFIGX", false},
      {"GIT_CONFIG_", false},
      {"GIT_CONFIG_GLOBAL", false},
      {"GIT_CONFIG_SYSTEM", false},
      {"GIT_CONFIG_NOSYSTEM", false},
      {"GIT_EXEC_PATH", false},
      {"GIT_SSH", false},
      {"GIT_SSH_COMMAND", false},
      {"HOME", false},
      {"PATH", false},
      {"XGIT_DIR", false},
      {"", false},
      // Only ASCII letters change case: dotless i and dotted capital I are not "I".
      {"G\xC4\xB1T_D\xC4\xB1R", false},
      {"G\xC4\xB0T_D\xC4\xB0R", false},
      // Not UTF-8: passes whatever it resembles.
      {"GIT_DIR\xFF", false},
      {"\xFF", false},
      {"git_dir\xC3", false},
      {"GIT_\xC1\x84IR", false},
      {"GIT_CONFIG_KEY_1\x80", false},
  };
  for (const NameCase& c : cases) {
    // Some names hold bytes that are not valid UTF-8, so the failure message prints them through
    // test::escaped and not raw.
    EXPECT_EQ(is_scrubbed_env_name(c.name), c.scrubbed) << test::escaped(c.name);
  }
}

// The lists are compared whole, so the place of an argument counts as well as its presence. The
// submodule argument comes right after the untracked one and is left out when not given;
// --show-stash comes right before the untracked one.
TEST(GitStatusArgsTest, EachChoiceTakesTheUntrackedArgumentsPlaceAndAddsOnlyItsOwn) {
  using V = std::vector<std::string>;
  struct Case {
    UntrackedFiles untracked;
    IgnoreSubmodules submodules;
    V args;
  };
  const std::array cases{
      Case{UntrackedFiles::all, IgnoreSubmodules::not_given,
           V{"status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind", "-z"}},
      Case{UntrackedFiles::normal, IgnoreSubmodules::not_given,
           V{"status", "--porcelain=v2", "--branch", "--untracked-files=normal", "--no-ahead-behind", "-z"}},
      Case{UntrackedFiles::no, IgnoreSubmodules::not_given,
           V{"status", "--porcelain=v2", "--branch", "--untracked-files=no", "--no-ahead-behind", "-z"}},
      Case{UntrackedFiles::all, IgnoreSubmodules::none,
           V{"status", "--porcelain=v2", "--branch", "--untracked-files=all", "--ignore-submodules=none",
             "--no-ahead-behind", "-z"}},
      Case{UntrackedFiles::all, IgnoreSubmodules::untracked,
           V{"status", "--porcelain=v2", "--branch", "--untracked-files=all", "--ignore-submodules=untracked",
             "--no-ahead-behind", "-z"}},
      Case{UntrackedFiles::normal, IgnoreSubmodules::dirty,
           V{"status", "--porcelain=v2", "--branch", "--untracked-files=normal", "--ignore-submodules=dirty",
             "--no-ahead-behind", "-z"}},
      Case{UntrackedFiles::no, IgnoreSubmodules::all,
           V{"status", "--porcelain=v2", "--branch", "--untracked-files=no", "--ignore-submodules=all",
             "--no-ahead-behind", "-z"}},
  };
  for (const Case& c : cases) {
    // The stash field is not named here and keeps its default. The expected lists have no
    // --show-stash, so they also show that the default is off.
    EXPECT_EQ(git_status_args({.untracked_files = c.untracked, .ignore_submodules = c.submodules}), c.args);
  }
  EXPECT_EQ(git_status_args({.stash = true, .untracked_files = UntrackedFiles::no}),
            (V{"status", "--porcelain=v2", "--branch", "--show-stash", "--untracked-files=no", "--no-ahead-behind",
               "-z"}));
}

TEST(GitEnvironmentTest, EmptyBaseGivesExactlyTheForcedPairsInOrder) {
  EXPECT_EQ(git_environment(EnvList{}), FORCED);
  // The sizes are asserted before the loop because it indexes the header's table by the length of
  // the list above; with a shorter table it would read past the end.
  ASSERT_EQ(FORCED_GIT_ENV.size(), FORCED.size());
  for (std::size_t i = 0; i < FORCED.size(); ++i) {
    EXPECT_EQ(FORCED_GIT_ENV[i].name, FORCED[i].name);
    EXPECT_EQ(FORCED_GIT_ENV[i].value, FORCED[i].value);
  }
}

struct BaseCase {
  std::string_view name;
  EnvList base;
  EnvList expected;
};

// Name matching ignores case for dropped and forced names alike: git_work_tree goes like GIT_DIR,
// and an inherited git_pager gives way to the forced GIT_PAGER. Of the six variables in the second
// case only LANG is left. A repeated name that is not scrubbed is passed through twice, since the
// builder does not settle duplicates.
TEST(GitEnvironmentTest, ScrubbedNamesGoForcedOnesGiveWayAndTheRestStaysInOrderUntouched) {
  const std::vector<BaseCase> cases = {
      {
          .name = "scrubbed names dropped, the rest kept in order, untouched",
          .base = {{"A", "1"},
                   {"GIT_DIR", "/elsewhere/.git"},
                   {"git_work_tree", "/elsewhere"},
                   {"B", "two words = and more"},
                   {"Git_Config_Count", "1"},
                   {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                   {"GIT_CONFIG_VALUE_12", "x"},
                   {"git_config_key_007", "y"},
                   {"GIT_CONFIG_KEY_", "kept"},
                   {"GIT_CONFIG_KEY_1A", "kept"},
                   {"GIT_CONFIG_VALUE_", "kept"},
                   {"GIT_CONFIGX", "kept"},
                   {"GIT_CONFIG_GLOBAL", "/home/u/.gitconfig"},
                   {"GIT_EXEC_PATH", "/usr/lib/git-core"},
                   {"GIT_SSH", "ssh"},
                   {"HOME", "/home/u"},
                   {"EMPTY", ""},
                   {"\xFFNAME", "\xFE value"},
                   {"PATH", "/usr/local/bin:/usr/bin"}},
          .expected = with_forced({{"A", "1"},
                                   {"B", "two words = and more"},
                                   {"GIT_CONFIG_KEY_", "kept"},
                                   {"GIT_CONFIG_KEY_1A", "kept"},
                                   {"GIT_CONFIG_VALUE_", "kept"},
                                   {"GIT_CONFIGX", "kept"},
                                   {"GIT_CONFIG_GLOBAL", "/home/u/.gitconfig"},
                                   {"GIT_EXEC_PATH", "/usr/lib/git-core"},
                                   {"GIT_SSH", "ssh"},
                                   {"HOME", "/home/u"},
                                   {"EMPTY", ""},
                                   {"\xFFNAME", "\xFE value"},
                                   {"PATH", "/usr/local/bin:/usr/bin"}}),
      },
      {
          .name = "inherited forced names give way to the forced values",
          .base = {{"PAGER", "less"},
                   {"LC_ALL", "de_DE.UTF-8"},
                   {"git_pager", "more"},
                   {"Git_Terminal_Prompt", "1"},
                   {"git_optional_locks", "1"},
                   {"LANG", "de_DE.UTF-8"}},
          .expected = with_forced({{"LANG", "de_DE.UTF-8"}}),
      },
      {
          .name = "duplicate names both stay in the list",
          .base = {{"DUP", "first"}, {"OTHER", "x"}, {"DUP", "second"}},
          .expected = with_forced({{"DUP", "first"}, {"OTHER", "x"}, {"DUP", "second"}}),
      },
  };
  for (const BaseCase& c : cases) EXPECT_EQ(git_environment(c.base), c.expected) << c.name;
}

// Replaces the process environment for the guard's lifetime.
class ProcessEnvironment {
 public:
  // The pointers lead into the strings owned by entries_, so they are taken after the vector has
  // been moved into place, and entries_ must not change from then on.
  explicit ProcessEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    // Code that walks environ stops at a null pointer, so the array must end with one.
    pointers_.push_back(nullptr);
    // Only the pointer is swapped. The previous block stays as it was and is current again once
    // the destructor puts the pointer back.
    saved_ = environ;
    environ = pointers_.data();
  }
  ~ProcessEnvironment() { environ = saved_; }
  // A copy would hold pointers into the strings of the original and would put environ back a
  // second time.
  ProcessEnvironment(const ProcessEnvironment&) = delete;
  ProcessEnvironment& operator=(const ProcessEnvironment&) = delete;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  char** saved_ = nullptr;
};

// An entry is split at its first equals sign: TARNEL_B==v= gives the value =v=, and TARNEL_C=
// gives an empty value that is kept. NO_SEPARATOR has no equals sign and is left out. GIT_DIR and
// PAGER go just as they do from a base that was given.
TEST(GitEnvironmentTest, AbsentBaseTakesTheProcessEnvironment) {
  EnvList env;
  {
    // The guard lives in its own block, so the real environment is back before the comparison runs
    // and prints. The list is declared outside the block to outlast it.
    const ProcessEnvironment process(
        {"TARNEL_A=1", "NO_SEPARATOR", "GIT_DIR=/elsewhere", "TARNEL_B==v=", "PAGER=less", "TARNEL_C="});
    env = git_environment(std::nullopt);
  }
  EXPECT_EQ(env, with_forced({{"TARNEL_A", "1"}, {"TARNEL_B", "=v="}, {"TARNEL_C", ""}}));
}

class GitEnvironmentSeenByGitTest : public test::LeakCheckedTest {};

TEST_F(GitEnvironmentSeenByGitTest, GitSeesTheScrubbedBaseAndTheForcedPairsOnly) {
  // /proc/$$/environ holds the block the shell was started with, untouched by what the shell sets
  // later. The tools are named by absolute path because PATH here holds just the fake's own
  // directory. The status text has to follow, or the read would have nothing to parse.
  const FakeGit git(
      "/bin/cat /proc/$$/environ > \"$OUT/environ\"\n"
      "/bin/cat \"$OUT/status\"");
  git.put("status", test::MINIMAL_STATUS);
  ReadOptions options = git.options();
  options.env = git.env({
      {"DUP", "first"},
      {"GIT_DIR", "/elsewhere/.git"},
      {"\xFFODD", "v\xFE"},
      {"DUP", "second"},
      {"PAGER", "less"},
      {"GIT_CONFIG_KEY_0", "core.pager"},
  });
  // The fake answers from a file and does not look at its directory, so the root will do although
  // it is no repository.
  const auto result = test::run_to_completion(read_worktree("/", std::move(options)));
  ASSERT_TRUE(result.has_value()) << testing::PrintToString(result);

  // Nothing of this process's own environment reaches git, and of a name given twice
  // only the later value.
  const std::vector<EnvPair> expected = test::sorted({
      {"PATH", git.bin_dir()},
      {"DUP", "second"},
      {"\xFFODD", "v\xFE"},
      {"LC_ALL", "C"},
      {"GIT_PAGER", "cat"},
      {"PAGER", "cat"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_OPTIONAL_LOCKS", "0"},
  });
  EXPECT_EQ(test::parse_environ_block(test::read_file(git.out("environ"))), expected);
}

// What each variable that redirects git would do, shown on git itself, and that a read
// given it reads the tree as if it were not there.
class ScrubbedVariablesTest : public test::LeakCheckedTest {
 public:
  void SetUp() override {
    test::LeakCheckedTest::SetUp();
    // GTEST_SKIP returns from SetUp, so nothing below runs without a git, and the test body is
    // skipped too.
    if (git_.empty()) GTEST_SKIP() << "no git on PATH";
    // Both repositories have the same shape but different content in tracked.txt. Their commit ids
    // therefore differ, and git shows the id with --branch, so an answer from the wrong repository
    // can be told apart.
    for (const std::string& dir : {repo(), other()}) {
      test::make_dir(dir);
      git({"init", "-q", "-b", "main", dir});
      test::write_file(dir + "/tracked.txt", dir == repo() ? "repo\n" : "other\n");
      git({"-C", dir, "add", "-A"});
      git({"-C", dir, "commit", "-q", "-m", "one"});
    }
    // Written after the commit, so the tree has one untracked and one changed file. Without them
    // there would be little for a redirected git to hide or alter.
    test::make_dir(repo() + "/sub");
    test::write_file(repo() + "/sub/untracked.txt", "u");
    test::write_file(repo() + "/tracked.txt", "changed\n");
    // The helper files lie beside the repositories and not inside them, where they would show up
    // as untracked files themselves.
    test::write_file(root_.file("ignore-everything"), "*\n");
    test::write_file(root_.file("empty-index"), "");
    test::make_dir(root_.file("no-objects"));
  }

  std::string repo() const { return root_.file("repo"); }
  std::string other() const { return root_.file("other"); }
  // HOME is the temporary directory and the system configuration is switched off, so the settings
  // of whoever runs the tests cannot change what git reports.
  EnvList base() const { return {{"HOME", root_.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"PATH", path_}}; }

  test::CommandResult git(const std::vector<std::string>& args, EnvList extra = {}, const std::string& cwd = "/") {
    EnvList env = base();
    env.insert(env.end(), extra.begin(), extra.end());
    return test::run_git_as_author(git_, args, std::move(env), cwd);
  }
  // git status as a read runs it, straight from git with `extra` in its environment.
  test::CommandResult status(const std::string& cwd, EnvList extra) {
    // These are the arguments that the first row of the argument test expects. They have to stay
    // in step with it for the comparison between git and a read to mean something.
    return git({"status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind", "-z"},
               std::move(extra), cwd);
  }
  std::expected<WorktreeState, ReadFailure> read(const std::string& dir, EnvList extra) {
    ReadOptions options;
    EnvList env = base();
    env.insert(env.end(), extra.begin(), extra.end());
    options.env = std::move(env);
    return test::run_to_completion(read_worktree(dir, std::move(options)));
  }

  // These members are public because the rows of the table below reach root_ from outside the
  // class.
  test::TempDir root_;
  test::RealGit real_git_;
  // Both references point into real_git_, so they have to be declared after it. An empty program
  // is what SetUp takes to mean that no git was found.
  const std::string& path_ = real_git_.path;
  const std::string& git_ = real_git_.program;
};

// The function env is called with the running fixture, so a row can name paths inside its
// temporary directory.
struct Redirect {
  const char* what;
  std::function<EnvList(const ScrubbedVariablesTest&)> env;
  bool from_subdirectory = false;
};

TEST_F(ScrubbedVariablesTest, EachRedirectsGitButNotARead) {
  const std::vector<Redirect> rows = {
      {"GIT_DIR: another repository's state", [](const auto& t) { return EnvList{{"GIT_DIR", t.other() + "/.git"}}; }},
      {"GIT_WORK_TREE: another tree against this index",
       [](const auto& t) { return EnvList{{"GIT_WORK_TREE", t.other()}}; }},
      {"GIT_INDEX_FILE: another index",
       [](const auto& t) { return EnvList{{"GIT_INDEX_FILE", t.root_.file("empty-index")}}; }},
      {"GIT_COMMON_DIR: another repository's refs",
       [](const auto& t) { return EnvList{{"GIT_COMMON_DIR", t.other() + "/.git"}}; }},
      {"GIT_OBJECT_DIRECTORY: objects from nowhere",
       [](const auto& t) { return EnvList{{"GIT_OBJECT_DIRECTORY", t.root_.file("no-objects")}}; }},
      {"GIT_CONFIG_PARAMETERS: configuration injected",
       [](const auto& t) {
         // Git expects quoted pairs in this variable, so key and value each carry their own single
         // quotes. The pattern file ignores everything, which hides sub/untracked.txt, while
         // tracked.txt still shows as changed because ignore rules do not apply to tracked files.
         return EnvList{{"GIT_CONFIG_PARAMETERS", "'core.excludesfile'='" + t.root_.file("ignore-everything") + "'"}};
       }},
      {"GIT_CONFIG_COUNT and its keys: configuration injected",
       [](const auto& t) {
         // A count of 1 makes git look for key 0 and value 0. The three have to be dropped
         // together, since git treats a count without its keys as an error.
         return EnvList{{"GIT_CONFIG_COUNT", "1"},
                        {"GIT_CONFIG_KEY_0", "core.excludesFile"},
                        {"GIT_CONFIG_VALUE_0", t.root_.file("ignore-everything")}};
       }},
      {"GIT_CEILING_DIRECTORIES: discovery stopped below the top",
       [](const auto& t) { return EnvList{{"GIT_CEILING_DIRECTORIES", t.repo()}}; }, true},
  };
  const test::CommandResult plain = status(repo(), {});
  ASSERT_EQ(plain.raw_status, 0);
  const auto clean = read(repo(), {});
  ASSERT_TRUE(clean.has_value()) << testing::PrintToString(clean);
  for (const Redirect& row : rows) {
    SCOPED_TRACE(row.what);
    // A ceiling does not rule out the directory git starts in, so from the top this variable would
    // change nothing. Started in sub, git may not step up into the repository and finds none.
    const std::string dir = row.from_subdirectory ? repo() + "/sub" : repo();
    const EnvList extra = row.env(*this);
    const test::CommandResult redirected = status(dir, extra);
    // A redirect may show as a failing git or as different output, so either one counts.
    EXPECT_TRUE(redirected.raw_status != plain.raw_status || redirected.out != plain.out)
        << "the variable changes nothing in git: this row shows nothing";
    const auto outcome = read(dir, extra);
    ASSERT_TRUE(outcome.has_value()) << testing::PrintToString(outcome);
    // The fingerprint must match that of the read at the top, also for the row that starts in sub.
    EXPECT_EQ(outcome->status_fingerprint, clean->status_fingerprint);
  }
}

// GIT_OPTIONAL_LOCKS=1 lets status write the index it refreshes; a read never writes.
TEST_F(ScrubbedVariablesTest, OptionalLocksGivenStillWriteNothing) {
  const std::string index = repo() + "/.git/index";
  // The committed content again under another file and an old time: git finds the entry's
  // stat data stale and its content the same, so it wants to write the refreshed index.
  const std::string tracked = repo() + "/tracked.txt";
  test::write_file(tracked, "repo\n");
  // The first entry is the access time and the second the modification time. Both are set to a
  // moment in 2001, which cannot match what the index recorded at the commit.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tracked.c_str(), old_times, 0), 0);
  struct stat before{};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  const auto outcome = read(repo(), {{"GIT_OPTIONAL_LOCKS", "1"}});
  ASSERT_TRUE(outcome.has_value()) << testing::PrintToString(outcome);
  struct stat after{};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  // Git writes a new index to a lock file and renames it over the old one. Both files exist at
  // once, so a rewritten index has another inode number even if its times came out the same.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the index was rewritten";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // And git itself, so allowed, does write it: the check above can fail.
  ASSERT_EQ(status(repo(), {{"GIT_OPTIONAL_LOCKS", "1"}}).raw_status, 0);
  // Git's own run has to come last: it refreshes the index, and after that a read would find
  // nothing stale to be tempted by.
  struct stat by_git{};
  ASSERT_EQ(::stat(index.c_str(), &by_git), 0);
  EXPECT_NE(by_git.st_ino, before.st_ino) << "git did not rewrite the index either: this test shows nothing";
}

}  // namespace
}  // namespace tarnel
