#include "worker_side.hpp"

#include <utility>

#include "tarnel/read.hpp"

namespace tarnel::node {

EnvList to_env_list(EnvMap env) {
  EnvList list;
  list.reserve(env.size());
  while (!env.empty()) {
    auto entry = env.extract(env.begin());
    list.push_back(EnvPair{std::move(entry.key()), std::move(entry.mapped())});
  }
  return list;
}

ReadOutcome to_outcome(std::expected<WorktreeState, ReadFailure> result) {
  if (result) return ReadOutcome{.state = std::move(*result), .error = std::nullopt};
  ReadFailure& failure = result.error();
  return ReadOutcome{
      .state = std::nullopt,
      .error =
          OutcomeError{
              .kind = std::string(as_str(failure.kind)),
              .message = std::move(failure.message),
              .stderr_text = std::move(failure.stderr_text),
              .exit_code = failure.exit_code,
          },
  };
}

asio::awaitable<ReadOutcome> read_worktree_state(ReadArguments arguments) {
  ReadOptions options;
  options.env = to_env_list(std::move(arguments.env));
  options.details = arguments.details;
  co_return to_outcome(co_await read_worktree(std::move(arguments.directory), std::move(options)));
}

}  // namespace tarnel::node
