#pragma once

// The native side of one readWorktreeState call, run on the runtime.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "../worktree_values/arguments.hpp"
#include "../worktree_values/outcome.hpp"

namespace tarnel::node {

// Reads the working tree once (with details: also the entries and the upstream); a read
// failure is an outcome too, so this never fails. The time and output limits are the core's.
// `status_bar_bits`: the status bar's options, as apply_status_bar_bits takes them.
asio::awaitable<WorktreeOutcome> read_worktree_state(WorktreeArguments arguments, bool details,
                                                     std::int32_t status_bar_bits = 0);

}  // namespace tarnel::node
