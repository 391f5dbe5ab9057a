#pragma once

#include "../binding/napi.hpp"

namespace tarnel::node {

// readWorktreeState(dir, env[, mode]) as the native module exports it; index.js adds the
// options. Without a mode it returns the call's promise. Mode 1 returns
// { promise, cancel }, where cancel() asks the read to stop and says whether that was
// granted. Mode 2 converts the arguments, throwing as a call would, and starts nothing.
ExportRow read_worktree_state_export() noexcept;

}  // namespace tarnel::node
