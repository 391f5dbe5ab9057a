#pragma once

// Lookups into a state with details, for the tests' and the fuzz target's checks; `entry` is
// an index into details->entries.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "tarnel/state.hpp"

namespace tarnel::test {

// The entry's path as text, bytes that are not UTF-8 replaced: from `paths`, or from
// `ignored_paths` for an ignored entry.
inline std::string_view entry_path(const WorktreeState& state, std::size_t entry) noexcept {
  const StatusEntry& e = state.details->entries[entry];
  return e.kind == EntryKind::ignored ? state.details->ignored_paths[e.path] : state.paths[e.path];
}

// The source of a renamed or copied entry; empty for the other kinds.
inline std::string_view entry_from(const WorktreeState& state, std::size_t entry) noexcept {
  const StatusEntry& e = state.details->entries[entry];
  const bool has_source = e.kind == EntryKind::renamed || e.kind == EntryKind::copied;
  return has_source ? state.paths[e.path + 1] : std::string_view();
}

// The raw bytes of the entry's path (`from`: of its source), only when they are not valid UTF-8.
inline std::optional<std::string_view> entry_path_bytes(const StatusDetails& details, std::size_t entry,
                                                        bool from = false) noexcept {
  if (details.raw_keys.empty()) {
    return std::nullopt;
  }
  const std::size_t key = 2 * entry + (from ? 1 : 0);
  const auto found = std::lower_bound(details.raw_keys.begin(), details.raw_keys.end(), key);
  if (found == details.raw_keys.end() || *found != key) {
    return std::nullopt;
  }
  return details.raw_paths[static_cast<std::size_t>(found - details.raw_keys.begin())];
}

}  // namespace tarnel::test
