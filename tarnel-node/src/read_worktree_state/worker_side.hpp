#pragma once

// The native side of one readWorktreeState call, run on the runtime.

#include <asio/awaitable.hpp>

#include "../worktree_values/arguments.hpp"
#include "../worktree_values/outcome.hpp"
#include "tarnel/read.hpp"

namespace tarnel::node {

// Reads the working tree once; a read failure is an outcome too, so this never fails.
// The time and output limits are the core's.
// The caller's environment as the core takes it (also a watch's).
EnvList to_env_list(EnvMap env);

asio::awaitable<ReadOutcome> read_worktree_state(ReadArguments arguments);

}  // namespace tarnel::node
