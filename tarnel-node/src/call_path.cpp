#include "call_path.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "read_worktree_state.hpp"
#include "worker_runtime.hpp"

namespace tarnel::node {
namespace {

// Shared by the completion path, the fault watcher and the call's environment
// clean-up hook; whichever takes it first while it is pending acts, the others drop
// what they carry.
struct Settlement {
  std::mutex mutex;
  bool pending = true;  // guarded by mutex

  // Set on the JavaScript thread before the work is submitted, then only read.
  napi_deferred deferred = nullptr;
  napi_threadsafe_function tsfn = nullptr;

  // JavaScript thread only: keeps this alive while the clean-up hook is registered,
  // since the hook receives a bare pointer.
  std::shared_ptr<Settlement> hook_keepalive;
};

// One item posted through the thread-safe function; crosses as a bare pointer.
struct Delivery {
  std::shared_ptr<Settlement> settlement;
  std::variant<ReadOutcome, NativeError> payload;
};

NapiResult<EnvMap> environment_map(napi_env env, napi_value object) {
  napi_value names = nullptr;
  if (auto listed = check(napi_get_property_names(env, object, &names),
                          "Failed to get property names of given object");
      !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  std::uint32_t count = 0;
  if (auto counted = check(napi_get_array_length(env, names, &count),
                           "Failed to get the number of property names");
      !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  // Every name is converted before any value is read. The values are then looked up by the
  // name values themselves: they are already internalised, where a key rebuilt from its
  // UTF-8 text would be hashed and looked up again for each property.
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
    if (const napi_status status = napi_get_property(env, object, name, &value);
        status != napi_ok) {
      return std::unexpected(NativeError{status, "Failed to get property with key `" + key + "`"});
    }
    napi_valuetype type = napi_undefined;
    if (const napi_status status = napi_typeof(env, value, &type); status != napi_ok) {
      return std::unexpected(
          NativeError{status, "Failed to get the type of property with key `" + key + "`"});
    }
    if (type == napi_undefined) continue;
    auto text = value_to_string(env, value);
    if (!text) return std::unexpected(std::move(text.error()));
    map.insert_or_assign(std::move(key), std::move(*text));
  }
  return map;
}

// The environment as index.js hands it over when it could read it in JavaScript: name,
// NUL, value, NUL for every property. Neither holds a NUL, so the split is exact.
NapiResult<EnvMap> packed_environment_map(napi_env env, napi_value packed) {
  auto text = value_to_string(env, packed);
  if (!text) return std::unexpected(std::move(text.error()));
  EnvMap map;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t name_end = rest.find('\0');
    const std::size_t value_end =
        name_end == std::string_view::npos ? name_end : rest.find('\0', name_end + 1);
    if (value_end == std::string_view::npos) {
      return std::unexpected(NativeError{napi_invalid_arg, "Malformed packed environment"});
    }
    map.insert_or_assign(std::string(rest.substr(0, name_end)),
                         std::string(rest.substr(name_end + 1, value_end - name_end - 1)));
    rest.remove_prefix(value_end + 1);
  }
  return map;
}

// Worker side: hands the payload to the JavaScript thread unless the call was already
// taken. The post happens under the mutex, so the clean-up hook cannot abort the
// thread-safe function between the check and the post.
void deliver(const std::shared_ptr<Settlement>& settlement,
             std::variant<ReadOutcome, NativeError> payload) noexcept {
  const std::lock_guard lock(settlement->mutex);
  if (!settlement->pending) return;
  settlement->pending = false;
  auto delivery = std::make_unique<Delivery>(Delivery{settlement, std::move(payload)});
  if (napi_call_threadsafe_function(settlement->tsfn, delivery.get(), napi_tsfn_blocking) ==
      napi_ok) {
    // Adopted again by settle_step.
    static_cast<void>(delivery.release());
    return;
  }
  // The promise cannot be settled any more; at least let go of the event loop, which
  // may be done from any thread.
  static_cast<void>(napi_release_threadsafe_function(settlement->tsfn, napi_tsfn_release));
}

std::string fault_message(const std::exception_ptr& fault) noexcept {
  try {
    std::rethrow_exception(fault);
  } catch (const FixedFault& fixed) {
    return fixed.what();
  } catch (...) {
  }
  return "Panic in async function";
}

asio::awaitable<void> run_call(std::shared_ptr<Settlement> settlement, std::string directory,
                               EnvMap env) {
  ReadOutcome outcome = co_await read_worktree_state(std::move(directory), std::move(env));
  deliver(settlement, std::move(outcome));
}

// Completion of the spawned work: reached with an exception only when the work faulted.
// A work task destroyed with its runtime never gets here, and its promise stays pending.
struct FaultWatcher {
  std::shared_ptr<Settlement> settlement;

  void operator()(const std::exception_ptr& fault) const noexcept {
    if (fault) deliver(settlement, NativeError{napi_generic_failure, fault_message(fault)});
  }
};

// The calling environment is going away while the call may still be pending.
void call_cleanup_hook(void* arg) noexcept {
  const std::shared_ptr<Settlement> settlement =
      std::move(static_cast<Settlement*>(arg)->hook_keepalive);
  const std::lock_guard lock(settlement->mutex);
  if (!settlement->pending) return;
  settlement->pending = false;
  // The environment is being torn down: a failed abort leaves nothing to report to.
  static_cast<void>(napi_release_threadsafe_function(settlement->tsfn, napi_tsfn_abort));
}

void reject(napi_env env, napi_deferred deferred, const NativeError& error) noexcept {
  napi_value reason = nullptr;
  if (auto js_error = create_js_error(env, error)) {
    reason = *js_error;
  } else if (napi_get_and_clear_last_exception(env, &reason) != napi_ok) {
    return;
  }
  // Nothing is left to tell if even the rejection fails.
  static_cast<void>(napi_reject_deferred(env, deferred, reason));
}

void settle_step(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) noexcept {
  const std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  Settlement& settlement = *delivery->settlement;
  if (env == nullptr) {
    // The environment is being torn down; there is no promise left to settle.
    static_cast<void>(napi_release_threadsafe_function(settlement.tsfn, napi_tsfn_release));
    return;
  }
  if (settlement.hook_keepalive &&
      napi_remove_env_cleanup_hook(env, call_cleanup_hook, &settlement) == napi_ok) {
    settlement.hook_keepalive.reset();
  }

  NapiResult<napi_value> value =
      std::holds_alternative<ReadOutcome>(delivery->payload)
          ? encode_outcome(env, std::get<ReadOutcome>(std::move(delivery->payload)))
          : NapiResult<napi_value>(std::unexpected(std::get<NativeError>(delivery->payload)));

  if (const napi_status status = napi_release_threadsafe_function(settlement.tsfn, napi_tsfn_release);
      status != napi_ok) {
    value = std::unexpected(
        NativeError{status, "Failed to release the threadsafe function of the call"});
  }

  if (value) {
    const napi_status status = napi_resolve_deferred(env, settlement.deferred, *value);
    // A generic failure comes from the resolution itself, after Node-API has already
    // consumed the deferred; only an earlier refusal leaves it usable for a rejection.
    if (status == napi_ok || status == napi_generic_failure) return;
    value = std::unexpected(NativeError{status, "Resolve deferred value failed"});
  }
  reject(env, settlement.deferred, value.error());
}

NapiResult<napi_value> start_call(napi_env env, napi_callback_info info) {
  std::size_t argc = 3;
  std::array<napi_value, 3> argv{};
  if (auto read = check(napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr),
                        "Failed to initialize napi function call.");
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto directory = value_to_string(env, argv[0]);
  if (!directory) return std::unexpected(std::move(directory.error()));
  napi_valuetype packed_type = napi_undefined;
  if (auto typed = check(napi_typeof(env, argv[2], &packed_type), "Failed to get the type of the packed environment");
      !typed) {
    return std::unexpected(std::move(typed.error()));
  }
  auto environment = packed_type == napi_string ? packed_environment_map(env, argv[2])
                                                : environment_map(env, argv[1]);
  if (!environment) return std::unexpected(std::move(environment.error()));

  const auto executor = runtime_executor();
  if (!executor) {
    return std::unexpected(NativeError{napi_generic_failure, "The Tarnel Git runtime is not running"});
  }

  auto settlement = std::make_shared<Settlement>();
  napi_value promise = nullptr;
  if (auto made = check(napi_create_promise(env, &settlement->deferred, &promise),
                        "Failed to create the promise of the call");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  napi_value resource_name = nullptr;
  if (auto made = check(napi_create_string_utf8(env, "napi_resolve_deferred", 21, &resource_name),
                        "Failed to create the async resource name of the call");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto made = check(napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1,
                                                        nullptr, nullptr, nullptr, settle_step,
                                                        &settlement->tsfn),
                        "Failed to create the threadsafe function of the call");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (const napi_status status = napi_add_env_cleanup_hook(env, call_cleanup_hook, settlement.get());
      status != napi_ok) {
    // Nothing was submitted: let go of the event loop reference again.
    static_cast<void>(napi_release_threadsafe_function(settlement->tsfn, napi_tsfn_release));
    return std::unexpected(
        NativeError{status, "Failed to add the env cleanup hook of the call"});
  }
  settlement->hook_keepalive = settlement;

  asio::co_spawn(asio::make_strand(*executor),
                 run_call(settlement, std::move(*directory), std::move(*environment)),
                 FaultWatcher{settlement});
  return promise;
}

napi_value read_worktree_state_entry(napi_env env, napi_callback_info info) noexcept {
  auto started = start_call(env, info);
  if (started) return *started;
  throw_native_error(env, started.error());
  return nullptr;
}

}  // namespace

ExportRow read_worktree_state_export() noexcept {
  return ExportRow{
      .js_name = "readWorktreeState",
      .native_name = "read_worktree_state",
      .callback = read_worktree_state_entry,
  };
}

}  // namespace tarnel::node
