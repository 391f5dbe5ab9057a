#pragma once

// What git's index file holds that decides the fast path, read from its bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "watch/reads/refusal.hpp"

namespace tarnel::watch {

// What an index file holds that decides the fast path.
struct IndexFacts {
  std::uint32_t version = 0;
  std::uint32_t entries = 0;
  bool split = false;            // a `link` extension
  bool gitlinks = false;         // a submodule entry
  bool untracked_cache = false;  // an `UNTR` extension
};
// Walks the entries and the extensions of an index file's bytes (versions 2 to 4, SHA-1 or
// SHA-256 object names); nothing when they are not of that form.
std::optional<IndexFacts> inspect_index(std::string_view bytes);

// The refusal an index of these facts gets: one the fast path cannot take.
std::optional<FastPathRefusal> index_refusal(const IndexFacts& facts);

// The number of entries an index file's first 12 bytes announce; nothing when they are not
// an index's.
std::optional<std::uint32_t> header_entries(std::string_view header);

// Whether the index file at `path` (absent: no index) can take the fast path, as
// PrivateIndex::refresh() decides it, without copying it.
std::expected<void, FastPathRefusal> check_index_file(const std::string& path);

}  // namespace tarnel::watch
