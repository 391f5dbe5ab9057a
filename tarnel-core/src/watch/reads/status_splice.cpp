/*
 * The splice reads both outputs of
 *
 *    git status --porcelain=v2 --branch [--untracked-files=...] [--no-ahead-behind] [--show-stash] -z
 *
 * only as far as it needs: each record's kind and paths. The parser checks everything else
 * when it reads the result.
 *
 *    <output>   ::= [<header><eol>]... [<change>]... [<unmerged>]... [<other>]... [<ignored>]...
 *
 *    <header>   ::= # <anything>                  taken from the delta read only
 *    <change>   ::= 1 <7 fields> <path><eol>
 *                 | 2 <8 fields> <path><eol><origPath><eol>
 *    <unmerged> ::= u <9 fields> <path><eol>
 *    <other>    ::= ? <path><eol>
 *    <ignored>  ::= ! <path><eol>
 *
 *    <fields>   ::= fields without spaces, each followed by one space
 *    <path> <origPath>
 *               ::= one or more bytes, relative to the top level; a directory of
 *                   --untracked-files=normal or of a nested repository ends with '/'
 *    <eol>      ::= NUL
 *
 * git prints its records from three sorted lists (wt-status.c, wt_porcelain_v2_print), each in
 * byte order of the path (string_list, strcmp): the changed paths, keyed by <path> (the new
 * side of a pair), in two passes, first those without unmerged stages (1 and 2), then those with
 * them (u); then the untracked paths; then the ignored ones. The splice checks that order in
 * both outputs and keeps it: each of the four runs of one output is filtered, then merged with
 * the other's.
 *
 * A record is at or below an item when its path, without a directory's trailing '/', is the
 * item or starts with the item and '/': what a literal pathspec item matches.
 */

#include "watch/reads/status_splice.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnel::watch {

namespace {

enum class Kind : std::uint8_t { header, change, unmerged, untracked, ignored };

struct Record {
  Kind kind;
  std::string_view path;
  std::string_view orig_path;  // a rename's or copy's source; empty otherwise
  std::string_view bytes;      // as printed, with its NULs (a pair's two records)
};

struct Records {
  std::vector<std::string_view> headers;
  // Indexed by Kind: change, unmerged, untracked, ignored.
  std::array<std::vector<Record>, 4> lists;
};

std::size_t list_of(Kind kind) noexcept { return static_cast<std::size_t>(kind) - 1; }

// The path after `fields` space-terminated fields, or nothing when the record has fewer.
std::optional<std::string_view> path_after(std::string_view record, std::size_t fields) noexcept {
  std::size_t at = 0;
  for (std::size_t i = 0; i < fields; ++i) {
    const std::size_t space = record.find(' ', at);
    if (space == std::string_view::npos || space == at) return std::nullopt;
    at = space + 1;
  }
  if (at == record.size()) return std::nullopt;
  return record.substr(at);
}

// An output's records one at a time, in git's order or refused.
class RecordReader {
 public:
  explicit RecordReader(std::string_view output) noexcept : output_(output) {}

  // The next record, nothing at the end of the output.
  std::expected<std::optional<Record>, SpliceRefusal> next() {
    if (at_ == output_.size()) return std::nullopt;
    const std::size_t start = at_;
    std::optional<std::string_view> record = take();
    if (!record || record->size() < 3 || (*record)[1] != ' ') return std::unexpected(SpliceRefusal::malformed_output);
    Record entry{.kind = Kind::change, .path = {}, .orig_path = {}, .bytes = {}};
    std::optional<std::string_view> path;
    switch (record->front()) {
      case '#':
        if (previous_ != Kind::header) return std::unexpected(SpliceRefusal::out_of_order);
        entry.kind = Kind::header;
        entry.bytes = output_.substr(start, at_ - start);
        return entry;
      case '1':
        path = path_after(*record, 8);
        break;
      case '2': {
        path = path_after(*record, 9);
        const std::optional<std::string_view> orig_path = take();
        if (!orig_path || orig_path->empty()) return std::unexpected(SpliceRefusal::malformed_output);
        entry.orig_path = *orig_path;
        break;
      }
      case 'u':
        entry.kind = Kind::unmerged;
        path = path_after(*record, 10);
        break;
      case '?':
        entry.kind = Kind::untracked;
        path = record->substr(2);
        break;
      case '!':
        entry.kind = Kind::ignored;
        path = record->substr(2);
        break;
      default:
        return std::unexpected(SpliceRefusal::malformed_output);
    }
    if (!path) return std::unexpected(SpliceRefusal::malformed_output);
    entry.path = *path;
    entry.bytes = output_.substr(start, at_ - start);
    // A run after a later one is out of order; within a run, paths strictly increase.
    if (entry.kind < previous_ || (entry.kind == previous_ && !(previous_path_ < entry.path))) {
      return std::unexpected(SpliceRefusal::out_of_order);
    }
    previous_ = entry.kind;
    previous_path_ = entry.path;
    return entry;
  }

 private:
  // The next NUL-terminated record, nothing when none is left or the rest has no NUL.
  std::optional<std::string_view> take() noexcept {
    const std::size_t nul = output_.find('\0', at_);
    if (nul == std::string_view::npos) return std::nullopt;
    const std::string_view record = output_.substr(at_, nul - at_);
    at_ = nul + 1;
    return record;
  }

  std::string_view output_;
  std::size_t at_ = 0;
  Kind previous_ = Kind::header;
  std::string_view previous_path_;
};

std::expected<Records, SpliceRefusal> read_records(std::string_view output) {
  Records records;
  RecordReader reader(output);
  for (;;) {
    auto record = reader.next();
    if (!record) return std::unexpected(record.error());
    if (!*record) return records;
    if ((*record)->kind == Kind::header) {
      records.headers.push_back((*record)->bytes);
    } else {
      records.lists[list_of((*record)->kind)].push_back(**record);
    }
  }
}

// The items, sorted, answering where a path stands against them.
class Items {
 public:
  explicit Items(std::vector<std::string_view> sorted) : items_(std::move(sorted)) {}

  // The path (a directory's trailing '/' aside) is an item or lies below one.
  bool covers(std::string_view path) const {
    path = without_slash(path);
    if (std::ranges::binary_search(items_, path)) return true;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (std::ranges::binary_search(items_, path.substr(0, slash))) return true;
    }
    return false;
  }

  // An item lies below the path: what git prints for the path may depend on what is below it.
  bool below(std::string_view path) {
    key_.assign(without_slash(path));
    key_.push_back('/');
    const auto next = std::ranges::lower_bound(items_, std::string_view(key_));
    return next != items_.end() && next->starts_with(key_);
  }

 private:
  static std::string_view without_slash(std::string_view path) noexcept {
    if (path.ends_with('/')) path.remove_suffix(1);
    return path;
  }

  std::vector<std::string_view> items_;
  std::string key_;
};

}  // namespace

bool is_item_path(std::string_view path) noexcept {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view component = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::string_view as_str(SpliceRefusal refusal) noexcept {
  switch (refusal) {
    case SpliceRefusal::malformed_output:
      return "malformed_output";
    case SpliceRefusal::out_of_order:
      return "out_of_order";
    case SpliceRefusal::invalid_item:
      return "invalid_item";
    case SpliceRefusal::pair_split:
      return "pair_split";
    case SpliceRefusal::outside_items:
      return "outside_items";
    case SpliceRefusal::record_above_item:
      return "record_above_item";
  }
  return "unknown";
}

std::expected<OutputPaths, SpliceRefusal> output_paths(std::string_view output) {
  OutputPaths paths;
  RecordReader reader(output);
  for (;;) {
    auto record = reader.next();
    if (!record) return std::unexpected(record.error());
    if (!*record) return paths;
    const Record& entry = **record;
    if (entry.kind == Kind::change || entry.kind == Kind::unmerged) {
      // "1 XY S...": path_after found the fields, so these bytes are there.
      const char worktree = entry.bytes[3];
      paths.intent_to_add |= worktree == 'A' || (!entry.orig_path.empty() && (worktree == 'R' || worktree == 'C'));
      paths.submodule |= entry.bytes[5] == 'S';
    }
    if (!entry.orig_path.empty()) paths.pairs.emplace_back(entry.path, entry.orig_path);
    if (entry.path.ends_with('/')) paths.directories.push_back(entry.path.substr(0, entry.path.size() - 1));
  }
}

std::expected<std::string, SpliceRefusal> splice_status(std::string_view last, std::string_view delta,
                                                        std::span<const std::string> items) {
  std::vector<std::string_view> sorted;
  sorted.reserve(items.size());
  for (const std::string& item : items) {
    if (!is_item_path(item)) return std::unexpected(SpliceRefusal::invalid_item);
    sorted.emplace_back(item);
  }
  std::ranges::sort(sorted);
  Items limits(std::move(sorted));

  auto answer = read_records(delta);
  if (!answer) return std::unexpected(answer.error());
  // The delta's records in print order, each at or below an item by every path.
  std::vector<Record> fresh;
  for (const auto& list : answer->lists) {
    for (const Record& record : list) {
      if (!limits.covers(record.path) || (!record.orig_path.empty() && !limits.covers(record.orig_path))) {
        return std::unexpected(SpliceRefusal::outside_items);
      }
      fresh.push_back(record);
    }
  }

  std::string spliced;
  spliced.reserve(last.size() + delta.size());
  for (const std::string_view header : answer->headers) spliced += header;
  // Kept records lie side by side in `last`: each run of them is copied at once, when a record
  // of the delta comes before the next one or a replaced record ends the run.
  auto next_fresh = fresh.begin();
  const char* run_start = nullptr;
  const char* run_end = nullptr;
  const auto end_run = [&] {
    if (run_start != run_end) spliced.append(run_start, static_cast<std::size_t>(run_end - run_start));
    run_start = run_end = nullptr;
  };
  RecordReader reader(last);
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const Record& record = **next;
    if (record.kind == Kind::header) continue;
    const bool replaced = limits.covers(record.path);
    if (!record.orig_path.empty() && limits.covers(record.orig_path) != replaced) {
      return std::unexpected(SpliceRefusal::pair_split);
    }
    if (replaced) {
      end_run();
      continue;
    }
    if (limits.below(record.path) || (!record.orig_path.empty() && limits.below(record.orig_path))) {
      return std::unexpected(SpliceRefusal::record_above_item);
    }
    // No path is in both: every record of the delta is at or below an item, no kept one is.
    if (next_fresh != fresh.end() &&
        (next_fresh->kind < record.kind || (next_fresh->kind == record.kind && next_fresh->path < record.path))) {
      end_run();
      while (next_fresh != fresh.end() &&
             (next_fresh->kind < record.kind || (next_fresh->kind == record.kind && next_fresh->path < record.path))) {
        spliced += (next_fresh++)->bytes;
      }
    }
    if (run_start == nullptr) run_start = record.bytes.data();
    run_end = record.bytes.data() + record.bytes.size();
  }
  end_run();
  for (; next_fresh != fresh.end(); ++next_fresh) spliced += next_fresh->bytes;
  return spliced;
}

}  // namespace tarnel::watch
