/*
 * Starts child processes for the tests and collects what they write through a close-on-exec pipe.
 * run_command spawns a program, run_unprivileged forks the test process itself. Both close their
 * own write end before read_all, which sees end of file only once every write end is closed. Both
 * reap the child after reading, because a child with more output than the pipe holds would
 * otherwise block while the parent waits for its exit.
 */
#include "support/command.hpp"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace tarnel::test {
namespace {

// Reads until end of file. An error other than EINTR ends the loop too, and what was read so far
// is returned.
std::string read_all(int fd) {
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const EnvList& env, const std::string& cwd) {
  std::vector<std::string> env_strings;
  for (const EnvPair& pair : env) env_strings.push_back(pair.name + "=" + pair.value);
  std::vector<char*> argv_ptrs;
  for (const std::string& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  // Pointers are taken only once env_strings is complete: growing the vector moves its strings,
  // and a short string keeps its characters inside the object, so earlier pointers would dangle.
  for (std::string& entry : env_strings) env_ptrs.push_back(entry.data());
  env_ptrs.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // The actions run in the child in the order added. dup2 leaves descriptor 1 open across exec,
  // while the original pipe ends close there.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  CommandResult result;
  if (spawned != 0) {
    ::close(out[0]);
    // posix_spawn returns the error number, so the message is built from that and not from errno.
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(spawned));
  }
  result.out = read_all(out[0]);
  ::close(out[0]);
  // The status stays undecoded: an exit code of 1 arrives as 256.
  while (::waitpid(pid, &result.raw_status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::vector<EnvPair> parse_environ_block(std::string_view block) {
  std::vector<EnvPair> pairs;
  while (!block.empty()) {
    // Without a NUL, find gives npos and min clamps it to the block's size, so an unterminated
    // last entry is still taken.
    const std::size_t end = std::min(block.find('\0'), block.size());
    const std::string_view entry = block.substr(0, end);
    // Only the first "=" splits: "A=b=c" gives name "A" and value "b=c". An entry without one
    // becomes a name with an empty value.
    const std::size_t equals = std::min(entry.find('='), entry.size());
    pairs.push_back(
        {std::string(entry.substr(0, equals)), std::string(entry.substr(std::min(equals + 1, entry.size())))});
    block.remove_prefix(std::min(end + 1, block.size()));
  }
  return sorted(std::move(pairs));
}

std::vector<EnvPair> sorted(std::vector<EnvPair> pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const EnvPair& a, const EnvPair& b) { return std::tie(a.name, a.value) < std::tie(b.name, b.value); });
  return pairs;
}

std::string find_program(std::string_view name, std::string_view search_path) {
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    // Empty entries, which a shell would take as the current directory, are skipped.
    if (!entry.empty()) {
      const std::string candidate = std::string(entry) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    search_path.remove_prefix(colon + 1);
  }
}

// Whatever `body` changes through `context` stays in the child's copy of memory; only the returned
// string comes back.
UnprivilegedRun run_unprivileged(std::string (*body)(void* context), void* context) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(channel[0]);
    constexpr id_t nobody = 65534;
    // The user must change last: after setuid the process lacks the privilege to change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      write_all(channel[1], std::string("0") + std::strerror(errno));
      ::_exit(0);
    }
    // The first byte tags the reply, "1" for a result and "0" for a refusal. _exit then skips the
    // exit handlers and stdio buffers inherited from the parent.
    write_all(channel[1], std::string("1").append(body(context)));
    ::_exit(0);
  }
  ::close(channel[1]);
  const std::string reply = read_all(channel[0]);
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  UnprivilegedRun run;
  // Even an empty result is sent as "1", so an empty reply means no answer was written.
  if (reply.empty()) {
    run.output = "the child ended without a reply, wait status " + std::to_string(status);
    return run;
  }
  run.refused = reply[0] == '0';
  run.output = reply.substr(1);
  return run;
}

CommandResult run_git_as_author(const std::string& git, const std::vector<std::string>& args, EnvList env,
                                const std::string& cwd) {
  std::vector<std::string> argv{git};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env.push_back({name, "A"});
  for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env.push_back({name, "a@example.com"});
  return run_command(argv, env, cwd);
}

}  // namespace tarnel::test
