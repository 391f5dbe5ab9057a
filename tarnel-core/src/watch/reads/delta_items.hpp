#pragma once

// The pathspec items of a delta read: from the paths the journal named since the last complete
// read, the few items whose records the delta read must print for the splice to be sound, or
// the reason the complete read must be made instead. Pure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/read.hpp"

namespace tarnel::watch {

// git matches every item against every index entry: a delta read's cost grows with its items
// until, short of a few hundred, it passes the complete read's. The ceiling stays well below
// where they meet (bench/splice-ceiling.sh).
inline constexpr std::size_t DELTA_ITEM_CEILING = 50;
// More items than this right in one directory are asked as that directory: one item in place of
// many, for a walk of that directory alone.
inline constexpr std::size_t DELTA_GROUP_AT = 8;

struct DeltaLimits {
  std::size_t max_items = DELTA_ITEM_CEILING;
  std::size_t group_at = DELTA_GROUP_AT;
};

// Why the complete read is made instead of a delta.
enum class CompleteRead : std::uint8_t {
  everything,         // the journal could not name every change
  invalid_path,       // a path the journal named is not a worktree-relative path
  unreadable_output,  // the last complete output cannot be read as the splice reads it
  intent_to_add,      // the last output holds an intent-to-add entry, which git pairs with deleted files
  submodule,          // the last output holds a submodule's record
  too_many_items,     // grouped, the items are still more than the ceiling
};

// Its name, for a log or a test's message.
std::string_view as_str(CompleteRead reason) noexcept;

// `last_output`: the bytes of the last complete read. `changed`: the paths the journal named
// since, relative to the top level (a trailing '/' is let go of); `everything`: the journal could
// not name each change (its answer of everything), and then `changed` is not looked at.
// `untracked`: the read's untracked mode.
//
// The items, sorted, none below another: every changed path at or below one; both paths of every
// rename or copy of `last_output` that an item holds by either path, until no pair is split; a
// directory record of `last_output` (a folded untracked directory, a nested repository) in place
// of the items below it; with `UntrackedFiles::normal`, each item's first component, since git
// may fold any untracked directory into one record where a path below it asked alone is printed
// alone; otherwise, deepest first, a directory in place of the items right in it (files and
// directories lifted before) when they are more than `group_at` (never the top level). Empty when nothing was named: then there is no delta to
// ask for (an empty pathspec is the complete read).
std::expected<std::vector<std::string>, CompleteRead> delta_pathspec(std::string_view last_output,
                                                                     std::span<const std::string> changed,
                                                                     bool everything, UntrackedFiles untracked,
                                                                     DeltaLimits limits = {});

// The items as git takes them when its working directory is `prefix` below the top level
// ("" at the top, else a path such as "src/lib"): git prints paths from the top level
// whatever its working directory, but reads pathspec items from there.
std::vector<std::string> pathspec_arguments(std::span<const std::string> items, std::string_view prefix);

}  // namespace tarnel::watch
