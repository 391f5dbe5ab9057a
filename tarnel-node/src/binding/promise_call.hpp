#pragma once

// A promise call: native work that runs on the runtime behind one JavaScript promise.
//
//   auto call = start_promise_call(env, read(std::move(arguments)), encode_outcome);
//   if (!call) return std::unexpected(std::move(call.error()));
//   return call->promise;
//
// The work is an awaitable whose value moves back to the JavaScript thread, where the
// encoder turns it into the value the promise resolves with. The call guarantees:
// - exactly one of these settles the promise, whichever comes first: the work's value
//   (after a granted cancel request: a rejection with code "Cancelled" instead), a fault
//   of the work (a rejection with code "GenericFailure" and the message "Panic in async
//   function", or a FixedFault's text), and the teardown of the calling environment
//   (which settles nothing and lets go of everything);
// - an encoder that fails rejects the promise, with the exception it left pending if any;
// - the event loop stays alive while the call is pending;
// - every call binds the awaiting coroutine's cancellation slot: the teardown of the
//   calling environment reaches the work there as a terminal cancellation, on the work's
//   own strand, since nothing can see its value any more; for a cancellable call
//   (Cancellation::on_request) a granted cancel request does the same. The work of any
//   other call runs to its end.

#include <exception>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include "napi.hpp"
#include "work.hpp"

namespace tarnel::node {
namespace detail {

struct Settlement;

// JavaScript thread: the promise, the thread-safe function and the clean-up hook.
struct PreparedCall {
  napi_value promise;
  std::shared_ptr<Settlement> settlement;
  Strand strand;
  std::shared_ptr<WorkControl> control;
};
NapiResult<PreparedCall> prepare_call(napi_env env, bool cancellable);

// Runtime side: hands the work's value over, unless the call was already settled.
void deliver_value(const std::shared_ptr<Settlement>& settlement,
                   std::unique_ptr<Payload> payload) noexcept;

// The completion of the spawned work: a fault becomes the rejection.
struct FaultWatcher {
  std::shared_ptr<Settlement> settlement;
  void operator()(const std::exception_ptr& fault) const noexcept;
};

template <typename T>
asio::awaitable<void> run_work(AtFrameEnd<WorkControl> /*strand_release*/, std::shared_ptr<Settlement> settlement,
                               asio::awaitable<T> work, Encoder<T> encoder) {
  T value = co_await std::move(work);
  deliver_value(settlement, std::make_unique<TypedPayload<T>>(std::move(value), encoder));
}

}  // namespace detail

// A started call, as the JavaScript thread holds it.
struct PromiseCall {
  napi_value promise;
  std::shared_ptr<detail::Settlement> settlement;
};

enum class Cancellation { none, on_request };

template <typename T>
NapiResult<PromiseCall> start_promise_call(napi_env env, asio::awaitable<T> work, Encoder<T> encoder,
                                           Cancellation cancellation = Cancellation::none) {
  auto prepared = detail::prepare_call(env, cancellation == Cancellation::on_request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto& control = prepared->control;
  auto body = detail::run_work(detail::forget_strand_at_frame_end(control), prepared->settlement, std::move(work), encoder);
  detail::FaultWatcher watcher{prepared->settlement};
  asio::co_spawn(prepared->strand, std::move(body), asio::bind_cancellation_slot(control->slot(), std::move(watcher)));
  return PromiseCall{prepared->promise, std::move(prepared->settlement)};
}

// Any thread: asks the work to stop. Granted only for a cancellable call, while it is
// pending and the work's value not yet handed over; the call then rejects with code "Cancelled" once the
// work has completed, whatever it completed with. Returns whether it was granted; a
// second request is not.
bool request_cancel(const std::shared_ptr<detail::Settlement>& settlement) noexcept;

// A JavaScript function that calls request_cancel for this call and returns its answer.
// It holds the call weakly, so that it does not keep a settled call alive.
NapiResult<napi_value> cancel_function(napi_env env, const PromiseCall& call);

}  // namespace tarnel::node
