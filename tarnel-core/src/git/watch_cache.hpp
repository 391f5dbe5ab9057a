#pragma once

#include <string>
#include <vector>

namespace tarnel {

// A watcher's reads only: git's untracked cache and fsmonitor hook on a private copy
// of the worktree's index.
struct WatchCache {
  std::string index_file;           // GIT_INDEX_FILE, absolute
  std::vector<std::string> config;  // "key=value", each given as `-c` before `status`
  // git may rewrite the copy (optional locks allowed; the lock is the copy's own), which is
  // how its caches and the hook's token are kept. A read that only uses them leaves it be:
  // a rewrite of a large index costs more than the rest of such a read.
  bool write_index = false;

  friend bool operator==(const WatchCache&, const WatchCache&) = default;
};

}  // namespace tarnel
