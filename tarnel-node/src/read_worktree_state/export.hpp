#pragma once

#include "binding/napi.hpp"

namespace tarnel::node {

// readWorktreeState(dir, env[, mode[, aborted]]) as the native module exports it; index.js
// adds the options. The mode is a number of bits, each a property of the function (so that
// JavaScript never restates one); without one the call returns its promise. CANCELLABLE
// returns { promise, cancel }, where cancel() asks the read to stop and says whether that
// was granted. CONVERT_ONLY converts the arguments, throwing as a call would, and starts
// nothing (whatever the other bits say). The read options' bits (DETAILS, AHEAD_BEHIND,
// STASH, COUNTS, OPERATION; see arguments/read_options.hpp) say what is read.
// `aborted`, a function, is asked once the arguments are converted; when it returns true nothing starts and the call returns null.
ExportRow read_worktree_state_export() noexcept;

}  // namespace tarnel::node
