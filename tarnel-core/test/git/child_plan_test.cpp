/*
 * Checks what plan_child prepares from a GitCommand for starting a child: the candidate paths in
 * search order, the null-terminated argv and envp arrays, the working directory and the parent's
 * pid. The command helper builds inputs that differ in program and environment, and the strings
 * helpers turn the plan's C pointers back into comparable text. Further tests cover commands that
 * are refused for a NUL byte and pointers that must survive a move of the plan.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "git/child_plan.hpp"

namespace tarnel {
namespace {

// Null entries are skipped, since a string cannot be built from one. The terminator is therefore
// invisible in these results and is checked separately with back().
std::vector<std::string> strings(const std::vector<const char*>& pointers) {
  std::vector<std::string> out;
  for (const char* p : pointers) {
    if (p != nullptr) out.emplace_back(p);
  }
  return out;
}

// A vector of char* does not convert to a vector of const char*, so the pointers are copied over
// one by one.
std::vector<std::string> strings(const std::vector<char*>& pointers) {
  return strings(std::vector<const char*>(pointers.begin(), pointers.end()));
}

GitCommand command(std::string program, EnvList env) {
  GitCommand cmd;
  cmd.program = std::move(program);
  cmd.args = {"status", "-z"};
  cmd.working_directory = "/srv/repo";
  cmd.env = std::move(env);
  return cmd;
}

struct CandidateCase {
  std::string_view name;
  std::string program;
  EnvList env;
  std::vector<std::string> candidates;
};

class ChildPlanCandidatesTest : public testing::TestWithParam<CandidateCase> {};

TEST_P(ChildPlanCandidatesTest, AreTheChildsPathInOrder) {
  const CandidateCase& c = GetParam();
  const GitCommand cmd = command(c.program, c.env);
  const auto plan = plan_child(cmd);
  ASSERT_TRUE(plan);
  EXPECT_EQ(strings(plan->candidates), c.candidates);
}

// An empty PATH element stands for the working directory and yields the bare program name: ":/b:"
// splits into "", "/b" and "", giving "git", "/b/git", "git". "/a/" gets no second slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildPlanCandidatesTest,
    testing::Values(
        CandidateCase{"OneElement", "git", {{"PATH", "/opt/bin"}}, {"/opt/bin/git"}},
        CandidateCase{"TrailingSlashKept", "git", {{"PATH", "/a/:/b"}}, {"/a/git", "/b/git"}},
        CandidateCase{"EmptyElementsAreTheWorkingDirectory", "git", {{"PATH", ":/b:"}}, {"git", "/b/git", "git"}},
        CandidateCase{"TheLastPathCounts", "git", {{"PATH", "/first"}, {"PATH", "/last"}}, {"/last/git"}},
        CandidateCase{"AProgramWithASlashIsNotSearched", "./bin/git", {{"PATH", "/opt/bin"}}, {"./bin/git"}}),
    [](const testing::TestParamInfo<CandidateCase>& param) { return std::string(param.param.name); });

TEST(ChildPlanTest, WithoutPathTheSystemsDefaultIsSearched) {
  const auto plan = plan_child(command("git", {{"HOME", "/h"}}));
  ASSERT_TRUE(plan);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(plan->candidates.empty());
  for (const std::string& candidate : strings(plan->candidates)) {
    EXPECT_TRUE(candidate.ends_with("/git")) << candidate;
  }
}

TEST(ChildPlanTest, TheLastPairOfANameWinsAndInexpressibleNamesAreLeftOut) {
  const auto plan = plan_child(command("git", {{"B", "1"}, {"A", "2"}, {"", "empty"}, {"X=Y", "z"}, {"B", "3"}}));
  ASSERT_TRUE(plan);
  // B=3 stands after A=2, at the place of the last B pair rather than the first. An empty name, or
  // one containing '=', has no unambiguous NAME=value form.
  EXPECT_EQ(strings(plan->envp), (std::vector<std::string>{"A=2", "B=3"}));
  EXPECT_EQ(plan->envp.back(), nullptr);
}

TEST(ChildPlanTest, ArgvIsTheProgramThenTheArgumentsNullTerminated) {
  // A named command stays alive while argv and directory are read back.
  const GitCommand cmd = command("git", {{"PATH", "/p"}});
  const auto plan = plan_child(cmd);
  ASSERT_TRUE(plan);
  EXPECT_EQ(strings(plan->argv), (std::vector<std::string>{"git", "status", "-z"}));
  EXPECT_EQ(plan->argv.back(), nullptr);
  EXPECT_STREQ(plan->directory, "/srv/repo");
  EXPECT_EQ(plan->parent, ::getpid());
}

TEST(ChildPlanTest, ANulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal would be cut there and the command
  // would look valid. The five cases put the NUL in the program, an environment value, an
  // environment name, the directory and an argument.
  const std::vector<GitCommand> commands = {
      command("g\0it"s, {}),
      command("git", {{"PATH", "/a\0b"s}}),
      command("git", {{"N\0AME"s, "v"}}),
      [] {
        GitCommand cmd = command("git", {});
        cmd.working_directory = "/srv\0x"s;
        return cmd;
      }(),
      [] {
        GitCommand cmd = command("git", {});
        cmd.args.push_back("a\0b"s);
        return cmd;
      }(),
  };
  for (const GitCommand& cmd : commands) {
    const auto plan = plan_child(cmd);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().nul_byte);
  }
}

TEST(ChildPlanTest, ThePointersStayValidAfterTheMove) {
  // Longer than any small-string buffer, so that a pointer into moved storage is caught.
  const std::string long_dir(200, 'd');
  const GitCommand cmd = command("git", {{"PATH", "/" + long_dir}, {"LONG", long_dir}});
  auto plan = plan_child(cmd);
  ASSERT_TRUE(plan);
  const ChildPlan moved = std::move(*plan);
  EXPECT_EQ(strings(moved.candidates), (std::vector<std::string>{"/" + long_dir + "/git"}));
  // PATH before LONG also shows that the pairs keep their given order and are not sorted.
  EXPECT_EQ(strings(moved.envp), (std::vector<std::string>{"PATH=/" + long_dir, "LONG=" + long_dir}));
}

}  // namespace
}  // namespace tarnel
