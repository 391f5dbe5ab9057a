// Feeds arbitrary bytes to the status parser and checks what must hold for every input, beyond
// "no crash": the shape of a success, the shape of a failure, and the text helpers it relies on.

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnel/status.hpp"
#include "tarnel/text.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// On an accepted input every record that begins with "2" is a rename or copy, except the source
// records that follow one; a plain scan can therefore count them without parsing.
std::size_t count_renames(std::string_view input) {
  std::size_t renames = 0;
  bool skip_next = false;
  std::string_view body = input.substr(0, input.size() - 1);
  for (;;) {
    const std::size_t nul = body.find('\0');
    const std::string_view record = body.substr(0, nul);
    if (skip_next) {
      skip_next = false;
    } else if (record.starts_with('2')) {
      ++renames;
      skip_next = true;
    }
    if (nul == std::string_view::npos) {
      return renames;
    }
    body.remove_prefix(nul + 1);
  }
}

std::string independent_sha256_hex(std::string_view input) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::string hex;
  constexpr std::string_view DIGITS = "0123456789abcdef";
  for (const unsigned char byte : digest) {
    hex += DIGITS[byte >> 4U];
    hex += DIGITS[byte & 0x0FU];
  }
  return hex;
}

void check_state(std::string_view input, const tarnel::WorktreeState& state) {
  check(!input.empty() && input.back() == '\0');
  check(state.paths.size() == std::size_t{state.dirty_count} + count_renames(input));
  for (std::string_view path : state.paths) {
    check(!path.empty());
    check(tarnel::is_valid_utf8(path));
  }
  check(state.status_fingerprint.size() == 64 && is_lower_hex(state.status_fingerprint));
  check(state.status_fingerprint == independent_sha256_hex(input));
  if (state.head) {
    check((state.head->size() == 40 || state.head->size() == 64) && is_hex(*state.head));
  }
  if (state.branch) {
    check(!state.branch->empty() && *state.branch != "(detached)");
    check(tarnel::is_valid_utf8(*state.branch));
  }
}

void check_failure(const tarnel::ReadFailure& failure) {
  constexpr std::string_view PREFIX = "invalid git status output: ";
  check(failure.kind == tarnel::FailureKind::invalid_output);
  check(failure.message.starts_with(PREFIX) && failure.message.size() > PREFIX.size());
  check(failure.stderr_text.empty());
  check(!failure.exit_code.has_value());
}

void check_lossy(std::string_view input) {
  const std::string text = tarnel::lossy_utf8(input);
  check(tarnel::is_valid_utf8(text));
  check(tarnel::is_valid_utf8(input) == (text == input));
  const std::string_view trimmed = tarnel::trim_unicode_whitespace(text);
  check(tarnel::trim_unicode_whitespace(trimmed) == trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that ASan catches any read past the input's end.
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view input(owned);
  const auto result = tarnel::parse_status_output(input);
  if (result) {
    check_state(input, *result);
  } else {
    check_failure(result.error());
    if (input.empty() || input.back() != '\0') {
      check(result.error().message == "invalid git status output: missing final NUL");
    }
  }
  check(tarnel::parse_status_output(input) == result);
  check_lossy(input);
  return 0;
}
