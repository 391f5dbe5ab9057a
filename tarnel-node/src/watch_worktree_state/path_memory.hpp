#pragma once

// The path strings of a watcher's last 'change', kept so that the next one takes those of its
// records that did not change instead of making them again: a saved file on a tree of half a
// million untracked files then makes one string, not half a million. Strings are values, so
// sharing them changes nothing a caller can see; the array they are kept in is the watcher's
// own, never handed out, so that nothing a caller does to an outcome's `paths` reaches a
// later outcome.

#include <cstddef>
#include <memory>

#include "binding/napi.hpp"
#include "encoders/outcome.hpp"
#include "encoders/state_arrays.hpp"
#include "tarnel/watch.hpp"

namespace tarnel::node {

// Made on the JavaScript thread and used only there; copies of its pointer may travel with
// the events through any thread.
class PathMemory {
 public:
  PathMemory() noexcept = default;
  PathMemory(const PathMemory&) = delete;
  PathMemory& operator=(const PathMemory&) = delete;
  // Without an environment nothing can be let go here: release() does it, and the
  // environment's end frees what is left.
  ~PathMemory() = default;

  // Makes the state's `paths` array for `arrays` (StateArrays::adopt_paths), from the strings
  // kept where `changes` says the records are the last outcome's and from `paths` (the state's
  // own, taken out of it) for the rest, and keeps the new strings. A failure or a state without
  // one forgets what was kept.
  NapiResult<void> prepare(napi_env env, WorktreeOutcome& outcome, const OutcomeChanges& changes,
                           const std::shared_ptr<const PathList>& paths, StateArrays& arrays);
  // Forgets the strings for good: the watcher has closed.
  void release(napi_env env) noexcept;

 private:
  void forget(napi_env env) noexcept;

  napi_ref kept_ = nullptr;
  std::size_t kept_count_ = 0;
  bool released_ = false;
};

}  // namespace tarnel::node
