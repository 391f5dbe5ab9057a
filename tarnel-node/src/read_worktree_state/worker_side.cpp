#include "worker_side.hpp"

#include <utility>

#include "tarnel/read.hpp"

namespace tarnel::node {

asio::awaitable<WorktreeOutcome> read_worktree_state(WorktreeArguments arguments, bool details) {
  ReadOptions options;
  options.env = to_env_list(std::move(arguments.env));
  options.details = details;
  co_return to_outcome(co_await read_worktree(std::move(arguments.directory), std::move(options)));
}

}  // namespace tarnel::node
