/*
 * Prepares a status read to run on a private index, with a hook that tells git what changed.
 * `open` builds the pieces and gives up at the first that fails, returning the reason as a
 * `PlainRead`. Each read is then bracketed by `before_read` and `after_read`, which share the
 * tokens and the index stamp.
 */
#include "watch/fast_read.hpp"

#include <utility>

namespace tarnel::watch {

std::expected<FastRead, PlainRead> FastRead::open(const std::string& temp_root, const std::string& toplevel,
                                                  std::string index_path) {
  if (auto file_system = check_file_system(toplevel); !file_system) return std::unexpected(std::move(file_system.error()));
  remove_abandoned_private_dirs(temp_root);
  auto dir = PrivateDir::create(temp_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto hook = FsmonitorHook::install(*dir);
  if (!hook) return std::unexpected(std::move(hook.error()));
  PrivateIndex index(std::move(index_path), *dir);
  return FastRead(std::move(*dir), std::move(index), std::move(*hook));
}

std::expected<WatchCache, PlainRead> FastRead::before_read(ChangeJournal& journal, JournalClock::time_point now) {
  auto refreshed = index_.refresh();
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  // A fresh copy replaces the index that `stored_token_` described, so the old token must not be
  // used with it.
  if (*refreshed == PrivateIndex::Refresh::copied) stored_token_.clear();
  const ChangeJournal::Answer answer = journal.answer_since(stored_token_, now);
  if (auto published = hook_.publish(stored_token_, answer); !published) {
    return std::unexpected(std::move(published.error()));
  }
  handed_token_ = answer.token;
  // Stamped after the refresh, so that a copy made there is not mistaken for a write by the read.
  before_ = stamp_of(index_.index_file());
  // Without a write the stored token stays put, and the next answer covers the same changes again.
  const bool write_index = answer.everything || answer.paths.size() >= FAST_READ_WRITE_PATHS;
  return WatchCache{index_.index_file(), hook_.read_config(), write_index};
}

void FastRead::after_read() {
  if (stamp_of(index_.index_file()) != before_) stored_token_ = handed_token_;
}

}  // namespace tarnel::watch
