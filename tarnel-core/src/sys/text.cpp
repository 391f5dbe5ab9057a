#include "sys/text.hpp"

#include <sys/wait.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnel {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Thread-safe and untranslated: the C locale's text whatever the host process did with
// setlocale; null for a number the C library does not know. glibc has strerrordesc_np for
// this. musl has no such call, but its strerror already is both (constant strings, never
// translated without a message catalog), and answers an unknown number with its text for 0.
const char* describe_errno(int error_number) noexcept {
#if defined(__GLIBC__)
  return strerrordesc_np(error_number);
#else
  const char* description = std::strerror(error_number);
  return error_number != 0 && std::strcmp(description, std::strerror(0)) == 0 ? nullptr : description;
#endif
}

// The length of the well-formed sequence that starts at `pos`, or, when the bytes there are
// ill-formed, the negated length of the maximal subpart to be replaced by one U+FFFD.
// The second byte's range depends on the lead byte (this is what excludes overlongs,
// surrogates and values above U+10FFFF); every later byte is a plain continuation byte.
inline std::ptrdiff_t scan_sequence(const unsigned char* pos, const unsigned char* end) noexcept {
  const unsigned char lead = *pos;
  std::ptrdiff_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      second_low = 0xA0;
    } else if (lead == 0xED) {
      second_high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      second_low = 0x90;
    } else if (lead == 0xF4) {
      second_high = 0x8F;
    }
  } else {
    // Stray continuation bytes, C0, C1 and F5..FF can never start a sequence.
    return -1;
  }

  std::ptrdiff_t taken = 1;
  if (end - pos < 2 || pos[1] < second_low || pos[1] > second_high) {
    return -taken;
  }
  taken = 2;
  for (; taken < length; ++taken) {
    if (end - pos <= taken || (pos[taken] & 0xC0U) != 0x80U) {
      return -taken;
    }
  }
  return length;
}

// Pointer to the first byte at or after `pos` that is not ASCII; most of what git writes is ASCII.
inline const unsigned char* skip_ascii(const unsigned char* pos, const unsigned char* end) noexcept {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  while (end - pos >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, pos, sizeof word);
    if ((word & HIGH_BITS) != 0) {
      break;
    }
    pos += 8;
  }
  while (pos != end && *pos < 0x80) {
    ++pos;
  }
  return pos;
}

// Calls `valid(first, last)` for each maximal well-formed run and `invalid()` for each
// maximal ill-formed subpart, in input order; stops early when a callback returns false.
template <typename OnValid, typename OnInvalid>
inline void walk_utf8(std::string_view bytes, OnValid&& valid, OnInvalid&& invalid) {
  const auto* pos = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = pos + bytes.size();
  const auto* run_start = pos;
  while (pos != end) {
    pos = skip_ascii(pos, end);
    if (pos == end) {
      break;
    }
    const std::ptrdiff_t step = scan_sequence(pos, end);
    if (step > 0) {
      pos += step;
      continue;
    }
    if (!valid(run_start, pos)) {
      return;
    }
    if (!invalid()) {
      return;
    }
    pos += -step;
    run_start = pos;
  }
  valid(run_start, pos);
}

// Linux numbering (x86, arm and most other architectures share it for these).
constexpr std::array<std::string_view, 31> SIGNAL_NAMES = {
    "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",
};

void append_signal(std::string& out, int signal_number) {
  out += std::to_string(signal_number);
  const std::string_view name = signal_name(signal_number);
  if (!name.empty()) {
    out += " (";
    out += name;
    out += ')';
  }
}

// Length of the White_Space character that `text` starts with, or 0.
std::size_t leading_space_length(std::string_view text) noexcept {
  if (text.empty()) {
    return 0;
  }
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) {
    return 1;
  }
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (text.size() >= 3 && (b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3)) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    bool space = false;
    if (b0 == 0xE1) {
      space = b1 == 0x9A && b2 == 0x80;  // U+1680
    } else if (b0 == 0xE3) {
      space = b1 == 0x80 && b2 == 0x80;  // U+3000
    } else if (b1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      space = (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
    } else if (b1 == 0x81) {
      space = b2 == 0x9F;  // U+205F
    }
    return space ? 3 : 0;
  }
  return 0;
}

// Length of the White_Space character that `text` ends with, or 0. Every candidate is
// checked as a whole sequence, so a continuation byte is never mistaken for a character.
std::size_t trailing_space_length(std::string_view text) noexcept {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (leading_space_length(text.substr(text.size() - length)) == length) {
      return length;
    }
  }
  return 0;
}

}  // namespace

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  walk_utf8(
      bytes,
      [&out](const unsigned char* first, const unsigned char* last) {
        out.append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first));
        return true;
      },
      [&out] {
        out += REPLACEMENT_CHARACTER;
        return true;
      });
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  bool valid = true;
  walk_utf8(
      bytes, [](const unsigned char*, const unsigned char*) { return true; },
      [&valid] {
        valid = false;
        return false;
      });
  return valid;
}

std::string os_error_text(int error_number) {
  std::string out;
  if (const char* description = describe_errno(error_number); description != nullptr) {
    out = description;
  } else {
    out = "Unknown error " + std::to_string(error_number);
  }
  out += " (os error ";
  out += std::to_string(error_number);
  out += ')';
  return out;
}

std::string exit_status_text(int raw_wait_status) {
  std::string out;
  if (WIFEXITED(raw_wait_status)) {
    out = "exit status: ";
    out += std::to_string(WEXITSTATUS(raw_wait_status));
  } else if (WIFSIGNALED(raw_wait_status)) {
    out = "signal: ";
    append_signal(out, WTERMSIG(raw_wait_status));
    if (WCOREDUMP(raw_wait_status)) {
      out += " (core dumped)";
    }
  } else if (WIFSTOPPED(raw_wait_status)) {
    out = "stopped by signal: ";
    append_signal(out, WSTOPSIG(raw_wait_status));
  } else if (WIFCONTINUED(raw_wait_status)) {
    out = "continued";
  } else {
    out = "unrecognised wait status: " + std::to_string(raw_wait_status);
  }
  return out;
}

std::string_view signal_name(int signal_number) noexcept {
  if (signal_number <= 0 || static_cast<std::size_t>(signal_number) >= SIGNAL_NAMES.size()) {
    return {};
  }
  return SIGNAL_NAMES[static_cast<std::size_t>(signal_number)];
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  while (const std::size_t length = leading_space_length(text)) {
    text.remove_prefix(length);
  }
  while (const std::size_t length = trailing_space_length(text)) {
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace tarnel
