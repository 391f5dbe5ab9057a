/*
 * Turns the outcome of one read into the JavaScript object its caller receives. encode_outcome is
 * the way in: it makes the outer object and hangs the results of encode_state and encode_error on
 * it. Those two convert their required values first, define them in one call and add the optional
 * ones afterwards. Each step returns a NapiResult and the first failure is handed up, so a
 * half-built object is dropped rather than returned. The paths, which may be numerous, take their
 * own route in chunks through create_paths and push_paths.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "outcome.hpp"

#include "../binding/builtins.hpp"

namespace tarnel::node {
namespace {

NapiResult<napi_value> create_object(napi_env env) {
  napi_value object = nullptr;
  if (auto made = check(napi_create_object(env, &object), "Failed to create object"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return object;
}

// The attributes make the property writable, enumerable and configurable, as a plain assignment
// would. The descriptor keeps the name pointer, not a copy, so the text has to stay valid until
// the define call; the callers here pass string literals.
napi_property_descriptor data_property(const char* name, napi_value value) noexcept {
  return napi_property_descriptor{
      .utf8name = name,
      .name = nullptr,
      .method = nullptr,
      .getter = nullptr,
      .setter = nullptr,
      .value = value,
      .attributes = napi_default_jsproperty,
      .data = nullptr,
  };
}

// A new object whose first properties are defined in one call, in the given order.
NapiResult<napi_value> create_object_with(napi_env env,
                                          std::span<const napi_property_descriptor> properties) {
  auto object = create_object(env);
  if (!object) return object;
  if (auto defined = check(napi_define_properties(env, *object, properties.size(), properties.data()),
                           "Failed to define properties");
      !defined) {
    return std::unexpected(std::move(defined.error()));
  }
  return object;
}

NapiResult<void> set_property(napi_env env, napi_value object, const char* name, napi_value value) {
  return check(napi_set_named_property(env, object, name, value), "Failed to set property");
}

NapiResult<void> set_string_property(napi_env env, napi_value object, const char* name,
                                     const std::string& text) {
  auto value = create_string(env, text);
  if (!value) return std::unexpected(std::move(value.error()));
  return set_property(env, object, name, *value);
}

// Paths go into the array a chunk per call of push: one call adds a whole chunk, where
// setting elements one by one takes the engine's generic path for every element. Each
// chunk has its own handle scope, since every scavenge during the encoding visits all
// live handles as roots. Without the original push (it could not be read at
// registration) each path is stored by index.
constexpr std::size_t PATHS_PER_CHUNK = 1024;

// Needs first < paths.size(), since the unsigned subtraction below would wrap otherwise. With 2500
// paths the calls come with first = 0, 1024 and 2048 and add 1024, 1024 and 452 paths. The string
// handles made here belong to the scope the caller has opened, which releases them.
NapiResult<void> push_paths(napi_env env, napi_value array, std::optional<napi_value> push,
                            const PathList& paths, std::size_t first) {
  std::array<napi_value, PATHS_PER_CHUNK> values{};
  const std::size_t count = std::min(paths.size() - first, PATHS_PER_CHUNK);
  for (std::size_t offset = 0; offset < count; ++offset) {
    auto path = create_string(env, paths[first + offset]);
    if (!path) return std::unexpected(std::move(path.error()));
    values[offset] = *path;
  }
  if (!push) {
    // The index counts over the whole list, not the chunk: offset 3 of the second chunk lands at
    // 1024 + 3 = 1027.
    for (std::size_t offset = 0; offset < count; ++offset) {
      if (auto set = check(napi_set_element(env, array, static_cast<std::uint32_t>(first + offset), values[offset]),
                           "Failed to add a path to the array");
          !set) {
        return set;
      }
    }
    return {};
  }
  // The array is the receiver, so push appends behind the earlier chunks and the order of the
  // paths is kept. The new length it returns is not needed.
  napi_value length = nullptr;
  return check(napi_call_function(env, array, *push, count, values.data(), &length),
               "Failed to add paths to the array");
}

NapiResult<napi_value> create_paths(napi_env env, const PathList& paths) {
  napi_value array = nullptr;
  if (auto made = check(napi_create_array(env, &array), "Failed to create napi Array"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // There are two layers here: an error ends the encoding, while a success holding an empty
  // optional makes push_paths store by index. The array and this handle are made outside the chunk
  // scopes, so closing those leaves both valid. With no paths the loop does not run and the array
  // stays empty.
  auto push = original_array_push(env);
  if (!push) return std::unexpected(std::move(push.error()));
  for (std::size_t first = 0; first < paths.size(); first += PATHS_PER_CHUNK) {
    napi_handle_scope scope = nullptr;
    if (auto opened = check(napi_open_handle_scope(env, &scope), "Failed to open handle scope");
        !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    auto pushed = push_paths(env, array, *push, paths, first);
    // The scope is closed before the result of the chunk is looked at, so a failed chunk does not
    // leave its scope open. The strings outlive the scope because the array refers to them.
    if (auto closed = check(napi_close_handle_scope(env, scope), "Failed to close handle scope");
        !closed) {
      return std::unexpected(std::move(closed.error()));
    }
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return array;
}

NapiResult<napi_value> encode_state(napi_env env, const WorktreeState& state) {
  napi_value dirty_count = nullptr;
  if (auto made = check(napi_create_uint32(env, state.dirty_count, &dirty_count),
                        "Failed to convert an unsigned 32-bit value into a JavaScript number");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto fingerprint = create_string(env, state.status_fingerprint);
  if (!fingerprint) return fingerprint;
  auto paths = create_paths(env, state.paths);
  if (!paths) return paths;

  const std::array properties{
      data_property("dirtyCount", dirty_count),
      data_property("statusFingerprint", *fingerprint),
      data_property("paths", *paths),
  };
  auto object = create_object_with(env, properties);
  if (!object) return object;
  // head and branch are left out entirely when absent, so JavaScript finds no such property rather
  // than a null.
  if (state.head) {
    if (auto set = set_string_property(env, *object, "head", *state.head); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (state.branch) {
    if (auto set = set_string_property(env, *object, "branch", *state.branch); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return object;
}

NapiResult<napi_value> encode_error(napi_env env, const OutcomeError& error) {
  auto kind = create_string(env, error.kind);
  if (!kind) return kind;
  auto message = create_string(env, error.message);
  if (!message) return message;
  auto stderr_text = create_string(env, error.stderr_text);
  if (!stderr_text) return stderr_text;

  const std::array properties{
      data_property("kind", *kind),
      data_property("message", *message),
      data_property("stderr", *stderr_text),
  };
  auto object = create_object_with(env, properties);
  if (!object) return object;
  // The test is on the optional, not on its value, so an exit code of 0 is still passed on and
  // only a missing one leaves exitCode out.
  if (error.exit_code) {
    napi_value exit_code = nullptr;
    if (auto made = check(napi_create_int32(env, *error.exit_code, &exit_code),
                          "Failed to convert a signed 32-bit value into a JavaScript number");
        !made) {
      return std::unexpected(std::move(made.error()));
    }
    if (auto set = set_property(env, *object, "exitCode", exit_code); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return object;
}

}  // namespace

// State and error are tested independently, so an outcome with neither gives an empty object.
NapiResult<napi_value> encode_outcome(napi_env env, ReadOutcome outcome) {
  auto object = create_object(env);
  if (!object) return object;
  if (outcome.state) {
    auto state = encode_state(env, *outcome.state);
    if (!state) return state;
    if (auto set = set_property(env, *object, "state", *state); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (outcome.error) {
    auto error = encode_error(env, *outcome.error);
    if (!error) return error;
    if (auto set = set_property(env, *object, "error", *error); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return object;
}

}  // namespace tarnel::node
