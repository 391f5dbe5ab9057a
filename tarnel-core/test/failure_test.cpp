/*
 * Pins down how a ReadFailure is built and filled. new_failure sets the kind and an owned message
 * with no output, and with_output then adds the decoded stderr text and the optional exit code
 * while kind and message stay as they were. Parameterized cases run the text and byte overloads
 * over the same input and compare the whole records. A last test applies with_output three times
 * to one record to show that each call replaces what the previous one set.
 */
#include "tarnel/failure.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarnel {
namespace {

TEST(FailureKindTest, NamesFollowTheFixedOrder) {
  // The array is sized by FAILURE_KIND_COUNT, so a count raised without a row here leaves a
  // value-initialized element: kind 0 at index 7, say, which fails the order check below.
  const std::array<std::pair<FailureKind, std::string_view>, FAILURE_KIND_COUNT> expected = {{
      {FailureKind::timeout, "timeout"},
      {FailureKind::missing_git, "missing_git"},
      {FailureKind::missing_worktree, "missing_worktree"},
      {FailureKind::failed, "failed"},
      {FailureKind::invalid_output, "invalid_output"},
      {FailureKind::output_limit, "output_limit"},
      {FailureKind::io, "io"},
  }};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto [kind, name] = expected[i];
    EXPECT_EQ(static_cast<std::size_t>(kind), i) << name;
    EXPECT_EQ(as_str(kind), name);
  }
}

TEST(NewFailureTest, CopiesMessageAndLeavesOutputEmpty) {
  std::string message = "git status timed out, with a message longer than any inline buffer";
  const ReadFailure failure = new_failure(FailureKind::timeout, message);
  // Same length, so the string overwrites its own buffer in place and a record that merely pointed
  // at it would now read x's.
  message.assign(message.size(), 'x');  // the record must own its copy
  EXPECT_EQ(failure.kind, FailureKind::timeout);
  EXPECT_EQ(failure.message, "git status timed out, with a message longer than any inline buffer");
  EXPECT_EQ(failure.stderr_text, "");
  EXPECT_FALSE(failure.exit_code.has_value());
}

struct WithOutputCase {
  std::string_view name;
  std::string bytes;
  std::string text;

  // PrintToString escapes unprintable bytes, which keeps the NUL and invalid UTF-8 cases readable
  // in test output.
  friend void PrintTo(const WithOutputCase& c, std::ostream* os) {
    *os << c.name << ": " << testing::PrintToString(c.bytes);
  }
};

class WithOutputTest : public testing::TestWithParam<WithOutputCase> {};

TEST_P(WithOutputTest, DecodesStderrLossilyWithoutTrimming) {
  const WithOutputCase& c = GetParam();
  const ReadFailure base = new_failure(FailureKind::failed, "fatal: not a git repository");

  const ReadFailure from_chars = with_output(base, std::string_view(c.bytes), 128);
  EXPECT_EQ(from_chars.stderr_text, c.text);
  EXPECT_EQ(from_chars.exit_code, 128);
  EXPECT_EQ(from_chars.kind, FailureKind::failed);
  EXPECT_EQ(from_chars.message, "fatal: not a git repository");

  std::vector<std::byte> raw(c.bytes.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The cast keeps the bit pattern even where char is signed: '\xFF' becomes byte 0xFF.
    raw[i] = static_cast<std::byte>(c.bytes[i]);
  }
  const ReadFailure from_bytes = with_output(base, std::span<const std::byte>(raw), 128);
  EXPECT_EQ(from_bytes, from_chars);
}

// U+FFFD is EF BF BD in UTF-8, so one bad byte grows to three. In long_mixed, C3 announces a
// continuation byte but 28 is '(', so C3 alone is replaced and '(' survives, while the valid E2 82
// AC passes unchanged. The NUL case gives its length because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithOutputTest,
    testing::Values(WithOutputCase{"empty", "", ""}, WithOutputCase{"invalid_byte", "f\xFF\n", "f\xEF\xBF\xBD\n"},
                    WithOutputCase{"whitespace_kept", "  \tfatal: x \r\n\n", "  \tfatal: x \r\n\n"},
                    WithOutputCase{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
                    WithOutputCase{"long_mixed",
                                   "error: unable to read " + std::string(40, 'p') + "\xC3\x28 and \xE2\x82\xAC",
                                   "error: unable to read " + std::string(40, 'p') + "\xEF\xBF\xBD( and \xE2\x82\xAC"}),
    [](const testing::TestParamInfo<WithOutputCase>& param_info) { return std::string(param_info.param.name); });

TEST(WithOutputTest, ReplacesEarlierOutputAndExitCodeTogether) {
  ReadFailure failure = new_failure(FailureKind::invalid_output, "invalid git status output: x");
  failure = with_output(std::move(failure), std::string_view("first"), 0);
  // The code has to be present here, or its absence after the next call would prove nothing.
  ASSERT_EQ(failure.exit_code, 0);

  failure = with_output(std::move(failure), std::string_view("second"), std::nullopt);
  EXPECT_EQ(failure.stderr_text, "second");
  EXPECT_FALSE(failure.exit_code.has_value()) << "an absent code replaces a present one";

  failure = with_output(std::move(failure), std::string_view(), -1);
  EXPECT_EQ(failure.stderr_text, "");
  EXPECT_EQ(failure.exit_code, -1);
  EXPECT_EQ(failure.kind, FailureKind::invalid_output);
  EXPECT_EQ(failure.message, "invalid git status output: x");
}

}  // namespace
}  // namespace tarnel
