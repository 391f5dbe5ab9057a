#include "builtins.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace tarnel::node {
namespace {

struct CapturedBuiltins {
  napi_ref array_push = nullptr;
  // Functions compiled on first use, by the address of their source text.
  std::vector<std::pair<const char*, napi_ref>> compiled;
};

void delete_builtins(napi_env env, void* data, void* /*hint*/) noexcept {
  const std::unique_ptr<CapturedBuiltins> builtins(static_cast<CapturedBuiltins*>(data));
  // The environment is going away; a failed delete leaves nothing to clean up.
  if (builtins->array_push != nullptr) static_cast<void>(napi_delete_reference(env, builtins->array_push));
  for (const auto& [source, function] : builtins->compiled) static_cast<void>(napi_delete_reference(env, function));
}

napi_ref capture_array_push(napi_env env) noexcept {
  napi_value array = nullptr;
  napi_value push = nullptr;
  napi_valuetype type = napi_undefined;
  napi_ref ref = nullptr;
  if (napi_create_array(env, &array) != napi_ok ||
      napi_get_named_property(env, array, "push", &push) != napi_ok ||
      napi_typeof(env, push, &type) != napi_ok || type != napi_function ||
      napi_create_reference(env, push, 1, &ref) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return ref;
}

}  // namespace

void capture_builtins(napi_env env) noexcept {
  auto builtins = std::make_unique<CapturedBuiltins>();
  builtins->array_push = capture_array_push(env);
  if (napi_set_instance_data(env, builtins.get(), delete_builtins, nullptr) != napi_ok) {
    if (builtins->array_push != nullptr) static_cast<void>(napi_delete_reference(env, builtins->array_push));
    return;
  }
  // Owned by the environment from here; delete_builtins frees it.
  static_cast<void>(builtins.release());
}

NapiResult<std::optional<napi_value>> original_array_push(napi_env env) {
  void* data = nullptr;
  if (auto got = check(napi_get_instance_data(env, &data), "Failed to get instance data"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const auto* builtins = static_cast<const CapturedBuiltins*>(data);
  if (builtins == nullptr || builtins->array_push == nullptr) return std::optional<napi_value>();
  napi_value push = nullptr;
  if (auto got = check(napi_get_reference_value(env, builtins->array_push, &push),
                       "Failed to get reference value");
      !got) {
    return std::unexpected(std::move(got.error()));
  }
  return std::optional<napi_value>(push);
}

NapiResult<napi_value> compiled_function(napi_env env, std::string_view source) {
  void* data = nullptr;
  if (auto got = check(napi_get_instance_data(env, &data), "Failed to get instance data"); !got) {
    return std::unexpected(std::move(got.error()));
  }
  auto* builtins = static_cast<CapturedBuiltins*>(data);
  if (builtins != nullptr) {
    for (const auto& [text, function] : builtins->compiled) {
      if (text != source.data()) continue;
      napi_value value = nullptr;
      if (auto got = check(napi_get_reference_value(env, function, &value), "Failed to get reference value"); !got) {
        return std::unexpected(std::move(got.error()));
      }
      return value;
    }
  }
  auto text = create_string(env, source);
  if (!text) return text;
  napi_value function = nullptr;
  if (auto ran = check(napi_run_script(env, *text, &function), "Failed to compile a function"); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  // Without instance data the function is compiled again next time, and works all the same.
  if (builtins != nullptr) {
    napi_ref ref = nullptr;
    if (auto made = check(napi_create_reference(env, function, 1, &ref), "Failed to create reference"); !made) {
      return std::unexpected(std::move(made.error()));
    }
    builtins->compiled.emplace_back(source.data(), ref);
  }
  return function;
}

}  // namespace tarnel::node
