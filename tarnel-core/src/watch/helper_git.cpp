// Built on the same internal steps as run_git_status; only the arguments and the
// acceptance of exit codes differ (check-ignore exits 1 when nothing is ignored).

#include "helper_git.hpp"

#include <sys/wait.h>

#include <asio/this_coro.hpp>

#include "tarnel/git.hpp"
#include "tarnel/process_limit.hpp"

namespace tarnel::watch {
namespace {

Deadline deadline_after(std::chrono::nanoseconds timeout) {
  auto now = Clock::now();
  if (timeout > Deadline::max() - now) return Deadline::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

asio::awaitable<std::expected<HelperOutput, ReadFailure>> run_helper_git(std::string directory,
                                                                        std::vector<std::string> args,
                                                                        ReadOptions options) {
  const Deadline deadline = deadline_after(options.timeout);
  std::optional<Permit> permit = co_await GIT_PROCESS_LIMIT.acquire_until(deadline);
  if (!permit) co_return std::unexpected(new_failure(FailureKind::timeout, "git timed out"));

  GitCommand command;
  command.program = "git";
  command.args = std::move(args);
  command.working_directory = directory;
  command.env = git_environment(options.env);
  command.kill_on_drop = true;
  auto executor = co_await asio::this_coro::executor;
  auto child = spawn_git(executor, command, directory);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (!out || !err) co_return std::unexpected(new_failure(FailureKind::io, "git pipes missing"));

  std::string out_buffer;
  std::string err_buffer;
  const std::size_t limit = options.max_output_bytes;
  CollectOutcome outcome = co_await collect_output(*child, *out, *err, out_buffer, err_buffer, limit, deadline);
  if (outcome.kind != CollectOutcome::Kind::Finished) {
    co_await abort_git(*child, *err, err_buffer, limit);
    co_return std::unexpected(new_failure(
        outcome.kind == CollectOutcome::Kind::TimedOut ? FailureKind::timeout : FailureKind::io, "git failed"));
  }
  HelperOutput result;
  result.exit_code = WIFEXITED(outcome.raw_status) ? WEXITSTATUS(outcome.raw_status) : -1;
  result.stdout_bytes = std::move(out_buffer);
  co_return result;
}

}  // namespace tarnel::watch
