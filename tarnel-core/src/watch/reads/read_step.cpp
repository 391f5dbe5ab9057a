#include "watch/reads/read_step.hpp"

#include <cstdint>
#include <utility>

#include "read/read_worktree.hpp"

namespace tarnel::watch {
namespace {

// An operation in progress is not in git's output, so it is part of the key: its start,
// each step and its end are changes too. Without one the key is the fingerprint alone.
std::string operation_key(const std::optional<Operation>& operation) {
  std::string key;
  if (!operation) return key;
  for (const std::uint32_t part :
       {static_cast<std::uint32_t>(operation->kind), operation->step.value_or(0), operation->total.value_or(0)}) {
    key.push_back(' ');
    key.append(std::to_string(part));
  }
  return key;
}

}  // namespace

OutcomeKey key_of(const ReadOutcome& outcome) {
  if (outcome) return outcome->status_fingerprint + operation_key(outcome->operation);
  return outcome.error();
}

ReadStep::ReadStep(WatchStrand& steps, FastPath& fast_path, std::string directory, ReadOptions options, bool verify,
                   FastReadDiffers on_differs, const std::atomic<std::uint64_t>& changes_noticed)
    : steps_(steps),
      fast_path_(fast_path),
      directory_(std::move(directory)),
      options_(std::move(options)),
      verify_(verify),
      on_differs_(std::move(on_differs)),
      changes_noticed_(changes_noticed) {}

asio::awaitable<std::optional<ReadOutcome>> ReadStep::read(ReadRequest request) {
  WatchReadOptions options(options_);
  // What the read's own rev-parse would find; a `.git` that changes sets everything up again.
  if (options.operation) options.git_dir = request.git_dir;
  if (request.complete) fast_path_.invalidate();
  // The verification's first plain read comes before the private copy is made: the index
  // the fast read uses is then no older than the one this read saw.
  std::optional<ReadOutcome> plain_before;
  // A change undone between the two plain reads (a commit, then a reset) leaves them equal
  // while the fast one saw it: only a window with no change noticed is verified.
  const std::uint64_t noticed_before = changes_noticed_.load();
  if (verify_ && fast_path_.enabled()) plain_before = co_await plain_read(options);
  options.cache = co_await fast_path_.before_read(steps_, options_, std::move(request.toplevel),
                                                  std::move(request.git_dir), request.events);
  const TimePoint started = SteadyClock::now();
  std::optional<ReadOutcome> result = co_await steps_.run(read_worktree(directory_, options));
  if (options.cache) {
    // Only an outcome that stands is verified: one the caches failed is read again.
    if (fast_read_stands(result)) {
      if (plain_before && result && !steps_.closed()) co_await verify(*plain_before, *result, noticed_before, options);
    } else if (!steps_.closed()) {
      options.cache.reset();
      result = co_await steps_.run(read_worktree(directory_, std::move(options)));
    }
  }
  last_took_ = SteadyClock::now() - started;
  co_return result;
}

asio::awaitable<void> ReadStep::verify(const ReadOutcome& plain_before, const ReadOutcome& fast,
                                       std::uint64_t noticed_before, WatchReadOptions options) {
  // A tree that the two plain reads saw the same was the same during the fast one.
  const std::optional<ReadOutcome> plain_after = co_await plain_read(std::move(options));
  if (plain_after && changes_noticed_.load() == noticed_before && key_of(plain_before) == key_of(*plain_after) &&
      key_of(fast) != key_of(*plain_after) && on_differs_) {
    on_differs_(fast, *plain_after);
  }
}

bool ReadStep::fast_read_stands(const std::optional<ReadOutcome>& result) {
  // A git that failed on the caches may not fail without them: never their failure.
  const bool failed = result && !*result && result->error().kind == FailureKind::failed;
  // A copy taken away while git ran (a temporary-file cleaner) may have left git no index
  // to read: that outcome is read again without the caches.
  const bool held = fast_path_.after_read(failed);
  return !failed && held;
}

asio::awaitable<std::optional<ReadOutcome>> ReadStep::plain_read(WatchReadOptions options) {
  options.cache.reset();
  auto result = co_await steps_.run(read_worktree(directory_, std::move(options)));
  if (!result || steps_.closed()) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace tarnel::watch
