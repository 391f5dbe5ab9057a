/*
 * Turns a WatchEvent into the array handed to JavaScript. The event is taken by value:
 * encode_payload moves its outcome out, while its changes are only read there and encoded
 * afterwards as the last element. For a change, the watcher's PathMemory prepares the path strings
 * before the outcome is encoded. That reuse relies on changes being encoded in the order the
 * tracker described them.
 */
#include <array>
#include <utility>

#include "watch_worktree_state/event.hpp"

#include "encoders/array_chunks.hpp"

namespace tarnel::node {
namespace {

NapiResult<napi_value> encode_payload(napi_env env, WatchEvent& event) {
  if (event.kind == WatchEventKind::mode) {
    return create_string(env, event.mode == WatchMode::poll ? "poll" : "events");
  }
  // Only change_event sets memory and changes, so a refreshed outcome goes to the plain encoding
  // below and leaves the kept strings alone. A refreshed event without an outcome falls through to
  // undefined.
  if (event.outcome && event.memory && event.changes) {
    StateArrays arrays;
    // The lambda gathers the failure of either step into one result, so that arrays.release below
    // runs on every path. prepare has to come first, since encode_outcome takes the paths array
    // from `arrays`.
    auto encoded = [&]() -> NapiResult<napi_value> {
      if (auto prepared = event.memory->prepare(env, *event.outcome, *event.changes, event.paths, arrays); !prepared) {
        return std::unexpected(std::move(prepared.error()));
      }
      return encode_outcome(env, std::move(*event.outcome), arrays);
    }();
    arrays.release(env);
    return encoded;
  }
  if (event.outcome) return encode_outcome(env, std::move(*event.outcome));
  return undefined_value(env);
}

// lib/watcher.js freezes both: one object may reach several listeners, and none may change
// what another sees.
NapiResult<napi_value> encode_changes(napi_env env, OutcomeChanges& changes) {
  auto paths = create_path_array(env, changes.paths);
  if (!paths) return paths;
  napi_value everything = nullptr;
  if (auto got = check(napi_get_boolean(env, changes.everything, &everything), "Failed to get a boolean"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  napi_value object = nullptr;
  if (auto made = check(napi_create_object(env, &object), "Failed to create object"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const std::array properties{data_property("everything", everything), data_property("paths", *paths)};
  if (auto defined = check(napi_define_properties(env, object, properties.size(), properties.data()),
                           "Failed to define properties");
      !defined) {
    return std::unexpected(std::move(defined.error()));
  }
  return object;
}

}  // namespace

NapiResult<napi_value> encode_watch_event(napi_env env, WatchEvent event) {
  // Room for the longest event, a change with its four elements; `count` below says how many are
  // used.
  std::array<napi_value, 4> items{};
  if (auto made = check(napi_create_int32(env, static_cast<std::int32_t>(event.kind), &items[0]),
                        "Failed to create a number");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto payload = encode_payload(env, event);
  if (!payload) return payload;
  items[1] = *payload;
  // Written for every kind, 0 when no request is involved, so that the changes keep index 3. A
  // switch to polling becomes [1, "poll", 0]; request 7 ended by a close becomes [2, undefined,
  // 7].
  if (auto made = check(napi_create_uint32(env, event.refresh_id, &items[2]), "Failed to create a number"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  std::uint32_t count = 3;
  if (event.changes) {
    auto changes = encode_changes(env, *event.changes);
    if (!changes) return changes;
    items[count++] = *changes;
  }
  // Created with the exact count, so an event without changes has length 3 and no empty fourth
  // slot.
  napi_value array = nullptr;
  if (auto made = check(napi_create_array_with_length(env, count, &array), "Failed to create an array"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  for (std::uint32_t index = 0; index < count; ++index) {
    if (auto set = check(napi_set_element(env, array, index, items[index]), "Failed to set an array element"); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return array;
}

}  // namespace tarnel::node
