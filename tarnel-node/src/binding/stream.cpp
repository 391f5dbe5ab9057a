#include "binding/stream.hpp"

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
  if (state.hook_keepalive && napi_remove_env_cleanup_hook(env, stream_cleanup_hook, &state) == napi_ok) {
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
  if (napi_call_function(env, receiver, function, 1, &argument, &result) != napi_pending_exception) return;
  // A listener's exception goes where Node's own callbacks send theirs (fs.watch's
  // included): to 'uncaughtException', or the end of the process. Left pending, Node would
  // only print a deprecation warning once and drop it.
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr) {
    static_cast<void>(napi_fatal_exception(env, exception));
  }
}

napi_value plain_undefined(napi_env env) noexcept {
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
    if (state.hook_keepalive && napi_remove_env_cleanup_hook(env, stream_cleanup_hook, &state) == napi_ok) {
      state.hook_keepalive.reset();
    }
    napi_value argument = plain_undefined(env);
    if (mark->error) argument = rejection_reason(env, *mark->error);
    call_callback(env, state.on_close, argument != nullptr ? argument : plain_undefined(env));
    return;
  }

  auto value = std::get<std::unique_ptr<Payload>>(item->content)->encode(env);
  if (!value) {
    napi_value reason = rejection_reason(env, value.error());
    close_here(state, env);
    call_callback(env, state.on_close, reason != nullptr ? reason : plain_undefined(env));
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

  NapiResult<void> made = {};
  napi_value resource_name = nullptr;
  made = check(napi_create_string_utf8(env, "tarnel_stream", NAPI_AUTO_LENGTH, &resource_name),
               "Failed to create the async resource name of the stream");
  auto finalizer_owner = std::make_unique<std::shared_ptr<StreamState>>(state);
  if (made) {
    made = check(napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, finalizer_owner.get(),
                                                 finalize_stream, nullptr, stream_step, &state->tsfn),
                 "Failed to create the threadsafe function of the stream");
  }
  if (!made) {
    static_cast<void>(napi_delete_reference(env, state->on_value));
    static_cast<void>(napi_delete_reference(env, state->on_close));
    state->on_value = state->on_close = nullptr;
    state->tsfn_usable = false;
    state->open = false;
    return std::unexpected(std::move(made.error()));
  }
  // Owned by the thread-safe function from here; finalize_stream frees it.
  static_cast<void>(finalizer_owner.release());
  if (const napi_status status = napi_add_env_cleanup_hook(env, stream_cleanup_hook, state.get()); status != napi_ok) {
    static_cast<void>(napi_release_threadsafe_function(state->tsfn, napi_tsfn_abort));
    state->tsfn_usable = false;
    state->open = false;
    return std::unexpected(NativeError{status, "Failed to add the env cleanup hook of the stream"});
  }
  state->hook_keepalive = state;
  auto control = state->control;
  return PreparedStream{std::move(state), std::move(control)};
}

void close_from_javascript(StreamState& state, napi_env env) noexcept { close_here(state, env); }

void hold_loop(StreamState& state, napi_env env, bool held) noexcept {
  if (!state.tsfn_usable) return;
  static_cast<void>(held ? napi_ref_threadsafe_function(env, state.tsfn)
                         : napi_unref_threadsafe_function(env, state.tsfn));
}

bool push_payload(const std::shared_ptr<StreamState>& state, std::unique_ptr<Payload> payload) noexcept {
  const std::lock_guard lock(state->mutex);
  if (!state->open) return false;
  return post_item(state, std::move(payload));
}

void close_from_native(const std::shared_ptr<StreamState>& state, std::optional<NativeError> error) noexcept {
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
  close_from_native(state, NativeError{napi_generic_failure, fault_message(fault)});
}

}  // namespace tarnel::node::detail
