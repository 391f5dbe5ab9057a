#pragma once

// The journal of what a watcher's watches reported, in the form git's fsmonitor hook answers
// (protocol 2): a position hands out a token, and a later answer for that token names every
// path recorded since, or "everything" where the journal cannot vouch for the gap.
//
// Paths are relative to the worktree's top level, '/'-separated, without a leading or
// trailing '/', byte for byte as the directory entries are named: what git compares with its
// index and its untracked cache. With the untracked cache, git re-lists only the directory
// that holds a named path; so a created directory must be recorded entry by entry as each
// parent's event names it (`newdir`, `newdir/sub`, `newdir/sub/x.txt`), never just its
// deepest file. A renamed directory is recorded by its two names (`src/m10`, `src/m10x`): git
// then re-checks every index entry below each.
//
// Not thread-safe: one watcher's strand owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnel::watch {

using JournalClock = std::chrono::steady_clock;

// Distinct paths kept since the oldest position still answerable; recording one more makes
// the oldest positions answer everything.
inline constexpr std::size_t JOURNAL_PATH_LIMIT = 20000;
// Changes no watch reports (a write through a hard link from outside, a mount) are healed by
// a full scan at least this often while answers are asked for.
inline constexpr std::chrono::seconds JOURNAL_FULL_SCAN_INTERVAL{60};

class ChangeJournal {
 public:
  struct Answer {
    std::string token;  // the position now: what the next question should carry
    bool everything = true;
    std::vector<std::string> paths;  // sorted, each once; empty when `everything`
  };

  // `id` tells this journal's tokens from those of any other journal, in this process or
  // another, before or after a restart; the default is 128 random bits. `now` starts the
  // full-scan interval.
  explicit ChangeJournal(JournalClock::time_point now, std::size_t path_limit = JOURNAL_PATH_LIMIT,
                         std::optional<std::string> id = std::nullopt);

  // One path an event named, relative to the worktree's top level. A path that is not of
  // that form (empty, absolute, with a "." or ".." component, an empty component or a NUL),
  // or one with a component git's own path check refuses (`.GIT`, `git~1`, `.git.`: git
  // then ignores the name and trusts the cached listing of its directory, where a plain
  // status lists the file), cannot be told to git, so it makes the journal answer everything.
  void record(std::string_view relative_path);

  // From here on every earlier token answers everything: the watch set-up or a rebuild, lost
  // events, poll mode, a directory not walked or skipped, a change of configuration or of
  // excludes.
  void invalidate();

  // What changed since `token`. Everything for a token this journal did not hand out (another
  // journal's, git's own initial timestamp, malformed text), for one from before an
  // invalidation or before the oldest path dropped for the limit, and when the last answer
  // of everything is JOURNAL_FULL_SCAN_INTERVAL old. An answer of everything restarts that
  // interval.
  Answer answer_since(std::string_view token, JournalClock::time_point now);

  // The token of the position now, without answering anything.
  std::string token() const;

  const std::string& id() const noexcept { return id_; }

  // Worktree-relative form of `absolute` under `toplevel`, or nothing when it is not below it
  // (the top level itself included).
  static std::optional<std::string> relative_path(std::string_view toplevel, std::string_view absolute);

 private:
  std::optional<std::uint64_t> position_of(std::string_view token) const;
  void drop_oldest();

  std::string id_;
  std::size_t path_limit_;
  std::uint64_t position_ = 0;
  // Positions below this answer everything.
  std::uint64_t floor_ = 0;
  JournalClock::time_point last_everything_;
  // Each path once, at the position it was last recorded at.
  std::map<std::uint64_t, std::string> by_position_;
  std::unordered_map<std::string, std::uint64_t> by_path_;
};

// The text of a token: only [0-9a-z-], so that it can name a file and pass through a shell.
bool is_token_text(std::string_view text) noexcept;

}  // namespace tarnel::watch
