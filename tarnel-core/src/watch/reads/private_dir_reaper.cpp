#include "watch/reads/private_dir_reaper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

namespace tarnel::watch {
namespace {

// The signals a terminal or a shutdown sends a whole group are ignored before anything else
// (and blocked from the start, so that none lands before the trap). The outer shell ends at
// once, so the helper is no child of ours: nothing for a caller's wait() to find. Its stdin
// is moved aside first, since an asynchronous list's stdin is otherwise /dev/null. A path
// already gone is dropped whenever another arrives, so that the list of a long-lived process
// stays as short as its live directories.
constexpr char SCRIPT[] = R"(trap '' INT TERM HUP
cd / || exit 1
exec 3<&0 </dev/null
(
  set --
  while IFS= read -r p; do
    for d in "$@"; do shift; if [ -d "$d" ]; then set -- "$@" "$d"; fi; done
    set -- "$@" "$p"
  done
  if [ $# -gt 0 ]; then rm -rf -- "$@" 2>/dev/null; fi
) <&3 3<&- &
)";

struct Reaper {
  std::mutex mutex;
  int fd = -1;         // this process's end of the helper's stdin
  pid_t owner = 0;     // the process that started it, or tried to
  bool enabled = true;
  bool broken = true;  // no helper, or a path that went only partly: nothing more is sent
};

// Never destroyed: a runtime thread may still make a directory while exit runs the static
// destructors, and the descriptor must stay open until the process is gone.
Reaper& reaper() {
  alignas(Reaper) static unsigned char storage[sizeof(Reaper)];
  static Reaper* const instance = ::new (storage) Reaper();
  return *instance;
}

// Above the standard descriptors: a dup2 of a descriptor onto itself keeps it close-on-exec
// in older C libraries, and the helper would start with no stdin.
bool above_stdio(int& fd) {
  if (fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  fd = moved;
  return moved >= 0;
}

// Starts the helper and returns this process's end of its stdin, or -1.
int spawn_reaper() {
  int ends[2];
  // A socket rather than a pipe: a send can refuse SIGPIPE, which a process that does not
  // ignore it would otherwise die of once the helper is gone.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  if (!above_stdio(ends[0])) {
    ::close(ends[1]);
    return -1;
  }
  if (!above_stdio(ends[1])) {
    ::close(ends[0]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  sigset_t mask;
  ::sigemptyset(&mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&mask, signal);
  // A SIGCHLD this process ignores would make the helper's own wait for rm fail.
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGCHLD);
  // Its own process group: a Ctrl-C or a kill of this process's group does not reach it.
  const auto flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  bool prepared = ::posix_spawn_file_actions_adddup2(&actions, ends[1], 0) == 0 &&
                  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
                  ::posix_spawnattr_setflags(&attributes, flags) == 0 &&
                  ::posix_spawnattr_setsigmask(&attributes, &mask) == 0 &&
                  ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                  ::posix_spawnattr_setpgroup(&attributes, 0) == 0;
  // A fixed shell and a fixed environment: nothing of PATH, the caller or the repository.
  // posix_spawn takes them as non-const for old reasons and writes none of them.
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(SCRIPT), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = -1;
  if (prepared) prepared = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp) == 0;
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (!prepared) {
    ::close(ends[0]);
    return -1;
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // ECHILD: reaped already by a process that ignores SIGCHLD; the helper most likely runs.
  // An older C library reports a failed exec only as the child's status 127.
  if (waited == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    ::close(ends[0]);
    return -1;
  }
  return ends[0];
}

void start_locked(Reaper& state) {
  const pid_t self = ::getpid();
  if (!state.enabled || state.owner == self) return;
  // A parent's, inherited by a fork without an exec: the parent's helper then waits for the
  // parent alone, and this process has its own.
  if (state.fd >= 0) ::close(state.fd);
  state.owner = self;
  state.fd = spawn_reaper();
  state.broken = state.fd < 0;
}

}  // namespace

void start_private_dir_reaper() noexcept {
  Reaper& state = reaper();
  std::lock_guard lock(state.mutex);
  start_locked(state);
}

void reap_after_exit(const std::string& path) noexcept {
  if (path.empty() || path.front() != '/' || path.find('\n') != std::string::npos) return;
  Reaper& state = reaper();
  std::lock_guard lock(state.mutex);
  start_locked(state);
  if (state.broken || state.owner != ::getpid()) return;
  try {
    const std::string line = path + "\n";
    ssize_t sent = -1;
    do {
      // Never waits: a stopped helper must not stop a watch.
      sent = ::send(state.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // The descriptor stays open even so: its end would end the helper's input, and it would
    // remove the directories of this process, which still lives. The part of a line it holds
    // is never completed, and it drops that at the end.
    if (sent != static_cast<ssize_t>(line.size())) state.broken = true;
  } catch (...) {
    // Only allocation can throw; the directory is left for a later sweep.
  }
}

void set_private_dir_reaper_enabled(bool enabled) noexcept {
  Reaper& state = reaper();
  std::lock_guard lock(state.mutex);
  state.enabled = enabled;
}

}  // namespace tarnel::watch
