/*
 * Starts a read of the working tree from JavaScript. start converts the arguments, decodes the
 * mode and then either stops early, with undefined or null, or launches the read on the runtime
 * and returns its promise, alone or paired with a cancel function. The order matters: each step
 * that can refuse the call comes before the launch, so a refused call has no read running behind
 * it.
 */
#include "read_worktree_state/export.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "arguments/arguments.hpp"
#include "arguments/read_options.hpp"
#include "binding/promise_call.hpp"
#include "encoders/outcome.hpp"
#include "read_worktree_state/runtime_side.hpp"

namespace tarnel::node {
namespace {

// Bits of the mode argument besides the read options'; JavaScript reads them all from the
// function's properties.
constexpr std::int32_t MODE_CANCELLABLE = 1;
// The read options' bits share one integer with these two, so they must not use 1 or 2.
constexpr std::int32_t MODE_CONVERT_ONLY = 2;
constexpr auto MODE_CONSTANTS = with_read_option_constants(std::array<ExportConstant, 2>{{
    {"CANCELLABLE", MODE_CANCELLABLE},
    {"CONVERT_ONLY", MODE_CONVERT_ONLY},
}});

struct CallMode {
  bool cancellable = false;
  bool convert_only = false;
  std::int32_t bits = 0;  // the read options' among them
};

// Anything but a number, undefined included, gives the default mode: a plain promise and no option
// bits. A mode of 3 sets both flags, and start then lets convert_only win because it tests that
// first.
NapiResult<CallMode> call_mode(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (auto typed = check(napi_typeof(env, value, &type), "Failed to get the type of the call mode"); !typed) {
    return std::unexpected(std::move(typed.error()));
  }
  if (type != napi_number) return CallMode{};
  auto mode = int32_value(env, value, "Failed to read the call mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  return CallMode{
      .cancellable = (*mode & MODE_CANCELLABLE) != 0,
      .convert_only = (*mode & MODE_CONVERT_ONLY) != 0,
      .bits = *mode,
  };
}

// { promise, cancel }, defined rather than assigned, so that setters on Object.prototype
// never see them.
NapiResult<napi_value> cancellable_call(napi_env env, const PromiseCall& call) {
  auto cancel = cancel_function(env, call);
  if (!cancel) return cancel;
  napi_value object = nullptr;
  if (auto made = check(napi_create_object(env, &object), "Failed to create object"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const std::array properties{data_property("promise", call.promise), data_property("cancel", *cancel)};
  if (auto defined = check(napi_define_properties(env, object, properties.size(), properties.data()),
                           "Failed to define properties");
      !defined) {
    return std::unexpected(std::move(defined.error()));
  }
  return object;
}

// Returns undefined for a conversion alone, null for an aborted call, and otherwise the promise or
// the { promise, cancel } pair.
NapiResult<napi_value> start(napi_env env, napi_callback_info info) {
  auto args = callback_args<4>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  const auto& argv = args->argv;
  auto arguments = read_arguments(env, argv[0], argv[1]);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  auto mode = call_mode(env, argv[2]);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (mode->convert_only) return undefined_value(env);
  // Asked after the arguments are converted, so that an abort raised during the conversion still
  // stops the call.
  auto aborted = aborted_during_conversion(env, argv[3]);
  if (!aborted) return std::unexpected(std::move(aborted.error()));
  if (*aborted) return null_value(env);
  auto call = start_assembling_call<WorktreeOutcome, StateArrays>(
      env,
      [&](PartSink<StateArrays> slices) {
        // The lambda borrows `arguments` and `mode` from this frame and moves the arguments out,
        // so it can serve one call only, made before start returns. The coroutine takes its
        // parameters by value and so does not depend on the frame.
        return read_worktree_state(std::move(*arguments), mode->bits, std::move(slices));
      },
      encode_outcome, mode->cancellable ? Cancellation::on_request : Cancellation::none);
  if (!call) return std::unexpected(std::move(call.error()));
  if (mode->cancellable) return cancellable_call(env, *call);
  return call->promise;
}

napi_value read_worktree_state_entry(napi_env env, napi_callback_info info) noexcept {
  return return_or_throw(env, start(env, info));
}

}  // namespace

ExportRow read_worktree_state_export() noexcept {
  return ExportRow{
      .js_name = "readWorktreeState",
      .native_name = "read_worktree_state",
      .callback = read_worktree_state_entry,
      .constants = MODE_CONSTANTS,
  };
}

}  // namespace tarnel::node
