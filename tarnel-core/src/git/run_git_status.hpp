#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnel/failure.hpp"
#include "tarnel/read.hpp"

namespace tarnel {

// The output of a git run that exited with status 0.
struct GitOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// A git run that ended by itself: its raw wait status and both streams.
struct GitRun {
  int raw_status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// `git <args>` (non-empty) run exactly as status is: the same environment, process limit,
// budget, output limit and cancellation. Any exit status is a result; its failures carry
// the messages of a status run. Must be awaited on a strand.
asio::awaitable<std::expected<GitRun, ReadFailure>> run_git(std::string directory, std::vector<std::string> args,
                                                            ReadOptions options);

// The failure of a run that exited with a status other than 0, as a status run reports it.
ReadFailure failed_run_failure(const GitRun& run);

// One git run under the process limit and the deadline, cancellable as read_worktree is.
// Must be awaited on a strand.
asio::awaitable<std::expected<GitOutput, ReadFailure>> run_git_status(std::string directory,
                                                                      ReadOptions options);

}  // namespace tarnel
