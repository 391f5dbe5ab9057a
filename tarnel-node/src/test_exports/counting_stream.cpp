/*
 * Provides a stream of rising numbers, and a count of those still running, as exports marked
 * test-only. start turns the JavaScript arguments into a CountPlan and launches count_up, which
 * pushes one Count per timer period; encode_count makes each into a JavaScript number or fails on
 * purpose. JavaScript holds the stream through a handle with close, ref and unref. A RunningToken
 * travels with the coroutine, so the shared counter falls when the coroutine's frame is destroyed,
 * however it ended.
 */
#include "test_exports/counting_stream.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "binding/shared_handle.hpp"
#include "binding/stream.hpp"

namespace tarnel::node {
namespace {

constinit std::atomic<std::int32_t> RUNNING{0};

// Counts one running coroutine for as long as it lives. Moving passes the duty to subtract to the
// new token: one token moved once adds 1 and subtracts 1, since the moved-from one has counted_
// false.
class RunningToken {
 public:
  RunningToken() noexcept { RUNNING.fetch_add(1); }
  RunningToken(RunningToken&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  RunningToken(const RunningToken&) = delete;
  RunningToken& operator=(const RunningToken&) = delete;
  RunningToken& operator=(RunningToken&&) = delete;
  ~RunningToken() {
    if (counted_) RUNNING.fetch_sub(1);
  }

 private:
  bool counted_ = true;
};

struct Count {
  std::int32_t value;
  bool fail;
};

// For a failing count the TypeError is thrown first, and napi_pending_exception then reports that
// an exception is already waiting in the environment.
NapiResult<napi_value> encode_count(napi_env env, Count count) {
  if (count.fail) {
    static_cast<void>(napi_throw_type_error(env, nullptr, "this count does not encode"));
    return std::unexpected(NativeError{napi_pending_exception, "encoding failed"});
  }
  napi_value value = nullptr;
  if (auto made = check(napi_create_int32(env, count.value, &value), "Failed to create a number"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return value;
}

// A negative `count` sets no limit. `fail_encoding_at` is compared with the number pushed, so -1
// matches none.
struct CountPlan {
  std::int32_t count;
  std::int32_t period_ms;
  std::int32_t fail_encoding_at;
  bool close_with_error;
};

// Waits one period before each push, the first included: a count of 3 and a period of 10 push 0, 1
// and 2 after roughly 10, 20 and 30 ms. A count of 0 pushes nothing and goes straight to the
// closing step. The unnamed token is there only for its lifetime.
asio::awaitable<void> count_up(StreamSink sink, CountPlan plan, RunningToken /*token*/) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::int32_t next = 0; plan.count < 0 || next < plan.count; ++next) {
    timer.expires_after(std::chrono::milliseconds(plan.period_ms));
    // as_tuple delivers the error as a value, so a cancelled wait ends in a plain co_return and
    // not in an exception.
    auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return;  // cancelled: the stream was closed from JavaScript
    // A refused push ends the loop at once and skips the close below.
    if (!sink.push(Count{next, next == plan.fail_encoding_at}, encode_count)) co_return;
  }
  if (plan.close_with_error) sink.close(NativeError{napi_generic_failure, "counted out"});
}

// The stream's handle as a JavaScript object: close(), ref() and unref(), each returning it.
constexpr napi_type_tag COUNTING_HANDLE_TAG{0x7461726e656c2d63ULL, 0x6f756e74696e6701ULL};

// The step is a template argument, so each method gets its own plain callback and needs no data
// pointer to tell them apart.
template <void (StreamHandle::*Step)(napi_env) const noexcept>
napi_value handle_method(napi_env env, napi_callback_info info) noexcept {
  auto call = method_call<StreamHandle, 0>(env, info, COUNTING_HANDLE_TAG, "a stream handle");
  if (!call) {
    throw_native_error(env, call.error());
    return nullptr;
  }
  (call->native.*Step)(env);
  return call->self;
}

// Takes the count, the period in milliseconds, two values passed on to start_stream, the number
// whose encoding fails, and whether to close with an error. The numbers and the boolean are
// converted first, so a bad one starts no stream.
NapiResult<napi_value> start(napi_env env, napi_callback_info info) {
  auto args = callback_args<6>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  const auto& argv = args->argv;
  auto count = int32_value(env, argv[0], "Expected a number");
  if (!count) return std::unexpected(std::move(count.error()));
  auto period = int32_value(env, argv[1], "Expected a number");
  if (!period) return std::unexpected(std::move(period.error()));
  auto fail_at = int32_value(env, argv[4], "Expected a number");
  if (!fail_at) return std::unexpected(std::move(fail_at.error()));
  bool close_with_error = false;
  if (auto read = check(napi_get_value_bool(env, argv[5], &close_with_error), "Expected a boolean"); !read) {
    return std::unexpected(std::move(read.error()));
  }
  const CountPlan plan{*count, *period, *fail_at, close_with_error};
  // The plan is captured by value, so the lambda needs nothing from this frame. The token is made
  // inside it, so nothing is counted unless the lambda runs.
  auto stream = start_stream(env, argv[2], argv[3],
                             [plan](StreamSink sink) { return count_up(std::move(sink), plan, RunningToken()); });
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::array methods{
      method_property("close", handle_method<&StreamHandle::close>),
      method_property("ref", handle_method<&StreamHandle::ref>),
      method_property("unref", handle_method<&StreamHandle::unref>),
  };
  // The handle owns a copy of the StreamHandle, which leaves `stream` usable for the close below.
  auto handle = wrap_shared(env, std::make_shared<StreamHandle>(*stream), COUNTING_HANDLE_TAG, methods);
  // Without its handle nobody could close the stream.
  if (!handle) stream->close(env);
  return handle;
}

napi_value counting_stream_entry(napi_env env, napi_callback_info info) noexcept {
  return return_or_throw(env, start(env, info));
}

napi_value counting_streams_running_entry(napi_env env, napi_callback_info /*info*/) noexcept {
  napi_value value = nullptr;
  if (auto made = check(napi_create_int32(env, RUNNING.load(), &value), "Failed to create a number"); !made) {
    throw_native_error(env, made.error());
    return nullptr;
  }
  return value;
}

}  // namespace

ExportRow counting_stream_export() noexcept {
  return ExportRow{
      .js_name = "testCountingStream",
      .native_name = "counting_stream",
      .callback = counting_stream_entry,
      .test_only = true,
  };
}

ExportRow counting_streams_running_export() noexcept {
  return ExportRow{
      .js_name = "testCountingStreamsRunning",
      .native_name = "counting_streams_running",
      .callback = counting_streams_running_entry,
      .test_only = true,
  };
}

}  // namespace tarnel::node
