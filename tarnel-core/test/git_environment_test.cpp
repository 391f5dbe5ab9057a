/*
 * Checks which inherited environment variables are kept from git and which fixed pairs are added
 * after the rest. The name predicate is tested first by itself, on an exact list in three
 * spellings and on a table of near misses. The list builder is then run on bases given as data
 * and, with no base given, on a process environment swapped in for the test. The last test runs a
 * script in git's place and reads back what the child process received. Up to that point lists are
 * compared in order and with their duplicates; the last comparison is on sorted pairs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/command.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/process_check.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "git/git_environment.hpp"
#include "tarnel/read.hpp"

namespace tarnel {
namespace {

using namespace std::string_literals;
using test::FakeGit;

// Spelled out here rather than taken from the header, so that a change to the table in
// the code has to be a deliberate change to this list too.
const EnvList FORCED = {
    {"LC_ALL", "C"},
    {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},
};

// Upper-case spellings only; the tests derive the others with lower() and mixed(). The size is
// part of the type, so removing a name without lowering the 26 leaves an empty view at the end,
// which fails the first test because the empty name must not match.
constexpr std::array<std::string_view, 26> EXACT_NAMES = {
    "PAGER",
    "LC_ALL",
    "GIT_DIR",
    "GIT_PAGER",
    "GIT_PREFIX",
    "GIT_CONFIG",
    "GIT_WORK_TREE",
    "GIT_NAMESPACE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_GRAFT_FILE",
    "GIT_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_CONFIG_COUNT",
    "GIT_OPTIONAL_LOCKS",
    "GIT_QUARANTINE_PATH",
    "GIT_TERMINAL_PROMPT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_REPLACE_REF_BASE",
    "GIT_CONFIG_PARAMETERS",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_CEILING_DIRECTORIES",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
};

std::string lower(std::string_view name) {
  std::string out(name);
  // The cast to unsigned char has to come first: std::tolower is undefined for negative values
  // other than EOF, and a plain char of 0x80 or above can be negative.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every other letter lower case: GiT_DiR.
std::string mixed(std::string_view name) {
  std::string out(name);
  // Positions count, not letters, so an underscore uses up a turn: in GIT_DIR the indexes are 1, 3
  // and 5, of which 3 is the underscore, and only the two I's change.
  for (std::size_t i = 1; i < out.size(); i += 2) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// Appends to its own copy of the list, because the forced pairs are expected after everything that
// is kept from the base.
EnvList with_forced(EnvList kept) {
  kept.insert(kept.end(), FORCED.begin(), FORCED.end());
  return kept;
}

// Each name is tried in three spellings and then with a byte added at either end or taken off the
// last, so a match on a prefix or a substring fails here.
TEST(IsScrubbedEnvNameTest, ExactNamesInAnyAsciiCase) {
  for (const std::string_view name : EXACT_NAMES) {
    EXPECT_TRUE(is_scrubbed_env_name(name)) << name;
    EXPECT_TRUE(is_scrubbed_env_name(lower(name))) << lower(name);
    EXPECT_TRUE(is_scrubbed_env_name(mixed(name))) << mixed(name);
    // One byte more or less is another name.
    EXPECT_FALSE(is_scrubbed_env_name(std::string(name) + "_")) << name << "_";
    EXPECT_FALSE(is_scrubbed_env_name(name.substr(0, name.size() - 1))) << name << " less one";
    // Built with append: GCC 12 misreports "literal" + std::string under -Wrestrict.
    EXPECT_FALSE(is_scrubbed_env_name(std::string(" ").append(name))) << "space before " << name;
    // The NUL becomes part of the std::string, so the name is one byte longer. A comparison that
    // stopped at the NUL, as C string functions do, would take it for the listed name.
    EXPECT_FALSE(is_scrubbed_env_name(std::string(name) + '\0')) << name << " with a NUL";
  }
}

struct NameCase {
  std::string name;
  bool scrubbed;
};

// A numbered name matches when the prefix, in any ASCII case, is followed by one or more ASCII
// digits and nothing else. The entry with thirty digits must match too, so the number may not be
// refused for overflowing an integer type.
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
    EXPECT_EQ(is_scrubbed_env_name(c.name), c.scrubbed) << test::escaped(c.name);
  }
}

TEST(GitEnvironmentTest, EmptyBaseGivesExactlyTheForcedPairsInOrder) {
  EXPECT_EQ(git_environment(EnvList{}), FORCED);
  // Has to be an ASSERT: the loop indexes FORCED_GIT_ENV up to the size of FORCED, so it may run
  // only when the two sizes agree.
  ASSERT_EQ(FORCED_GIT_ENV.size(), FORCED.size());
  for (std::size_t i = 0; i < FORCED.size(); ++i) {
    EXPECT_EQ(FORCED_GIT_ENV[i].name, FORCED[i].name);
    EXPECT_EQ(FORCED_GIT_ENV[i].value, FORCED[i].value);
  }
}

// Scrubbed and kept entries are interleaved, so filtering must not reorder. Kept ones come through
// byte for byte, including the empty value, the value with an equals sign in it and the bytes that
// are not UTF-8.
TEST(GitEnvironmentTest, DropsScrubbedNamesAndKeepsTheRestInOrderUntouched) {
  const EnvList base = {
      {"A", "1"},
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
      {"PATH", "/usr/local/bin:/usr/bin"},
  };
  // Six of the nineteen base entries go and thirteen stay; with the five forced pairs behind them
  // the result has eighteen.
  const EnvList expected = with_forced({
      {"A", "1"},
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
      {"PATH", "/usr/local/bin:/usr/bin"},
  });
  EXPECT_EQ(git_environment(base), expected);
}

// The forced names are in EXACT_NAMES as well, which is what keeps an inherited PAGER=less from
// standing in the list beside the forced PAGER=cat.
TEST(GitEnvironmentTest, InheritedForcedNamesGiveWayToTheForcedValues) {
  const EnvList base = {
      {"PAGER", "less"},           {"LC_ALL", "de_DE.UTF-8"},
      {"git_pager", "more"},       {"Git_Terminal_Prompt", "1"},
      {"git_optional_locks", "1"}, {"LANG", "de_DE.UTF-8"},
  };
  const EnvList env = git_environment(base);
  EXPECT_EQ(env, with_forced({{"LANG", "de_DE.UTF-8"}}));
  // These count whole pairs, so a leftover PAGER=less would not show here; the list comparison
  // above is what catches it.
  EXPECT_EQ(std::count(env.begin(), env.end(), EnvPair{"PAGER", "cat"}), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), EnvPair{"LC_ALL", "C"}), 1);
}

TEST(GitEnvironmentTest, EveryExactNameGoesInEveryCase) {
  EnvList base;
  for (const std::string_view name : EXACT_NAMES) {
    base.push_back({std::string(name), "upper"});
    base.push_back({lower(name), "lower"});
    base.push_back({mixed(name), "mixed"});
  }
  // Comes after the 78 entries that must go, 26 names in three spellings, so it also shows that
  // filtering runs through to the end of the base.
  base.push_back({"KEPT", "yes"});
  EXPECT_EQ(git_environment(base), with_forced({{"KEPT", "yes"}}));
}

// Duplicates are not merged at this stage, and each keeps its position. The last test shows what a
// child process gets of them.
TEST(GitEnvironmentTest, DuplicateNamesBothStayInTheList) {
  const EnvList base = {{"DUP", "first"}, {"OTHER", "x"}, {"DUP", "second"}};
  EXPECT_EQ(git_environment(base), with_forced(base));
}

// Replaces the process environment for the guard's lifetime.
class ProcessEnvironment {
 public:
  // The strings are moved into the member before their addresses are taken, because data() of a
  // short string may point into the string object itself. entries_ must not change afterwards.
  // environ is one variable for the whole process, so no other thread may use the environment
  // while a guard lives.
  explicit ProcessEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    // The environment array is ended by a null pointer; without it a reader would run past the
    // last entry.
    pointers_.push_back(nullptr);
    saved_ = environ;
    environ = pointers_.data();
  }
  // Runs before the members are destroyed, so environ does not point at freed memory.
  ~ProcessEnvironment() { environ = saved_; }
  // A copy would hold pointers into the strings of the original and put environ back a second
  // time.
  ProcessEnvironment(const ProcessEnvironment&) = delete;
  ProcessEnvironment& operator=(const ProcessEnvironment&) = delete;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  char** saved_ = nullptr;
};

TEST(GitEnvironmentTest, AbsentBaseTakesTheProcessEnvironment) {
  EnvList env;
  {
    // Each entry is split at its first equals sign, so TARNEL_B==v= gives the name TARNEL_B and
    // the value "=v=". NO_SEPARATOR has no equals sign and is dropped, while TARNEL_C= is kept
    // with an empty value.
    const ProcessEnvironment process({"TARNEL_A=1", "NO_SEPARATOR", "GIT_DIR=/elsewhere",
                                      "TARNEL_B==v=", "PAGER=less", "TARNEL_C="});
    env = git_environment(std::nullopt);
  }
  EXPECT_EQ(env, with_forced({{"TARNEL_A", "1"}, {"TARNEL_B", "=v="}, {"TARNEL_C", ""}}));
}

class GitEnvironmentSeenByGitTest : public test::LeakCheckedTest {};

TEST_F(GitEnvironmentSeenByGitTest, GitSeesTheScrubbedBaseAndTheForcedPairsOnly) {
  // $$ is the shell's own process id even though cat does the reading, and that file shows the
  // environment the shell was started with, not what it set later. Programs are named by full path
  // because the child's PATH holds only the fake git's directory.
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
  // Both sides are sorted, so this test says nothing about the order in which the child receives
  // its variables.
  EXPECT_EQ(test::parse_environ_block(test::read_file(git.out("environ"))), expected);
}

}  // namespace
}  // namespace tarnel
