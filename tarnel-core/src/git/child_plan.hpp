#pragma once

// Everything a git child needs, prepared before it exists: the child between vfork and exec
// may not allocate. Pure: it starts nothing, so it is tested without forking.

#include <sys/types.h>

#include <expected>
#include <vector>

#include "git/git_environment.hpp"

namespace tarnel {

// Why a start failed: an errno value, or a NUL byte in the data handed to the system.
struct SpawnError {
  int error_number = 0;
  bool nul_byte = false;
};

struct ChildPlan {
  // Every candidate path and environment entry, each NUL-terminated, in one allocation that
  // the pointers below point into. A vector, as a moved string may carry short text in
  // itself and leave the pointers behind.
  std::vector<char> text;
  std::vector<const char*> candidates;  // program paths to try, in PATH order
  std::vector<char*> argv;              // into `cmd`'s strings: the plan lives no longer than it
  std::vector<char*> envp;
  const char* directory = nullptr;
  pid_t parent = 0;  // this process, as the child must still see it as its parent
};

// The plan for `cmd`: cmd.program resolved through the PATH of cmd.env (the child's, not
// ours), the environment as the child sees it (a later pair replacing an earlier one, pairs
// that no environment block can express left out). A NUL byte anywhere is refused.
std::expected<ChildPlan, SpawnError> plan_child(const GitCommand& cmd);

}  // namespace tarnel
