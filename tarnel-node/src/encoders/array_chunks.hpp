#pragma once

// Arrays filled a chunk at a time, which is how the encoding builds its large arrays.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "binding/napi.hpp"
#include "tarnel/state.hpp"

namespace tarnel::node {

// Values go into an array a chunk per call of push: one call adds a whole chunk, where
// setting elements one by one takes the engine's generic path for every element. Each
// chunk has its own handle scope, since every scavenge during the encoding visits all
// live handles as roots.
inline constexpr std::size_t VALUES_PER_CHUNK = 1024;

// How one native call puts elements into arrays: stored by index where index_stores_plain
// says that reaches nothing of a caller's, otherwise defined as own properties, which calls
// no setter. `define` is what the compiled builders take: undefined to store by index, or
// the original Object.defineProperty (undefined as well when it could not be captured).
struct ElementStores {
  bool plain = true;
  napi_value define = nullptr;
};
NapiResult<ElementStores> element_stores(napi_env env);

// Puts `value` at `index` of `array`, as `plain` says.
NapiResult<void> put_element(napi_env env, napi_value array, std::uint32_t index, napi_value value, bool plain);

// Appends `values`, which start at index `first` of `array`, with the original push (which
// stores by index) when `plain`; otherwise, or without it (it could not be read at
// registration), one put_element per value.
NapiResult<void> append_values(napi_env env, napi_value array, std::optional<napi_value> push, bool plain,
                               std::span<const napi_value> values, std::size_t first);

// Appends strings of paths[first..], a chunk at a time, each chunk in its own handle scope.
NapiResult<void> append_paths(napi_env env, napi_value array, std::optional<napi_value> push, bool plain,
                              const PathList& paths, std::size_t first);

// A new array of strings of `paths`, in order, each decoded from UTF-8 as create_string
// does (a sequence that is not UTF-8 becomes U+FFFD). All paths are joined by NUL, which no
// path holds and no decoding joins to its neighbours, made one string and split with the
// split captured at registration: one string and one call instead of one of each per path
// (and a young generation that scavenges far less). Without that split, a chunk at a time.
// The joined text is taken from `paths`, which may be left empty.
NapiResult<napi_value> create_path_array(napi_env env, PathList& paths);

// Runs `fill()` (returning NapiResult<void>) in a handle scope of its own.
template <typename Fill>
NapiResult<void> in_handle_scope(napi_env env, Fill&& fill) {
  napi_handle_scope scope = nullptr;
  if (auto opened = check(napi_open_handle_scope(env, &scope), "Failed to open handle scope"); !opened) {
    return opened;
  }
  NapiResult<void> filled = std::forward<Fill>(fill)();
  if (auto closed = check(napi_close_handle_scope(env, scope), "Failed to close handle scope"); !closed) {
    return closed;
  }
  return filled;
}

}  // namespace tarnel::node
