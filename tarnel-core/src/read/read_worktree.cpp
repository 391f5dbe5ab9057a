#include <functional>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "read/read_worktree.hpp"

#include "git/deadline.hpp"
#include "git/git_environment.hpp"
#include "git/parse_behind.hpp"
#include "git/run_git_status.hpp"
#include "read/operation.hpp"
#include "read/repository_probe.hpp"
#include "read/status.hpp"
#include "tarnel/read.hpp"

namespace tarnel {
namespace {

// What git's die() exits with: a repository it cannot find or use ends a status so.
constexpr std::int32_t GIT_FATAL_EXIT = 128;

// Parses git's output as it is read, so that after its last byte only the last piece is left;
// with a slice consumer, hands the records over as they are parsed, once the output has
// outgrown one chunk of the drain (a read that fits one hands nothing over before its end).
class ParseAsRead final : public OutputConsumer {
 public:
  ParseAsRead(StatusStreamParser& parser, const std::function<void(StateSlice)>& on_slice,
              const std::function<bool()>& slice_wanted) noexcept
      : parser_(&parser), on_slice_(&on_slice), slice_wanted_(&slice_wanted) {}
  void consume(std::string_view bytes) override {
    parser_->feed(bytes);
    if (!*on_slice_) return;
    fed_ += bytes.size();
    if (fed_ <= ParseBehind::CHUNK_SIZE || (*slice_wanted_ && !(*slice_wanted_)())) return;
    if (std::optional<StateSlice> slice = parser_->take_slice(SLICE_PATHS)) (*on_slice_)(std::move(*slice));
  }

 private:
  StatusStreamParser* parser_;
  const std::function<void(StateSlice)>* on_slice_;
  const std::function<bool()>* slice_wanted_;
  std::size_t fed_ = 0;
};

// The git directory as git finds it from `directory`, by a run that shares the read's budget:
// `options.timeout` is what is left of it.
asio::awaitable<std::expected<std::string, ReadFailure>> git_dir_of(std::string directory, RunOptions options) {
  std::vector<std::string> args{"rev-parse", "--absolute-git-dir"};
  auto run = co_await run_git(std::move(directory), std::move(args), std::move(options));
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (run->raw_status != 0) co_return std::unexpected(failed_run_failure(*run));
  std::string& dir = run->stdout_bytes;
  if (dir.ends_with('\n')) dir.pop_back();
  co_return std::move(dir);
}

asio::awaitable<std::expected<WorktreeState, ReadFailure>> read_once(std::string directory, WatchReadOptions options) {
  StatusStreamParser parser(ParseOptions{.details = options.details,
                                         .counts = options.counts,
                                         .ahead_behind = options.ahead_behind,
                                         .stash = options.stash,
                                         .record_keys = options.record_keys});
  // Outlives the run, whose consumer calls it.
  const std::function<void(StateSlice)> on_slice = std::move(options.on_slice);
  const std::function<bool()> slice_wanted = std::move(options.slice_wanted);
  ParseAsRead parse(parser, on_slice, slice_wanted);
  const Clock::time_point started = Clock::now();
  const bool wants_operation = options.operation;
  std::optional<std::string> git_dir = wants_operation ? std::move(options.git_dir) : std::nullopt;
  // A second run, for the git directory, needs what the first one takes: only a read that
  // will make it copies.
  std::vector<std::string> args = git_status_args(
      {.ahead_behind = options.ahead_behind,
       .stash = options.stash,
       .config = options.cache ? options.cache->config : std::vector<std::string>{},
       .untracked_files = options.untracked_files,
       .ignore_submodules = options.ignore_submodules});
  std::optional<WatchCache> cache = std::move(options.cache);
  RunOptions run = run_options(std::move(options));
  run.cache = std::move(cache);
  std::optional<std::string> operation_dir;
  std::optional<RunOptions> operation_options;
  if (wants_operation && !git_dir) {
    operation_dir.emplace(directory);
    operation_options.emplace(run);
  }
  // A failure is explained by a second look, which needs the environment again.
  RunOptions probe{.env = run.env, .timeout = run.timeout, .max_output_bytes = run.max_output_bytes};
  std::string probe_dir = directory;
  auto output = co_await run_git_status(std::move(directory), std::move(args), std::move(run), parse);
  if (!output) {
    ReadFailure& failure = output.error();
    if (failure.kind != FailureKind::failed || failure.exit_code != GIT_FATAL_EXIT)
      co_return std::unexpected(std::move(failure));
    probe.timeout -= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    auto reason = co_await failure_reason(std::move(probe_dir), std::move(probe));
    if (!reason) co_return std::unexpected(std::move(reason.error()));
    failure.reason = *reason;
    co_return std::unexpected(std::move(failure));
  }
  auto state = parser.finish();
  if (!state) co_return std::unexpected(with_output(std::move(state.error()), output->stderr_bytes, 0));
  if (operation_dir) {
    operation_options->timeout -= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    auto found = co_await git_dir_of(std::move(*operation_dir), std::move(*operation_options));
    if (!found) co_return std::unexpected(std::move(found.error()));
    git_dir = std::move(*found);
  }
  if (wants_operation) state->operation = find_operation(*git_dir);
  co_return std::move(*state);
}

}  // namespace

RunOptions run_options(ReadOptions options) {
  return RunOptions{.env = std::move(options.env),
                    .timeout = options.timeout,
                    .max_output_bytes = options.max_output_bytes};
}

asio::awaitable<std::expected<WorktreeState, ReadFailure>> read_worktree(std::string directory, ReadOptions options) {
  return read_worktree(std::move(directory), WatchReadOptions(std::move(options)));
}

asio::awaitable<std::expected<WorktreeState, ReadFailure>> read_worktree(std::string directory,
                                                                         WatchReadOptions options) {
  // Awaiting the runs must not throw when the read is cancelled before it begins; see run_git_status.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto result = co_await read_once(std::move(directory), std::move(options));
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return result;
}

}  // namespace tarnel
