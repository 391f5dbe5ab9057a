#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel {

// Room for `needed` elements in `buffer`, grown as the lists of a large status grow: by
// doubling while small (left to the container), then straight to LARGE_BUFFER bytes and on
// by doubling. glibc raises its mmap threshold to the size of any mapping freed, so the 2,
// 4, 8 and 16 MiB buffers a doubling container leaves behind would come from the heap and
// stay resident after the read that freed them (30 MB after three reads of half a million
// paths); a buffer of 32 MiB is always a mapping, given back whole when freed, and what is
// never written of it costs no memory.
template <typename Buffer>
void reserve_growing(Buffer& buffer, std::size_t needed) {
  constexpr std::size_t SMALL_BUFFER = std::size_t{1} << 20;
  constexpr std::size_t LARGE_BUFFER = std::size_t{32} << 20;
  constexpr std::size_t ELEMENT = sizeof(typename Buffer::value_type);
  if (needed <= buffer.capacity() || needed * ELEMENT <= SMALL_BUFFER) return;
  buffer.reserve(std::max(std::bit_ceil(needed * ELEMENT), LARGE_BUFFER) / ELEMENT);
}

// An ordered list of paths whose text lives in one buffer, each path followed by a NUL. A
// tree with half a million untracked files would otherwise cost half a million allocations
// to build and as many frees on the JavaScript thread, which was most of the parse's time
// and memory.
class PathList {
 public:
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    Iterator() = default;
    Iterator(const PathList* list, std::size_t index) noexcept : list_(list), index_(index) {}

    std::string_view operator*() const noexcept { return (*list_)[index_]; }
    std::string_view operator[](difference_type offset) const noexcept { return *(*this + offset); }
    Iterator& operator++() noexcept { return *this += 1; }
    Iterator operator++(int) noexcept { return std::exchange(*this, *this + 1); }
    Iterator& operator--() noexcept { return *this -= 1; }
    Iterator operator--(int) noexcept { return std::exchange(*this, *this - 1); }
    Iterator& operator+=(difference_type offset) noexcept {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + offset);
      return *this;
    }
    Iterator& operator-=(difference_type offset) noexcept { return *this += -offset; }
    friend Iterator operator+(Iterator it, difference_type offset) noexcept { return it += offset; }
    friend Iterator operator+(difference_type offset, Iterator it) noexcept { return it += offset; }
    friend Iterator operator-(Iterator it, difference_type offset) noexcept { return it -= offset; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) noexcept {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) noexcept { return a.index_ <=> b.index_; }

   private:
    const PathList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  PathList() = default;
  PathList(std::initializer_list<std::string_view> paths) {
    for (std::string_view path : paths) push_back(path);
  }

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const noexcept {
    const std::size_t start = index == 0 ? 0 : ends_[index - 1] + 1;
    return std::string_view(text_).substr(start, ends_[index] - start);
  }
  Iterator begin() const noexcept { return {this, 0}; }
  Iterator end() const noexcept { return {this, size()}; }

  // Room for `bytes` of text without moving it; untouched capacity costs no resident memory.
  void reserve_text(std::size_t bytes) { text_.reserve(bytes); }
  void push_back(std::string_view path) {
    make_room(path.size());
    text_.append(path);
    end_path();
  }
  // Appends one path of about `bytes`, written by `write(std::string&)` at the end of the
  // shared buffer.
  template <typename Write>
  void push_back_with(std::size_t bytes, Write&& write) {
    make_room(bytes);
    write(text_);
    end_path();
  }

  // Whether every byte of the text is below 0x80, known without a pass over it: a consumer
  // can then take the text as Latin-1 as it stands.
  bool is_ascii() const noexcept { return (high_bits_ & 0x80U) == 0; }

  // The paths joined by NUL, moved out, leaving the list empty. The text is kept in that
  // form, so that a consumer wanting all paths as one string (the JavaScript array is split
  // from one) takes it without a copy: 28 MB for a tree of half a million untracked files.
  std::string take_joined() noexcept {
    std::string text = std::move(text_);
    if (!text.empty()) text.pop_back();
    text_.clear();
    ends_.clear();
    high_bits_ = 0;
    return text;
  }

  friend bool operator==(const PathList&, const PathList&) = default;

 private:
  void make_room(std::size_t bytes) {
    reserve_growing(text_, text_.size() + bytes + 1);
    reserve_growing(ends_, ends_.size() + 1);
  }

  // No path holds a NUL: git's -z records end at one. The path's bytes are still in cache,
  // on the reading thread; a consumer's pass over all of them would be neither.
  void end_path() {
    const std::size_t start = ends_.empty() ? 0 : ends_.back() + 1;
    for (std::size_t i = start; i < text_.size(); ++i) high_bits_ |= static_cast<unsigned char>(text_[i]);
    ends_.push_back(text_.size());
    text_.push_back('\0');
  }

  std::string text_;
  std::vector<std::size_t> ends_;
  unsigned char high_bits_ = 0;
};

enum class EntryKind : std::uint8_t { changed, renamed, copied, unmerged, untracked, ignored };

// The "S<c><m><u>" field of an entry for a submodule.
struct SubmoduleFlags {
  bool commit_changed = false;
  bool tracked_changes = false;
  bool untracked_changes = false;

  friend bool operator==(const SubmoduleFlags&, const SubmoduleFlags&) = default;
};

// Every letter a record's XY field may hold: the parser accepts these only, and the details
// encoder numbers them by their position here.
inline constexpr std::string_view STATUS_LETTERS = ".ACDMRTU";

// One entry record. Its text stays in the state's path lists, so that each of half a million
// entries costs a few bytes and no allocation of its own.
struct StatusEntry {
  // Position of the path in WorktreeState::paths, or in StatusDetails::ignored_paths for an
  // ignored entry. A renamed or copied entry's source is the next one in `paths`.
  std::size_t path = 0;
  EntryKind kind = EntryKind::changed;
  char index = '\0';     // the record's status letters, '.' when unchanged; NUL for untracked
  char worktree = '\0';  // and ignored entries, whose records have none
  std::uint8_t score = 0;  // similarity of a renamed or copied entry, 0 to 100
  std::optional<SubmoduleFlags> submodule;

  friend bool operator==(const StatusEntry&, const StatusEntry&) = default;
};

// What the parse keeps on request beyond the counted paths.
struct StatusDetails {
  std::vector<StatusEntry> entries;  // every entry record, ignored ones included, in git's order
  PathList ignored_paths;            // paths of ignored entries, which `paths` leaves out
  // The raw bytes of paths that are not valid UTF-8, which `paths` holds only lossily.
  // raw_keys[i] names the path of raw_paths[i]: 2 * entry index, plus 1 for a source; ascending.
  std::vector<std::size_t> raw_keys;
  PathList raw_paths;
  std::optional<std::string> upstream;   // "# branch.upstream", lossy UTF-8
  std::optional<bool> upstream_in_sync;  // "# branch.ab": true for "+0 -0"

  friend bool operator==(const StatusDetails&, const StatusDetails&) = default;
};

// Entries by what a status bar shows, from the records' letters (X the index's, Y the
// worktree's, as `git status --short` shows them). An entry counts in every row it fits.
struct StatusCounts {
  std::uint32_t staged = 0;        // changed or renamed/copied entries whose X is not '.'
  std::uint32_t modified = 0;      // Y is 'M': changed in the worktree, not yet staged
  std::uint32_t deleted = 0;       // X or Y is 'D'
  std::uint32_t renamed = 0;       // a rename record (score R)
  std::uint32_t copied = 0;        // a copy record (score C)
  std::uint32_t type_changed = 0;  // X or Y is 'T'
  std::uint32_t conflicted = 0;    // an unmerged record, whatever its letters
  std::uint32_t untracked = 0;     // an untracked record
  std::uint32_t submodules = 0;    // a changed, renamed or unmerged entry of a submodule ("S...")

  friend bool operator==(const StatusCounts&, const StatusCounts&) = default;
};

// "# branch.ab +<ahead> -<behind>" as git counted it.
struct AheadBehind {
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;

  friend bool operator==(const AheadBehind&, const AheadBehind&) = default;
};

enum class OperationKind : std::uint8_t { merge, rebase, rebase_interactive, am, cherry_pick, revert, bisect };

// An operation in progress, from the state files in the git directory.
struct Operation {
  OperationKind kind = OperationKind::merge;
  std::optional<std::uint32_t> step;   // rebases and am: the patch being applied, from 1
  std::optional<std::uint32_t> total;  // and how many there are

  friend bool operator==(const Operation&, const Operation&) = default;
};

// Records of a read's state handed over while the read still runs (ReadOptions::on_slice), in
// git's order: the state that ends the read holds only the records after the last slice. Each
// position (an entry's path, an ignored entry's path, a raw key) counts from the start of the
// lists of its own slice, so that a slice is complete on its own.
struct StateSlice {
  PathList paths;
  std::optional<StatusDetails> details;  // with details: the slice's entries and their paths

  friend bool operator==(const StateSlice&, const StateSlice&) = default;
};

// The success result of one read. Owns all of its text.
struct WorktreeState {
  std::uint32_t dirty_count = 0;
  std::string status_fingerprint;  // 64 lower-case hex digits of SHA-256 over the raw output
  PathList paths;                  // counted entries in git's order; renames add new, then source
  std::optional<std::string> head;
  std::optional<std::string> branch;
  std::optional<StatusDetails> details;  // only when asked for
  // Each only when asked for: ahead_behind also only when git printed counts.
  std::optional<AheadBehind> ahead_behind;
  std::optional<std::uint32_t> stash_count;
  std::optional<StatusCounts> counts;
  std::optional<Operation> operation;  // asked for and one is in progress
  // Only when asked for: for each of `paths`, a hash of the whole record it came from (a
  // rename's or copy's two paths share theirs), so that two reads' records for one path
  // compare by every field git printed, modes and object ids included.
  std::vector<std::uint64_t> record_keys;

  friend bool operator==(const WorktreeState&, const WorktreeState&) = default;
};

}  // namespace tarnel
