#include "binding/promise_call.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <variant>

namespace tarnel::node::detail {

// Shared by the completion path, the fault watcher, the cancel request and the call's
// environment clean-up hook; whichever takes it first while it is pending acts, the
// others drop what they carry.
struct Settlement {
  Settlement(std::shared_ptr<WorkControl> work, bool can_cancel) : control(std::move(work)), cancellable(can_cancel) {}

  std::mutex mutex;
  bool pending = true;            // guarded by mutex
  bool cancel_requested = false;  // guarded by mutex
  bool part_in_flight = false;    // guarded by mutex: posted, not yet added

  // Set on the JavaScript thread before the work is submitted, then only read.
  napi_deferred deferred = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  // Bound to the work's slot, so that the teardown of the environment reaches every call.
  const std::shared_ptr<WorkControl> control;
  // Whether request_cancel is granted: only the caller of a cancellable call asks.
  const bool cancellable;

  // JavaScript thread only: keeps this alive while the clean-up hook is registered,
  // since the hook receives a bare pointer.
  std::shared_ptr<Settlement> hook_keepalive;
  // JavaScript thread only: an assembling call's parts so far, until the call is settled or
  // its environment torn down; and that environment, for letting go of them in the hook.
  std::unique_ptr<Assembly> assembly;
  napi_env env = nullptr;
};

namespace {

// One item posted through the thread-safe function; crosses as a bare pointer.
struct Delivery {
  std::shared_ptr<Settlement> settlement;
  std::variant<std::unique_ptr<Payload>, NativeError, std::unique_ptr<Part>> payload;
};

const NativeError CANCELLED{napi_cancelled, "The call was cancelled"};

// Runtime side: hands the payload to the JavaScript thread unless the call was already
// taken. The post happens under the mutex, so the clean-up hook cannot abort the
// thread-safe function between the check and the post.
void deliver(const std::shared_ptr<Settlement>& settlement,
             std::variant<std::unique_ptr<Payload>, NativeError> payload) noexcept {
  const std::lock_guard lock(settlement->mutex);
  if (!settlement->pending) return;
  settlement->pending = false;
  if (settlement->cancel_requested) payload = CANCELLED;
  auto delivery = std::make_unique<Delivery>(Delivery{settlement, NativeError{}});
  std::visit([&delivery](auto& item) { delivery->payload = std::move(item); }, payload);
  // A refused call leaves the thread-safe function closing or gone: it is not used again,
  // not even to let go of it, and the promise stays unsettled.
  if (napi_call_threadsafe_function(settlement->tsfn, delivery.get(), napi_tsfn_blocking) == napi_ok) {
    // Adopted again by settle_step.
    static_cast<void>(delivery.release());
  }
}

// JavaScript thread: lets go of an assembling call's parts.
void release_assembly(napi_env env, Settlement& settlement) noexcept {
  if (!settlement.assembly) return;
  settlement.assembly->release(env);
  settlement.assembly.reset();
}

// JavaScript thread: adds a part unless the call is being cancelled (its value is then
// dropped anyway) or an earlier part failed.
void add_part(napi_env env, Settlement& settlement, Part& part) noexcept {
  Assembly* const assembly = settlement.assembly.get();
  bool cancelled = false;
  {
    const std::lock_guard lock(settlement.mutex);
    cancelled = settlement.cancel_requested;
  }
  if (assembly != nullptr && !assembly->failure && !cancelled) {
    if (auto added = part.add(env); !added) {
      assembly->failure = std::move(added.error());
      // Nothing may be left pending when a thread-safe call returns; the failure is told at the
      // settlement.
      clear_pending_exception(env);
    }
  }
  const std::lock_guard lock(settlement.mutex);
  settlement.part_in_flight = false;
}

// The calling environment is going away while the call may still be pending.
void call_cleanup_hook(void* arg) noexcept {
  const std::shared_ptr<Settlement> settlement = std::move(static_cast<Settlement*>(arg)->hook_keepalive);
  {
    const std::lock_guard lock(settlement->mutex);
    // A value on its way is encoded by settle_step, or dropped there with the environment.
    if (!settlement->pending) return;
    settlement->pending = false;
    // The environment is being torn down: a failed abort leaves nothing to report to.
    static_cast<void>(napi_release_threadsafe_function(settlement->tsfn, napi_tsfn_abort));
  }
  release_assembly(settlement->env, *settlement);
  // Nobody can see the outcome any more: the work stops as it does for an abort, so that a
  // queued read never starts its git and a running one is killed and its slot given back.
  WorkControl::cancel(settlement->control);
}

void settle_step(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) noexcept {
  const std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  Settlement& settlement = *delivery->settlement;
  if (env == nullptr) {
    // The environment is being torn down; there is no promise left to settle.
    return;
  }
  if (auto* part = std::get_if<std::unique_ptr<Part>>(&delivery->payload)) {
    add_part(env, settlement, **part);
    return;
  }
  if (settlement.hook_keepalive && napi_remove_env_cleanup_hook(env, call_cleanup_hook, &settlement) == napi_ok) {
    settlement.hook_keepalive.reset();
  }

  NapiResult<napi_value> value = std::holds_alternative<NativeError>(delivery->payload)
                                     ? NapiResult<napi_value>(std::unexpected(std::get<NativeError>(delivery->payload)))
                                 : settlement.assembly && settlement.assembly->failure
                                     ? NapiResult<napi_value>(std::unexpected(*settlement.assembly->failure))
                                     : std::get<std::unique_ptr<Payload>>(delivery->payload)->encode(env);
  // What the encoder took from it is in this scope's handles now.
  release_assembly(env, settlement);

  if (const napi_status status = napi_release_threadsafe_function(settlement.tsfn, napi_tsfn_release);
      status != napi_ok && value) {
    value = std::unexpected(NativeError{status, "Failed to release the threadsafe function of the call"});
  }

  if (value) {
    const napi_status status = napi_resolve_deferred(env, settlement.deferred, *value);
    // A generic failure comes from the resolution itself, after Node-API has already
    // consumed the deferred; only an earlier refusal leaves it usable for a rejection.
    if (status == napi_ok || status == napi_generic_failure) return;
    value = std::unexpected(NativeError{status, "Resolve deferred value failed"});
  }
  napi_value reason = rejection_reason(env, value.error());
  // Nothing is left to tell if even the rejection fails.
  if (reason != nullptr) static_cast<void>(napi_reject_deferred(env, settlement.deferred, reason));
}

}  // namespace

NapiResult<PreparedCall> prepare_call(napi_env env, bool cancellable) {
  auto strand = new_work_strand();
  if (!strand) return std::unexpected(std::move(strand.error()));
  auto settlement = std::make_shared<Settlement>(std::make_shared<WorkControl>(*strand), cancellable);
  napi_value promise = nullptr;
  if (auto made = check(napi_create_promise(env, &settlement->deferred, &promise),
                        "Failed to create the promise of the call");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  napi_value resource_name = nullptr;
  if (auto made = check(napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &resource_name),
                        "Failed to create the async resource name of the call");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto made = check(napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, nullptr, nullptr,
                                                        nullptr, settle_step, &settlement->tsfn),
                        "Failed to create the threadsafe function of the call");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (const napi_status status = napi_add_env_cleanup_hook(env, call_cleanup_hook, settlement.get());
      status != napi_ok) {
    // Nothing was submitted: let go of the event loop reference again.
    static_cast<void>(napi_release_threadsafe_function(settlement->tsfn, napi_tsfn_release));
    return std::unexpected(NativeError{status, "Failed to add the env cleanup hook of the call"});
  }
  settlement->hook_keepalive = settlement;
  settlement->env = env;
  auto control = settlement->control;
  return PreparedCall{promise, std::move(settlement), std::move(*strand), std::move(control)};
}

void deliver_value(const std::shared_ptr<Settlement>& settlement, std::unique_ptr<Payload> payload) noexcept {
  deliver(settlement, std::move(payload));
}

void adopt_assembly(Settlement& settlement, std::unique_ptr<Assembly> assembly) noexcept {
  settlement.assembly = std::move(assembly);
}

void deliver_part(const std::shared_ptr<Settlement>& settlement, std::unique_ptr<Part> part) noexcept {
  const std::lock_guard lock(settlement->mutex);
  if (!settlement->pending || settlement->cancel_requested) return;
  auto delivery = std::make_unique<Delivery>(Delivery{settlement, std::move(part)});
  if (napi_call_threadsafe_function(settlement->tsfn, delivery.get(), napi_tsfn_blocking) == napi_ok) {
    static_cast<void>(delivery.release());
    settlement->part_in_flight = true;
  } else {
    // Refused: the thread-safe function is closing or gone, and is not used again, for the
    // value either; the promise stays unsettled, as for a refused value.
    settlement->pending = false;
  }
}

bool part_wanted(const std::shared_ptr<Settlement>& settlement) noexcept {
  const std::lock_guard lock(settlement->mutex);
  return settlement->pending && !settlement->cancel_requested && !settlement->part_in_flight;
}

void FaultWatcher::operator()(const std::exception_ptr& fault) const noexcept {
  if (fault) deliver(settlement, NativeError{napi_generic_failure, fault_message(fault)});
}

}  // namespace tarnel::node::detail

namespace tarnel::node {
namespace {

using detail::Settlement;

napi_value cancel_entry(napi_env env, napi_callback_info info) noexcept {
  void* data = nullptr;
  if (auto read = check(napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data),
                        "Failed to initialize napi function call.");
      !read) {
    throw_native_error(env, read.error());
    return nullptr;
  }
  const std::shared_ptr<Settlement> settlement = static_cast<std::weak_ptr<Settlement>*>(data)->lock();
  const bool granted = settlement && request_cancel(settlement);
  napi_value result = nullptr;
  if (auto made = check(napi_get_boolean(env, granted, &result), "Failed to create a boolean"); !made) {
    throw_native_error(env, made.error());
    return nullptr;
  }
  return result;
}

void delete_weak_settlement(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  const std::unique_ptr<std::weak_ptr<Settlement>> weak(static_cast<std::weak_ptr<Settlement>*>(data));
}

}  // namespace

bool request_cancel(const std::shared_ptr<Settlement>& settlement) noexcept {
  {
    const std::lock_guard lock(settlement->mutex);
    if (!settlement->cancellable || !settlement->pending || settlement->cancel_requested) return false;
    settlement->cancel_requested = true;
  }
  detail::WorkControl::cancel(settlement->control);
  return true;
}

NapiResult<napi_value> cancel_function(napi_env env, const PromiseCall& call) {
  auto weak = std::make_unique<std::weak_ptr<Settlement>>(call.settlement);
  napi_value function = nullptr;
  if (auto made = check(napi_create_function(env, "cancel", NAPI_AUTO_LENGTH, cancel_entry, weak.get(), &function),
                        "Failed to create the cancel function of the call");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto added = check(napi_add_finalizer(env, function, weak.get(), delete_weak_settlement, nullptr, nullptr),
                         "Failed to add a finalizer to the cancel function");
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  // Owned by the function from here; delete_weak_settlement frees it.
  static_cast<void>(weak.release());
  return function;
}

}  // namespace tarnel::node
