// One git run: deadline, process slot, start, collection, stop, classification.

#include <sys/wait.h>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "git/run_git_status.hpp"

#include "git/collect_output.hpp"
#include "git/deadline.hpp"
#include "git/git_environment.hpp"
#include "git/process_limit.hpp"
#include "git/spawn_git.hpp"
#include "sys/text.hpp"

namespace tarnel {
namespace {

// The first line of git's trimmed stderr, or the exit status when it said nothing.
std::string failed_message(std::string_view stderr_bytes, int raw_status) {
  std::string text = lossy_utf8(stderr_bytes);
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return "git status failed: " + exit_status_text(raw_status);
  auto line_end = trimmed.find('\n');
  if (line_end == std::string_view::npos) return std::string(trimmed);
  std::string_view line = trimmed.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::int32_t> exit_code_of(int raw_status) {
  if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
  return std::nullopt;
}

std::string collect_failure_message(const CollectError& error, std::size_t limit) {
  switch (error.kind) {
    case CollectErrorKind::Wait:
      return "could not wait for git status: " + error_text(error.error);
    case CollectErrorKind::Read:
      return "could not read git status " + std::string(error.stream) + ": " + error_text(error.error);
    case CollectErrorKind::LimitExceeded:
      return "git status " + std::string(error.stream) + " exceeded " + std::to_string(limit) + " bytes";
  }
  return "could not read git status";
}

FailureKind collect_failure_kind(const CollectError& error) {
  return error.kind == CollectErrorKind::LimitExceeded ? FailureKind::output_limit : FailureKind::io;
}

ReadFailure cancelled_failure() { return new_failure(FailureKind::io, CANCELLED_MESSAGE); }

// Asked on the read's strand, where the cancellation is emitted too: between two awaits
// the answer cannot change.
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// `stdout_consumer` takes stdout as it is read; without one, the run keeps it.
asio::awaitable<std::expected<GitRun, ReadFailure>> run_git_once(std::string directory, std::vector<std::string> args,
                                                                 RunOptions options, OutputConsumer* stdout_consumer) {
  const Deadline deadline = deadline_after(options.timeout);
  // Cancelled before it began (asio keeps the request until the coroutine runs).
  if (co_await cancelled()) co_return std::unexpected(cancelled_failure());
  EnvList env = git_environment(options.env);
  if (options.cache) add_watch_cache_environment(env, *options.cache);

  std::optional<Permit> permit = co_await GIT_PROCESS_LIMIT.acquire_until(deadline);
  // A permit granted as the cancellation came goes straight back to the next in line.
  if (co_await cancelled()) co_return std::unexpected(cancelled_failure());
  if (!permit) co_return std::unexpected(new_failure(FailureKind::timeout, "git status timed out"));

  GitCommand command = git_command(directory, std::move(env));
  command.args = std::move(args);
  auto child = spawn_git(co_await asio::this_coro::executor, command, directory);
  if (!child) co_return std::unexpected(std::move(child.error()));

  std::string out_buffer;
  std::string err_buffer;
  const std::size_t limit = options.max_output_bytes;
  KeepOutput keep(out_buffer);
  OutputConsumer& out = stdout_consumer != nullptr ? *stdout_consumer : keep;
  CollectOutcome outcome = co_await collect_output(*child, out, err_buffer, limit, deadline);

  switch (outcome.kind) {
    case CollectOutcome::Kind::Cancelled:
      co_await stop_git(*child);
      co_return std::unexpected(cancelled_failure());
    case CollectOutcome::Kind::TimedOut:
      co_await abort_git(*child, err_buffer, limit);
      co_return std::unexpected(
          with_output(new_failure(FailureKind::timeout, "git status timed out"), err_buffer, std::nullopt));
    case CollectOutcome::Kind::Failed: {
      co_await abort_git(*child, err_buffer, limit);
      const CollectError& error = *outcome.error;
      co_return std::unexpected(
          with_output(new_failure(collect_failure_kind(error), collect_failure_message(error, limit)), err_buffer,
                      std::nullopt));
    }
    case CollectOutcome::Kind::Finished:
      break;
  }
  // A start that returned before git's exec learns only now whether the exec failed.
  if (auto failure = child->exec_failure(directory)) co_return std::unexpected(std::move(*failure));
  // Child, pipes and permit go when this frame ends, before the caller parses.
  co_return GitRun{outcome.raw_status, std::move(out_buffer), std::move(err_buffer)};
}

// A cancelled run still awaits its clean-up and completes with a value; asio would
// otherwise throw at the first await after the cancellation. The caller's setting returns.
asio::awaitable<std::expected<GitRun, ReadFailure>> run_git_guarded(std::string directory,
                                                                    std::vector<std::string> args, RunOptions options,
                                                                    OutputConsumer* stdout_consumer) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto result = co_await run_git_once(std::move(directory), std::move(args), std::move(options), stdout_consumer);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return result;
}

}  // namespace

int GitRun::exit_code() const noexcept { return WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1; }

ReadFailure failed_run_failure(const GitRun& run) {
  return with_output(new_failure(FailureKind::failed, failed_message(run.stderr_bytes, run.raw_status)),
                     run.stderr_bytes, exit_code_of(run.raw_status));
}

asio::awaitable<std::expected<GitRun, ReadFailure>> run_git(std::string directory, std::vector<std::string> args,
                                                            RunOptions options) {
  // The private index and its hook are for status alone.
  options.cache.reset();
  if (options.gits_started != nullptr) options.gits_started->fetch_add(1);
  return run_git_guarded(std::move(directory), std::move(args), std::move(options), nullptr);
}

asio::awaitable<std::expected<GitOutput, ReadFailure>> run_git_status(std::string directory,
                                                                      std::vector<std::string> args, RunOptions options,
                                                                      OutputConsumer& stdout_consumer) {
  auto run = co_await run_git_guarded(std::move(directory), std::move(args), std::move(options), &stdout_consumer);
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (run->raw_status != 0) {
    co_return std::unexpected(
        with_output(new_failure(FailureKind::failed, failed_message(run->stderr_bytes, run->raw_status)),
                    run->stderr_bytes, exit_code_of(run->raw_status)));
  }
  co_return GitOutput{std::move(run->stderr_bytes)};
}

}  // namespace tarnel
