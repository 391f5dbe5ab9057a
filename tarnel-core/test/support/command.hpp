#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnel/read.hpp"

namespace tarnel::test {

struct CommandResult {
  int raw_status = -1;
  std::string out;
};

// Runs argv[0], an absolute path, in `cwd` with exactly `env`: stdin from /dev/null,
// stdout captured, stderr discarded.
CommandResult run_command(const std::vector<std::string>& argv, const EnvList& env, const std::string& cwd);

// Runs `git` (an absolute path) with `args` in `cwd`, in `env` with a fixed author and
// committer added, as run_command does.
CommandResult run_git_as_author(const std::string& git, const std::vector<std::string>& args, EnvList env,
                                const std::string& cwd);

// Entries of a NUL-separated environment block such as /proc/<pid>/environ, split at the
// first "=", sorted: the order of the block carries no meaning.
std::vector<EnvPair> parse_environ_block(std::string_view block);
std::vector<EnvPair> sorted(std::vector<EnvPair> pairs);

// The first executable `name` on a colon-separated search path; empty when there is none.
std::string find_program(std::string_view name, std::string_view search_path);

// fork() a child that drops to user and group 65534 and runs `body`; `output` is what
// `body` returned there. `refused` is set when the system refused the change of identity,
// and `output` then holds the reason.
struct UnprivilegedRun {
  bool refused = false;
  std::string output;
};
UnprivilegedRun run_unprivileged(std::string (*body)(void* context), void* context);

}  // namespace tarnel::test
