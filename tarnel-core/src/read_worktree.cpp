#include <asio/this_coro.hpp>

#include "git/run_git_status.hpp"
#include "tarnel/read.hpp"
#include "tarnel/status.hpp"

namespace tarnel {

asio::awaitable<std::expected<WorktreeState, ReadFailure>> read_worktree(std::string directory, ReadOptions options) {
  const ParseOptions parse_options{.details = options.details};
  // Awaiting the run must not throw when the read is cancelled before it begins; see run_git_status.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto output = co_await run_git_status(std::move(directory), std::move(options));
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto state = parse_status_output(output->stdout_bytes, parse_options);
  if (!state) co_return std::unexpected(with_output(std::move(state.error()), output->stderr_bytes, 0));
  co_return std::move(*state);
}

}  // namespace tarnel
