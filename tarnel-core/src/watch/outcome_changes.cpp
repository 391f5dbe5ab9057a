// What changed between two delivered outcomes. A change of a few files leaves the records
// before and after it in place, so the common start and end are skipped record by record and
// only the window between them is sorted and compared: a tree of half a million untracked
// files costs one pass, not a sort, for a saved file.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnel/watch.hpp"

namespace tarnel {
namespace {

struct Record {
  std::string_view path;
  std::uint64_t key = 0;

  friend auto operator<=>(const Record&, const Record&) = default;
};

std::vector<Record> window(const PathList& paths, const std::vector<std::uint64_t>& keys, std::size_t from,
                           std::size_t to) {
  std::vector<Record> records;
  records.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) records.push_back(Record{paths[i], keys[i]});
  std::ranges::sort(records);
  return records;
}

}  // namespace

OutcomeChanges ChangeTracker::next(const ReadOutcome& outcome) {
  if (!outcome) {
    last_.reset();
    return {};
  }
  return next(std::make_shared<const PathList>(outcome->paths), outcome->record_keys);
}

OutcomeChanges ChangeTracker::next(std::shared_ptr<const PathList> paths, std::vector<std::uint64_t> keys) {
  OutcomeChanges changes;
  if (!paths || keys.size() != paths->size()) {
    last_.reset();
    return changes;
  }
  if (last_) {
    const PathList& before = *last_->paths;
    const std::vector<std::uint64_t>& before_keys = last_->keys;
    const PathList& after = *paths;
    const std::vector<std::uint64_t>& after_keys = keys;
    const std::size_t n = before.size();
    const std::size_t m = after.size();
    const auto same = [&](std::size_t i, std::size_t j) {
      return before_keys[i] == after_keys[j] && before[i] == after[j];
    };
    std::size_t start = 0;
    while (start < n && start < m && same(start, start)) ++start;
    std::size_t end = 0;
    while (end < n - start && end < m - start && same(n - 1 - end, m - 1 - end)) ++end;
    const std::vector<Record> gone = window(before, before_keys, start, n - end);
    const std::vector<Record> come = window(after, after_keys, start, m - end);
    std::vector<Record> differ;
    std::ranges::set_symmetric_difference(gone, come, std::back_inserter(differ));
    std::vector<std::string_view> names;
    names.reserve(differ.size());
    for (const Record& record : differ) names.push_back(record.path);
    std::ranges::sort(names);
    const auto [last, stop] = std::ranges::unique(names);
    names.erase(last, stop);
    for (std::string_view name : names) changes.paths.push_back(name);
    changes.everything = false;
    changes.same_before = start;
    changes.same_after = end;
    changes.previous_count = n;
  }
  last_ = Records{.paths = std::move(paths), .keys = std::move(keys)};
  return changes;
}

}  // namespace tarnel
