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
//
// An assembling call (start_assembling_call) also lets its work hand parts of its value over
// before the value itself, through a PartSink: each part is added on the JavaScript thread, in
// the order handed over, to an assembly of the call's own (a default-constructed A), and the
// encoder finishes the value from it. A part handed over after the value, after a granted
// cancel request or after the teardown is dropped; the assembly is let go of
// (A::release(env)) once the call is settled, however it is, or at the teardown; a part that
// fails to be added rejects the call with that failure when it settles.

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
template <typename A>
class PartSink;

// Adds one part to the assembly; JavaScript thread only.
template <typename P, typename A>
using PartAdder = NapiResult<void> (*)(napi_env env, A& assembly, P part);

// Finishes the value from the work's value and the parts added before it.
template <typename T, typename A>
using AssemblyEncoder = NapiResult<napi_value> (*)(napi_env env, T value, A& assembly);

namespace detail {

struct Settlement;

// What an assembling call builds on the JavaScript thread, as the settlement holds it.
class Assembly {
 public:
  virtual ~Assembly() = default;
  virtual void release(napi_env env) noexcept = 0;
  std::optional<NativeError> failure;  // of the first part that could not be added
};

template <typename A>
class TypedAssembly final : public Assembly {
 public:
  void release(napi_env env) noexcept override { value.release(env); }
  A value;
};

class Part {
 public:
  virtual ~Part() = default;
  virtual NapiResult<void> add(napi_env env) = 0;
};

template <typename P, typename A>
class TypedPart final : public Part {
 public:
  TypedPart(P part, A* assembly, PartAdder<P, A> adder) : part_(std::move(part)), assembly_(assembly), adder_(adder) {}
  NapiResult<void> add(napi_env env) override { return adder_(env, *assembly_, std::move(part_)); }

 private:
  P part_;
  A* assembly_;  // read only on the JavaScript thread
  PartAdder<P, A> adder_;
};

template <typename T, typename A>
class AssembledPayload final : public Payload {
 public:
  AssembledPayload(T value, AssemblyEncoder<T, A> encoder, A* assembly)
      : value_(std::move(value)), encoder_(encoder), assembly_(assembly) {}
  NapiResult<napi_value> encode(napi_env env) override { return encoder_(env, std::move(value_), *assembly_); }

 private:
  T value_;
  AssemblyEncoder<T, A> encoder_;
  A* assembly_;
};

// JavaScript thread, before the work is submitted: the call's assembly from now on.
void adopt_assembly(Settlement& settlement, std::unique_ptr<Assembly> assembly) noexcept;

// Runtime side: queues a part behind those handed over before, unless the call was already
// settled or a cancellation requested.
void deliver_part(const std::shared_ptr<Settlement>& settlement, std::unique_ptr<Part> part) noexcept;

// Any thread: whether no part is on its way to the JavaScript thread and the call still wants
// parts (not settled, no cancellation requested).
bool part_wanted(const std::shared_ptr<Settlement>& settlement) noexcept;

// JavaScript thread: the promise, the thread-safe function and the clean-up hook.
struct PreparedCall {
  napi_value promise;
  std::shared_ptr<Settlement> settlement;
  Strand strand;
  std::shared_ptr<WorkControl> control;
};
NapiResult<PreparedCall> prepare_call(napi_env env, bool cancellable);

// Runtime side: hands the work's value over, unless the call was already settled.
void deliver_value(const std::shared_ptr<Settlement>& settlement, std::unique_ptr<Payload> payload) noexcept;

// The completion of the spawned work: a fault becomes the rejection.
struct FaultWatcher {
  std::shared_ptr<Settlement> settlement;
  void operator()(const std::exception_ptr& fault) const noexcept;
};

// `make_payload(T)` makes the payload of the work's value.
template <typename T, typename MakePayload>
asio::awaitable<void> run_work(AtFrameEnd<WorkControl> /*strand_release*/, std::shared_ptr<Settlement> settlement,
                               asio::awaitable<T> work, MakePayload make_payload) {
  T value = co_await std::move(work);
  deliver_value(settlement, make_payload(std::move(value)));
}

template <typename T, typename MakePayload>
void spawn_work(PreparedCall& prepared, asio::awaitable<T> work, MakePayload make_payload) {
  auto& control = prepared.control;
  auto body = run_work(forget_strand_at_frame_end(control), prepared.settlement, std::move(work), make_payload);
  FaultWatcher watcher{prepared.settlement};
  asio::co_spawn(prepared.strand, std::move(body), asio::bind_cancellation_slot(control->slot(), std::move(watcher)));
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
  detail::spawn_work(*prepared, std::move(work), [encoder](T value) -> std::unique_ptr<detail::Payload> {
    return std::make_unique<detail::TypedPayload<T>>(std::move(value), encoder);
  });
  return PromiseCall{prepared->promise, std::move(prepared->settlement)};
}

// What an assembling call's work hands its parts over with; copies share the call.
template <typename A>
class PartSink {
 public:
  PartSink(std::shared_ptr<detail::Settlement> settlement, A* assembly) noexcept
      : settlement_(std::move(settlement)), assembly_(assembly) {}

  // Any thread, one at a time: `add(env, assembly, part)` runs on the JavaScript thread after
  // the parts handed over before this one, and before the work's value is encoded.
  // Any thread: whether the part handed over last has been added and the call wants more. A
  // work that hands a part over only then gives each part an event loop turn of its own (the
  // thread-safe function adds every part queued at a wake-up in one), and sends its next part
  // as one piece rather than many.
  bool ready() const noexcept { return detail::part_wanted(settlement_); }

  template <typename P>
  void hand_over(P part, PartAdder<P, A> add) const {
    detail::deliver_part(settlement_, std::make_unique<detail::TypedPart<P, A>>(std::move(part), assembly_, add));
  }

 private:
  std::shared_ptr<detail::Settlement> settlement_;
  A* assembly_;
};

// A call as start_promise_call's, whose work `make_work(PartSink<A>)` may hand parts over
// before its value (see the top of this file).
template <typename T, typename A, typename MakeWork>
NapiResult<PromiseCall> start_assembling_call(napi_env env, MakeWork make_work, AssemblyEncoder<T, A> encoder,
                                              Cancellation cancellation = Cancellation::none) {
  auto prepared = detail::prepare_call(env, cancellation == Cancellation::on_request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto assembly = std::make_unique<detail::TypedAssembly<A>>();
  A* const built = &assembly->value;
  detail::adopt_assembly(*prepared->settlement, std::move(assembly));
  asio::awaitable<T> work = make_work(PartSink<A>(prepared->settlement, built));
  detail::spawn_work(*prepared, std::move(work), [encoder, built](T value) -> std::unique_ptr<detail::Payload> {
    return std::make_unique<detail::AssembledPayload<T, A>>(std::move(value), encoder, built);
  });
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
