#pragma once

// What a watch hands to the JavaScript thread, one value of its stream each, and how it
// becomes the [kind, payload, id] array that lib/watcher.js takes apart.

#include <cstdint>
#include <optional>
#include <utility>

#include "binding/napi.hpp"
#include "encoders/outcome.hpp"
#include "tarnel/watch.hpp"

namespace tarnel::node {

enum class WatchEventKind : std::int32_t {
  change = 0,     // payload: the outcome, as readWorktreeState fulfils with
  mode = 1,       // payload: "events" or "poll"
  refreshed = 2,  // payload: the outcome, or undefined when the watch closed first; id: the request
};

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::change;
  std::optional<WorktreeOutcome> outcome;
  WatchMode mode = WatchMode::events;
  std::uint32_t refresh_id = 0;
};

inline WatchEvent change_event(WorktreeOutcome outcome) {
  return WatchEvent{WatchEventKind::change, std::move(outcome), WatchMode::events, 0};
}
inline WatchEvent mode_event(WatchMode mode) { return WatchEvent{WatchEventKind::mode, std::nullopt, mode, 0}; }
inline WatchEvent refreshed_event(std::uint32_t id, std::optional<WorktreeOutcome> outcome) {
  return WatchEvent{WatchEventKind::refreshed, std::move(outcome), WatchMode::events, id};
}

// JavaScript thread only.
NapiResult<napi_value> encode_watch_event(napi_env env, WatchEvent event);

}  // namespace tarnel::node
