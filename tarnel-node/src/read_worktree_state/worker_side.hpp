#pragma once

// The native side of one readWorktreeState call, run on the runtime.

#include <string>

#include <asio/awaitable.hpp>

#include "../worktree_values/arguments.hpp"
#include "../worktree_values/outcome.hpp"

namespace tarnel::node {

// Reads the working tree once (with details: also the entries and the upstream); a read
// failure is an outcome too, so this never fails. The time and output limits are the core's.
asio::awaitable<WorktreeOutcome> read_worktree_state(WorktreeArguments arguments, bool details);

}  // namespace tarnel::node
