#pragma once

// The options that add what a status bar shows (ahead/behind, stash, counts, operation):
// their bits, shared by readWorktreeState's mode and watchWorktreeState's argument, and
// the properties they add to a state.

#include <array>
#include <cstdint>

#include "../binding/napi.hpp"
#include "tarnel/read.hpp"
#include "tarnel/state.hpp"

namespace tarnel::node {

inline constexpr std::int32_t MODE_AHEAD_BEHIND = 8;
inline constexpr std::int32_t MODE_STASH = 16;
inline constexpr std::int32_t MODE_COUNTS = 32;
inline constexpr std::int32_t MODE_OPERATION = 64;
inline constexpr std::array<ExportConstant, 4> STATUS_BAR_CONSTANTS{{
    {"AHEAD_BEHIND", MODE_AHEAD_BEHIND},
    {"STASH", MODE_STASH},
    {"COUNTS", MODE_COUNTS},
    {"OPERATION", MODE_OPERATION},
}};

// Sets the options whose bits are in `bits`; other bits are left to the caller.
void apply_status_bar_bits(std::int32_t bits, ReadOptions& options) noexcept;

// Defines, after the state's other properties and only when present: ahead, behind,
// stashCount, counts { staged, modified, deleted, renamed, copied, typeChanged, conflicted,
// untracked, submodules } and operation { kind, step?, total? }. JavaScript thread only.
NapiResult<void> define_status_bar(napi_env env, napi_value object, const WorktreeState& state);

}  // namespace tarnel::node
