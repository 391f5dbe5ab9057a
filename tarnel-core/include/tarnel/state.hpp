#pragma once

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

// An ordered list of paths whose text lives in one buffer. A tree with half a million
// untracked files would otherwise cost half a million allocations to build and as many
// frees on the JavaScript thread, which was most of the parse's time and memory.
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
    const std::size_t start = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(start, ends_[index] - start);
  }
  Iterator begin() const noexcept { return {this, 0}; }
  Iterator end() const noexcept { return {this, size()}; }

  // Room for `bytes` of text without moving it; untouched capacity costs no resident memory.
  void reserve_text(std::size_t bytes) { text_.reserve(bytes); }
  void push_back(std::string_view path) {
    text_.append(path);
    ends_.push_back(text_.size());
  }
  // Appends one path, written by `write(std::string&)` at the end of the shared buffer.
  template <typename Write>
  void push_back_with(Write&& write) {
    write(text_);
    ends_.push_back(text_.size());
  }

  friend bool operator==(const PathList&, const PathList&) = default;

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// The success result of one read. Owns all of its text.
struct WorktreeState {
  std::uint32_t dirty_count = 0;
  std::string status_fingerprint;  // 64 lower-case hex digits of SHA-256 over the raw output
  PathList paths;                  // counted entries in git's order; renames add new, then source
  std::optional<std::string> head;
  std::optional<std::string> branch;

  friend bool operator==(const WorktreeState&, const WorktreeState&) = default;
};

}  // namespace tarnel
