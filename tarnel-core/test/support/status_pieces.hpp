#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/failure.hpp"
#include "tarnel/state.hpp"
#include "status.hpp"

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

// Checks that every cut of `input` gives the outcome of the single piece: each cut into two,
// one byte at a time, and `random_cuts` seeded cuts into up to 16 pieces. The first cut that
// differs is reported with its offsets.
void expect_every_cut_gives_the_whole(std::string_view input, ParseOptions options = {},
                                      std::uint32_t max_entries = UINT32_MAX, std::size_t random_cuts = 24);

}  // namespace tarnel::test
