#pragma once

// The native side of one readWorktreeState call, run on the runtime.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "arguments/arguments.hpp"
#include "binding/promise_call.hpp"
#include "encoders/outcome.hpp"

namespace tarnel::node {

// Reads the working tree once, with the read options whose bits are in `read_bits` (see
// read_options.hpp); a read failure is an outcome too, so this never fails. The time and
// output limits are the core's.
// The records are handed over to `slices` as they are parsed (ReadOptions::on_slice), to be made
// into the outcome's arrays on the JavaScript thread while git still runs.
asio::awaitable<WorktreeOutcome> read_worktree_state(WorktreeArguments arguments, std::int32_t read_bits,
                                                     PartSink<StateArrays> slices);

}  // namespace tarnel::node
