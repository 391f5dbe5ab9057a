#pragma once

// Why a watcher reads the plain way: the one answer every check of the fast path gives.

#include <cstdint>
#include <string>

#include "tarnel/watch.hpp"

namespace tarnel::watch {

// Why a watcher reads the plain way: the refusals of TARNEL_FAST_READ_STATES, each of the
// value of its state.
enum class RefusalReason : std::uint8_t {
#define TARNEL_NO_STATE(name)
#define TARNEL_REFUSAL_ENUMERATOR(name) name = static_cast<std::uint8_t>(FastReadState::name),
  TARNEL_FAST_READ_STATES(TARNEL_NO_STATE, TARNEL_REFUSAL_ENUMERATOR)
#undef TARNEL_REFUSAL_ENUMERATOR
#undef TARNEL_NO_STATE
};
// The state a watch reports while it reads the plain way for `reason`.
constexpr FastReadState state_of(RefusalReason reason) noexcept {
  return static_cast<FastReadState>(static_cast<std::uint8_t>(reason));
}

struct FastPathRefusal {
  RefusalReason reason;
  std::string detail;  // for people: what was found (no path, no value of the caller's)
};

// A refusal for private state that failed at `what`, with the OS's words for `error_number`.
FastPathRefusal private_state_failure(std::string what, int error_number);

}  // namespace tarnel::watch
