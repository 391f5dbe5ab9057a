#include "watch_worktree_state/export.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "arguments/arguments.hpp"
#include "arguments/read_options.hpp"
#include "binding/runtime.hpp"
#include "binding/shared_handle.hpp"
#include "binding/stream.hpp"
#include "watch_worktree_state/event.hpp"
#include "watch_worktree_state/runtime_side.hpp"
#include "watch_worktree_state/watch_relay.hpp"

namespace tarnel::node {
namespace {

constexpr std::size_t ARGUMENT_COUNT = 3;

// A relative directory means the one it names now, on this thread: the process may change
// its directory as soon as the call returns, before the runtime starts the watch. Kept as
// given when the process's directory is gone, as the reads would take it.
std::string absolute_now(std::string directory) {
  if (directory.starts_with('/')) return directory;
  std::string base(PATH_MAX, '\0');
  if (::getcwd(base.data(), base.size()) == nullptr) return directory;
  base.resize(std::char_traits<char>::length(base.c_str()));
  // `.` names the directory itself whatever the links: "." and a leading "./" go, `..` stays.
  std::string_view rest(directory);
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest == "." || rest.empty()) return base;
  if (!base.ends_with('/')) base += '/';
  return base + std::string(rest);
}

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
// start reads the debounce as an int32, so a larger maximum would promise JavaScript a value that
// cannot be passed.
static_assert(MAX_DEBOUNCE.count() <= std::numeric_limits<std::int32_t>::max());

// The one JavaScript object of a native watcher: refresh(id) and close() reach the watch
// through the relay, ref() and unref() the stream that carries its events.
struct WatcherHandle {
  std::shared_ptr<WatchRelay> relay;
  StreamHandle stream;
  std::shared_ptr<PathMemory> memory;
};

constexpr napi_type_tag WATCHER_HANDLE_TAG{0x7461726e656c2d77ULL, 0x6174636865720001ULL};

template <std::size_t N>
NapiResult<MethodCall<WatcherHandle, N>> watcher_call(napi_env env, napi_callback_info info) {
  return method_call<WatcherHandle, N>(env, info, WATCHER_HANDLE_TAG, "a watcher");
}

// The common ending of the handle's methods: a failure is thrown and nullptr returned, since a
// callback with an exception pending has no result to give.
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

// Once the watcher has closed: the strings kept for its next change can go.
napi_value release_paths_method(napi_env env, napi_callback_info info) noexcept {
  auto call = watcher_call<0>(env, info);
  if (!call) return undefined_or_throw(env, std::unexpected(std::move(call.error())));
  call->native.memory->release(env);
  return undefined_or_throw(env, {});
}

napi_value read_path_method(napi_env env, napi_callback_info info) noexcept {
  auto call = watcher_call<0>(env, info);
  if (!call) return undefined_or_throw(env, std::unexpected(std::move(call.error())));
  const std::string_view name = fast_read_state_name(call->native.relay->read_path());
  napi_value text = nullptr;
  if (auto made = check(napi_create_string_latin1(env, name.data(), name.size(), &text), "Failed to create a string");
      !made) {
    return undefined_or_throw(env, made);
  }
  return text;
}

template <void (StreamHandle::*Step)(napi_env) const noexcept>
napi_value loop_method(napi_env env, napi_callback_info info) noexcept {
  auto call = watcher_call<0>(env, info);
  if (!call) return undefined_or_throw(env, std::unexpected(std::move(call.error())));
  (call->native.stream.*Step)(env);
  return undefined_or_throw(env, {});
}

// The settings object's property `name` (lib/watcher.js makes the object, without a
// prototype, so nothing is inherited).
NapiResult<napi_value> setting(napi_env env, napi_value settings, const char* name, const char* what) {
  napi_value value = nullptr;
  if (auto read = check(napi_get_named_property(env, settings, name, &value), what); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return value;
}

NapiResult<std::int32_t> int32_setting(napi_env env, napi_value settings, const char* name, const char* what) {
  auto value = setting(env, settings, name, what);
  if (!value) return std::unexpected(std::move(value.error()));
  return int32_value(env, *value, what);
}

// Absent (undefined) gives `fallback`; anything else must be a boolean.
NapiResult<bool> optional_bool_setting(napi_env env, napi_value settings, const char* name, bool fallback,
                                       const char* what) {
  auto value = setting(env, settings, name, what);
  if (!value) return std::unexpected(std::move(value.error()));
  napi_valuetype type = napi_undefined;
  if (auto typed = check(napi_typeof(env, *value, &type), what); !typed) {
    return std::unexpected(std::move(typed.error()));
  }
  if (type == napi_undefined) return fallback;
  bool result = fallback;
  if (auto read = check(napi_get_value_bool(env, *value, &result), what); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return result;
}

NapiResult<napi_value> start(napi_env env, napi_callback_info info) {
  auto args = callback_args<ARGUMENT_COUNT>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  const auto& argv = args->argv;
  auto arguments = read_arguments(env, argv[0], argv[1]);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  const napi_value settings = argv[2];
  auto debounce = int32_setting(env, settings, "debounceMs", "Expected the debounce in milliseconds");
  if (!debounce) return std::unexpected(std::move(debounce.error()));
  auto poll = int32_setting(env, settings, "pollMs", "Expected the poll interval in milliseconds");
  if (!poll) return std::unexpected(std::move(poll.error()));
  auto read_bits = int32_setting(env, settings, "readBits", "Expected the read options");
  if (!read_bits) return std::unexpected(std::move(read_bits.error()));
  // Absent: the watcher's reads go on git's caches where that is sound.
  auto fast_reads = optional_bool_setting(env, settings, "fastReads", true, "Expected fast reads as a boolean");
  if (!fast_reads) return std::unexpected(std::move(fast_reads.error()));
  // Only tests ask for it: every read on the caches is checked against plain reads.
  auto verify = optional_bool_setting(env, settings, "verifyFastReads", false, "Expected a verification as a boolean");
  if (!verify) return std::unexpected(std::move(verify.error()));
  auto on_event = setting(env, settings, "onEvent", "Expected the event callback");
  if (!on_event) return std::unexpected(std::move(on_event.error()));
  auto on_close = setting(env, settings, "onClose", "Expected the close callback");
  if (!on_close) return std::unexpected(std::move(on_close.error()));
  auto aborted_check = setting(env, settings, "aborted", "Expected the abort check");
  if (!aborted_check) return std::unexpected(std::move(aborted_check.error()));
  auto aborted = aborted_during_conversion(env, *aborted_check);
  if (!aborted) return std::unexpected(std::move(aborted.error()));
  if (*aborted) return null_value(env);
  auto runtime = runtime_executor();
  if (!runtime) return std::unexpected(NativeError{napi_generic_failure, "The runtime is not running"});

  WatchOptions options;
  options.read = to_read_options(*read_bits, std::move(arguments->env));
  // What changed in each 'change' compares records by these.
  options.read.record_keys = true;
  options.debounce = std::chrono::milliseconds(*debounce);
  if (*poll >= 0) options.poll_interval = std::chrono::milliseconds(*poll);
  options.fast_reads = *fast_reads;
  options.verify_fast_reads = *verify;
  auto memory = std::make_shared<PathMemory>();
  WatchArguments watch{.runtime = *runtime,
                       .directory = absolute_now(std::move(arguments->directory)),
                       .options = std::move(options),
                       .memory = memory};

  std::shared_ptr<WatchRelay> relay;
  auto stream = start_stream(env, *on_event, *on_close, [&relay, &watch](StreamSink sink) {
    relay = std::make_shared<WatchRelay>(sink);
    return run_watch(std::move(sink), std::move(watch), relay);
  });
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::array methods{
      method_property("refresh", refresh_method),
      method_property("close", close_method),
      method_property("ref", loop_method<&StreamHandle::ref>),
      method_property("unref", loop_method<&StreamHandle::unref>),
      method_property("readPath", read_path_method),
      method_property("releasePaths", release_paths_method),
  };
  auto handle = wrap_shared(env, std::make_shared<WatcherHandle>(WatcherHandle{relay, *stream, memory}),
                            WATCHER_HANDLE_TAG, methods);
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
