/*
 * Climbs from a resolved directory towards the root, looking for entries git could take for a
 * repository, and turns the result into a reason for a failed run. The climb comes first because
 * it can settle the answer without starting a process. Git is asked only when the climb found
 * something; an undecided climb gives an empty reason.
 */
#include "read/repository_probe.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "git/run_git_status.hpp"

namespace tarnel {
namespace {

enum class Entry { present, absent, unknown };

Entry entry_at(const std::string& path) {
  struct stat info{};
  // lstat does not follow links, so a dangling `.git` link still counts as present.
  if (::lstat(path.c_str(), &info) == 0) return Entry::present;
  // ENOTDIR covers a start path that is a file: `/a/file/.git` is absent, and the climb goes on to
  // `/a`.
  return errno == ENOENT || errno == ENOTDIR ? Entry::absent : Entry::unknown;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // `/srv/app` gives `/srv`, and `/srv` gives `/`, not an empty string.
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

RepositorySign repository_sign(const std::string& directory) {
  // git searches from its working directory, which the kernel gives it resolved: the same
  // path realpath gives, links and `..` taken.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return RepositorySign::unknown;
  std::string path(resolved.get());
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return RepositorySign::unknown;
  for (;;) {
    const std::string base = path == "/" ? std::string() : path;
    for (const char* name : {"/.git", "/HEAD"}) {
      const Entry entry = entry_at(base + name);
      if (entry == Entry::present) return RepositorySign::some;
      // Stopping here keeps `none` for climbs where each lookup was a definite absence.
      if (entry == Entry::unknown) return RepositorySign::unknown;
    }
    // Tested after the root's own entries; parent_of("/") is "/" again, so without this the loop
    // would not end.
    if (path == "/") return RepositorySign::none;
    const std::string parent = parent_of(path);
    struct stat parent_info{};
    if (::stat(parent.c_str(), &parent_info) != 0) return RepositorySign::unknown;
    // `info` stays that of the start directory, which is enough because the climb ends at the
    // first different device.
    if (parent_info.st_dev != info.st_dev) return RepositorySign::none;
    path = parent;
  }
}

asio::awaitable<std::expected<std::optional<FailureReason>, ReadFailure>> failure_reason(std::string directory,
                                                                                         RunOptions options) {
  using Result = std::expected<std::optional<FailureReason>, ReadFailure>;
  switch (repository_sign(directory)) {
    case RepositorySign::none:
      co_return Result(FailureReason::not_repository);
    case RepositorySign::unknown:
      co_return Result(std::nullopt);
    case RepositorySign::some:
      break;
  }
  std::vector<std::string> args{"rev-parse", "--is-inside-work-tree"};
  auto run = co_await run_git(std::move(directory), std::move(args), std::move(options));
  if (!run) {
    // Both kind and message must match; other failed runs, io ones included, give an empty reason.
    if (run.error().kind == FailureKind::io && run.error().message == CANCELLED_MESSAGE)
      co_return std::unexpected(std::move(run.error()));
    co_return Result(std::nullopt);
  }
  if (run->raw_status == 0 && run->stdout_bytes == "false\n") co_return Result(FailureReason::bare_repository);
  co_return Result(std::nullopt);
}

}  // namespace tarnel
