#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnel {

// The success result of one read. Owns all of its text.
struct WorktreeState {
  std::uint32_t dirty_count = 0;
  std::string status_fingerprint;  // 64 lower-case hex digits of SHA-256 over the raw output
  std::vector<std::string> paths;  // counted entries in git's order; renames add new, then source
  std::optional<std::string> head;
  std::optional<std::string> branch;

  friend bool operator==(const WorktreeState&, const WorktreeState&) = default;
};

}  // namespace tarnel
