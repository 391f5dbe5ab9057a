/*
 * Runs one read as a coroutine, with `slices` wired into the core's options and the result passed
 * through to_outcome.
 */
#include "read_worktree_state/runtime_side.hpp"

#include <utility>

#include "arguments/read_options.hpp"
#include "tarnel/read.hpp"

namespace tarnel::node {

asio::awaitable<WorktreeOutcome> read_worktree_state(WorktreeArguments arguments, std::int32_t read_bits,
                                                     PartSink<StateArrays> slices) {
  ReadOptions options = to_read_options(read_bits, std::move(arguments.env));
  // This lambda copies `slices` and the next one moves it, so their order must stay.
  options.slice_wanted = [slices] { return slices.ready(); };
  options.on_slice = [slices = std::move(slices)](StateSlice slice) {
    slices.hand_over(std::move(slice), add_state_slice);
  };
  co_return to_outcome(co_await read_worktree(std::move(arguments.directory), std::move(options)));
}

}  // namespace tarnel::node
