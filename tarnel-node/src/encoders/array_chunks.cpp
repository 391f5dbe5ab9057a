#include "encoders/array_chunks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "binding/builtins.hpp"

// Node-API 10, newer than the module targets: in Node since 20.4, absent from older ones
// and from some other hosts. Declared weak, so that where it is missing its address is null.
extern "C" napi_status NAPI_CDECL node_api_create_external_string_latin1(napi_env env, char* str, std::size_t length,
                                                                         node_api_basic_finalize finalize_callback,
                                                                         void* finalize_hint, napi_value* result,
                                                                         bool* copied) __attribute__((weak));

namespace tarnel::node {

NapiResult<ElementStores> element_stores(napi_env env) {
  auto plain = index_stores_plain(env);
  if (!plain) return std::unexpected(std::move(plain.error()));
  ElementStores stores{.plain = *plain, .define = nullptr};
  if (!stores.plain) {
    auto define = original_define_property(env);
    if (!define) return std::unexpected(std::move(define.error()));
    if (*define) stores.define = **define;
  }
  if (stores.define == nullptr) {
    if (auto got = check(napi_get_undefined(env, &stores.define), "Failed to get undefined"); !got) {
      return std::unexpected(std::move(got.error()));
    }
  }
  return stores;
}

NapiResult<void> put_element(napi_env env, napi_value array, std::uint32_t index, napi_value value, bool plain) {
  if (plain) return check(napi_set_element(env, array, index, value), "Failed to add a value to the array");
  const std::string key = std::to_string(index);
  const napi_property_descriptor property{
      key.c_str(), nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  return check(napi_define_properties(env, array, 1, &property), "Failed to add a value to the array");
}

NapiResult<void> append_values(napi_env env, napi_value array, std::optional<napi_value> push, bool plain,
                               std::span<const napi_value> values, std::size_t first) {
  if (!push || !plain) {
    for (std::size_t offset = 0; offset < values.size(); ++offset) {
      if (auto put = put_element(env, array, static_cast<std::uint32_t>(first + offset), values[offset], plain); !put) {
        return put;
      }
    }
    return {};
  }
  napi_value length = nullptr;
  return check(napi_call_function(env, array, *push, values.size(), values.data(), &length),
               "Failed to add values to the array");
}

namespace {

NapiResult<void> append_path_chunk(napi_env env, napi_value array, std::optional<napi_value> push, bool plain,
                                   const PathList& paths, std::size_t first) {
  std::array<napi_value, VALUES_PER_CHUNK> values{};
  const std::size_t count = std::min(paths.size() - first, VALUES_PER_CHUNK);
  for (std::size_t offset = 0; offset < count; ++offset) {
    auto path = create_string(env, paths[first + offset]);
    if (!path) return std::unexpected(std::move(path.error()));
    values[offset] = *path;
  }
  return append_values(env, array, push, plain, std::span<const napi_value>(values.data(), count), first);
}

}  // namespace

NapiResult<void> append_paths(napi_env env, napi_value array, std::optional<napi_value> push, bool plain,
                              const PathList& paths, std::size_t first) {
  for (; first < paths.size(); first += VALUES_PER_CHUNK) {
    if (auto pushed = in_handle_scope(env, [&] { return append_path_chunk(env, array, push, plain, paths, first); });
        !pushed) {
      return pushed;
    }
  }
  return {};
}

namespace {

// Latin-1 text as a string; where the engine can, the string keeps `text` itself instead of
// copying it into a new allocation (a fresh 28 MB, and its page faults, for a tree of half
// a million untracked files). The engine is told of the text it now keeps alive: it counts
// an external string as its few bytes of header, and so let the 28 MB of every earlier read
// pile up until its own heap grew enough for a full collection (84 MB after three reads).
NapiResult<napi_value> latin1_string(napi_env env, std::string text) {
  napi_value value = nullptr;
  if (node_api_create_external_string_latin1 != nullptr) {
    auto owned = std::make_unique<std::string>(std::move(text));
    const auto bytes = static_cast<std::int64_t>(owned->size());
    // Called with the characters and, as the hint, the string that holds them.
    const node_api_basic_finalize release = [](node_api_basic_env basic_env, void* /*characters*/, void* hint) {
      const std::unique_ptr<std::string> gone(static_cast<std::string*>(hint));
      std::int64_t now = 0;
      // A finalizer has no one to report a failure to.
      static_cast<void>(napi_adjust_external_memory(basic_env, -static_cast<std::int64_t>(gone->size()), &now));
    };
    std::int64_t now = 0;
    if (auto told = check(napi_adjust_external_memory(env, bytes, &now), "Failed to adjust external memory"); !told) {
      return std::unexpected(std::move(told.error()));
    }
    bool copied = false;
    if (auto made = check(node_api_create_external_string_latin1(env, owned->data(), owned->size(), release,
                                                                 owned.get(), &value, &copied),
                          "Failed to convert a native string into a JavaScript string");
        !made) {
      static_cast<void>(napi_adjust_external_memory(env, -bytes, &now));
      return std::unexpected(std::move(made.error()));
    }
    // The string owns it now, or (copied) has already let go of it, and told the engine so.
    static_cast<void>(owned.release());
    return value;
  }
  if (auto made = check(napi_create_string_latin1(env, text.data(), text.size(), &value),
                        "Failed to convert a native string into a JavaScript string");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  return value;
}

}  // namespace

NapiResult<napi_value> create_path_array(napi_env env, PathList& paths) {
  auto split = original_nul_split(env);
  if (!split) return std::unexpected(std::move(split.error()));
  napi_value array = nullptr;
  // Splitting "" gives [""], not [].
  if (!*split || paths.empty()) {
    if (auto made = check(napi_create_array(env, &array), "Failed to create napi Array"); !made) {
      return std::unexpected(std::move(made.error()));
    }
    if (paths.empty()) return array;
    auto push = original_array_push(env);
    if (!push) return std::unexpected(std::move(push.error()));
    auto plain = index_stores_plain(env);
    if (!plain) return std::unexpected(std::move(plain.error()));
    if (auto pushed = append_paths(env, array, *push, *plain, paths, 0); !pushed) {
      return std::unexpected(std::move(pushed.error()));
    }
    return array;
  }
  const bool ascii = paths.is_ascii();
  std::string joined = paths.take_joined();
  // ASCII is Latin-1 too, and taken as it is, where UTF-8 is decoded byte by byte.
  auto text = ascii ? latin1_string(env, std::move(joined)) : create_string(env, joined);
  if (!text) return text;
  napi_value separator = (*split)->separator;
  if (auto called = check(napi_call_function(env, *text, (*split)->split, 1, &separator, &array),
                          "Failed to split the paths");
      !called) {
    return std::unexpected(std::move(called.error()));
  }
  return array;
}

}  // namespace tarnel::node
