#include "ignore_scan.hpp"

#include <string_view>

#include "helper_git.hpp"

namespace tarnel::watch {
namespace {

// Keeps each argument list far below the kernel's limit on one exec.
constexpr std::size_t PATHS_PER_RUN = 512;

std::vector<std::string> split_nul(std::string_view bytes) {
  std::vector<std::string> items;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    if (end != 0) items.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return items;
}

std::vector<std::string> split_lines(std::string_view bytes) {
  std::vector<std::string> items;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    if (end != 0) items.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return items;
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, ReadFailure>> find_ignored_directories(
    std::string worktree, std::vector<std::string> within, ReadOptions options, std::uint64_t* gits_started) {
  // ls-files --directory also names a directory whose every entry is ignored while the
  // directory itself is not; a new file there would show in status, so each candidate is
  // confirmed with check-ignore, which matches the path itself against the patterns.
  std::vector<std::string> candidates;
  for (std::size_t start = 0; start == 0 || start < within.size(); start += PATHS_PER_RUN) {
    std::vector<std::string> args{"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"};
    if (!within.empty()) {
      args.emplace_back("--");
      for (std::size_t i = start; i < within.size() && i < start + PATHS_PER_RUN; ++i) {
        args.push_back(":(literal)" + within[i]);
      }
    }
    ++*gits_started;
    auto listed = co_await run_helper_git(worktree, std::move(args), options);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (listed->exit_code != 0) co_return std::unexpected(new_failure(FailureKind::failed, "git ls-files failed"));
    for (std::string& entry : split_nul(listed->stdout_bytes)) {
      if (entry.ends_with('/')) candidates.push_back(std::move(entry));
    }
    if (within.empty()) break;
  }

  std::vector<std::string> ignored;
  for (std::size_t start = 0; start < candidates.size(); start += PATHS_PER_RUN) {
    // -z needs --stdin, and git's stdin is /dev/null: one path a line, unquoted except for
    // names with control characters, quotes or backslashes, which stay watched.
    std::vector<std::string> args{"-c", "core.quotePath=false", "check-ignore", "--"};
    for (std::size_t i = start; i < candidates.size() && i < start + PATHS_PER_RUN; ++i) args.push_back(candidates[i]);
    ++*gits_started;
    auto checked = co_await run_helper_git(worktree, std::move(args), options);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // 1: none of them is ignored.
    if (checked->exit_code != 0 && checked->exit_code != 1) {
      co_return std::unexpected(new_failure(FailureKind::failed, "git check-ignore failed"));
    }
    for (std::string& entry : split_lines(checked->stdout_bytes)) {
      if (entry.starts_with('"')) continue;
      while (entry.ends_with('/')) entry.pop_back();
      if (!entry.empty()) ignored.push_back(std::move(entry));
    }
  }
  co_return ignored;
}

}  // namespace tarnel::watch
