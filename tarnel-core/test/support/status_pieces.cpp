/*
 * Checks that a status output parsed in pieces gives the same result as when parsed whole. The
 * whole parse is the reference; lists of cut offsets are built first, then each is run through the
 * piecewise parse and compared.
 */
#include "support/status_pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "support/printers.hpp"

namespace tarnel::test {

void expect_every_cut_gives_the_whole(std::string_view input, ParseOptions options, std::uint32_t max_entries,
                                      std::size_t random_cuts) {
  const auto whole = detail::parse_status_output(input, max_entries, options);
  std::vector<std::vector<std::size_t>> cut_sets;
  for (std::size_t at = 0; at <= input.size(); ++at) cut_sets.push_back({at});
  std::vector<std::size_t> every_byte(input.size());
  std::iota(every_byte.begin(), every_byte.end(), std::size_t{0});
  cut_sets.push_back(std::move(every_byte));
  // Seeded with the input's length, so the same input gets the same cuts on each run.
  std::mt19937_64 random(input.size());
  for (std::size_t i = 0; i < random_cuts && !input.empty(); ++i) {
    std::uniform_int_distribution<std::size_t> offset(0, input.size());
    // One to 15 cuts. They are sorted because parse_in_pieces subtracts neighbouring offsets;
    // equal ones feed an empty piece.
    std::vector<std::size_t> cuts(1 + random() % 15);
    for (std::size_t& cut : cuts) cut = offset(random);
    std::sort(cuts.begin(), cuts.end());
    cut_sets.push_back(std::move(cuts));
  }
  for (const auto& cuts : cut_sets) {
    const auto pieces = parse_in_pieces(input, cuts, options, max_entries);
    if (pieces != whole) {
      ADD_FAILURE() << "cut at " << testing::PrintToString(cuts) << " of " << escaped(input)
                    << "\n  pieces: " << testing::PrintToString(pieces)
                    << "\n  whole: " << testing::PrintToString(whole);
      return;
    }
  }
}

}  // namespace tarnel::test
