#pragma once

#include "napi_binding.hpp"

namespace tarnel::node {

// The export row of readWorktreeState: converts the arguments on the JavaScript
// thread, runs read_worktree_state on the worker runtime and returns its promise.
ExportRow read_worktree_state_export() noexcept;

}  // namespace tarnel::node
