#include <asio/this_coro.hpp>

#include "git/run_git_status.hpp"
#include "tarnel/read.hpp"
#include "status.hpp"

namespace tarnel {
namespace {

// Parses git's output as it is read, so that after its last byte only the last piece is left.
class ParseAsRead final : public OutputConsumer {
 public:
  explicit ParseAsRead(StatusStreamParser& parser) noexcept : parser_(&parser) {}
  void consume(std::string_view bytes) override { parser_->feed(bytes); }

 private:
  StatusStreamParser* parser_;
};

}  // namespace

asio::awaitable<std::expected<WorktreeState, ReadFailure>> read_worktree(std::string directory, ReadOptions options) {
  StatusStreamParser parser(ParseOptions{.details = options.details, .counts = options.counts});
  ParseAsRead parse(parser);
  // Awaiting the run must not throw when the read is cancelled before it begins; see run_git_status.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto output = co_await run_git_status(std::move(directory), std::move(options), parse);
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto state = parser.finish();
  if (!state) co_return std::unexpected(with_output(std::move(state.error()), output->stderr_bytes, 0));
  co_return std::move(*state);
}

}  // namespace tarnel
