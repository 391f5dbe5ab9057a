/*
 * Turns an OS error number into a refusal people can read.
 */
#include "watch/reads/refusal.hpp"

#include "sys/text.hpp"

namespace tarnel::watch {

FastPathRefusal private_state_failure(std::string what, int error_number) {
  // Moving `what` lets the appends reuse its buffer.
  return FastPathRefusal{RefusalReason::private_state, std::move(what) + ": " + os_error_text(error_number)};
}

}  // namespace tarnel::watch
