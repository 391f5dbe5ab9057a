// Only the arguments and the acceptance of exit codes differ from a status read
// (check-ignore exits 1 when nothing is ignored).

#include "helper_git.hpp"

#include <sys/wait.h>

#include "git/run_git_status.hpp"
#include "read_worktree.hpp"

namespace tarnel::watch {

asio::awaitable<std::expected<HelperOutput, ReadFailure>> run_helper_git(std::string directory,
                                                                        std::vector<std::string> args,
                                                                        ReadOptions options) {
  auto run = co_await run_git(std::move(directory), std::move(args), run_options(std::move(options)));
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return HelperOutput{
      .exit_code = WIFEXITED(run->raw_status) ? WEXITSTATUS(run->raw_status) : -1,
      .stdout_bytes = std::move(run->stdout_bytes),
  };
}

}  // namespace tarnel::watch
