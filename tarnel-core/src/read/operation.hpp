#pragma once

// An operation in progress (merge, rebase, am, cherry-pick, revert, bisect), from the state
// files git keeps in the git directory while it runs.

#include <optional>
#include <string_view>

#include "tarnel/state.hpp"

namespace tarnel {

// Looks only at the state files' presence, and reads the step files of a rebase or am.
// `git_dir` is absolute, as `git rev-parse --absolute-git-dir` prints it.
std::optional<Operation> find_operation(std::string_view git_dir);

}  // namespace tarnel
