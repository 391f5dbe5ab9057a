/*
 * Builds what a git child process is started with: its environment, its argument list and the
 * command record that carries both. An environment starts from the caller's base or a copy of the
 * process's own, loses the scrubbed names and gains the forced pairs; a watch cache may then
 * adjust the result, so that step has to come after git_environment. Arguments are made
 * separately, by walking GIT_STATUS_ARGS and swapping, dropping or adding options at fixed places.
 * The functions keep no state between calls.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "git/git_environment.hpp"
#include "sys/text.hpp"

extern char** environ;

namespace tarnel {
namespace {

// Variables through which repository discovery can be redirected or configuration
// injected, plus the forced ones so an inherited value never sits beside ours.
constexpr std::array<std::string_view, 26> SCRUBBED_NAMES{
    "PAGER",
    "LC_ALL",
    "GIT_DIR",
    "GIT_PAGER",
    "GIT_PREFIX",
    "GIT_CONFIG",
    "GIT_WORK_TREE",
    "GIT_NAMESPACE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_GRAFT_FILE",
    "GIT_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_CONFIG_COUNT",
    "GIT_OPTIONAL_LOCKS",
    "GIT_QUARANTINE_PATH",
    "GIT_TERMINAL_PROMPT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_REPLACE_REF_BASE",
    "GIT_CONFIG_PARAMETERS",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_CEILING_DIRECTORIES",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
};

constexpr std::string_view CONFIG_KEY_PREFIX = "GIT_CONFIG_KEY_";
constexpr std::string_view CONFIG_VALUE_PREFIX = "GIT_CONFIG_VALUE_";

// Empty text is refused, so a bare "GIT_CONFIG_KEY_" is not scrubbed, while "GIT_CONFIG_KEY_0" is.
bool all_digits(std::string_view text) noexcept {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

EnvList process_environment() {
  EnvList pairs;
  // The C library's environment lock is private; readers of environ cannot take it.
  // Only a caller that passes no base gets here, and the Node binding always passes one.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first '=' because a value may hold more of them: "A=b=c" gives the name "A"
    // and the value "b=c". An entry without '=' is dropped.
    auto separator = text.find('=');
    if (separator == std::string_view::npos) continue;
    pairs.push_back({std::string(text.substr(0, separator)), std::string(text.substr(separator + 1))});
  }
  return pairs;
}

std::string_view untracked_files_arg(UntrackedFiles untracked) noexcept {
  switch (untracked) {
    case UntrackedFiles::normal:
      return "--untracked-files=normal";
    case UntrackedFiles::no:
      return "--untracked-files=no";
    case UntrackedFiles::all:
      break;
  }
  return "--untracked-files=all";
}

std::string_view ignore_submodules_arg(IgnoreSubmodules ignore) noexcept {
  switch (ignore) {
    case IgnoreSubmodules::untracked:
      return "--ignore-submodules=untracked";
    case IgnoreSubmodules::dirty:
      return "--ignore-submodules=dirty";
    case IgnoreSubmodules::all:
      return "--ignore-submodules=all";
    // git_status_args leaves the option out for not_given before calling here; the case only keeps
    // the switch complete.
    case IgnoreSubmodules::none:
    case IgnoreSubmodules::not_given:
      break;
  }
  return "--ignore-submodules=none";
}

}  // namespace

bool is_scrubbed_env_name(std::string_view name) noexcept {
  if (!is_valid_utf8(name)) return false;
  std::string upper(name);
  // Folds ASCII letters by hand, so the result does not depend on the locale: "git_dir" matches
  // "GIT_DIR".
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (std::ranges::find(SCRUBBED_NAMES, std::string_view(upper)) != SCRUBBED_NAMES.end()) return true;
  std::string_view view(upper);
  if (view.starts_with(CONFIG_KEY_PREFIX)) return all_digits(view.substr(CONFIG_KEY_PREFIX.size()));
  if (view.starts_with(CONFIG_VALUE_PREFIX)) return all_digits(view.substr(CONFIG_VALUE_PREFIX.size()));
  return false;
}

EnvList git_environment(const std::optional<EnvList>& base) {
  // A copy in either case, so moving pairs out of it below leaves the caller's base untouched.
  EnvList source = base ? *base : process_environment();
  EnvList env;
  env.reserve(source.size() + FORCED_GIT_ENV.size());
  for (auto& pair : source) {
    if (!is_scrubbed_env_name(pair.name)) env.push_back(std::move(pair));
  }
  for (const auto& forced : FORCED_GIT_ENV) {
    env.push_back({std::string(forced.name), std::string(forced.value)});
  }
  return env;
}

// Expects an environment from git_environment: the forced GIT_OPTIONAL_LOCKS is there to be
// changed from "0" to "1", and any inherited GIT_INDEX_FILE is already gone, so the one appended
// stands alone.
void add_watch_cache_environment(EnvList& env, const WatchCache& cache) {
  const auto locks = std::ranges::find(env, std::string_view("GIT_OPTIONAL_LOCKS"), &EnvPair::name);
  if (cache.write_index && locks != env.end()) locks->value.assign(1, '1');
  env.push_back({std::string("GIT_INDEX_FILE"), cache.index_file});
}

std::vector<std::string> git_status_args(const StatusArgs& wanted) {
  std::vector<std::string> args;
  // The 2 leaves room for --show-stash and --ignore-submodules, and each configuration pair takes
  // two arguments: with one pair, 6 + 2 + 2 = 10.
  args.reserve(GIT_STATUS_ARGS.size() + 2 + 2 * wanted.config.size());
  // These come before "status" because git accepts -c as a configuration override only ahead of
  // the subcommand.
  for (const std::string& pair : wanted.config) {
    args.emplace_back("-c");
    args.push_back(pair);
  }
  for (const std::string_view arg : GIT_STATUS_ARGS) {
    if (arg == "--no-ahead-behind" && wanted.ahead_behind) continue;
    // The comparisons match the literal text in GIT_STATUS_ARGS, so rewording an entry there
    // without changing it here would silently disable its option.
    if (arg == "--untracked-files=all") {
      args.emplace_back(untracked_files_arg(wanted.untracked_files));
      if (wanted.ignore_submodules != IgnoreSubmodules::not_given) {
        args.emplace_back(ignore_submodules_arg(wanted.ignore_submodules));
      }
      continue;
    }
    args.emplace_back(arg);
    if (arg == "--branch" && wanted.stash) args.emplace_back("--show-stash");
  }
  return args;
}

// Leaves args empty; run_git_once fills them in before the spawn.
GitCommand git_command(std::string_view directory, EnvList env) {
  GitCommand cmd;
  cmd.program = "git";
  cmd.working_directory = std::string(directory);
  cmd.env = std::move(env);
  return cmd;
}

}  // namespace tarnel
