#pragma once

// git commands other than status that a watch needs (discovery, ignore queries), run the
// way a read runs git: the same environment, process limit and time budget.

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnel/failure.hpp"
#include "tarnel/read.hpp"

namespace tarnel::watch {

struct HelperOutput {
  int exit_code = -1;  // -1 when git ended by a signal
  std::string stdout_bytes;
};

// Runs `git <args>` in `directory`. Must be awaited on a strand.
asio::awaitable<std::expected<HelperOutput, ReadFailure>> run_helper_git(std::string directory,
                                                                        std::vector<std::string> args,
                                                                        ReadOptions options);

}  // namespace tarnel::watch
