#pragma once

// A JavaScript object with methods that owns a native object shared with other parts of
// the module (the runtime's work, a thread-safe function): the object holds a
// std::shared_ptr<T>, let go of when the engine collects it, and each method finds it
// again from its receiver.
//
//   constexpr napi_type_tag WATCHER_TAG{0x..., 0x...};
//   auto object = wrap_shared(env, std::make_shared<Watcher>(...), WATCHER_TAG, methods);
//   ... in a method: auto call = method_call<Watcher, 1>(env, info, WATCHER_TAG, "a watcher");
//
// The type tag makes a method called on another object (one wrapping another type, or a
// plain object) fail with InvalidArg instead of reading the wrong type.

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "binding/napi.hpp"

namespace tarnel::node {

template <typename T, std::size_t N>
struct MethodCall {
  T& native;
  napi_value self;
  std::array<napi_value, N> argv;
};

template <typename T>
NapiResult<napi_value> wrap_shared(napi_env env, std::shared_ptr<T> shared, const napi_type_tag& tag,
                                   std::span<const napi_property_descriptor> methods) {
  napi_value object = nullptr;
  if (auto made = check(napi_create_object(env, &object), "Failed to create object"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto defined = check(napi_define_properties(env, object, methods.size(), methods.data()),
                           "Failed to define methods");
      !defined) {
    return std::unexpected(std::move(defined.error()));
  }
  if (auto tagged = check(napi_type_tag_object(env, object, &tag), "Failed to tag an object"); !tagged) {
    return std::unexpected(std::move(tagged.error()));
  }
  auto owner = std::make_unique<std::shared_ptr<T>>(std::move(shared));
  const napi_finalize release = [](napi_env /*env*/, void* data, void* /*hint*/) noexcept {
    const std::unique_ptr<std::shared_ptr<T>> gone(static_cast<std::shared_ptr<T>*>(data));
  };
  if (auto wrapped = check(napi_wrap(env, object, owner.get(), release, nullptr, nullptr), "Failed to wrap an object");
      !wrapped) {
    return std::unexpected(std::move(wrapped.error()));
  }
  // Owned by the object from here; `release` frees it.
  static_cast<void>(owner.release());
  return object;
}

// The receiver's native object and the call's first N arguments; `what` names the
// expected receiver in the error.
template <typename T, std::size_t N>
NapiResult<MethodCall<T, N>> method_call(napi_env env, napi_callback_info info, const napi_type_tag& tag,
                                         const char* what) {
  auto args = callback_args<N>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  bool tagged = false;
  if (auto checked = check(napi_check_object_type_tag(env, args->self, &tag, &tagged), what); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  void* data = nullptr;
  if (!tagged) return std::unexpected(NativeError{napi_invalid_arg, std::string("Not ") + what});
  if (auto unwrapped = check(napi_unwrap(env, args->self, &data), what); !unwrapped) {
    return std::unexpected(std::move(unwrapped.error()));
  }
  return MethodCall<T, N>{**static_cast<std::shared_ptr<T>*>(data), args->self, args->argv};
}

}  // namespace tarnel::node
