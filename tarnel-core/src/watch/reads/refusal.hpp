#pragma once

// Why a watcher reads the plain way: the one answer every check of the fast path gives.

#include <string>

namespace tarnel::watch {

// Why a watcher reads the plain way, as the watcher reports it.
enum class PlainReadReason {
  git_too_old,      // status.showUntrackedFiles=all with the untracked cache needs git 2.37
  split_index,      // writing it would put shared index files in the git directory
  own_fsmonitor,    // the repository's own core.fsmonitor is used as a plain read uses it
  submodules,       // git's status in each submodule would write that submodule's index
  file_system,      // directory times there may not follow their entries
  unreadable_index, // the index is not of a form this check knows
  private_state,    // the private directory or the copy failed
  configured_hook,  // a configured hook (hook.<name>.event) runs after each write of an index
  untracked_files,  // the untracked cache is kept for --untracked-files=all, which the reads do not ask
};
struct PlainRead {
  PlainReadReason reason;
  std::string detail;  // for people: what was found (no path, no value of the caller's)
};

// A refusal for private state that failed at `what`, with the OS's words for `error_number`.
PlainRead private_state_failure(std::string what, int error_number);

}  // namespace tarnel::watch
