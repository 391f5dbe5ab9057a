#pragma once

#include "binding/napi.hpp"

namespace tarnel::node {

// Test-only, defined when TARNEL_TEST_EXPORTS=1 at load:
//   testSlicedOutcome(pieces, details) resolves with the outcome of git's output given as
//     Buffers, parsed on the runtime one piece after another with a slice of whatever was
//     parsed handed over after each piece, as a read hands its slices over (with details
//     when `details` is true); the outcome is built as a read's is.
ExportRow sliced_outcome_export() noexcept;

}  // namespace tarnel::node
