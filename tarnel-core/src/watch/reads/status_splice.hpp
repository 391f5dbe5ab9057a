#pragma once

// A delta read's answer spliced into the last complete one: what the watcher's status command
// would print now, made from what it printed last and what the same command printed limited
// to some pathspec items. Pure: bytes in, bytes out.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::watch {

// Why a splice was refused; the caller then makes the complete read.
enum class SpliceRefusal : std::uint8_t {
  malformed_output,   // a record of either output cannot be read
  out_of_order,       // an output's records are not in git's order (headers first, then each kind sorted)
  invalid_item,       // an item is not a worktree-relative path
  pair_split,         // a rename or copy of the last output has one path at or below an item, not both
  outside_items,      // a record of the delta read is not at or below an item, by one of its paths
  record_above_item,  // a record of the last output that would be kept names a path above an item
};

// Its name, for a log or a test's message.
std::string_view as_str(SpliceRefusal refusal) noexcept;

// `last`: the exact bytes of the last complete read (`git status --porcelain=v2 --branch -z`,
// with whatever untracked, ahead/behind and stash arguments the read had). `delta`: the same
// command, with the same environment and GIT_LITERAL_PATHSPECS=1, limited to `items`. Each item
// is a path relative to the worktree's top level ('/'-separated, no leading or trailing '/',
// no empty, "." or ".." component): a file, or a directory standing for everything below it.
// Paths in both outputs are relative to the top level whatever git's working directory was, so
// the items are too; they are given to git relative to its working directory.
//
// Returns the bytes a complete read would print: the delta's headers, then every record of
// `last` at or below no item (by either path of a rename or copy) merged with every record of
// `delta`, each kind in git's order. The caller's part of the soundness is what the delta read
// cannot know: that nothing but the items changed since `last` (index, HEAD, configuration and
// excludes unchanged), so that every pair of HEAD and index is as it was, and that no record
// outside the items depends on them (no intent-to-add entries, no submodules). What the bytes
// can show wrong is refused.
std::expected<std::string, SpliceRefusal> splice_status(std::string_view last, std::string_view delta,
                                                        std::span<const std::string> items);

// What of an output decides which items a change needs, as views into the output.
struct OutputPaths {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;  // each rename and copy: path, origPath
  std::vector<std::string_view> directories;  // records of a whole directory, without their trailing '/'
  // An intent-to-add entry (".A", or a worktree pair ".R" or ".C" made with one): git pairs it by
  // content with any deleted file, so a change outside the items can change a record.
  bool intent_to_add = false;
  bool submodule = false;  // a record of a submodule ("S..."), whose state the worktree's events do not tell
};

// The same reading of an output as the splice's, refused where the splice would refuse it.
std::expected<OutputPaths, SpliceRefusal> output_paths(std::string_view output);

// A path as items and record paths are: relative to the top level, '/'-separated, not empty,
// without a leading or trailing '/', an empty, "." or ".." component, or a NUL.
bool is_item_path(std::string_view path) noexcept;

}  // namespace tarnel::watch
