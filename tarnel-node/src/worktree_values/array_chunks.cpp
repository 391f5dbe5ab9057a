/*
 * Appends values to a JavaScript array, either through a given push function or by index. Paths
 * are turned into strings one chunk at a time, each chunk in its own handle scope, so that a long
 * list does not keep all its string handles alive at once. A failure stops the work, and chunks
 * already appended stay in the array.
 */
#include "array_chunks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tarnel::node {

NapiResult<void> append_values(napi_env env, napi_value array, std::optional<napi_value> push,
                               std::span<const napi_value> values, std::size_t first) {
  if (!push) {
    for (std::size_t offset = 0; offset < values.size(); ++offset) {
      if (auto set = check(napi_set_element(env, array, static_cast<std::uint32_t>(first + offset), values[offset]),
                           "Failed to add a value to the array");
          !set) {
        return set;
      }
    }
    return {};
  }
  // One call passes the whole span as arguments. Here first is unused: values land at the array's
  // current end.
  napi_value length = nullptr;
  return check(napi_call_function(env, array, *push, values.size(), values.data(), &length),
               "Failed to add values to the array");
}

namespace {

NapiResult<void> append_path_chunk(napi_env env, napi_value array, std::optional<napi_value> push,
                                   const PathList& paths, std::size_t first) {
  std::array<napi_value, VALUES_PER_CHUNK> values{};
  // The subtraction cannot wrap, as append_paths calls this only while first is below the size.
  // With 10 paths, first 8 and chunks of 4, count is 2.
  const std::size_t count = std::min(paths.size() - first, VALUES_PER_CHUNK);
  for (std::size_t offset = 0; offset < count; ++offset) {
    auto path = create_string(env, paths[first + offset]);
    if (!path) return std::unexpected(std::move(path.error()));
    values[offset] = *path;
  }
  return append_values(env, array, push, std::span<const napi_value>(values.data(), count), first);
}

}  // namespace

NapiResult<void> append_paths(napi_env env, napi_value array, std::optional<napi_value> push,
                              const PathList& paths, std::size_t first) {
  for (; first < paths.size(); first += VALUES_PER_CHUNK) {
    if (auto pushed = in_handle_scope(env, [&] { return append_path_chunk(env, array, push, paths, first); });
        !pushed) {
      return pushed;
    }
  }
  return {};
}

}  // namespace tarnel::node
