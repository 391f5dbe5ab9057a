#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "git/collect_output.hpp"
#include "git/run_options.hpp"
#include "tarnel/failure.hpp"

namespace tarnel {

// What a status run leaves once its stdout went to the consumer: git exited with status 0.
struct GitOutput {
  std::string stderr_bytes;
};

// A git run that ended by itself: its raw wait status and both streams.
struct GitRun {
  int raw_status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;

  // The exit status, or -1 when git ended by a signal.
  int exit_code() const noexcept;
};

// `git <args>` (non-empty) run exactly as status is: the same environment, process limit,
// budget, output limit and cancellation. Any exit status is a result; its failures carry
// the messages of a status run; counted in `options.gits_started` when it is set. Must be
// awaited on a strand.
asio::awaitable<std::expected<GitRun, ReadFailure>> run_git(std::string directory, std::vector<std::string> args,
                                                            RunOptions options);

// The failure of a run that exited with a status other than 0, as a status run reports it.
ReadFailure failed_run_failure(const GitRun& run);

// One git status run (`args`, from git_status_args) under the process limit and the
// deadline, cancellable as read_worktree is, its stdout given to `stdout_consumer` as it is
// read; an exit status other than 0 is a failure. Must be awaited on a strand.
asio::awaitable<std::expected<GitOutput, ReadFailure>> run_git_status(std::string directory,
                                                                      std::vector<std::string> args, RunOptions options,
                                                                      OutputConsumer& stdout_consumer);

}  // namespace tarnel
