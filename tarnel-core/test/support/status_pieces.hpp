#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "read/status.hpp"
#include "tarnel/failure.hpp"
#include "tarnel/state.hpp"

namespace tarnel::test {

// The stream parse of `input` cut before each offset in `cuts` (ascending), each piece a
// copy that is gone once fed: under ASan a parser that kept a view into one would show.
// Defined here, without GoogleTest, so that the fuzz target shares it.
inline std::expected<WorktreeState, ReadFailure> parse_in_pieces(std::string_view input,
                                                                 const std::vector<std::size_t>& cuts,
                                                                 ParseOptions options = {},
                                                                 std::uint32_t max_entries = UINT32_MAX) {
  StatusStreamParser parser(options, max_entries);
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    const std::string piece(input.substr(from, cut - from));
    parser.feed(piece);
    from = cut;
  }
  const std::string last(input.substr(from));
  parser.feed(last);
  return parser.finish();
}

// The slices a read or parse handed over and the state that ended it, joined back into one
// state: each slice's positions moved by what came before it.
inline WorktreeState join_slices(std::vector<StateSlice> slices, WorktreeState last) {
  StateSlice rest{.paths = std::exchange(last.paths, PathList{}), .details = std::nullopt};
  if (last.details) {
    rest.details.emplace();
    std::swap(rest.details->entries, last.details->entries);
    std::swap(rest.details->ignored_paths, last.details->ignored_paths);
    std::swap(rest.details->raw_keys, last.details->raw_keys);
    std::swap(rest.details->raw_paths, last.details->raw_paths);
  }
  slices.push_back(std::move(rest));
  for (StateSlice& slice : slices) {
    const std::size_t path_base = last.paths.size();
    for (std::string_view path : slice.paths) last.paths.push_back(path);
    if (!slice.details) continue;
    StatusDetails& details = *last.details;
    const std::size_t entry_base = details.entries.size();
    const std::size_t ignored_base = details.ignored_paths.size();
    for (StatusEntry entry : slice.details->entries) {
      entry.path += entry.kind == EntryKind::ignored ? ignored_base : path_base;
      details.entries.push_back(entry);
    }
    for (std::string_view path : slice.details->ignored_paths) details.ignored_paths.push_back(path);
    for (const std::size_t key : slice.details->raw_keys) details.raw_keys.push_back(key + 2 * entry_base);
    for (std::string_view path : slice.details->raw_paths) details.raw_paths.push_back(path);
  }
  return last;
}

// Checks that every cut of `input` gives the outcome of the single piece: each cut into two,
// one byte at a time, and `random_cuts` seeded cuts into up to 16 pieces. The first cut that
// differs is reported with its offsets.
void expect_every_cut_gives_the_whole(std::string_view input, ParseOptions options = {},
                                      std::uint32_t max_entries = UINT32_MAX, std::size_t random_cuts = 24);

}  // namespace tarnel::test
