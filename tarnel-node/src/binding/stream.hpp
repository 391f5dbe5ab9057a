#pragma once

// A stream to JavaScript: work on the runtime that delivers many values to one
// JavaScript callback, through one thread-safe function, until either side closes it.
//
//   auto handle = start_stream(env, on_value, on_close,
//       [args = std::move(args)](StreamSink sink) mutable { return produce(sink, std::move(args)); });
//
// - The work gets a StreamSink: sink.push(value, encoder) delivers a value (encoded on
//   the JavaScript thread and passed to on_value), sink.close(error) closes from the
//   native side; on_close then runs once, after every value pushed before, with the
//   error or undefined. The work ending closes the stream too (a fault as an Error with
//   code "GenericFailure").
// - The StreamHandle has close(), ref() and unref(), for the JavaScript object that owns
//   it to call. close() closes from the JavaScript side: the work gets a terminal
//   cancellation through its cancellation slot, and on_close does not run. ref()/unref()
//   hold or release the event loop (held at the start, as fs.watch does); after close
//   both do nothing.
// - The teardown of the calling environment (a worker thread ending, or the process)
//   closes the stream and cancels the work.
// - Nothing is delivered after close, from whichever side: a value pushed after it is
//   dropped and push says so; a value whose encoding fails closes the stream with that
//   error (on_close runs with the pending exception, if any).

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include "binding/napi.hpp"
#include "binding/work.hpp"

namespace tarnel::node {
namespace detail {

struct StreamState;

bool push_payload(const std::shared_ptr<StreamState>& state, std::unique_ptr<Payload> payload) noexcept;
void close_from_native(const std::shared_ptr<StreamState>& state, std::optional<NativeError> error) noexcept;
bool is_open(const std::shared_ptr<StreamState>& state) noexcept;

void close_from_javascript(StreamState& state, napi_env env) noexcept;
void hold_loop(StreamState& state, napi_env env, bool held) noexcept;

struct PreparedStream {
  std::shared_ptr<StreamState> state;
  std::shared_ptr<WorkControl> control;
};
NapiResult<PreparedStream> prepare_stream(napi_env env, napi_value on_value, napi_value on_close);

struct StreamEnd {
  std::shared_ptr<StreamState> state;
  void operator()(const std::exception_ptr& fault) const noexcept;
};

inline asio::awaitable<void> run_stream_work(AtFrameEnd<WorkControl> /*strand_release*/, asio::awaitable<void> work) {
  co_await std::move(work);
}

}  // namespace detail

// The work's end of the stream; copies share one stream. Any thread.
class StreamSink {
 public:
  explicit StreamSink(std::shared_ptr<detail::StreamState> state) noexcept : state_(std::move(state)) {}

  // False when the stream is closed: the value is dropped, and later pushes fail too.
  template <typename T>
  bool push(T value, Encoder<T> encoder) const {
    return detail::push_payload(state_, std::make_unique<detail::TypedPayload<T>>(std::move(value), encoder));
  }

  void close(std::optional<NativeError> error = std::nullopt) const noexcept {
    detail::close_from_native(state_, std::move(error));
  }

  bool is_open() const noexcept { return detail::is_open(state_); }

 private:
  std::shared_ptr<detail::StreamState> state_;
};

// The JavaScript side's end of the stream; JavaScript thread only.
class StreamHandle {
 public:
  explicit StreamHandle(std::shared_ptr<detail::StreamState> state) noexcept : state_(std::move(state)) {}

  void close(napi_env env) const noexcept { detail::close_from_javascript(*state_, env); }
  void ref(napi_env env) const noexcept { detail::hold_loop(*state_, env, true); }
  void unref(napi_env env) const noexcept { detail::hold_loop(*state_, env, false); }

 private:
  std::shared_ptr<detail::StreamState> state_;
};

// make_work(StreamSink) gives the work, an asio::awaitable<void>.
template <typename MakeWork>
NapiResult<StreamHandle> start_stream(napi_env env, napi_value on_value, napi_value on_close, MakeWork make_work) {
  auto prepared = detail::prepare_stream(env, on_value, on_close);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto& control = prepared->control;
  asio::co_spawn(control->strand(),
                 detail::run_stream_work(detail::forget_strand_at_frame_end(control),
                                         make_work(StreamSink(prepared->state))),
                 asio::bind_cancellation_slot(control->slot(), detail::StreamEnd{prepared->state}));
  return StreamHandle(std::move(prepared->state));
}

}  // namespace tarnel::node
