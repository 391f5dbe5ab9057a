// Field validators of porcelain v2 records; see status_fields.hpp.

#include "read/status_fields.hpp"

#include <charconv>

namespace tarnel::porcelain {

std::optional<std::uint32_t> decimal_u32(std::string_view text) noexcept {
  std::uint32_t value = 0;
  // For an unsigned target from_chars skips no whitespace and takes no sign, and it stops at the
  // first non-digit. "12x" therefore fails the end check below, and 4294967296 comes back as an
  // out-of-range error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<AheadBehind> ahead_behind_value(std::string_view text) noexcept {
  const std::size_t space = text.find(' ');
  // If the space is the last byte, substr(space + 1, 1) is empty rather than out of range, so the
  // comparison refuses it.
  if (space == std::string_view::npos || !text.starts_with('+') || text.substr(space + 1, 1) != "-") {
    return std::nullopt;
  }
  // The leading '+' puts the space at 1 or later, so space - 1 cannot wrap. "+3 -12" has its space
  // at 2 and yields "3" and "12"; "+? -?" gets this far and is refused by decimal_u32.
  const std::optional<std::uint32_t> ahead = decimal_u32(text.substr(1, space - 1));
  const std::optional<std::uint32_t> behind = decimal_u32(text.substr(space + 2));
  if (!ahead || !behind) return std::nullopt;
  return AheadBehind{*ahead, *behind};
}

namespace {

bool is_status_letter(char c) noexcept { return c != '\0' && STATUS_LETTERS.find(c) != std::string_view::npos; }

}  // namespace

bool is_submodule_state(std::string_view field) noexcept {
  if (field.size() != 4) {
    return false;
  }
  if (field == "N...") {
    return true;
  }
  return field[0] == 'S' && (field[1] == 'C' || field[1] == '.') && (field[2] == 'M' || field[2] == '.') &&
         (field[3] == 'U' || field[3] == '.');
}

std::optional<SubmoduleFlags> submodule_flags(std::string_view field) noexcept {
  // Indexes without a length check, so the field must already have passed is_submodule_state.
  // "S.M." gives false, true, false.
  if (field[0] != 'S') {
    return std::nullopt;
  }
  return SubmoduleFlags{field[1] == 'C', field[2] == 'M', field[3] == 'U'};
}

bool is_score(std::string_view field) noexcept {
  if (field.size() < 2 || (field[0] != 'R' && field[0] != 'C')) {
    return false;
  }
  const std::string_view digits = field.substr(1);
  if (!all_decimal(digits)) {
    return false;
  }
  // Leading zeros are allowed, so skip them before judging the magnitude.
  const std::size_t first_significant = digits.find_first_not_of('0');
  // All zeros, as in "R000", is a score of 0. Returning here also keeps npos out of the substr
  // below, which would throw inside a noexcept function.
  if (first_significant == std::string_view::npos) {
    return true;
  }
  const std::string_view significant = digits.substr(first_significant);
  // Judging by length avoids overflow on long digit strings: "R007" leaves "7" and passes, "R101"
  // leaves three digits other than "100" and fails.
  return significant.size() < 3 || significant == "100";
}

// Leading zeros keep the value at most 100.
std::uint8_t score_value(std::string_view field) noexcept {
  unsigned value = 0;
  for (const char c : field.substr(1)) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<Detail> validate_entry_fields(std::span<const Field> fields, bool unmerged) noexcept {
  // The span's size is not checked: the caller must supply at least 8 fields, or 10 when unmerged.
  const std::string_view xy = fields[1].view();
  if (xy.size() != 2 || !is_status_letter(xy[0]) || !is_status_letter(xy[1])) {
    return "invalid index/worktree status";
  }
  if (!is_submodule_state(fields[2].view())) {
    return "invalid submodule state";
  }
  // Modes sit at positions 3 to 5 and ids at 6 and 7; unmerged entries have modes at 3 to 6 and
  // ids at 7 to 9.
  const std::size_t mode_count = unmerged ? 4 : 3;
  for (const Field& mode : fields.subspan(3, mode_count)) {
    if (mode.length != 6 || !all_octal(mode.view())) {
      return "invalid file mode";
    }
  }
  const std::size_t id_count = unmerged ? 3 : 2;
  for (const Field& id : fields.subspan(3 + mode_count, id_count)) {
    if (!is_object_id(id.view())) {
      return "invalid index object id";
    }
  }
  return std::nullopt;
}

}  // namespace tarnel::porcelain
