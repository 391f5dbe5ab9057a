#include "watch/reads/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "sys/paths.hpp"
#include "sys/small_file.hpp"
#include "sys/unique_fd.hpp"
#include "watch/reads/private_dir_reaper.hpp"

namespace tarnel::watch {
namespace {

constexpr std::string_view DIR_PREFIX = "tarnel-watch-";
// After the pid and the start time: a directory that holds its lock for its life. Older
// versions made directories without it.
constexpr std::string_view LOCKED_MARK = "locked-";
// A directory before it holds its lock and takes its name.
constexpr std::string_view NEW_PREFIX = ".tarnel-watch-new-";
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

}  // namespace

std::expected<std::string, FastPathRefusal> private_root(const std::string& temp_root,
                                                         const std::vector<std::string>& keep_out) {
  std::vector<std::string> outside;
  for (const std::string& dir : keep_out) {
    if (auto resolved = resolved_path(dir)) outside.push_back(std::move(*resolved));
  }
  // An absolute, resolved root: git runs in the worktree, and a relative TMPDIR would name
  // another directory there.
  for (const std::string& candidate : {temp_root, std::string("/tmp")}) {
    const std::optional<std::string> resolved = resolved_path(candidate);
    if (!resolved) return std::unexpected(private_state_failure("no temporary directory", errno));
    if (std::ranges::none_of(outside, [&](const std::string& dir) { return is_within(*resolved, dir); }))
      return *resolved;
  }
  return std::unexpected(FastPathRefusal{RefusalReason::private_state,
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

std::expected<PrivateDir, FastPathRefusal> PrivateDir::create(const std::string& temp_root) {
  // An absolute, resolved root: git runs in the worktree, and a relative TMPDIR would name
  // another directory there.
  const std::optional<std::string> resolved = resolved_path(temp_root);
  if (!resolved) return std::unexpected(private_state_failure("no temporary directory", errno));
  const std::optional<std::uint64_t> start = process_start_time(::getpid());
  std::string base = *resolved;
  if (base != "/") base += "/";
  std::string fresh = base + std::string(NEW_PREFIX) + "XXXXXX";
  Registry& held = registry();
  // Registered before it exists, so that an exit in between still removes it.
  std::lock_guard lock(held.mutex);
  // mkdtemp creates it with mode 0700, under a name no sweep takes for a watcher's: it gets
  // its name once it holds its lock, so that a sweep never finds it unlocked while it lives.
  if (::mkdtemp(fresh.data()) == nullptr)
    return std::unexpected(private_state_failure("cannot create the private directory", errno));
  held.paths.emplace(fresh, ::getpid());
  auto fail = [&](std::string what, int error_number) {
    held.paths.erase(fresh);
    remove_tree(fresh);
    return std::unexpected(private_state_failure(std::move(what), error_number));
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
  struct stat held{};
  struct stat named{};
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
    struct stat st{};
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
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (candidate.form == Form::unnamed && st.st_mtim.tv_sec > std::time(nullptr) - PRIVATE_DIR_GRACE_SECONDS) continue;
    // Removed while this lock is held, so that no other sweep takes it halfway.
    remove_tree(base + candidate.name);
    ++removed;
  }
  return removed;
}

}  // namespace tarnel::watch
