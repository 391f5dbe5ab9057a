/*
 * Builds the read options from the converted arguments, awaits one read_worktree and maps its
 * result to a WorktreeOutcome; taking the arguments by value keeps them in the coroutine frame
 * across suspensions.
 */
#include "worker_side.hpp"

#include <utility>

#include "../worktree_values/status_bar.hpp"
#include "tarnel/read.hpp"

namespace tarnel::node {

asio::awaitable<WorktreeOutcome> read_worktree_state(WorktreeArguments arguments, bool details,
                                                     std::int32_t status_bar_bits) {
  ReadOptions options;
  options.env = to_env_list(std::move(arguments.env));
  options.details = details;
  apply_status_bar_bits(status_bar_bits, options);
  co_return to_outcome(co_await read_worktree(std::move(arguments.directory), std::move(options)));
}

}  // namespace tarnel::node
