#include <tarnel/state.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel {
namespace {

// Paths of varied lengths, the empty one among them, so that an end off by one shows.
std::string path_number(std::size_t n, std::size_t length) {
  std::string path = std::to_string(n) + "/";
  path.resize(n % 7 == 3 ? 0 : length, static_cast<char>('a' + n % 26));
  return path;
}

struct GrowthCase {
  std::string_view name;
  std::size_t count;
  std::size_t length;  // of most paths

  friend void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }
};

class PathListGrowthTest : public testing::TestWithParam<GrowthCase> {};

std::string case_name(const testing::TestParamInfo<GrowthCase>& info) { return std::string(info.param.name); }

// The lists' buffers move as they grow (past 1 MiB, past 32 MiB, and an index list past
// 1 MiB of ends): every path must read back whole, and the joined text be exactly the
// paths with a NUL between each two.
TEST_P(PathListGrowthTest, KeepsEveryPathAcrossGrowth) {
  const GrowthCase& c = GetParam();
  PathList list;
  std::vector<std::string> expected;
  std::string joined;
  for (std::size_t n = 0; n < c.count; ++n) {
    std::string path = path_number(n, c.length);
    if (n % 2 == 0) {
      list.push_back(path);
    } else {
      list.push_back_with(path.size(), [&path](std::string& text) { text.append(path); });
    }
    if (n > 0) joined.push_back('\0');
    joined += path;
    expected.push_back(std::move(path));
  }
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n) {
    ASSERT_EQ(list[n], expected[n]) << "path " << n;
  }
  const PathList copy = list;
  EXPECT_EQ(copy, list);
  EXPECT_EQ(list.take_joined(), joined);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.take_joined(), "");
}

INSTANTIATE_TEST_SUITE_P(PathList, PathListGrowthTest,
                         testing::Values(GrowthCase{"one", 1, 40}, GrowthCase{"small", 100, 40},
                                         GrowthCase{"past_one_mebibyte", 3000, 1000},
                                         GrowthCase{"past_thirty_two_mebibytes", 36000, 1000},
                                         GrowthCase{"many_ends", 200000, 12}),
                         case_name);

TEST(PathList, AWriterLongerThanItsEstimateStillFits) {
  PathList list;
  const std::string first(3 << 20, 'x');
  list.push_back_with(1, [&first](std::string& text) { text.append(first); });
  list.push_back("b");
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0], first);
  EXPECT_EQ(list[1], "b");
}

TEST(PathList, EmptyPathsStaySeparate) {
  PathList list{"", "", "a", ""};
  ASSERT_EQ(list.size(), 4U);
  EXPECT_EQ(list[0], "");
  EXPECT_EQ(list[2], "a");
  EXPECT_EQ(list[3], "");
  EXPECT_EQ(list.take_joined(), std::string("\0\0a\0", 4));
}

// Whether the text is ASCII decides whether it may be taken as Latin-1; one byte at 0x80 or
// above, in any path (the first, the last, one written by a writer, after empty ones), says no.
TEST(PathList, KnowsWhetherItsTextIsAscii) {
  struct Case {
    std::vector<std::string> paths;
    bool ascii;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"a", "", "b/c d", "\x7f~"}, true},
      {{"\xc3\xa9t\xc3\xa9", "b"}, false},
      {{"a", "b", "", "z\x80"}, false},
      {{"", "", "\xef\xbf\xbd"}, false},
  };
  for (const Case& c : cases) {
    PathList list;
    for (std::size_t n = 0; n < c.paths.size(); ++n) {
      const std::string& path = c.paths[n];
      if (n % 2 == 0) {
        list.push_back(path);
      } else {
        list.push_back_with(0, [&path](std::string& text) { text.append(path); });
      }
    }
    EXPECT_EQ(list.is_ascii(), c.ascii) << testing::PrintToString(c.paths);
    // Taken, the list is empty, and an empty list is ASCII whatever it held.
    static_cast<void>(list.take_joined());
    EXPECT_TRUE(list.is_ascii());
    list.push_back("plain");
    EXPECT_TRUE(list.is_ascii());
  }
}

}  // namespace
}  // namespace tarnel
