#pragma once

// The native side of one readWorktreeState call, run on the runtime.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "../arguments/arguments.hpp"
#include "../encoders/outcome.hpp"

namespace tarnel::node {

// Reads the working tree once, with the read options whose bits are in `read_bits` (see
// read_options.hpp); a read failure is an outcome too, so this never fails. The time and
// output limits are the core's.
asio::awaitable<WorktreeOutcome> read_worktree_state(WorktreeArguments arguments, std::int32_t read_bits);

}  // namespace tarnel::node
