#include "watch/private_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <map>
#include <utility>

#include "git/unique_fd.hpp"
#include "sys/atomic_file.hpp"
#include "sys/paths.hpp"
#include "sys/small_file.hpp"
#include "text.hpp"
#include "watch/private_dir_reaper.hpp"

namespace tarnel::watch {
namespace {

constexpr std::string_view DIR_PREFIX = "tarnel-watch-";
// After the pid and the start time: a directory that holds its lock for its life. Older
// versions made directories without it.
constexpr std::string_view LOCKED_MARK = "locked-";
// A directory before it holds its lock and takes its name.
constexpr std::string_view NEW_PREFIX = ".tarnel-watch-new-";
constexpr std::string_view INDEX_NAME = "index";
constexpr std::string_view LOCK_NAME = "index.lock";

PlainRead private_failure(std::string what, int error_number) {
  return PlainRead{PlainReadReason::private_state, std::move(what) + ": " + os_error_text(error_number)};
}

// Removes what `dir_fd` holds, never following a symbolic link, then nothing else: the
// caller removes the directory itself.
void remove_contents(int dir_fd, int depth) {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (depth > 8) continue;
    const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    remove_contents(child, depth + 1);
    ::close(child);
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

void remove_tree(const std::string& path) noexcept {
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      remove_contents(fd, 0);
      ::close(fd);
    }
    ::rmdir(path.c_str());
  } catch (...) {
    // Only allocation can throw here; what is left is found by the next sweep.
  }
}

// The directories this process still holds, for removal at exit. It is never destroyed:
// a runtime thread may still drop a directory while exit runs the static destructors. Each
// carries the pid that made it: a child forked without an exec inherits the registry, and
// its exit must leave its parent's directories alone.
struct Registry {
  std::mutex mutex;
  std::map<std::string, pid_t> paths;
};

void remove_registered() noexcept;

Registry& registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* const instance = ::new (storage) Registry();
  // Registered after the registry exists, so the handler runs before anything a later
  // static destructor could have released.
  static const bool registered = std::atexit(remove_registered) == 0;
  (void)registered;
  return *instance;
}

void remove_registered() noexcept {
  Registry& held = registry();
  std::map<std::string, pid_t> paths;
  {
    std::lock_guard lock(held.mutex);
    paths.swap(held.paths);
  }
  const pid_t self = ::getpid();
  for (const auto& [path, owner] : paths) {
    if (owner == self) remove_tree(path);
  }
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24U) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16U) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8U) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

std::uint16_t be16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 8U) |
                                    static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])));
}

// git's offset varint (varint.c): each continuation adds one before shifting, so that no
// value has two encodings.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  auto c = static_cast<unsigned char>(bytes[at++]);
  std::uint64_t value = c & 127U;
  while ((c & 128U) != 0) {
    if (at >= bytes.size() || value > (UINT64_MAX >> 8U)) return std::nullopt;
    c = static_cast<unsigned char>(bytes[at++]);
    value = ((value + 1) << 7U) | (c & 127U);
  }
  return value;
}

constexpr std::size_t STAT_BYTES = 40;  // ctime, mtime, dev, ino, mode, uid, gid, size
constexpr std::uint16_t NAME_MASK = 0x0FFF;
constexpr std::uint16_t EXTENDED_FLAG = 0x4000;
constexpr std::uint32_t GITLINK_MODE = 0160000;
constexpr std::uint32_t MODE_TYPE_MASK = 0170000;

std::optional<IndexFacts> inspect_with_hash(std::string_view bytes, std::size_t hash_bytes) {
  if (bytes.size() < 12 + hash_bytes || bytes.substr(0, 4) != "DIRC") return std::nullopt;
  IndexFacts facts;
  facts.version = be32(bytes, 4);
  facts.entries = be32(bytes, 8);
  if (facts.version < 2 || facts.version > 4) return std::nullopt;
  const std::size_t end = bytes.size() - hash_bytes;
  std::size_t at = 12;
  std::string previous_name;
  for (std::uint32_t i = 0; i < facts.entries; ++i) {
    const std::size_t start = at;
    if (end - at < STAT_BYTES + hash_bytes + 2) return std::nullopt;
    const std::uint32_t mode = be32(bytes, at + 24);
    if ((mode & MODE_TYPE_MASK) == GITLINK_MODE) facts.gitlinks = true;
    at += STAT_BYTES + hash_bytes;
    const std::uint16_t flags = be16(bytes, at);
    at += 2;
    if ((flags & EXTENDED_FLAG) != 0) {
      if (facts.version < 3 || end - at < 2) return std::nullopt;
      at += 2;
    }
    const std::size_t stated_length = flags & NAME_MASK;
    if (facts.version == 4) {
      const std::optional<std::uint64_t> strip = read_varint(bytes, at);
      if (!strip || *strip > previous_name.size()) return std::nullopt;
      const std::size_t nul = bytes.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      previous_name.resize(previous_name.size() - static_cast<std::size_t>(*strip));
      previous_name.append(bytes.substr(at, nul - at));
      if (stated_length != NAME_MASK && previous_name.size() != stated_length) return std::nullopt;
      at = nul + 1;
    } else {
      std::size_t length = stated_length;
      if (length == NAME_MASK) {
        const std::size_t nul = bytes.find('\0', at);
        if (nul == std::string_view::npos || nul >= end) return std::nullopt;
        length = nul - at;
      }
      if (end - at < length + 1 || bytes[at + length] != '\0') return std::nullopt;
      if (bytes.substr(at, length).find('\0') != std::string_view::npos) return std::nullopt;
      // Entries are padded with one to eight NULs to a multiple of eight bytes.
      const std::size_t padded = (at - start + length + 8) & ~static_cast<std::size_t>(7);
      if (end - start < padded) return std::nullopt;
      at = start + padded;
    }
  }
  while (at < end) {
    if (end - at < 8) return std::nullopt;
    const std::string_view signature = bytes.substr(at, 4);
    const std::uint32_t size = be32(bytes, at + 4);
    at += 8;
    if (end - at < size) return std::nullopt;
    if (signature == "link") facts.split = true;
    if (signature == "UNTR") facts.untracked_cache = true;
    at += size;
  }
  return facts;
}

bool is_false_value(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.empty() || lower == "false" || lower == "no" || lower == "off" || lower == "0";
}

}  // namespace

std::string_view plain_read_reason_name(PlainReadReason reason) noexcept {
  switch (reason) {
    case PlainReadReason::git_too_old:
      return "git-too-old";
    case PlainReadReason::split_index:
      return "split-index";
    case PlainReadReason::own_fsmonitor:
      return "own-fsmonitor";
    case PlainReadReason::submodules:
      return "submodules";
    case PlainReadReason::file_system:
      return "file-system";
    case PlainReadReason::unreadable_index:
      return "unreadable-index";
    case PlainReadReason::private_state:
      return "private-state";
    case PlainReadReason::configured_hook:
      return "configured-hook";
    case PlainReadReason::untracked_files:
      return "untracked-files";
  }
  return "private-state";
}

std::expected<std::string, PlainRead> private_root(const std::string& temp_root,
                                                   const std::vector<std::string>& keep_out) {
  std::vector<std::string> outside;
  for (const std::string& dir : keep_out) {
    if (auto resolved = resolved_path(dir)) outside.push_back(std::move(*resolved));
  }
  // An absolute, resolved root: git runs in the worktree, and a relative TMPDIR would name
  // another directory there.
  for (const std::string& candidate : {temp_root, std::string("/tmp")}) {
    const std::optional<std::string> resolved = resolved_path(candidate);
    if (!resolved) return std::unexpected(private_failure("no temporary directory", errno));
    if (std::ranges::none_of(outside, [&](const std::string& dir) { return is_within(*resolved, dir); })) return *resolved;
  }
  return std::unexpected(PlainRead{PlainReadReason::private_state,
                                   "the temporary directory lies in the worktree or its git directory"});
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  // The first thread's own entry, which the kernel fills from the same start time as the
  // process's: a user-mode emulator (qemu-user) answers /proc/self/stat and /proc/<own
  // pid>/stat itself, with the start of the thread that asks, so that a watcher's name
  // and another process's check of it would differ and that process would remove it.
  const std::string id = std::to_string(pid);
  const std::optional<std::string> stat = read_small_file("/proc/" + id + "/task/" + id + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields resume after the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Field 3 (the state) comes first; the start time is field 22.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (field == 22) return parse_decimal(value);
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
  return std::nullopt;
}

std::expected<PrivateDir, PlainRead> PrivateDir::create(const std::string& temp_root) {
  // An absolute, resolved root: git runs in the worktree, and a relative TMPDIR would name
  // another directory there.
  const std::optional<std::string> resolved = resolved_path(temp_root);
  if (!resolved) return std::unexpected(private_failure("no temporary directory", errno));
  const std::optional<std::uint64_t> start = process_start_time(::getpid());
  std::string base = *resolved;
  if (base != "/") base += "/";
  std::string fresh = base + std::string(NEW_PREFIX) + "XXXXXX";
  Registry& held = registry();
  // Registered before it exists, so that an exit in between still removes it.
  std::lock_guard lock(held.mutex);
  // mkdtemp creates it with mode 0700, under a name no sweep takes for a watcher's: it gets
  // its name once it holds its lock, so that a sweep never finds it unlocked while it lives.
  if (::mkdtemp(fresh.data()) == nullptr) return std::unexpected(private_failure("cannot create the private directory", errno));
  held.paths.emplace(fresh, ::getpid());
  auto fail = [&](std::string what, int error_number) {
    held.paths.erase(fresh);
    remove_tree(fresh);
    return std::unexpected(private_failure(std::move(what), error_number));
  };
  const int fd = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("cannot open the private directory", errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error_number = errno;
    ::close(fd);
    return fail("cannot lock the private directory", error_number);
  }
  // The count makes the name unique among this process's own; mkdtemp's letters among others'.
  static std::uint64_t made = 0;
  std::string path = base + std::string(DIR_PREFIX) + std::to_string(::getpid()) + "-" +
                     std::to_string(start.value_or(0)) + "-" + std::string(LOCKED_MARK) + std::to_string(++made) + "-" +
                     fresh.substr(fresh.size() - 6);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::close(fd);
    return fail("cannot name the private directory", error_number);
  }
  held.paths.erase(fresh);
  held.paths.emplace(path, ::getpid());
  // Only the final name: the helper acts once this process is gone, and by then mkdtemp may
  // have given the unnamed one's letters to another process.
  reap_after_exit(path);
  return PrivateDir(std::move(path), fd);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

bool PrivateDir::intact() const {
  if (path_.empty() || lock_fd_ < 0) return false;
  struct stat held {};
  struct stat named {};
  if (::fstat(lock_fd_, &held) != 0 || ::lstat(path_.c_str(), &named) != 0) return false;
  return S_ISDIR(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

PrivateDir::~PrivateDir() { remove(); }

void PrivateDir::remove() noexcept {
  if (path_.empty()) return;
  Registry& held = registry();
  {
    std::lock_guard lock(held.mutex);
    held.paths.erase(path_);
  }
  remove_tree(path_);
  path_.clear();
  // Released only once the directory is gone: a sweep never sees it unlocked before.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

std::size_t remove_abandoned_private_dirs(const std::string& temp_root) {
  // Without /proc no process can be told from another by its pid.
  const bool have_proc = process_start_time(::getpid()).has_value();
  const int root_fd = ::open(temp_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return 0;
  UniqueFd root(root_fd);
  const int listing_fd = ::dup(root_fd);
  if (listing_fd < 0) return 0;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return 0;
  }
  enum class Form { old, locked, unnamed };
  struct Candidate {
    std::string name;
    Form form;
  };
  std::vector<Candidate> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name.starts_with(NEW_PREFIX)) {
      // Left by a process that ended while making it, or being made now: kept a while.
      candidates.push_back({std::string(name), Form::unnamed});
      continue;
    }
    if (!name.starts_with(DIR_PREFIX)) continue;
    std::string_view rest = name.substr(DIR_PREFIX.size());
    const std::size_t first = rest.find('-');
    const std::size_t second = first == std::string_view::npos ? first : rest.find('-', first + 1);
    if (second == std::string_view::npos) continue;
    const std::optional<std::uint64_t> pid = parse_decimal(rest.substr(0, first));
    const std::optional<std::uint64_t> start = parse_decimal(rest.substr(first + 1, second - first - 1));
    if (!pid || !start || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX)) continue;
    struct stat st {};
    if (::fstatat(root_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const bool locked_form = rest.substr(second + 1).starts_with(LOCKED_MARK);
    if (!locked_form) {
      // A pid tells nothing of a process in another PID namespace: such a directory goes
      // only when this namespace shows its pid gone or taken by a later process.
      if (!have_proc || process_start_time(static_cast<pid_t>(*pid)) == start) continue;
    }
    candidates.push_back({std::string(name), locked_form ? Form::locked : Form::old});
  }
  ::closedir(listing);
  std::string base = temp_root;
  if (base != "/") base += "/";
  std::size_t removed = 0;
  for (const Candidate& candidate : candidates) {
    if (candidate.form == Form::old) {
      remove_tree(base + candidate.name);
      ++removed;
      continue;
    }
    const int fd = ::openat(root_fd, candidate.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    UniqueFd dir(fd);
    // Held by a live process, here or in another PID namespace.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (candidate.form == Form::unnamed && st.st_mtim.tv_sec > std::time(nullptr) - PRIVATE_DIR_GRACE_SECONDS) continue;
    // Removed while this lock is held, so that no other sweep takes it halfway.
    remove_tree(base + candidate.name);
    ++removed;
  }
  return removed;
}

bool operator==(const FileStamp& a, const FileStamp& b) noexcept {
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
         a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

namespace {
FileStamp stamp_from(const struct stat& st) {
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}
}  // namespace

FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return stamp_from(st);
}

std::optional<IndexFacts> inspect_index(std::string_view bytes) {
  // The hash function is not written in the index; the walk fits only the right one.
  if (auto facts = inspect_with_hash(bytes, 20)) return facts;
  return inspect_with_hash(bytes, 32);
}

namespace {
std::optional<PlainRead> refusal_for(const IndexFacts& facts) {
  if (facts.split) return PlainRead{PlainReadReason::split_index, "the index is split (a link extension)"};
  if (facts.gitlinks) return PlainRead{PlainReadReason::submodules, "the index has submodule entries"};
  return std::nullopt;
}
}  // namespace

std::expected<void, PlainRead> check_index_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(private_failure("cannot open the index", errno));
  }
  const UniqueFd guard(fd);
  const std::expected<std::string, int> bytes = read_all(fd, SIZE_MAX);
  if (!bytes) return std::unexpected(private_failure("cannot read the index", bytes.error()));
  const std::optional<IndexFacts> facts = inspect_index(*bytes);
  if (!facts) return std::unexpected(PlainRead{PlainReadReason::unreadable_index, "the index is not of a known form"});
  if (auto refused = refusal_for(*facts)) return std::unexpected(std::move(*refused));
  return {};
}

PrivateIndex::PrivateIndex(std::string real_index, const PrivateDir& dir)
    : real_index_(std::move(real_index)), private_dir_(dir.path()),
      private_index_(dir.path() + "/" + std::string(INDEX_NAME)) {}

std::expected<PrivateIndex::Refresh, PlainRead> PrivateIndex::refresh() {
  // A git killed at the budget leaves its lock, and every later git would then skip
  // writing the cache. No read of this watcher runs now, so any lock is such a one.
  const std::string lock = private_dir_ + "/" + std::string(LOCK_NAME);
  if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return std::unexpected(private_failure("cannot remove a stale lock", errno));

  const int fd = ::open(real_index_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return std::unexpected(private_failure("cannot open the index", errno));
    // No index yet: git reads none either, and neither must the private one exist.
    const bool had = !copied_ || copied_->exists || stamp_of(private_index_).exists;
    if (::unlink(private_index_.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(private_failure("cannot remove the private index", errno));
    }
    copied_ = FileStamp{};
    private_seen_ = FileStamp{};
    copied_entries_ = 0;
    copy_has_untracked_cache_ = false;
    return had ? Refresh::copied : Refresh::unchanged;
  }
  UniqueFd real(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(private_failure("cannot stat the index", errno));
  const FileStamp stamp = stamp_from(st);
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
      return std::unexpected(private_failure("cannot read the index", errno));
    }
  }
  if (filled != bytes.size()) return std::unexpected(PlainRead{PlainReadReason::private_state, "the index changed while it was read"});

  const std::optional<IndexFacts> facts = inspect_index(bytes);
  if (!facts) return std::unexpected(PlainRead{PlainReadReason::unreadable_index, "the index is not of a known form"});
  if (auto refused = refusal_for(*facts)) return std::unexpected(std::move(*refused));

  auto out = AtomicFile::create(private_dir_ + "/index.tmp-XXXXXX");
  if (!out) return std::unexpected(private_failure("cannot create the private index", out.error()));
  if (auto written = write_all(out->fd(), bytes); !written) {
    return std::unexpected(private_failure("cannot write the private index", written.error()));
  }
  const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
  if (::futimens(out->fd(), times.data()) != 0) return std::unexpected(private_failure("cannot set the private index's time", errno));
  struct stat copy {};
  if (::fstat(out->fd(), &copy) != 0) return std::unexpected(private_failure("cannot stat the private index", errno));
  // A file system of coarser times rounds down, which only makes git check more entries;
  // a later time would make it trust stat data it must not.
  if (copy.st_mtim.tv_sec > st.st_mtim.tv_sec ||
      (copy.st_mtim.tv_sec == st.st_mtim.tv_sec && copy.st_mtim.tv_nsec > st.st_mtim.tv_nsec)) {
    return std::unexpected(PlainRead{PlainReadReason::private_state, "the private index's time is later than the index's"});
  }
  if (auto renamed = out->commit(private_index_); !renamed) {
    return std::unexpected(private_failure("cannot replace the private index", renamed.error()));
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
  const std::string_view bytes(header.data(), header.size());
  return bytes.starts_with("DIRC") && be32(bytes, 8) == copied_entries_;
}

std::optional<GitVersion> parse_git_version(std::string_view output) {
  constexpr std::string_view PREFIX = "git version ";
  if (!output.starts_with(PREFIX)) return std::nullopt;
  output.remove_prefix(PREFIX.size());
  std::array<unsigned, 3> parts{};
  std::size_t part = 0;
  const char* at = output.data();
  const char* const end = output.data() + output.size();
  while (part < parts.size()) {
    const auto [next, error] = std::from_chars(at, end, parts[part]);
    if (error != std::errc{}) break;
    ++part;
    at = next;
    if (at == end || *at != '.') break;
    ++at;
  }
  if (part < 2) return std::nullopt;
  return GitVersion{parts[0], parts[1], parts[2]};
}

std::vector<std::string> fast_path_config_args() {
  return {"config", "-z", "--get-regexp", "^core\\.(splitindex|fsmonitor)$|^hook\\..*\\.event$"};
}

std::optional<FastPathConfig> parse_fast_path_config(std::string_view output) {
  FastPathConfig config;
  while (!output.empty()) {
    const std::size_t nul = output.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    const std::string_view record = output.substr(0, nul);
    output.remove_prefix(nul + 1);
    const std::size_t newline = record.find('\n');
    const std::string_view key = record.substr(0, newline);
    if (key.starts_with("hook.") && key.ends_with(".event") && key.size() > 11) {
      // Whatever a later value, an empty one or hook.<name>.enabled makes of it: a plain
      // read where unsure.
      if (newline != std::string_view::npos && record.substr(newline + 1) == "post-index-change") config.index_hook = true;
      continue;
    }
    // A key with no '=' at all is a true boolean.
    const bool value = newline == std::string_view::npos || !is_false_value(record.substr(newline + 1));
    // git's last value wins, as it does for git itself.
    if (key == "core.splitindex") {
      config.split_index = value;
    } else if (key == "core.fsmonitor") {
      config.own_fsmonitor = value;
    } else {
      return std::nullopt;
    }
  }
  return config;
}

std::expected<void, PlainRead> check_file_system(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::unexpected(private_failure("cannot inspect the file system", errno));
  // Local file systems whose directories take a new modification time with every entry
  // created, removed or renamed in them, as the kernel's own code for each does. Network
  // and FUSE file systems are left out: their times come from elsewhere, or lag.
  // The magic numbers as the kernel defines them; older headers (the glibc 2.17 sysroot of
  // the release binaries) lack some of the names.
  constexpr std::array<unsigned long, 12> KNOWN{
      0xEF53UL,      // ext2, ext3 and ext4 share it
      0x58465342UL,  // XFS
      0x9123683EUL,  // btrfs
      0x01021994UL,  // tmpfs
      0xF2F52010UL,  // F2FS
      0x794C7630UL,  // overlayfs
      0x52654973UL,  // ReiserFS
      0x2FC12FC1UL,  // ZFS
      0x3153464AUL,  // JFS
      0xCA451A4EUL,  // bcachefs
      0x3434UL,      // NILFS
      0x858458F6UL,  // ramfs
  };
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (std::ranges::find(KNOWN, type) != KNOWN.end()) return {};
  char hex[20];
  const auto [end, error] = std::to_chars(hex, hex + sizeof hex, type, 16);
  (void)error;
  return std::unexpected(PlainRead{PlainReadReason::file_system,
                                   "directory times are not known to follow their entries on file system type 0x" +
                                       std::string(hex, end)});
}

std::optional<PlainRead> plain_read_reason(const std::optional<GitVersion>& git, const FastPathConfig& config) {
  if (!git || *git < FAST_PATH_MIN_GIT) {
    return PlainRead{PlainReadReason::git_too_old, "the untracked cache serves status.showUntrackedFiles=all from git 2.37"};
  }
  if (config.own_fsmonitor) return PlainRead{PlainReadReason::own_fsmonitor, "the repository sets core.fsmonitor"};
  if (config.split_index) return PlainRead{PlainReadReason::split_index, "the repository sets core.splitIndex"};
  if (config.index_hook) {
    return PlainRead{PlainReadReason::configured_hook, "the configuration names a hook for post-index-change"};
  }
  return std::nullopt;
}

}  // namespace tarnel::watch
