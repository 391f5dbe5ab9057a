#include "watch/reads/fsmonitor_hook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "sys/atomic_file.hpp"

namespace tarnel::watch {
namespace {

constexpr std::string_view SCRIPT_NAME = "fsmonitor-hook";
constexpr std::string_view EVERYTHING_NAME = "everything";
constexpr std::string_view ANSWER_PREFIX = "answer-";

// Writes `bytes` to a new file `name` in `dir` through a temporary name and a rename, so
// that a reader sees the old file or the new one.
std::expected<void, FastPathRefusal> write_atomically(const std::string& dir, std::string_view name,
                                                      std::string_view bytes, mode_t mode) {
  auto file = AtomicFile::create(dir + "/.publish-XXXXXX");
  if (!file) return std::unexpected(private_state_failure("cannot create a file of the hook", file.error()));
  std::expected<void, int> done = write_all(file->fd(), bytes);
  if (done && ::fchmod(file->fd(), mode) != 0) done = std::unexpected(errno);
  if (done) done = file->commit(dir + "/" + std::string(name));
  if (!done) return std::unexpected(private_state_failure("cannot write a file of the hook", done.error()));
  return {};
}

// The cat the script execs, found now: git gives the hook the caller's PATH, which may not
// lead to one.
std::string cat_program() {
  for (const char* candidate : {"/bin/cat", "/usr/bin/cat"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "cat";
}

std::string script_text(const std::string& dir) {
  const std::string cat = shell_quote(cat_program());
  const std::string d = shell_quote(dir);
  // $2 names a file only when it is of our token's alphabet: no '/', no '.', nothing the
  // shell expands. Protocol 1 has no token; "/" alone is its answer of everything.
  return "#!/bin/sh\n"
         "# git's fsmonitor hook for one watcher: prints what the watcher published for the token\n"
         "# git gives, or an answer of everything.\n"
         "d=" +
         d +
         "\n"
         "if [ \"$1\" != 2 ]; then printf /; exit 0; fi\n"
         "case $2 in\n"
         "  '' | *[!0-9a-z-]*) ;;\n"
         "  *) if [ -f \"$d/" +
         std::string(ANSWER_PREFIX) + "$2\" ]; then exec " + cat + " \"$d/" + std::string(ANSWER_PREFIX) +
         "$2\"; fi ;;\n"
         "esac\n"
         "exec " +
         cat + " \"$d/" + std::string(EVERYTHING_NAME) + "\"\n";
}

}  // namespace

std::string shell_quote(std::string_view text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
  });
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted += "'";
  return quoted;
}

std::expected<FsmonitorHook, FastPathRefusal> FsmonitorHook::install(const PrivateDir& dir) {
  // On a file system mounted noexec git can never run the hook: each read would then log its
  // failure and take everything as changed, slower than a plain read, while claiming the
  // caches.
  struct statvfs fs{};
  if (::statvfs(dir.path().c_str(), &fs) != 0)
    return std::unexpected(private_state_failure("cannot inspect the file system", errno));
  if ((fs.f_flag & ST_NOEXEC) != 0) {
    return std::unexpected(FastPathRefusal{RefusalReason::private_state,
                                           "the temporary directory's file system runs no programs (noexec)"});
  }
  const std::string script = dir.path() + "/" + std::string(SCRIPT_NAME);
  if (auto written = write_atomically(dir.path(), SCRIPT_NAME, script_text(dir.path()), 0700); !written) {
    return std::unexpected(std::move(written.error()));
  }
  FsmonitorHook hook(dir.path(), script, shell_quote(script));
  hook.script_stamp_ = stamp_of(script);
  // Until the first publication every token is answered with everything; the token then
  // is none of any journal's, so the next answer is everything as well.
  if (auto published = write_atomically(dir.path(), EVERYTHING_NAME, std::string_view("none\0/", 6), 0600);
      !published) {
    return std::unexpected(std::move(published.error()));
  }
  return hook;
}

std::vector<std::string> FsmonitorHook::read_config(bool untracked_cache) const {
  return {
      untracked_cache ? "core.untrackedCache=true" : "core.untrackedCache=false",
      "status.showUntrackedFiles=all",
      "core.fsmonitor=" + config_value_,
      "core.fsmonitorHookVersion=2",
      // A git that writes the index runs post-index-change, which a plain read (no optional
      // locks, no write) never does; no path under a file is a hook on any git.
      "core.hooksPath=/dev/null",
      // The private index, when git writes it, gets the offsets that let git read it on
      // several threads: on 200,000 entries a read takes 16% less.
      "index.recordEndOfIndexEntries=true",
      "index.recordOffsetTable=true",
  };
}

std::expected<void, FastPathRefusal> FsmonitorHook::publish(std::string_view expected_token,
                                                            const ChangeJournal::Answer& answer) {
  const bool named = !answer.everything && is_token_text(expected_token);
  const std::string answer_name = named ? std::string(ANSWER_PREFIX) + std::string(expected_token) : std::string();
  // An answer left for an older token would leave out what came after it: it goes first,
  // and should it not go, the caller reads the plain way.
  if (!published_answer_.empty() && published_answer_ != answer_name) {
    const std::string old = dir_ + "/" + published_answer_;
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(private_state_failure("cannot remove an answer of the hook", errno));
    }
    published_answer_.clear();
  }

  std::string everything = answer.token;
  everything.push_back('\0');
  everything.push_back('/');
  if (auto written = write_atomically(dir_, EVERYTHING_NAME, everything, 0600); !written) return written;
  if (!named) return {};

  std::string bytes = answer.token;
  bytes.push_back('\0');
  for (const std::string& path : answer.paths) {
    bytes += path;
    bytes.push_back('\0');
  }
  if (auto written = write_atomically(dir_, answer_name, bytes, 0600); !written) {
    // The same token's earlier answer may still be there: it must not be printed.
    const std::string target = dir_ + "/" + answer_name;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) published_answer_ = answer_name;
    return written;
  }
  published_answer_ = answer_name;
  return {};
}

}  // namespace tarnel::watch
