/*
 * Tests the helpers that turn raw bytes and system numbers into readable text: lossy UTF-8
 * decoding, error and exit status texts, signal names and whitespace trimming. Decoding and
 * trimming run over tables of named cases, while the other tests loop over values or check them
 * directly. Exit statuses are tested both as constructed numbers and as real children leave them.
 */
#include "sys/text.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>

namespace tarnel {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";
// Longer than any small-string buffer, so a view into a temporary shows up under ASan.
const std::string LONG_A(40, 'a');
const std::string LONG_B(33, 'b');

struct LossyCase {
  // Becomes part of the test's name, so it must be unique in its table and made of letters, digits
  // and underscores.
  std::string_view name;
  std::string bytes;
  std::string text;

  // GoogleTest finds this by argument-dependent lookup and prints a failing case by name with its
  // bytes escaped.
  friend void PrintTo(const LossyCase& c, std::ostream* os) {
    *os << c.name << ": " << testing::PrintToString(c.bytes);
  }
};

class LossyUtf8Test : public testing::TestWithParam<LossyCase> {};

TEST_P(LossyUtf8Test, ReplacesEachMaximalSubpartOnce) {
  const LossyCase& c = GetParam();
  EXPECT_EQ(lossy_utf8(c.bytes), c.text);

  // Appending must keep what the string already holds, here 40 characters, and add the same text
  // that lossy_utf8 returns.
  std::string appended = "prefix " + LONG_B;
  append_lossy_utf8(appended, c.bytes);
  EXPECT_EQ(appended, "prefix " + LONG_B + c.text);

  // The text is unchanged exactly when the input was well-formed.
  EXPECT_EQ(is_valid_utf8(c.bytes), c.text == c.bytes);
}

// Expected text for input in which count subparts are each replaced: r(2) is two replacement
// characters, six bytes.
std::string r(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += FFFD;
  }
  return out;
}

// The expected count follows from how far a sequence could still have become a character. E2 82 is
// a valid start cut short, so both bytes share one replacement; in E0 80 80 the second byte may
// not follow E0, so each of the three bytes gets its own. Cases with a NUL pass an explicit
// length, since a literal would otherwise end there. Some literals are split because a hex escape
// would take in a following letter such as A or b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Table, LossyUtf8Test,
    testing::Values(
        LossyCase{"empty", "", ""}, LossyCase{"ascii", "abc def/ghi.txt", "abc def/ghi.txt"},
        LossyCase{"nul_passes", std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
        LossyCase{"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"}, LossyCase{"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        LossyCase{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        LossyCase{"boundaries_valid",
                  "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                  "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                  "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                  "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        LossyCase{"replacement_char_itself", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}, LossyCase{"lone_ff", "\xFF", r(1)},
        LossyCase{"lone_fe_f5", "\xFE\xF5", r(2)}, LossyCase{"stray_continuations", "\x80\xBF\x80", r(3)},
        LossyCase{"overlong_c0", "\xC0\x80", r(2)}, LossyCase{"overlong_c1", "\xC1\xBF", r(2)},
        LossyCase{"overlong_e0", "\xE0\x80\x80", r(3)}, LossyCase{"overlong_e0_9f", "\xE0\x9F\xBF", r(3)},
        LossyCase{"overlong_f0", "\xF0\x80\x80\x80", r(4)}, LossyCase{"overlong_f0_8f", "\xF0\x8F\xBF\xBF", r(4)},
        LossyCase{"surrogate_low", "\xED\xA0\x80", r(3)}, LossyCase{"surrogate_high", "\xED\xBF\xBF", r(3)},
        LossyCase{"above_max_f4", "\xF4\x90\x80\x80", r(4)}, LossyCase{"above_max_f5", "\xF5\x80\x80\x80", r(4)},
        LossyCase{"truncated_two_of_three", "\xE2\x82", r(1)},
        LossyCase{"truncated_three_of_four", "\xF0\x9F\x98", r(1)},
        LossyCase{"truncated_then_ascii",
                  "\xE2\x82"
                  "A\xF0\x9F\x98x",
                  FFFD + "A" + FFFD + "x"},
        LossyCase{"lead_then_lead", "\xC3\xC3\xA9", FFFD + "\xC3\xA9"},
        LossyCase{"bad_second_byte", "\xE2\x28\xA1", FFFD + "(" + FFFD},
        LossyCase{"bad_third_byte", "\xF0\x9F\x28\x80", FFFD + "(" + FFFD},
        // The worked example of the Unicode Standard (maximal subparts, table 3-8).
        LossyCase{"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                  "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                  "b\xEF\xBF\xBD"
                  "c\xEF\xBF\xBD\xEF\xBF\xBD"
                  "d"},
        // Ill-formed bytes at and around the 8-byte blocks of the ASCII fast path.
        LossyCase{"long_invalid_inside", LONG_A + "\xFF" + LONG_B, LONG_A + FFFD + LONG_B},
        LossyCase{"long_invalid_at_7", std::string(7, 'x') + "\xC3" + LONG_B, std::string(7, 'x') + FFFD + LONG_B},
        LossyCase{"long_invalid_at_8", std::string(8, 'x') + "\x80" + LONG_B, std::string(8, 'x') + FFFD + LONG_B},
        LossyCase{"long_valid_mixed", LONG_A + "\xC3\xA9" + LONG_B + "\xF0\x9F\x98\x80",
                  LONG_A + "\xC3\xA9" + LONG_B + "\xF0\x9F\x98\x80"},
        LossyCase{"long_truncated_at_end", LONG_A + "\xF0\x9F\x98", LONG_A + FFFD}),
    [](const testing::TestParamInfo<LossyCase>& param_info) { return std::string(param_info.param.name); });

TEST(OsErrorTextTest, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  // A number without a name gets a fallback text that already holds the number, and the suffix is
  // still added.
  EXPECT_EQ(os_error_text(987654), "Unknown error 987654 (os error 987654)");
}

TEST(OsErrorTextTest, AgreesWithStrerrorInTheCLocale) {
  // A program starts in the C locale until it calls setlocale, so strerror gives the untranslated
  // texts to compare with.
  for (int error_number = 1; error_number < 134; ++error_number) {
    EXPECT_EQ(os_error_text(error_number),
              std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")");
  }
}

struct ExitStatusCase {
  int raw;
  std::string_view text;
};

TEST(ExitStatusTextTest, RendersConstructedWaitStatuses) {
  // An exit code sits in the second byte, so 1 << 8 is exit status 1. A signal sits in the low
  // seven bits, with 0x80 marking a core dump: SIGSEGV | 0x80 is 11 + 128 = 139. The last two rows
  // expect a bare number with no name in parentheses.
  const ExitStatusCase cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {128 << 8, "exit status: 128"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
      {31, "signal: 31"},
      {64, "signal: 64"},
  };
  for (const ExitStatusCase& c : cases) {
    EXPECT_EQ(exit_status_text(c.raw), c.text) << "raw status " << c.raw;
  }
}

// The constructed statuses above assume the kernel's layout; a real child proves it.
int wait_for_shell(const char* script) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers that the
    // child copied from the test process.
    _exit(127);
  }
  int status = -1;
  // A signal can interrupt the wait before the child has ended, so EINTR tries again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ExitStatusTextTest, RendersRealChildren) {
  EXPECT_EQ(exit_status_text(wait_for_shell("exit 3")), "exit status: 3");
  // $$ is the shell's own process id, so the shell ends itself by the signal.
  EXPECT_EQ(exit_status_text(wait_for_shell("kill -KILL $$")), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(wait_for_shell("kill -TERM $$")), "signal: 15 (SIGTERM)");
}

TEST(SignalNameTest, CoversHupToPwr) {
  const std::string_view names[] = {
      "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT",   "SIGBUS",  "SIGFPE",   "SIGKILL", "SIGUSR1",
      "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",  "SIGSTOP", "SIGTSTP",
      "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",
  };
  // Signal numbers start at 1, so the order of the table matters: SIGKILL is ninth and must be 9.
  int number = 1;
  for (const std::string_view name : names) {
    EXPECT_EQ(signal_name(number), name) << number;
    ++number;
  }
  // Spot checks against the system's own numbering.
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGCHLD), "SIGCHLD");
  EXPECT_EQ(signal_name(SIGPWR), "SIGPWR");
  // Numbers without a name give an empty text, including negative ones and zero.
  for (const int unknown : {-1, 0, 32, 34, 64, 1000}) {
    EXPECT_EQ(signal_name(unknown), "") << unknown;
  }
}

struct TrimCase {
  std::string_view name;
  std::string text;
  std::string trimmed;

  friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name << ": " << testing::PrintToString(c.text); }
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsWhiteSpaceOnly) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
}

// The zero width space, the byte order mark and the Mongolian vowel separator lack Unicode's
// White_Space property and so must stay. In the case ending in 85, the last letter is C5 85 and
// shares its final byte with NEL, C2 85: trimming from the end has to look at whole characters,
// not single bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, TrimTest,
    testing::Values(TrimCase{"empty", "", ""}, TrimCase{"nothing_to_trim", "fatal: bad", "fatal: bad"},
                    TrimCase{"ascii_controls", "\t\n\v\f\r fatal: bad \r\n\t", "fatal: bad"},
                    TrimCase{"interior_kept", "  a \t b  ", "a \t b"},
                    TrimCase{"only_space", " \xC2\xA0\xE3\x80\x80\n", ""},
                    TrimCase{"nel_nbsp", "\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},
                    TrimCase{"ogham", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
                    TrimCase{"en_quad_to_hair", "\xE2\x80\x80\xE2\x80\x85x\xE2\x80\x8A", "x"},
                    TrimCase{"line_paragraph_separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
                    TrimCase{"narrow_nbsp_math_ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
                    TrimCase{"zero_width_space_is_not_white", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
                    TrimCase{"bom_and_mongolian_vowel_separator_kept", "\xEF\xBB\xBFx\xE1\xA0\x8E",
                             "\xEF\xBB\xBFx\xE1\xA0\x8E"},
                    TrimCase{"nul_kept", std::string("\0x\0", 3), std::string("\0x\0", 3)},
                    TrimCase{"character_ending_in_85_kept",
                             "x\xE2\x80\x85"
                             "a\xC5\x85",
                             "x\xE2\x80\x85"
                             "a\xC5\x85"},
                    TrimCase{"long", "\n\n" + LONG_A + " " + LONG_B + "\n", LONG_A + " " + LONG_B}),
    [](const testing::TestParamInfo<TrimCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tarnel
