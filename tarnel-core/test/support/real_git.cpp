/*
 * Prepares the environment for a real git; `path` is set first, because both the program search
 * and `env` use it.
 */
#include "support/real_git.hpp"

#include <cstdlib>

namespace tarnel::test {

RealGit::RealGit() {
  const char* const value = std::getenv("PATH");
  path = value != nullptr ? value : "/usr/bin:/bin";
  program = find_program("git", path);
  env = {{"HOME", home.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"PATH", path}};
}

CommandResult RealGit::run(const std::vector<std::string>& args, const std::string& cwd) const {
  return run_git_as_author(program, args, env, cwd);
}

}  // namespace tarnel::test
