#include "watch/reads/private_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "sys/atomic_file.hpp"
#include "sys/unique_fd.hpp"
#include "watch/reads/index_file.hpp"

namespace tarnel::watch {
namespace {

constexpr std::string_view INDEX_NAME = "index";
constexpr std::string_view LOCK_NAME = "index.lock";

}  // namespace

PrivateIndex::PrivateIndex(std::string real_index, const PrivateDir& dir)
    : real_index_(std::move(real_index)),
      private_dir_(dir.path()),
      private_index_(dir.path() + "/" + std::string(INDEX_NAME)) {}

std::expected<PrivateIndex::Refresh, FastPathRefusal> PrivateIndex::refresh() {
  // A git killed at the budget leaves its lock, and every later git would then skip
  // writing the cache. No read of this watcher runs now, so any lock is such a one.
  const std::string lock = private_dir_ + "/" + std::string(LOCK_NAME);
  if (::unlink(lock.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(private_state_failure("cannot remove a stale lock", errno));

  const int fd = ::open(real_index_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return std::unexpected(private_state_failure("cannot open the index", errno));
    // No index yet: git reads none either, and neither must the private one exist.
    const bool had = !copied_ || copied_->exists || stamp_of(private_index_).exists;
    if (::unlink(private_index_.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(private_state_failure("cannot remove the private index", errno));
    }
    copied_ = FileStamp{};
    private_seen_ = FileStamp{};
    copied_entries_ = 0;
    copy_has_untracked_cache_ = false;
    return had ? Refresh::copied : Refresh::unchanged;
  }
  UniqueFd real(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(private_state_failure("cannot stat the index", errno));
  const FileStamp stamp = stamp_of(st);
  if (copied_ && *copied_ == stamp) {
    // The copy is trusted only as it was left: without it git would read no index at all,
    // and list every tracked file as deleted and untracked.
    const FileStamp copy = stamp_of(private_index_);
    if (copy.exists && copy == private_seen_) return Refresh::unchanged;
  }

  // git replaces the index by a rename, so this descriptor reads one whole version.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(private_state_failure("cannot read the index", errno));
    }
  }
  if (filled != bytes.size())
    return std::unexpected(FastPathRefusal{RefusalReason::private_state, "the index changed while it was read"});

  const std::optional<IndexFacts> facts = inspect_index(bytes);
  if (!facts)
    return std::unexpected(FastPathRefusal{RefusalReason::unreadable_index, "the index is not of a known form"});
  if (auto refused = index_refusal(*facts)) return std::unexpected(std::move(*refused));

  auto out = AtomicFile::create(private_dir_ + "/index.tmp-XXXXXX");
  if (!out) return std::unexpected(private_state_failure("cannot create the private index", out.error()));
  if (auto written = write_all(out->fd(), bytes); !written) {
    return std::unexpected(private_state_failure("cannot write the private index", written.error()));
  }
  const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
  if (::futimens(out->fd(), times.data()) != 0)
    return std::unexpected(private_state_failure("cannot set the private index's time", errno));
  struct stat copy{};
  if (::fstat(out->fd(), &copy) != 0)
    return std::unexpected(private_state_failure("cannot stat the private index", errno));
  // A file system of coarser times rounds down, which only makes git check more entries;
  // a later time would make it trust stat data it must not.
  if (copy.st_mtim.tv_sec > st.st_mtim.tv_sec ||
      (copy.st_mtim.tv_sec == st.st_mtim.tv_sec && copy.st_mtim.tv_nsec > st.st_mtim.tv_nsec)) {
    return std::unexpected(
        FastPathRefusal{RefusalReason::private_state, "the private index's time is later than the index's"});
  }
  if (auto renamed = out->commit(private_index_); !renamed) {
    return std::unexpected(private_state_failure("cannot replace the private index", renamed.error()));
  }
  copied_ = stamp;
  private_seen_ = stamp_of(private_index_);
  copied_entries_ = facts->entries;
  copy_has_untracked_cache_ = facts->untracked_cache;
  return Refresh::copied;
}

bool PrivateIndex::held_through_read() const {
  const int fd = ::open(private_index_.c_str(), O_RDONLY | O_CLOEXEC);
  // No copy is right only where there was no index to copy.
  if (fd < 0) return errno == ENOENT && copied_entries_ == 0 && copied_ && !copied_->exists;
  UniqueFd copy(fd);
  std::array<char, 12> header{};
  std::size_t filled = 0;
  while (filled < header.size()) {
    const ssize_t n = ::pread(fd, header.data() + filled, header.size() - filled, static_cast<off_t>(filled));
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return header_entries(std::string_view(header.data(), header.size())) == copied_entries_;
}

}  // namespace tarnel::watch
