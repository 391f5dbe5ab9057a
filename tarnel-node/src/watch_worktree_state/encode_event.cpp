#include <array>
#include <utility>

#include "watch_worktree_state/event.hpp"

namespace tarnel::node {
namespace {

NapiResult<napi_value> encode_payload(napi_env env, WatchEvent& event) {
  if (event.kind == WatchEventKind::mode) {
    return create_string(env, event.mode == WatchMode::poll ? "poll" : "events");
  }
  if (event.outcome) return encode_outcome(env, std::move(*event.outcome));
  return undefined_value(env);
}

}  // namespace

NapiResult<napi_value> encode_watch_event(napi_env env, WatchEvent event) {
  std::array<napi_value, 3> items{};
  if (auto made = check(napi_create_int32(env, static_cast<std::int32_t>(event.kind), &items[0]),
                        "Failed to create a number");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto payload = encode_payload(env, event);
  if (!payload) return payload;
  items[1] = *payload;
  if (auto made = check(napi_create_uint32(env, event.refresh_id, &items[2]), "Failed to create a number"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  napi_value array = nullptr;
  if (auto made = check(napi_create_array_with_length(env, items.size(), &array), "Failed to create an array");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  for (std::uint32_t index = 0; index < items.size(); ++index) {
    if (auto set = check(napi_set_element(env, array, index, items[index]), "Failed to set an array element");
        !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return array;
}

}  // namespace tarnel::node
