/*
 * Creates a strand on the runtime for each piece of work, posts cancellation to it until the
 * strand is forgotten, and turns faults into messages.
 */
#include "binding/work.hpp"

#include <asio/post.hpp>

#include "binding/runtime.hpp"

namespace tarnel::node::detail {

void WorkControl::cancel(const std::shared_ptr<WorkControl>& control) noexcept {
  const std::lock_guard lock(control->mutex_);
  if (!control->strand_) return;
  // The captured pointer keeps the signal alive until the handler runs, even if the caller lets go
  // first.
  asio::post(*control->strand_, [control] { control->signal_.emit(asio::cancellation_type::terminal); });
}

void WorkControl::forget_strand() noexcept {
  // Declared before the lock because locals are destroyed in reverse order.
  std::optional<Strand> strand;
  const std::lock_guard lock(mutex_);
  // Destroyed after the lock is released.
  strand.swap(strand_);
}

std::string fault_message(const std::exception_ptr& fault) noexcept {
  try {
    // Needs a non-null fault, which StreamEnd checks first: rethrowing a null one is undefined.
    std::rethrow_exception(fault);
  } catch (const FixedFault& fixed) {
    return fixed.what();
  } catch (...) {
  }
  return "Panic in async function";
}

NapiResult<Strand> new_work_strand() {
  const auto executor = runtime_executor();
  if (!executor) {
    return std::unexpected(NativeError{napi_generic_failure, "The Tarnel Git runtime is not running"});
  }
  return asio::make_strand(*executor);
}

}  // namespace tarnel::node::detail
