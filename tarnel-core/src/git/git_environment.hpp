#pragma once

// The environment and the command line git runs with.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/watch_cache.hpp"
#include "tarnel/git_run.hpp"
#include "tarnel/read.hpp"

namespace tarnel {

struct ForcedEnvPair {
  std::string_view name;
  std::string_view value;
};

// Always given to git, appended in this order after the scrubbed base.
inline constexpr std::array<ForcedEnvPair, 5> FORCED_GIT_ENV{{
    {"LC_ALL", "C"},
    {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},
}};

inline constexpr std::array<std::string_view, 6> GIT_STATUS_ARGS{
    "status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind", "-z"};

// What a read asks of git status beyond GIT_STATUS_ARGS.
struct StatusArgs {
  bool ahead_behind = false;  // count commits ahead and behind the upstream
  bool stash = false;         // print the stash count
  std::vector<std::string> config{};  // a watch cache's "key=value" pairs, each as `-c` first
  UntrackedFiles untracked_files = UntrackedFiles::all;
  IgnoreSubmodules ignore_submodules = IgnoreSubmodules::not_given;
};

// GIT_STATUS_ARGS as `wanted` changes them: after `-c <pair>` for each configuration pair,
// without --no-ahead-behind for ahead/behind, with --show-stash after --branch for the
// stash count, --untracked-files=normal or =no in place of =all, and --ignore-submodules=X
// after it when given; exactly GIT_STATUS_ARGS otherwise.
std::vector<std::string> git_status_args(const StatusArgs& wanted);

// The status environment of a read with a watch cache: GIT_INDEX_FILE, and optional locks
// allowed where the cache says git may write its index.
void add_watch_cache_environment(EnvList& env, const WatchCache& cache);

// True for names through which repository discovery could be redirected or
// configuration injected (ASCII-case-insensitive; names that are not UTF-8 pass).
bool is_scrubbed_env_name(std::string_view name) noexcept;

// The scrubbed base (the process environment when absent) followed by FORCED_GIT_ENV.
EnvList git_environment(const std::optional<EnvList>& base);

struct GitCommand {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::string working_directory;  // byte for byte as the caller gave it
  EnvList env;                    // replaces the whole environment
};

// "git" in `directory` with exactly `env`; the run sets the arguments (GIT_STATUS_ARGS for
// a status, its own for a helper).
GitCommand git_command(std::string_view directory, EnvList env);

}  // namespace tarnel
