#pragma once

// What a watch hands to the JavaScript thread, one value of its stream each, and how it
// becomes the [kind, payload, id] array that lib/watcher.js takes apart.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "binding/napi.hpp"
#include "encoders/outcome.hpp"
#include "tarnel/watch.hpp"
#include "watch_worktree_state/path_memory.hpp"

namespace tarnel::node {

enum class WatchEventKind : std::int32_t {
  change = 0,     // payload: the outcome, as readWorktreeState fulfils with; then what changed
  mode = 1,       // payload: "events" or "poll"
  refreshed = 2,  // payload: the outcome, or undefined when the watch closed first; id: the request
};

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::change;
  std::optional<WorktreeOutcome> outcome;
  WatchMode mode = WatchMode::events;
  std::uint32_t refresh_id = 0;
  std::optional<OutcomeChanges> changes;  // a change's
  std::shared_ptr<PathMemory> memory;     // a change's: the watcher's strings of the last one
  // A change's state's paths, which its outcome then holds none of: shared with the tracker.
  std::shared_ptr<const PathList> paths;
};

inline WatchEvent change_event(WorktreeOutcome outcome, OutcomeChanges changes, std::shared_ptr<PathMemory> memory,
                               std::shared_ptr<const PathList> paths) {
  return WatchEvent{WatchEventKind::change, std::move(outcome), WatchMode::events, 0,
                    std::move(changes),     std::move(memory),  std::move(paths)};
}
inline WatchEvent mode_event(WatchMode mode) {
  return WatchEvent{WatchEventKind::mode, std::nullopt, mode, 0, std::nullopt, nullptr, nullptr};
}
inline WatchEvent refreshed_event(std::uint32_t id, std::optional<WorktreeOutcome> outcome) {
  return WatchEvent{
      WatchEventKind::refreshed, std::move(outcome), WatchMode::events, id, std::nullopt, nullptr, nullptr};
}

// JavaScript thread only. [kind, payload, id], and a change's changes as a fourth element:
// { everything, paths }.
NapiResult<napi_value> encode_watch_event(napi_env env, WatchEvent event);

}  // namespace tarnel::node
