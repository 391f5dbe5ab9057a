#pragma once

#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/temp_dir.hpp"
#include "tarnel/git_run.hpp"

namespace tarnel::test {

// What every suite that runs a real git sets up: git from this process's PATH, a home of
// its own and no system configuration, so that the machine's settings change nothing. A
// suite skips where `program` is empty (no git on PATH).
struct RealGit {
  RealGit();

  // git `args` in `cwd` with `env` and a fixed author and committer.
  CommandResult run(const std::vector<std::string>& args, const std::string& cwd) const;

  TempDir home;
  std::string path;     // this process's PATH, or /usr/bin:/bin without one
  std::string program;  // git on `path`
  EnvList env;          // HOME, GIT_CONFIG_NOSYSTEM and PATH
};

}  // namespace tarnel::test
