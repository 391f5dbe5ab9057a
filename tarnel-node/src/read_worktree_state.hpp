#pragma once

// The native side of one readWorktreeState call, run on the worker runtime.

#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "outcome.hpp"

namespace tarnel::node {

// The caller's environment object, names to values.
using EnvMap = std::unordered_map<std::string, std::string>;

// Reads the working tree once; a read failure is an outcome too, so this never fails.
asio::awaitable<ReadOutcome> read_worktree_state(std::string directory, EnvMap env);

}  // namespace tarnel::node
