#pragma once

// What the promise call and the stream share: a value of the work on its way to the
// JavaScript thread, and the control of work running on the runtime (its strand and its
// cancellation signal).

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "binding/at_frame_end.hpp"
#include "binding/napi.hpp"

namespace tarnel::node {

// Turns the work's value into a JavaScript value; JavaScript thread only.
template <typename T>
using Encoder = NapiResult<napi_value> (*)(napi_env env, T value);

namespace detail {

class Payload {
 public:
  virtual ~Payload() = default;
  virtual NapiResult<napi_value> encode(napi_env env) = 0;
};

template <typename T>
class TypedPayload final : public Payload {
 public:
  TypedPayload(T value, Encoder<T> encoder) : value_(std::move(value)), encoder_(encoder) {}
  NapiResult<napi_value> encode(napi_env env) override { return encoder_(env, std::move(value_)); }

 private:
  T value_;
  Encoder<T> encoder_;
};

using Strand = asio::strand<asio::io_context::executor_type>;

// The strand is held only while the work's coroutine frame exists: a strand must not
// outlive its runtime, and the JavaScript side may hold this longer.
class WorkControl {
 public:
  explicit WorkControl(Strand strand) : strand_(std::move(strand)) {}

  Strand strand() const {
    const std::lock_guard lock(mutex_);
    return *strand_;
  }
  asio::cancellation_slot slot() noexcept { return signal_.slot(); }

  // Any thread: a terminal cancellation reaches the work on its strand; nothing once the
  // work's frame is gone.
  static void cancel(const std::shared_ptr<WorkControl>& control) noexcept;

  void forget_strand() noexcept;

 private:
  mutable std::mutex mutex_;
  std::optional<Strand> strand_;  // guarded by mutex_
  asio::cancellation_signal signal_;  // on the strand only
};

// The work's coroutine takes one, so that the strand goes with its frame.
inline AtFrameEnd<WorkControl> forget_strand_at_frame_end(std::shared_ptr<WorkControl> control) noexcept {
  return AtFrameEnd<WorkControl>(std::move(control), &WorkControl::forget_strand);
}

// The message a fault of the work reaches JavaScript with: a FixedFault's own text, else
// "Panic in async function" (any other exception's text may hold anything).
std::string fault_message(const std::exception_ptr& fault) noexcept;

// The runtime's executor, as a strand of its own for one piece of work.
NapiResult<Strand> new_work_strand();

}  // namespace detail
}  // namespace tarnel::node
