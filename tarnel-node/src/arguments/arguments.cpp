/*
 * Turns the JavaScript arguments of a call into native strings and maps, passing the first failure
 * back as an unexpected error. Reading the environment can run the caller's code through getters,
 * so the abort check is a separate step for after the conversion. The map form serves the
 * conversion, and to_env_list then moves its strings into the list that the core takes.
 */
#include "arguments/arguments.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace tarnel::node {
namespace {

// Works in two passes, names and then values, because a getter run in the second pass may add or
// delete properties. The set of keys is fixed by then: one added late is not seen, and one deleted
// before its turn reads as undefined and is left out, unless a prototype supplies it.
NapiResult<EnvMap> environment_map(napi_env env, napi_value object) {
  napi_value names = nullptr;
  if (auto listed = check(napi_get_property_names(env, object, &names), "Failed to get property names of given object");
      !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  std::uint32_t count = 0;
  if (auto counted = check(napi_get_array_length(env, names, &count), "Failed to get the number of property names");
      !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  // The values are looked up by the name values themselves: they are already
  // internalised, where a key rebuilt from its UTF-8 text would be hashed and looked up
  // again for each property.
  std::vector<std::pair<napi_value, std::string>> keys;
  keys.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    napi_value name = nullptr;
    if (const napi_status status = napi_get_element(env, names, index, &name); status != napi_ok) {
      return std::unexpected(
          NativeError{status, "Failed to get property name at index `" + std::to_string(index) + "`"});
    }
    auto key = value_to_string(env, name);
    if (!key) return std::unexpected(std::move(key.error()));
    keys.emplace_back(name, std::move(*key));
  }

  EnvMap map;
  map.reserve(keys.size());
  for (auto& [name, key] : keys) {
    napi_value value = nullptr;
    if (const napi_status status = napi_get_property(env, object, name, &value); status != napi_ok) {
      return std::unexpected(NativeError{status, "Failed to get property with key `" + key + "`"});
    }
    // Strings are by far the common case: converted straight away, and only a value that
    // is not one is asked for its type.
    auto text = value_to_string(env, value);
    if (!text) {
      napi_valuetype type = napi_undefined;
      if (const napi_status status = napi_typeof(env, value, &type); status != napi_ok) {
        return std::unexpected(NativeError{status, "Failed to get the type of property with key `" + key + "`"});
      }
      // The failed conversion's error is held until the type is known. Undefined drops the key,
      // while null, a number or an object fails the whole map with that error.
      if (type == napi_undefined) continue;
      return std::unexpected(std::move(text.error()));
    }
    map.insert_or_assign(std::move(key), std::move(*text));
  }
  return map;
}

}  // namespace

NapiResult<WorktreeArguments> read_arguments(napi_env env, napi_value directory, napi_value environment) {
  auto dir = value_to_string(env, directory);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto map = environment_map(env, environment);
  if (!map) return std::unexpected(std::move(map.error()));
  return WorktreeArguments{.directory = std::move(*dir), .env = std::move(*map)};
}

NapiResult<bool> aborted_during_conversion(napi_env env, napi_value aborted) {
  napi_valuetype type = napi_undefined;
  if (auto typed = check(napi_typeof(env, aborted, &type), "Failed to get the type of the abort check"); !typed) {
    return std::unexpected(std::move(typed.error()));
  }
  if (type != napi_function) return false;
  auto receiver = undefined_value(env);
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  napi_value answer = nullptr;
  // An exception thrown by the function becomes the error here; it does not count as an answer.
  if (auto called = check(napi_call_function(env, *receiver, aborted, 0, nullptr, &answer),
                          "Failed to check the signal");
      !called) {
    return std::unexpected(std::move(called.error()));
  }
  bool result = false;
  // No truthiness conversion takes place: a function that returns 1 gives a status other than
  // napi_ok, and so false.
  if (napi_get_value_bool(env, answer, &result) != napi_ok) return false;
  return result;
}

// Extracting nodes gives access to a mutable key, so both strings are moved; iterating over the
// map would give const keys and force copies. The list's order is the hash map's, not the order of
// the caller's object.
EnvList to_env_list(EnvMap env) {
  EnvList list;
  list.reserve(env.size());
  while (!env.empty()) {
    auto entry = env.extract(env.begin());
    list.push_back(EnvPair{std::move(entry.key()), std::move(entry.mapped())});
  }
  return list;
}

}  // namespace tarnel::node
