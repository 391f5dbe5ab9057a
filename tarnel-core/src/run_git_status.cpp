// One git run: deadline, process slot, start, collection, stop, classification.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <asio/this_coro.hpp>

#include "tarnel/process_limit.hpp"
#include "tarnel/read.hpp"
#include "tarnel/text.hpp"

namespace tarnel {
namespace {

// A zero or negative timeout gives a deadline that is not after now. The range check subtracts
// from the maximum because adding a huge timeout to `now` first could overflow.
Deadline deadline_after(std::chrono::nanoseconds timeout) {
  auto now = Clock::now();
  // A budget beyond the clock's range means "no deadline" rather than one in the past.
  if (timeout > Deadline::max() - now) return Deadline::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// For broken assumptions inside the program, not for git's failures, which come back as a
// ReadFailure. It never returns, so a caller may dereference the checked value straight after.
[[noreturn]] void invariant_violated(const char* what) {
  std::fprintf(stderr, "tarnel: internal error: %s\n", what);
  std::abort();
}

// The first line of git's trimmed stderr, or the exit status when it said nothing.
std::string failed_message(std::string_view stderr_bytes, int raw_status) {
  std::string text = lossy_utf8(stderr_bytes);
  // Trimming comes before the search for a line end, so leading blank lines are not taken for the
  // message: "\nfatal: x\r\nhint: y\n" gives "fatal: x".
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return "git status failed: " + exit_status_text(raw_status);
  auto line_end = trimmed.find('\n');
  if (line_end == std::string_view::npos) return std::string(trimmed);
  std::string_view line = trimmed.substr(0, line_end);
  // The trim reached only the ends of the whole text, so a CRLF after the first line still leaves
  // its '\r' here.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// `raw_status` is a wait status, not an exit code: on Linux, exit code 128 arrives as 32768. A run
// ended by a signal has no exit code and gives nullopt.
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

}  // namespace

asio::awaitable<std::expected<GitOutput, ReadFailure>> run_git_status(std::string directory, ReadOptions options) {
  // Fixed before the wait for a process slot, so queueing spends the same budget: with a timeout
  // of 5 s, 2 s in the queue leave 3 s for git.
  const Deadline deadline = deadline_after(options.timeout);
  EnvList env = git_environment(options.env);

  // No permit by the deadline means no process was started, so this failure has no stderr to
  // carry.
  std::optional<Permit> permit = co_await GIT_PROCESS_LIMIT.acquire_until(deadline);
  if (!permit) co_return std::unexpected(new_failure(FailureKind::timeout, "git status timed out"));

  GitCommand command = git_status_command(directory, std::move(env));
  auto executor = co_await asio::this_coro::executor;
  auto child = spawn_git(executor, command, directory);
  if (!child) co_return std::unexpected(std::move(child.error()));

  auto out = child->take_stdout();
  if (!out) invariant_violated("stdout is piped");
  auto err = child->take_stderr();
  if (!err) invariant_violated("stderr is piped");

  std::string out_buffer;
  std::string err_buffer;
  const std::size_t limit = options.max_output_bytes;
  CollectOutcome outcome = co_await collect_output(*child, *out, *err, out_buffer, err_buffer, limit, deadline);

  switch (outcome.kind) {
    case CollectOutcome::Kind::TimedOut:
      // `abort_git` is handed `err_buffer` too, so the failure is built from it only afterwards.
      // It carries no exit code.
      co_await abort_git(*child, *err, err_buffer, limit);
      co_return std::unexpected(
          with_output(new_failure(FailureKind::timeout, "git status timed out"), err_buffer, std::nullopt));
    case CollectOutcome::Kind::Failed: {
      co_await abort_git(*child, *err, err_buffer, limit);
      const CollectError& error = *outcome.error;
      co_return std::unexpected(with_output(
          new_failure(collect_failure_kind(error), collect_failure_message(error, limit)), err_buffer, std::nullopt));
    }
    case CollectOutcome::Kind::Finished:
      break;
  }
  // Nonzero covers both a failing exit code and death by a signal. With status 0 the run succeeds
  // even if git wrote to stderr.
  if (outcome.raw_status != 0) {
    co_return std::unexpected(with_output(new_failure(FailureKind::failed, failed_message(err_buffer, outcome.raw_status)),
                                          err_buffer, exit_code_of(outcome.raw_status)));
  }
  // Child, pipes and permit go when this frame ends, before the caller parses.
  co_return GitOutput{std::move(out_buffer), std::move(err_buffer)};
}

}  // namespace tarnel
