#pragma once

// The options that change what a read reads, as both functions take them: one bit each,
// the same bits for readWorktreeState's mode and watchWorktreeState's argument. JavaScript
// reads the bits from the functions' properties (lib/options.js turns an options object
// into them), and to_read_options turns them into the core's ReadOptions. A new read
// option is one row of READ_OPTION_BITS, one row of lib/options.js's table, and the code
// that reads or encodes it; an option with one of several values is a field of
// READ_OPTION_VALUES instead.

#include <array>
#include <cstddef>
#include <cstdint>

#include "arguments/arguments.hpp"
#include "binding/napi.hpp"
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

// The options that choose one of git's values, each a field of bits above the flags: the
// value's index in its list (0, the first, when not given) times its field's lowest bit.
// JavaScript reads each value's bits from the function's properties (the names below).
struct ReadOptionValue {
  const char* name;  // the property of the function that holds the value's bits
  std::int32_t bits;
};

inline constexpr std::int32_t UNTRACKED_FILES_UNIT = 128;    // two bits: all, normal, no
inline constexpr std::int32_t IGNORE_SUBMODULES_UNIT = 512;  // three bits: not given, none, untracked, dirty, all

inline constexpr std::array<ReadOptionValue, 6> READ_OPTION_VALUES{{
    {"UNTRACKED_FILES_NORMAL", 1 * UNTRACKED_FILES_UNIT},
    {"UNTRACKED_FILES_NO", 2 * UNTRACKED_FILES_UNIT},
    {"IGNORE_SUBMODULES_NONE", 1 * IGNORE_SUBMODULES_UNIT},
    {"IGNORE_SUBMODULES_UNTRACKED", 2 * IGNORE_SUBMODULES_UNIT},
    {"IGNORE_SUBMODULES_DIRTY", 3 * IGNORE_SUBMODULES_UNIT},
    {"IGNORE_SUBMODULES_ALL", 4 * IGNORE_SUBMODULES_UNIT},
}};

inline constexpr std::size_t READ_OPTION_CONSTANT_COUNT = READ_OPTION_BITS.size() + READ_OPTION_VALUES.size();

// `own` followed by the read options' bits, as a function's ExportRow::constants.
template <std::size_t N>
constexpr std::array<ExportConstant, N + READ_OPTION_CONSTANT_COUNT> with_read_option_constants(
    const std::array<ExportConstant, N>& own) {
  std::array<ExportConstant, N + READ_OPTION_CONSTANT_COUNT> constants{};
  for (std::size_t i = 0; i < N; ++i) constants[i] = own[i];
  for (std::size_t i = 0; i < READ_OPTION_BITS.size(); ++i) {
    constants[N + i] = ExportConstant{READ_OPTION_BITS[i].name, READ_OPTION_BITS[i].bit};
  }
  for (std::size_t i = 0; i < READ_OPTION_VALUES.size(); ++i) {
    constants[N + READ_OPTION_BITS.size() + i] = ExportConstant{READ_OPTION_VALUES[i].name, READ_OPTION_VALUES[i].bits};
  }
  return constants;
}

// The core's options for `bits` (other bits are ignored) and the caller's environment.
ReadOptions to_read_options(std::int32_t bits, EnvMap env);

}  // namespace tarnel::node
