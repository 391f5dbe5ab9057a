#include "watch/reads/fast_read.hpp"

#include <filesystem>
#include <utility>

namespace tarnel::watch {

std::expected<FastRead, FastPathRefusal> FastRead::open(const std::string& temp_root, const std::string& toplevel,
                                                        std::string index_path) {
  if (auto file_system = check_file_system(toplevel); !file_system)
    return std::unexpected(std::move(file_system.error()));
  const std::string git_dir = std::filesystem::path(index_path).parent_path().string();
  auto root = private_root(temp_root, {toplevel, git_dir});
  if (!root) return std::unexpected(std::move(root.error()));
  remove_abandoned_private_dirs(*root);
  auto dir = PrivateDir::create(*root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto hook = FsmonitorHook::install(*dir);
  if (!hook) return std::unexpected(std::move(hook.error()));
  PrivateIndex index(std::move(index_path), *dir);
  return FastRead(std::move(*dir), std::move(index), std::move(*hook));
}

std::expected<WatchCache, FastPathRefusal> FastRead::before_read(ChangeJournal& journal, JournalClock::time_point now) {
  auto refreshed = index_.refresh();
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  if (*refreshed == PrivateIndex::Refresh::copied) {
    stored_token_.clear();
    cache_in_index_ = index_.copy_has_untracked_cache();
  }
  const ChangeJournal::Answer answer = journal.answer_since(stored_token_, now);
  // Told that everything may have changed, git trusts its untracked cache wherever a
  // directory's time is unchanged, and a nested repository that lost or gained its `.git`
  // changes no time in the directory that lists it: such a read lists every directory. With
  // no cache in the index there is nothing to trust, and the read's whole walk is saved.
  const bool untracked_cache = !cache_in_index_ || (!answer.everything && !stored_token_.empty());
  if (auto published = hook_.publish(stored_token_, answer); !published) {
    return std::unexpected(std::move(published.error()));
  }
  handed_token_ = answer.token;
  before_ = stamp_of(index_.index_file());
  untracked_cache_ = untracked_cache;
  saving_cache_ = untracked_cache && !cache_in_index_;
  const bool write_index = answer.everything || answer.paths.size() >= FAST_READ_WRITE_PATHS || saving_cache_ ||
                           !untracked_cache;
  return WatchCache{index_.index_file(), hook_.read_config(untracked_cache), write_index};
}

bool FastRead::intact() const { return dir_.intact() && hook_.intact(); }

bool FastRead::after_read() {
  if (!index_.held_through_read()) {
    index_.forget_copy();
    stored_token_.clear();
    return false;
  }
  index_.note_read();
  if (stamp_of(index_.index_file()) == before_) return true;
  stored_token_ = handed_token_;
  // git rewrote the index: with the cache it keeps one, without it drops the one it had.
  cache_in_index_ = untracked_cache_;
  return true;
}

}  // namespace tarnel::watch
