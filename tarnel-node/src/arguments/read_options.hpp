#pragma once

// The options that change what a read reads, as both functions take them: one bit each,
// the same bits for readWorktreeState's mode and watchWorktreeState's argument. JavaScript
// reads the bits from the functions' properties (lib/options.js turns an options object
// into them), and to_read_options turns them into the core's ReadOptions. A new read
// option is one row of READ_OPTION_BITS, one row of lib/options.js's table, and the code
// that reads or encodes it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "../binding/napi.hpp"
#include "arguments.hpp"
#include "tarnel/read.hpp"

namespace tarnel::node {

struct ReadOptionBit {
  const char* name;  // the property of the function that holds the bit
  std::int32_t bit;
  bool ReadOptions::* field;
};

// Bits 1 and 2 are readWorktreeState's own (CANCELLABLE, CONVERT_ONLY).
inline constexpr std::array<ReadOptionBit, 5> READ_OPTION_BITS{{
    {"DETAILS", 4, &ReadOptions::details},
    {"AHEAD_BEHIND", 8, &ReadOptions::ahead_behind},
    {"STASH", 16, &ReadOptions::stash},
    {"COUNTS", 32, &ReadOptions::counts},
    {"OPERATION", 64, &ReadOptions::operation},
}};

// `own` followed by the read options' bits, as a function's ExportRow::constants.
template <std::size_t N>
constexpr std::array<ExportConstant, N + READ_OPTION_BITS.size()> with_read_option_constants(
    const std::array<ExportConstant, N>& own) {
  std::array<ExportConstant, N + READ_OPTION_BITS.size()> constants{};
  for (std::size_t i = 0; i < N; ++i) constants[i] = own[i];
  for (std::size_t i = 0; i < READ_OPTION_BITS.size(); ++i) {
    constants[N + i] = ExportConstant{READ_OPTION_BITS[i].name, READ_OPTION_BITS[i].bit};
  }
  return constants;
}

// The core's options for `bits` (other bits are ignored) and the caller's environment.
ReadOptions to_read_options(std::int32_t bits, EnvMap env);

}  // namespace tarnel::node
