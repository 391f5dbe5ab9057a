#include "export.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "../binding/runtime.hpp"
#include "../binding/shared_handle.hpp"
#include "../binding/stream.hpp"
#include "../arguments/arguments.hpp"
#include "../arguments/read_options.hpp"
#include "event.hpp"
#include "watch_relay.hpp"
#include "runtime_side.hpp"

namespace tarnel::node {
namespace {

constexpr std::size_t ARGUMENT_COUNT = 8;

// What lib/watcher.js must agree on, read from the function's properties.
constexpr std::array<ExportConstant, 7> WATCH_CONSTANTS{{
    {"EVENT_CHANGE", static_cast<std::int64_t>(WatchEventKind::change)},
    {"EVENT_MODE", static_cast<std::int64_t>(WatchEventKind::mode)},
    {"EVENT_REFRESHED", static_cast<std::int64_t>(WatchEventKind::refreshed)},
    {"DEFAULT_DEBOUNCE_MS", DEFAULT_DEBOUNCE.count()},
    {"MAX_DEBOUNCE_MS", MAX_DEBOUNCE.count()},
    // Both intervals are read as int32, and refresh ids as uint32.
    {"MAX_POLL_MS", std::numeric_limits<std::int32_t>::max()},
    {"MAX_REFRESH_ID", std::numeric_limits<std::uint32_t>::max()},
}};
static_assert(MAX_DEBOUNCE.count() <= std::numeric_limits<std::int32_t>::max());

// The one JavaScript object of a native watcher: refresh(id) and close() reach the watch
// through the relay, ref() and unref() the stream that carries its events.
struct WatcherHandle {
  std::shared_ptr<WatchRelay> relay;
  StreamHandle stream;
};

constexpr napi_type_tag WATCHER_HANDLE_TAG{0x7461726e656c2d77ULL, 0x6174636865720001ULL};

template <std::size_t N>
NapiResult<MethodCall<WatcherHandle, N>> watcher_call(napi_env env, napi_callback_info info) {
  return method_call<WatcherHandle, N>(env, info, WATCHER_HANDLE_TAG, "a watcher");
}

napi_value undefined_or_throw(napi_env env, const NapiResult<void>& done) noexcept {
  if (!done) {
    throw_native_error(env, done.error());
    return nullptr;
  }
  napi_value undefined = nullptr;
  static_cast<void>(napi_get_undefined(env, &undefined));
  return undefined;
}

napi_value refresh_method(napi_env env, napi_callback_info info) noexcept {
  auto call = watcher_call<1>(env, info);
  if (!call) return undefined_or_throw(env, std::unexpected(std::move(call.error())));
  std::uint32_t id = 0;
  if (auto read = check(napi_get_value_uint32(env, call->argv[0], &id), "Expected a refresh id"); !read) {
    return undefined_or_throw(env, read);
  }
  try {
    call->native.relay->refresh(id);
  } catch (...) {
    return undefined_or_throw(env, std::unexpected(NativeError{napi_generic_failure, "Failed to ask for a read"}));
  }
  return undefined_or_throw(env, {});
}

napi_value close_method(napi_env env, napi_callback_info info) noexcept {
  auto call = watcher_call<0>(env, info);
  if (!call) return undefined_or_throw(env, std::unexpected(std::move(call.error())));
  call->native.relay->close();
  return undefined_or_throw(env, {});
}

template <void (StreamHandle::*Step)(napi_env) const noexcept>
napi_value loop_method(napi_env env, napi_callback_info info) noexcept {
  auto call = watcher_call<0>(env, info);
  if (!call) return undefined_or_throw(env, std::unexpected(std::move(call.error())));
  (call->native.stream.*Step)(env);
  return undefined_or_throw(env, {});
}

NapiResult<napi_value> start(napi_env env, napi_callback_info info) {
  auto args = callback_args<ARGUMENT_COUNT>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  const auto& argv = args->argv;
  auto arguments = read_arguments(env, argv[0], argv[1]);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  auto debounce = int32_value(env, argv[2], "Expected the debounce in milliseconds");
  if (!debounce) return std::unexpected(std::move(debounce.error()));
  auto poll = int32_value(env, argv[3], "Expected the poll interval in milliseconds");
  if (!poll) return std::unexpected(std::move(poll.error()));
  auto read_bits = int32_value(env, argv[4], "Expected the read options");
  if (!read_bits) return std::unexpected(std::move(read_bits.error()));
  auto aborted = aborted_during_conversion(env, argv[7]);
  if (!aborted) return std::unexpected(std::move(aborted.error()));
  if (*aborted) return null_value(env);
  auto runtime = runtime_executor();
  if (!runtime) return std::unexpected(NativeError{napi_generic_failure, "The runtime is not running"});

  WatchOptions options;
  options.read = to_read_options(*read_bits, std::move(arguments->env));
  options.debounce = std::chrono::milliseconds(*debounce);
  if (*poll >= 0) options.poll_interval = std::chrono::milliseconds(*poll);
  WatchArguments watch{.runtime = *runtime, .directory = std::move(arguments->directory), .options = std::move(options)};

  std::shared_ptr<WatchRelay> relay;
  auto stream = start_stream(env, argv[5], argv[6], [&relay, &watch](StreamSink sink) {
    relay = std::make_shared<WatchRelay>(sink);
    return run_watch(std::move(sink), std::move(watch), relay);
  });
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::array methods{
      method_property("refresh", refresh_method),
      method_property("close", close_method),
      method_property("ref", loop_method<&StreamHandle::ref>),
      method_property("unref", loop_method<&StreamHandle::unref>),
  };
  auto handle = wrap_shared(env, std::make_shared<WatcherHandle>(WatcherHandle{relay, *stream}), WATCHER_HANDLE_TAG, methods);
  // Without its handle nobody could close the watch: it goes with the stream.
  if (!handle) relay->close();
  return handle;
}

napi_value watch_worktree_state_entry(napi_env env, napi_callback_info info) noexcept {
  return return_or_throw(env, start(env, info));
}

}  // namespace

ExportRow watch_worktree_state_export() noexcept {
  return ExportRow{
      .js_name = "watchWorktreeState",
      .native_name = "watch_worktree_state",
      .callback = watch_worktree_state_entry,
      .constants = WATCH_CONSTANTS,
  };
}

}  // namespace tarnel::node
