// Module registration: the load-time initialisers and the Node-API entry point.

#include <atomic>
#include <cstddef>
#include <memory>

#include "call_path.hpp"
#include "outcome.hpp"
#include "napi_binding.hpp"
#include "worker_runtime.hpp"

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env,
                                                                  napi_value exports) noexcept;

namespace tarnel::node {
namespace {

// Environments (main thread and worker threads) that currently hold the runtime.
constinit std::atomic<std::size_t> ENV_COUNT{0};

// Node-API refuses the same hook and argument twice in one environment, and an
// environment may load the module more than once; each registration gets its own.
struct EnvRegistration {};

void env_cleanup_hook(void* arg) noexcept {
  const std::unique_ptr<EnvRegistration> registration(static_cast<EnvRegistration*>(arg));
  if (ENV_COUNT.fetch_sub(1, std::memory_order_acq_rel) == 1) retire_runtime_if_unused(ENV_COUNT);
}

void record_module_exports() noexcept { record_export(read_worktree_state_export()); }

// Both run when the dynamic loader opens the library, before Node-API is first called,
// in the order of their definitions. They are trivially destructible, like every static
// of the module.
struct LoadTimeInitialiser {
  explicit LoadTimeInitialiser(void (*step)() noexcept) noexcept { step(); }
};
const LoadTimeInitialiser RUNTIME_SETUP{setup_runtime};
const LoadTimeInitialiser EXPORT_RECORDING{record_module_exports};

void enter_environment(napi_env env) noexcept {
  // Counted before activation: retirement rechecks the count under the lock that
  // activation takes, so a concurrent last teardown cannot retire the runtime this
  // environment is about to use.
  ENV_COUNT.fetch_add(1, std::memory_order_acq_rel);
  if (auto active = activate_runtime(); !active) {
    throw_native_error(env, NativeError{napi_generic_failure, std::move(active.error())});
  }
  auto registration = std::make_unique<EnvRegistration>();
  if (const napi_status status = napi_add_env_cleanup_hook(env, env_cleanup_hook, registration.get());
      status != napi_ok) {
    env_cleanup_hook(registration.release());
    throw_native_error(env, NativeError{status, "Failed to add env cleanup hook"});
    return;
  }
  // Adopted again by env_cleanup_hook.
  static_cast<void>(registration.release());
}

}  // namespace
}  // namespace tarnel::node

napi_value napi_register_module_v1(napi_env env, napi_value exports) noexcept {
  if (auto prepared = tarnel::node::prepare_encoding(env); !prepared) {
    tarnel::node::throw_native_error(env, prepared.error());
    return nullptr;
  }
  tarnel::node::define_exports(env, exports);
  tarnel::node::enter_environment(env);
  return exports;
}
