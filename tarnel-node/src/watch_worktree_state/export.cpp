#include "export.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "../binding/runtime.hpp"
#include "../binding/stream.hpp"
#include "../worktree_values/arguments.hpp"
#include "../worktree_values/status_bar.hpp"
#include "event.hpp"
#include "link.hpp"
#include "worker_side.hpp"

namespace tarnel::node {
namespace {

constexpr std::size_t ARGUMENT_COUNT = 9;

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

NapiResult<std::int32_t> int_argument(napi_env env, napi_value value, const char* what) {
  std::int32_t result = 0;
  if (auto read = check(napi_get_value_int32(env, value, &result), what); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return result;
}

NapiResult<WatchLink*> unwrap_link(napi_env env, napi_callback_info info, std::size_t* argc, napi_value* argv) {
  napi_value self = nullptr;
  if (auto read = check(napi_get_cb_info(env, info, argc, argv, &self, nullptr),
                        "Failed to initialize napi function call.");
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  void* data = nullptr;
  if (auto unwrapped = check(napi_unwrap(env, self, &data), "Not a watch control"); !unwrapped) {
    return std::unexpected(std::move(unwrapped.error()));
  }
  return static_cast<std::shared_ptr<WatchLink>*>(data)->get();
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
  std::size_t argc = 1;
  std::array<napi_value, 1> argv{};
  auto link = unwrap_link(env, info, &argc, argv.data());
  if (!link) return undefined_or_throw(env, std::unexpected(std::move(link.error())));
  std::uint32_t id = 0;
  if (auto read = check(napi_get_value_uint32(env, argv[0], &id), "Expected a refresh id"); !read) {
    return undefined_or_throw(env, read);
  }
  try {
    (*link)->refresh(id);
  } catch (...) {
    return undefined_or_throw(env, std::unexpected(NativeError{napi_generic_failure, "Failed to ask for a read"}));
  }
  return undefined_or_throw(env, {});
}

napi_value close_method(napi_env env, napi_callback_info info) noexcept {
  std::size_t argc = 0;
  auto link = unwrap_link(env, info, &argc, nullptr);
  if (!link) return undefined_or_throw(env, std::unexpected(std::move(link.error())));
  (*link)->close();
  return undefined_or_throw(env, {});
}

void delete_link_owner(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  const std::unique_ptr<std::shared_ptr<WatchLink>> owner(static_cast<std::shared_ptr<WatchLink>*>(data));
}

NapiResult<napi_value> control_object(napi_env env, const std::shared_ptr<WatchLink>& link, napi_value stream) {
  napi_value control = nullptr;
  if (auto made = check(napi_create_object(env, &control), "Failed to create object"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const std::array properties{
      method_property("refresh", refresh_method),
      method_property("close", close_method),
      data_property("stream", stream),
  };
  if (auto defined = check(napi_define_properties(env, control, properties.size(), properties.data()),
                           "Failed to define properties");
      !defined) {
    return std::unexpected(std::move(defined.error()));
  }
  auto owner = std::make_unique<std::shared_ptr<WatchLink>>(link);
  if (auto wrapped = check(napi_wrap(env, control, owner.get(), delete_link_owner, nullptr, nullptr),
                           "Failed to wrap the watch control");
      !wrapped) {
    return std::unexpected(std::move(wrapped.error()));
  }
  static_cast<void>(owner.release());
  return control;
}

NapiResult<napi_value> start(napi_env env, napi_callback_info info) {
  std::size_t argc = ARGUMENT_COUNT;
  std::array<napi_value, ARGUMENT_COUNT> argv{};
  if (auto read = check(napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr),
                        "Failed to initialize napi function call.");
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto arguments = read_arguments(env, argv[0], argv[1]);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  auto debounce = int_argument(env, argv[2], "Expected the debounce in milliseconds");
  if (!debounce) return std::unexpected(std::move(debounce.error()));
  auto poll = int_argument(env, argv[3], "Expected the poll interval in milliseconds");
  if (!poll) return std::unexpected(std::move(poll.error()));
  bool details = false;
  if (auto read = check(napi_get_value_bool(env, argv[4], &details), "Expected a boolean"); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // The status bar's options, when given: bits as readWorktreeState's mode has them.
  std::int32_t status_bar_bits = 0;
  napi_valuetype bits_type = napi_undefined;
  if (auto typed = check(napi_typeof(env, argv[8], &bits_type), "Failed to get the type of the read options"); !typed) {
    return std::unexpected(std::move(typed.error()));
  }
  if (bits_type == napi_number) {
    if (auto read = check(napi_get_value_int32(env, argv[8], &status_bar_bits), "Expected the read options"); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  auto aborted = aborted_during_conversion(env, argv[7]);
  if (!aborted) return std::unexpected(std::move(aborted.error()));
  if (*aborted) {
    napi_value null = nullptr;
    if (auto got = check(napi_get_null(env, &null), "Failed to get null"); !got) {
      return std::unexpected(std::move(got.error()));
    }
    return null;
  }
  auto runtime = runtime_executor();
  if (!runtime) return std::unexpected(NativeError{napi_generic_failure, "The runtime is not running"});

  WatchOptions options;
  options.read.env = to_env_list(std::move(arguments->env));
  options.read.details = details;
  apply_status_bar_bits(status_bar_bits, options.read);
  options.debounce = std::chrono::milliseconds(*debounce);
  if (*poll >= 0) options.poll_interval = std::chrono::milliseconds(*poll);
  WatchArguments watch{.runtime = *runtime, .directory = std::move(arguments->directory), .options = std::move(options)};

  std::shared_ptr<WatchLink> link;
  auto stream = start_stream(env, argv[5], argv[6], [&link, &watch](StreamSink sink) {
    link = std::make_shared<WatchLink>(sink);
    return run_watch(std::move(sink), std::move(watch), link);
  });
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto control = control_object(env, link, *stream);
  if (!control) {
    // Without its control nobody could close the watch: it goes with the stream.
    link->close();
    return control;
  }
  return control;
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
