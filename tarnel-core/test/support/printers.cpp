/*
 * Writes the records as one-line text for failed comparisons, with paths, messages and environment
 * entries passed through test::escaped. The WorktreeState printer hands its path list to the
 * PathList one.
 */
#include "support/printers.hpp"

#include <cstdio>

namespace tarnel {

void PrintTo(const ReadFailure& failure, std::ostream* os) {
  *os << "ReadFailure{" << as_str(failure.kind) << ", \"" << test::escaped(failure.message) << "\", stderr \""
      << test::escaped(failure.stderr_text) << "\", exit ";
  if (failure.exit_code) {
    *os << *failure.exit_code;
  } else {
    *os << "absent";
  }
  if (failure.reason) *os << ", reason " << as_str(*failure.reason);
  *os << "}";
}

void PrintTo(const WorktreeState& state, std::ostream* os) {
  *os << "WorktreeState{dirty " << state.dirty_count << ", " << state.status_fingerprint << ", head "
      << (state.head ? test::escaped(*state.head) : "absent") << ", branch "
      << (state.branch ? test::escaped(*state.branch) : "absent") << ", paths ";
  PrintTo(state.paths, os);
  *os << "}";
}

void PrintTo(const PathList& paths, std::ostream* os) {
  *os << "[";
  // The quotes keep an empty path visible.
  for (std::string_view path : paths) *os << "\"" << test::escaped(path) << "\" ";
  *os << "]";
}

void PrintTo(const GitOutput& output, std::ostream* os) {
  *os << "GitOutput{stderr \"" << test::escaped(output.stderr_bytes) << "\"}";
}

void PrintTo(const EnvPair& pair, std::ostream* os) {
  *os << test::escaped(pair.name) << "=" << test::escaped(pair.value);
}

}  // namespace tarnel

namespace tarnel::test {

std::string escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // char may be signed: without the cast, byte 0xff would be printed as ffffffff.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a real newline, shown as \x0a, differs from those four
    // characters in the input, shown as \x5cx0a.
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      char hex[8];
      // Four characters and the terminator fit in the buffer.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(byte));
      out += hex;
    }
  }
  return out;
}

}  // namespace tarnel::test
