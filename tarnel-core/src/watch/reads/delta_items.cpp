#include "watch/reads/delta_items.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "watch/reads/status_splice.hpp"

namespace tarnel::watch {

namespace {

std::size_t depth_of(std::string_view path) noexcept {
  return 1 + static_cast<std::size_t>(std::ranges::count(path, '/'));
}

// The ancestor of `path` with `depth` components (depth below the path's own).
std::string_view ancestor_at(std::string_view path, std::size_t depth) noexcept {
  std::size_t at = 0;
  for (std::size_t i = 0; i < depth; ++i) at = path.find('/', at) + 1;
  return path.substr(0, at - 1);
}

// Items of which none lies below another: adding a path at or below an item changes nothing,
// adding a directory takes the place of the items below it.
class ItemSet {
 public:
  bool covers(std::string_view path) const {
    if (items_.contains(path)) return true;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (items_.contains(path.substr(0, slash))) return true;
    }
    return false;
  }

  // Some item lies strictly below `path`.
  bool holds_below(std::string_view path) const {
    const std::string key = std::string(path) + '/';
    const auto next = items_.lower_bound(key);
    return next != items_.end() && next->starts_with(key);
  }

  bool add(std::string_view path) {
    if (covers(path)) return false;
    // Everything below "path/" sorts together, right after it.
    const std::string key = std::string(path) + '/';
    auto next = items_.lower_bound(key);
    while (next != items_.end() && next->starts_with(key)) next = items_.erase(next);
    items_.emplace(path);
    return true;
  }

  const std::set<std::string, std::less<>>& items() const noexcept { return items_; }

 private:
  std::set<std::string, std::less<>> items_;
};

// Adds the other side of every split pair and the directory of every directory record that
// holds an item, until there is none; false when an output path cannot be an item.
bool close_over(ItemSet& set, const OutputPaths& paths) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [path, orig_path] : paths.pairs) {
      const bool has_path = set.covers(path);
      if (has_path == set.covers(orig_path)) continue;
      const std::string_view missing = has_path ? orig_path : path;
      if (!is_item_path(missing)) return false;
      grew |= set.add(missing);
    }
    for (const std::string_view directory : paths.directories) {
      if (!set.holds_below(directory)) continue;
      if (!is_item_path(directory)) return false;
      grew |= set.add(directory);
    }
  }
  return true;
}

// Deepest first, a directory in place of its items when they are more than `group_at`: the files
// and lifted directories right in it, not everything below it, so that changes spread over a
// wide tree never make its top one item and a walk of nearly everything.
bool group(ItemSet& set, std::size_t group_at) {
  bool lifted = false;
  std::size_t deepest = 0;
  for (const std::string& item : set.items()) deepest = std::max(deepest, depth_of(item));
  for (std::size_t depth = deepest; depth > 1; --depth) {
    std::map<std::string, std::size_t, std::less<>> in_directory;
    for (const std::string& item : set.items()) {
      if (depth_of(item) == depth) ++in_directory[std::string(ancestor_at(item, depth - 1))];
    }
    for (const auto& [directory, count] : in_directory) {
      if (count > group_at) lifted |= set.add(directory);
    }
  }
  return lifted;
}

// Each item's first component in its place.
bool lift_to_top(ItemSet& set) {
  std::vector<std::string> tops;
  for (const std::string& item : set.items()) {
    if (item.find('/') != std::string::npos) tops.push_back(item.substr(0, item.find('/')));
  }
  bool lifted = false;
  for (const std::string& top : tops) lifted |= set.add(top);
  return lifted;
}

}  // namespace

std::string_view as_str(CompleteRead reason) noexcept {
  switch (reason) {
    case CompleteRead::everything:
      return "everything";
    case CompleteRead::invalid_path:
      return "invalid_path";
    case CompleteRead::unreadable_output:
      return "unreadable_output";
    case CompleteRead::intent_to_add:
      return "intent_to_add";
    case CompleteRead::submodule:
      return "submodule";
    case CompleteRead::too_many_items:
      return "too_many_items";
  }
  return "unknown";
}

std::expected<std::vector<std::string>, CompleteRead> delta_pathspec(std::string_view last_output,
                                                                     std::span<const std::string> changed,
                                                                     bool everything, UntrackedFiles untracked,
                                                                     DeltaLimits limits) {
  if (everything) return std::unexpected(CompleteRead::everything);
  ItemSet set;
  for (std::string_view path : changed) {
    if (path.ends_with('/')) path.remove_suffix(1);
    if (!is_item_path(path)) return std::unexpected(CompleteRead::invalid_path);
    set.add(path);
  }
  if (set.items().empty()) return std::vector<std::string>{};
  const auto paths = output_paths(last_output);
  if (!paths) return std::unexpected(CompleteRead::unreadable_output);
  if (paths->intent_to_add) return std::unexpected(CompleteRead::intent_to_add);
  if (paths->submodule) return std::unexpected(CompleteRead::submodule);
  // A directory item can split a pair or reach into a directory record, and the other side of a
  // pair can lie in a folded directory, so each lift is closed over again.
  for (;;) {
    if (!close_over(set, *paths)) return std::unexpected(CompleteRead::unreadable_output);
    const bool lifted = untracked == UntrackedFiles::normal ? lift_to_top(set) : group(set, limits.group_at);
    if (!lifted) break;
  }
  if (set.items().size() > limits.max_items) return std::unexpected(CompleteRead::too_many_items);
  return std::vector<std::string>(set.items().begin(), set.items().end());
}

std::vector<std::string> pathspec_arguments(std::span<const std::string> items, std::string_view prefix) {
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string up;
  if (!prefix.empty()) {
    for (std::size_t i = depth_of(prefix); i > 0; --i) up += "../";
  }
  std::vector<std::string> arguments;
  arguments.reserve(items.size());
  for (const std::string& item : items) arguments.push_back(up + item);
  return arguments;
}

}  // namespace tarnel::watch
