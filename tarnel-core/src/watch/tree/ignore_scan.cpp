#include "watch/tree/ignore_scan.hpp"

#include <algorithm>
#include <string_view>

#include "git/run_git_status.hpp"

namespace tarnel::watch {
namespace {

// Keeps each argument list far below the kernel's limit on one exec.
constexpr std::size_t PATHS_PER_RUN = 512;

std::vector<std::string> split_on(std::string_view bytes, char separator) {
  std::vector<std::string> items;
  while (!bytes.empty()) {
    const auto end = bytes.find(separator);
    if (end != 0) items.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return items;
}

// Paths from a directory listing are names, never patterns: ls-files is told so; check-ignore
// refuses that switch, and a leading "./" keeps `:` from starting pathspec magic there.
constexpr std::string_view LITERAL_PATHSPECS = "--literal-pathspecs";
constexpr std::string_view CURRENT_DIRECTORY = "./";

// The directories `git ls-files --others --directory` names (each ending in '/') with `extra`
// switches, below each of `within` (the whole worktree when empty), PATHS_PER_RUN a run.
asio::awaitable<std::expected<std::vector<std::string>, ReadFailure>> other_directories(std::string worktree,
                                                                                        std::vector<std::string> within,
                                                                                        std::vector<std::string> extra,
                                                                                        RunOptions options) {
  std::vector<std::string> found;
  for (std::size_t start = 0; start == 0 || start < within.size(); start += PATHS_PER_RUN) {
    std::vector<std::string> args{std::string(LITERAL_PATHSPECS), "ls-files", "-z", "--others"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.emplace_back("--directory");
    if (!within.empty()) {
      args.emplace_back("--");
      for (std::size_t i = start; i < within.size() && i < start + PATHS_PER_RUN; ++i) args.push_back(within[i]);
    }
    auto listed = co_await run_git(worktree, std::move(args), options);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (listed->exit_code() != 0) co_return std::unexpected(new_failure(FailureKind::failed, "git ls-files failed"));
    for (std::string& entry : split_on(listed->stdout_bytes, '\0')) {
      if (entry.ends_with('/')) found.push_back(std::move(entry));
    }
    if (within.empty()) break;
  }
  co_return found;
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, ReadFailure>> find_ignored_directories(
    std::string worktree, std::vector<std::string> within, RunOptions options) {
  // ls-files --directory also names a directory whose every entry is ignored while the
  // directory itself is not; a new file there would show in status, so each candidate is
  // confirmed with check-ignore, which matches the path itself against the patterns.
  std::vector<std::string> ignored_too;
  ignored_too.emplace_back("--ignored");
  ignored_too.emplace_back("--exclude-standard");
  auto listed = co_await other_directories(worktree, within, std::move(ignored_too), options);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<std::string> candidates = std::move(*listed);

  std::vector<std::string> ignored;
  for (std::size_t start = 0; start < candidates.size(); start += PATHS_PER_RUN) {
    // -z needs --stdin, and git's stdin is /dev/null: one path a line, unquoted except for
    // names with control characters, quotes or backslashes, which stay watched.
    std::vector<std::string> args{"-c", "core.quotePath=false", "check-ignore", "--"};
    for (std::size_t i = start; i < candidates.size() && i < start + PATHS_PER_RUN; ++i) {
      args.push_back(std::string(CURRENT_DIRECTORY) + candidates[i]);
    }
    auto checked = co_await run_git(worktree, std::move(args), options);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // 1: none of them is ignored.
    if (checked->exit_code() != 0 && checked->exit_code() != 1) {
      co_return std::unexpected(new_failure(FailureKind::failed, "git check-ignore failed"));
    }
    for (std::string& entry : split_on(checked->stdout_bytes, '\n')) {
      if (entry.starts_with('"')) continue;
      if (entry.starts_with(CURRENT_DIRECTORY)) entry.erase(0, CURRENT_DIRECTORY.size());
      while (entry.ends_with('/')) entry.pop_back();
      if (!entry.empty()) ignored.push_back(std::move(entry));
    }
  }
  co_return ignored;
}

asio::awaitable<std::expected<std::vector<std::string>, ReadFailure>> find_untracked_directories(
    std::string worktree, std::vector<std::string> within, RunOptions options) {
  // Without --exclude-standard every file outside the index is "other", ignored or not, and
  // --directory names each directory that holds none of the index's files once, at its top.
  auto listed = co_await other_directories(std::move(worktree), std::move(within), std::vector<std::string>(),
                                           std::move(options));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  for (std::string& entry : *listed) entry.pop_back();
  co_return std::move(*listed);
}

asio::awaitable<std::expected<std::vector<std::string>, ReadFailure>> find_directories_with_tracked_files(
    std::string worktree, std::vector<std::string> directories, RunOptions options) {
  std::vector<std::string> holding;
  for (std::size_t start = 0; start < directories.size(); start += PATHS_PER_RUN) {
    const std::size_t end = std::min(directories.size(), start + PATHS_PER_RUN);
    std::vector<std::string> args{std::string(LITERAL_PATHSPECS), "ls-files", "-z", "--cached", "--"};
    for (std::size_t i = start; i < end; ++i) args.push_back(directories[i]);
    auto listed = co_await run_git(worktree, std::move(args), options);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (listed->exit_code() != 0) co_return std::unexpected(new_failure(FailureKind::failed, "git ls-files failed"));
    const std::vector<std::string> files = split_on(listed->stdout_bytes, '\0');
    for (std::size_t i = start; i < end; ++i) {
      const std::string prefix = directories[i] + '/';
      const bool found = std::ranges::any_of(files, [&](const std::string& file) { return file.starts_with(prefix); });
      if (found) holding.push_back(directories[i]);
    }
  }
  co_return holding;
}

}  // namespace tarnel::watch
