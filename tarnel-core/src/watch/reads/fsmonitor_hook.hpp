#pragma once

// The fsmonitor hook a watcher's reads give git (`-c core.fsmonitor=<hook>`, protocol 2):
// git runs it with "2 <token the index holds>" and reads a new token, a NUL, and the
// NUL-separated paths changed since the token it gave, or "/" for everything.
//
// The hook is a /bin/sh script in the watcher's private directory, so that it ships in
// prebuilt packages: it only prints a file. Before each read the watcher publishes, by
// renames, the answer for the one token it expects the private index to hold, and an answer
// of everything that the script prints for any other token. git starts after the
// publication and the next publication waits for git's end, so the script never sees half
// of one. It copies a small file and ends: a git killed at the budget or by an abort does
// not leave it running for longer than that copy takes (its stdout is then a broken pipe).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sys/file_stamp.hpp"
#include "watch/reads/change_journal.hpp"
#include "watch/reads/private_dir.hpp"

namespace tarnel::watch {

class FsmonitorHook {
 public:
  // Writes the script (mode 0700) into `dir`; refused where the file system runs no program.
  static std::expected<FsmonitorHook, FastPathRefusal> install(const PrivateDir& dir);

  // The value of core.fsmonitor. git runs a value holding a shell metacharacter through
  // `sh -c`, so such a path is quoted for the shell; a plain one git runs itself.
  const std::string& config_value() const noexcept { return config_value_; }
  const std::string& script_path() const noexcept { return script_; }
  // Whether the script is still the one written.
  bool intact() const { return stamp_of(script_) == script_stamp_; }

  // The configuration of a read that uses the hook and the untracked cache, as "key=value"
  // pairs for `git -c`. The hook version is fixed: on a failed run of an unversioned hook,
  // git would try protocol 1 next, whose output has no token.
  // `untracked_cache` false: git lists every directory again and drops its cache, which the
  // next read builds anew.
  std::vector<std::string> read_config(bool untracked_cache = true) const;

  // Makes `answer` the hook's output for `expected_token` (the token the private index is
  // believed to hold; empty when none of ours), and an answer of everything with the same
  // new token its output for any other. Call only while no read of this hook runs.
  std::expected<void, FastPathRefusal> publish(std::string_view expected_token, const ChangeJournal::Answer& answer);

 private:
  FsmonitorHook(std::string dir, std::string script, std::string config_value)
      : dir_(std::move(dir)), script_(std::move(script)), config_value_(std::move(config_value)) {}

  std::string dir_;
  std::string script_;
  std::string config_value_;
  FileStamp script_stamp_;
  std::string published_answer_;  // the file of the last published answer, if any
};

// `text` as one word for a POSIX shell: as it is when it holds nothing the shell treats
// specially, else in single quotes.
std::string shell_quote(std::string_view text);

}  // namespace tarnel::watch
