#pragma once

// The pieces of porcelain v2 records that the parser checks one at a time: field validators
// and the cursor that hands out NUL-terminated records. The parser (status.cpp) decides in
// what order they run; nothing here knows which record it is looking at.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "tarnel/state.hpp"

namespace tarnel::porcelain {

// Why a record was refused, as the parser words it after "invalid git status output: ".
using Detail = std::string_view;

// A decimal count that fits 32 bits; nothing else.
std::optional<std::uint32_t> decimal_u32(std::string_view text) noexcept;

// "+<ahead> -<behind>", as git prints it when it counted.
std::optional<AheadBehind> ahead_behind_value(std::string_view text) noexcept;

// The checks below are branch-free per byte so that the compiler can vectorise them: object
// ids make up most of a tracked entry's metadata. They are inline for the same reason.
inline bool all_hex(std::string_view bytes) noexcept {
  unsigned bad = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const auto digit = static_cast<unsigned char>(byte - '0');
    const auto letter = static_cast<unsigned char>((byte | 0x20U) - 'a');
    bad |= static_cast<unsigned>(digit > 9) & static_cast<unsigned>(letter > 5);
  }
  return bad == 0;
}

inline bool all_octal(std::string_view bytes) noexcept {
  unsigned bad = 0;
  for (const char c : bytes) {
    bad |= static_cast<unsigned>((static_cast<unsigned char>(c) & 0xF8U) != 0x30U);
  }
  return bad == 0;
}

inline bool all_decimal(std::string_view bytes) noexcept {
  unsigned bad = 0;
  for (const char c : bytes) {
    bad |= static_cast<unsigned>(static_cast<unsigned char>(c - '0') > 9);
  }
  return bad == 0;
}

inline bool is_object_id(std::string_view field) noexcept {
  return (field.size() == 40 || field.size() == 64) && all_hex(field);
}

// "R<score>" or "C<score>", the score at most 100 (leading zeros allowed).
bool is_score(std::string_view field) noexcept;
// The value of a field that is_score accepted.
std::uint8_t score_value(std::string_view field) noexcept;

// "N..." or "S<c><m><u>".
bool is_submodule_state(std::string_view field) noexcept;
// The flags of a field that is_submodule_state accepted; none for "N...".
std::optional<SubmoduleFlags> submodule_flags(std::string_view field) noexcept;

// Offset of the first space in `bytes`, or npos. Metadata fields are short, and eight bytes at a
// time without a library call is several times faster here than memchr.
inline std::size_t find_space(std::string_view bytes) noexcept {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    constexpr std::uint64_t SPACES = 0x2020202020202020ULL;
    for (; bytes.size() - i >= 8; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      const std::uint64_t x = word ^ SPACES;
      // Marks every zero byte of x; borrows can add false marks only above the first one,
      // which on little-endian is the lowest set bit.
      const std::uint64_t marks = (x - ONES) & ~x & HIGHS;
      if (marks != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
    }
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] == ' ') {
      return i;
    }
  }
  return std::string_view::npos;
}

// One metadata field. Unlike std::string_view it is trivially constructible, so the per-entry
// array of fields costs nothing to set up (clearing it showed in profiles).
struct Field {
  const char* start;
  std::size_t length;

  std::string_view view() const noexcept { return {start, length}; }
};

// Field rules of one tracked entry, in the order in which their failures take precedence.
// `fields` holds all metadata fields, position 0 being the entry letter.
std::optional<Detail> validate_entry_fields(std::span<const Field> fields, bool unmerged) noexcept;

// Hands out the NUL-terminated records at the start of some bytes; an unterminated rest is
// left where it is (position() tells where) for the bytes that complete it.
class RecordCursor {
 public:
  RecordCursor() noexcept = default;
  explicit RecordCursor(std::string_view bytes) noexcept : next_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::optional<std::string_view> next() noexcept {
    const auto remaining = static_cast<std::size_t>(end_ - next_);
    const void* const nul = remaining == 0 ? nullptr : std::memchr(next_, '\0', remaining);
    if (nul == nullptr) {
      return std::nullopt;
    }
    const char* const start = next_;
    const char* const stop = static_cast<const char*>(nul);
    next_ = stop + 1;
    return std::string_view(start, static_cast<std::size_t>(stop - start));
  }

  const char* position() const noexcept { return next_; }
  void rewind(const char* position) noexcept { next_ = position; }

 private:
  const char* next_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace tarnel::porcelain
