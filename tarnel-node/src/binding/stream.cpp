#include "stream.hpp"

#include <array>
#include <mutex>
#include <string>
#include <variant>

namespace tarnel::node::detail {

struct StreamState {
  explicit StreamState(std::shared_ptr<WorkControl> work) : control(std::move(work)) {}

  std::mutex mutex;
  // Until either side closes; afterwards the runtime side never touches the thread-safe
  // function again.
  bool open = true;  // guarded by mutex

  napi_threadsafe_function tsfn = nullptr;  // set before the work starts
  const std::shared_ptr<WorkControl> control;

  // JavaScript thread only.
  bool delivering = true;     // false once closed: nothing reaches JavaScript after that
  bool tsfn_usable = true;    // false once we aborted it or it was finalised
  napi_ref on_value = nullptr;
  napi_ref on_close = nullptr;
  // Keeps this alive while the clean-up hook is registered, since the hook receives a
  // bare pointer.
  std::shared_ptr<StreamState> hook_keepalive;
};

namespace {

struct CloseMark {
  std::optional<NativeError> error;
};

// One item posted through the thread-safe function; crosses as a bare pointer.
struct StreamItem {
  std::shared_ptr<StreamState> state;
  std::variant<std::unique_ptr<Payload>, CloseMark> content;
};

// Under the mutex. A refused call leaves the thread-safe function closing or gone: it is
// not used again, not even to let go of it.
bool post_item(const std::shared_ptr<StreamState>& state,
               std::variant<std::unique_ptr<Payload>, CloseMark> content) noexcept {
  auto item = std::make_unique<StreamItem>(StreamItem{state, std::move(content)});
  if (napi_call_threadsafe_function(state->tsfn, item.get(), napi_tsfn_blocking) != napi_ok) {
    state->open = false;
    return false;
  }
  // Adopted again by stream_step.
  static_cast<void>(item.release());
  return true;
}

void stream_cleanup_hook(void* arg) noexcept;

// JavaScript thread: closes from this side. Returns whether it was still open.
bool close_here(StreamState& state, napi_env env) noexcept {
  state.delivering = false;
  if (state.hook_keepalive &&
      napi_remove_env_cleanup_hook(env, stream_cleanup_hook, &state) == napi_ok) {
    state.hook_keepalive.reset();
  }
  bool was_open = false;
  {
    const std::lock_guard lock(state.mutex);
    was_open = std::exchange(state.open, false);
    if (was_open && state.tsfn_usable) {
      // Queued values are dropped; the function is finalised on this thread later.
      static_cast<void>(napi_release_threadsafe_function(state.tsfn, napi_tsfn_abort));
    }
  }
  state.tsfn_usable = false;
  WorkControl::cancel(state.control);
  return was_open;
}

void stream_cleanup_hook(void* arg) noexcept {
  StreamState& state = *static_cast<StreamState*>(arg);
  const std::shared_ptr<StreamState> keepalive = std::move(state.hook_keepalive);
  state.delivering = false;
  {
    const std::lock_guard lock(state.mutex);
    if (std::exchange(state.open, false) && state.tsfn_usable) {
      // The environment is going away: a failed abort leaves nothing to report to.
      static_cast<void>(napi_release_threadsafe_function(state.tsfn, napi_tsfn_abort));
    }
  }
  state.tsfn_usable = false;
  WorkControl::cancel(state.control);
}

void call_callback(napi_env env, napi_ref callback, napi_value argument) noexcept {
  napi_value function = nullptr;
  napi_value receiver = nullptr;
  if (napi_get_reference_value(env, callback, &function) != napi_ok || function == nullptr ||
      napi_get_undefined(env, &receiver) != napi_ok) {
    return;
  }
  napi_value result = nullptr;
  // An exception thrown by the callback stays pending and is reported by Node as
  // uncaught, as for any event listener.
  static_cast<void>(napi_call_function(env, receiver, function, 1, &argument, &result));
}

napi_value undefined_value(napi_env env) noexcept {
  napi_value value = nullptr;
  static_cast<void>(napi_get_undefined(env, &value));
  return value;
}

void stream_step(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) noexcept {
  const std::unique_ptr<StreamItem> item(static_cast<StreamItem*>(data));
  if (env == nullptr) return;  // torn down with values still queued
  StreamState& state = *item->state;
  if (!state.delivering) return;

  if (auto* mark = std::get_if<CloseMark>(&item->content)) {
    state.delivering = false;
    if (state.hook_keepalive &&
        napi_remove_env_cleanup_hook(env, stream_cleanup_hook, &state) == napi_ok) {
      state.hook_keepalive.reset();
    }
    napi_value argument = undefined_value(env);
    if (mark->error) argument = rejection_reason(env, *mark->error);
    call_callback(env, state.on_close, argument != nullptr ? argument : undefined_value(env));
    return;
  }

  auto value = std::get<std::unique_ptr<Payload>>(item->content)->encode(env);
  if (!value) {
    napi_value reason = rejection_reason(env, value.error());
    close_here(state, env);
    call_callback(env, state.on_close, reason != nullptr ? reason : undefined_value(env));
    return;
  }
  call_callback(env, state.on_value, *value);
}

// The thread-safe function is gone; JavaScript thread.
void finalize_stream(napi_env env, void* data, void* /*hint*/) noexcept {
  const std::unique_ptr<std::shared_ptr<StreamState>> owner(static_cast<std::shared_ptr<StreamState>*>(data));
  StreamState& state = **owner;
  state.tsfn_usable = false;
  static_cast<void>(napi_delete_reference(env, state.on_value));
  static_cast<void>(napi_delete_reference(env, state.on_close));
  state.on_value = nullptr;
  state.on_close = nullptr;
}

NapiResult<StreamState*> unwrap_handle(napi_env env, napi_callback_info info, napi_value* self) {
  if (auto read = check(napi_get_cb_info(env, info, nullptr, nullptr, self, nullptr),
                        "Failed to initialize napi function call.");
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  void* data = nullptr;
  if (auto unwrapped = check(napi_unwrap(env, *self, &data), "Not a stream handle"); !unwrapped) {
    return std::unexpected(std::move(unwrapped.error()));
  }
  return static_cast<std::shared_ptr<StreamState>*>(data)->get();
}

template <void (*Step)(StreamState&, napi_env)>
napi_value handle_method(napi_env env, napi_callback_info info) noexcept {
  napi_value self = nullptr;
  auto state = unwrap_handle(env, info, &self);
  if (!state) {
    throw_native_error(env, state.error());
    return nullptr;
  }
  Step(**state, env);
  return self;
}

void close_step(StreamState& state, napi_env env) { close_here(state, env); }

void ref_step(StreamState& state, napi_env env) {
  if (state.tsfn_usable) static_cast<void>(napi_ref_threadsafe_function(env, state.tsfn));
}

void unref_step(StreamState& state, napi_env env) {
  if (state.tsfn_usable) static_cast<void>(napi_unref_threadsafe_function(env, state.tsfn));
}

void delete_handle_owner(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  const std::unique_ptr<std::shared_ptr<StreamState>> owner(static_cast<std::shared_ptr<StreamState>*>(data));
}

NapiResult<napi_value> create_handle(napi_env env, const std::shared_ptr<StreamState>& state) {
  napi_value handle = nullptr;
  if (auto made = check(napi_create_object(env, &handle), "Failed to create the stream handle"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const std::array methods{
      method_property("close", handle_method<close_step>),
      method_property("ref", handle_method<ref_step>),
      method_property("unref", handle_method<unref_step>),
  };
  if (auto defined = check(napi_define_properties(env, handle, methods.size(), methods.data()),
                           "Failed to define the stream handle's methods");
      !defined) {
    return std::unexpected(std::move(defined.error()));
  }
  auto owner = std::make_unique<std::shared_ptr<StreamState>>(state);
  if (auto wrapped = check(napi_wrap(env, handle, owner.get(), delete_handle_owner, nullptr, nullptr),
                           "Failed to wrap the stream handle");
      !wrapped) {
    return std::unexpected(std::move(wrapped.error()));
  }
  // Owned by the handle from here; delete_handle_owner frees it.
  static_cast<void>(owner.release());
  return handle;
}

NapiResult<napi_ref> function_reference(napi_env env, napi_value value, const char* what) {
  napi_valuetype type = napi_undefined;
  if (auto typed = check(napi_typeof(env, value, &type), "Failed to get the type of a callback"); !typed) {
    return std::unexpected(std::move(typed.error()));
  }
  if (type != napi_function) {
    return std::unexpected(NativeError{napi_function_expected, std::string(what) + " must be a function"});
  }
  napi_ref ref = nullptr;
  if (auto made = check(napi_create_reference(env, value, 1, &ref), "Failed to create reference"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return ref;
}

}  // namespace

NapiResult<PreparedStream> prepare_stream(napi_env env, napi_value on_value, napi_value on_close) {
  auto strand = new_work_strand();
  if (!strand) return std::unexpected(std::move(strand.error()));
  auto state = std::make_shared<StreamState>(std::make_shared<WorkControl>(std::move(*strand)));

  auto value_ref = function_reference(env, on_value, "The value callback");
  if (!value_ref) return std::unexpected(std::move(value_ref.error()));
  state->on_value = *value_ref;
  auto close_ref = function_reference(env, on_close, "The close callback");
  if (!close_ref) {
    static_cast<void>(napi_delete_reference(env, state->on_value));
    return std::unexpected(std::move(close_ref.error()));
  }
  state->on_close = *close_ref;

  auto handle = create_handle(env, state);
  napi_value resource_name = nullptr;
  if (handle) {
    if (auto made = check(napi_create_string_utf8(env, "tarnel_stream", 13, &resource_name),
                          "Failed to create the async resource name of the stream");
        !made) {
      handle = std::unexpected(std::move(made.error()));
    }
  }
  auto finalizer_owner = std::make_unique<std::shared_ptr<StreamState>>(state);
  if (handle) {
    if (auto made = check(napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1,
                                                          finalizer_owner.get(), finalize_stream,
                                                          nullptr, stream_step, &state->tsfn),
                          "Failed to create the threadsafe function of the stream");
        !made) {
      handle = std::unexpected(std::move(made.error()));
    }
  }
  if (!handle) {
    static_cast<void>(napi_delete_reference(env, state->on_value));
    static_cast<void>(napi_delete_reference(env, state->on_close));
    state->on_value = state->on_close = nullptr;
    state->tsfn_usable = false;
    state->open = false;
    return std::unexpected(std::move(handle.error()));
  }
  // Owned by the thread-safe function from here; finalize_stream frees it.
  static_cast<void>(finalizer_owner.release());
  if (const napi_status status = napi_add_env_cleanup_hook(env, stream_cleanup_hook, state.get());
      status != napi_ok) {
    static_cast<void>(napi_release_threadsafe_function(state->tsfn, napi_tsfn_abort));
    state->tsfn_usable = false;
    state->open = false;
    return std::unexpected(NativeError{status, "Failed to add the env cleanup hook of the stream"});
  }
  state->hook_keepalive = state;
  auto control = state->control;
  return PreparedStream{*handle, std::move(state), std::move(control)};
}

bool push_payload(const std::shared_ptr<StreamState>& state, std::unique_ptr<Payload> payload) noexcept {
  const std::lock_guard lock(state->mutex);
  if (!state->open) return false;
  return post_item(state, std::move(payload));
}

void close_from_native(const std::shared_ptr<StreamState>& state,
                       std::optional<NativeError> error) noexcept {
  const std::lock_guard lock(state->mutex);
  if (!state->open) return;
  if (!post_item(state, CloseMark{std::move(error)})) return;
  state->open = false;
  // The mark is delivered first; the function is finalised once its queue is empty.
  static_cast<void>(napi_release_threadsafe_function(state->tsfn, napi_tsfn_release));
}

bool is_open(const std::shared_ptr<StreamState>& state) noexcept {
  const std::lock_guard lock(state->mutex);
  return state->open;
}

void StreamEnd::operator()(const std::exception_ptr& fault) const noexcept {
  if (!fault) {
    close_from_native(state, std::nullopt);
    return;
  }
  std::string message = "Panic in async function";
  try {
    std::rethrow_exception(fault);
  } catch (const FixedFault& fixed) {
    message = fixed.what();
  } catch (...) {
  }
  close_from_native(state, NativeError{napi_generic_failure, std::move(message)});
}

}  // namespace tarnel::node::detail
