#include "runtime_side.hpp"

#include <utility>

#include "../arguments/read_options.hpp"
#include "tarnel/read.hpp"

namespace tarnel::node {

asio::awaitable<WorktreeOutcome> read_worktree_state(WorktreeArguments arguments, std::int32_t read_bits) {
  ReadOptions options = to_read_options(read_bits, std::move(arguments.env));
  co_return to_outcome(co_await read_worktree(std::move(arguments.directory), std::move(options)));
}

}  // namespace tarnel::node
