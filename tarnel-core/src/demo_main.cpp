// tarnel-read [dir]: reads a working tree with the core alone and prints the outcome.

#include <cstdio>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "tarnel/read.hpp"

// Spawns a single read on a strand, as read_worktree requires, and drives it on the main thread
// until io.run() runs out of work. The completion handler stores the outcome in a local that is
// examined only after that, so no locking is needed. A failed read prints its kind, message and
// any stderr text and exits with 1.
int main(int argc, char** argv) {
  std::string directory = argc > 1 ? argv[1] : ".";
  asio::io_context io;
  std::expected<tarnel::WorktreeState, tarnel::ReadFailure> result =
      std::unexpected(tarnel::new_failure(tarnel::FailureKind::io, "not run"));
  asio::co_spawn(asio::make_strand(io), tarnel::read_worktree(directory, tarnel::ReadOptions{}),
                 [&](std::exception_ptr fault, std::expected<tarnel::WorktreeState, tarnel::ReadFailure> value) {
                   // Rethrown inside the handler, the exception leaves through io.run() and out of
                   // main.
                   if (fault) std::rethrow_exception(fault);
                   result = std::move(value);
                 });
  io.run();
  if (!result) {
    const auto& failure = result.error();
    std::printf("error: %s: %s\n", std::string(tarnel::as_str(failure.kind)).c_str(), failure.message.c_str());
    if (!failure.stderr_text.empty()) std::printf("stderr: %s", failure.stderr_text.c_str());
    return 1;
  }
  const auto& state = *result;
  // The temporaries from value_or live until the whole printf call ends, which keeps their c_str()
  // pointers valid.
  std::printf("branch: %s\nhead: %s\ndirty: %u\nfingerprint: %s\n", state.branch.value_or("(detached)").c_str(),
              state.head.value_or("(none)").c_str(), state.dirty_count, state.status_fingerprint.c_str());
  for (std::string_view path : state.paths) std::printf("  %.*s\n", static_cast<int>(path.size()), path.data());
  return 0;
}
