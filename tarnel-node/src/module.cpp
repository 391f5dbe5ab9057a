// Module registration: the load-time initialisers and the Node-API entry point.

#include <cstdlib>
#include <string_view>

#include "binding/builtins.hpp"
#include "binding/napi.hpp"
#include "binding/runtime.hpp"
#include "read_worktree_state/export.hpp"
#include "test_exports/counting_stream.hpp"
#include "test_exports/sliced_outcome.hpp"
#include "watch_worktree_state/export.hpp"

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) noexcept;

namespace tarnel::node {
namespace {

void record_module_exports() noexcept {
  record_export(read_worktree_state_export());
  record_export(watch_worktree_state_export());
  record_export(counting_stream_export());
  record_export(counting_streams_running_export());
  record_export(sliced_outcome_export());
}

// Both run when the dynamic loader opens the library, before Node-API is first called,
// in the order of their definitions. They are trivially destructible, like every static
// of the module.
struct LoadTimeInitialiser {
  explicit LoadTimeInitialiser(void (*step)() noexcept) noexcept { step(); }
};
const LoadTimeInitialiser RUNTIME_SETUP{setup_runtime};
const LoadTimeInitialiser EXPORT_RECORDING{record_module_exports};

bool test_exports_requested() noexcept {
  const char* flag = std::getenv("TARNEL_TEST_EXPORTS");
  return flag != nullptr && std::string_view(flag) == "1";
}

}  // namespace
}  // namespace tarnel::node

napi_value napi_register_module_v1(napi_env env, napi_value exports) noexcept {
  tarnel::node::capture_builtins(env);
  tarnel::node::define_exports(env, exports, tarnel::node::test_exports_requested());
  if (auto held = tarnel::node::hold_runtime(env); !held) {
    tarnel::node::throw_native_error(env, held.error());
  }
  return exports;
}
