#include "watch/reads/change_journal.hpp"

#include <fcntl.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "sys/unique_fd.hpp"

namespace tarnel::watch {
namespace {

constexpr std::string_view TOKEN_PREFIX = "tarnel-";

// From /dev/urandom: the release binaries build against glibc 2.17, which has no
// getrandom. Should it not open, the pid, a clock and the journal's address still keep ids
// apart between the processes of one machine.
std::string random_id(const void* self) {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  if (const UniqueFd random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)); random.get() >= 0) {
    while (filled < bytes.size()) {
      const ssize_t n = ::read(random.get(), bytes.data() + filled, bytes.size() - filled);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (filled < bytes.size()) {
    const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto mix = now ^ (static_cast<std::uint64_t>(::getpid()) << 40U) ^
                     static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(self));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(mix >> ((i % 8U) * 8U));
    }
  }
  static constexpr std::string_view HEX = "0123456789abcdef";
  std::string id;
  for (const unsigned char byte : bytes) {
    id.push_back(HEX[byte >> 4U]);
    id.push_back(HEX[byte & 0xFU]);
  }
  return id;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
  return text.size() == lower.size() && std::ranges::equal(text, lower, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// `.git` or `git~1` (its short name on NTFS), in any case, with only spaces and periods
// after it, up to a ':' (an NTFS stream): what git's is_ntfs_dotgit refuses.
bool is_ntfs_dotgit(std::string_view piece) noexcept {
  piece = piece.substr(0, piece.find(':'));
  for (const std::string_view stem : {std::string_view(".git"), std::string_view("git~1")}) {
    if (piece.size() < stem.size() || !equals_ignoring_case(piece.substr(0, stem.size()), stem)) continue;
    if (piece.substr(stem.size()).find_first_not_of(" .") == std::string_view::npos) return true;
  }
  return false;
}

// A component git's own path check (verify_path) refuses: `.git` in any case; with
// core.protectNTFS (on by default everywhere) the NTFS spellings of it, also after a
// backslash; with core.protectHFS, `.git` with code points HFS+ ignores. git then takes no
// notice of the path when its fsmonitor names it, and trusts the cached listing of its
// directory, so such a path cannot be told to git. The HFS+ test is wider than git's (any
// non-ASCII byte is dropped): a name wrongly taken for one costs a full listing, no more.
bool git_refuses(std::string_view component) noexcept {
  for (std::size_t start = 0;;) {
    const std::size_t slash = component.find('\\', start);
    if (is_ntfs_dotgit(component.substr(start, slash == std::string_view::npos ? slash : slash - start))) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  constexpr std::string_view DOT_GIT = ".git";
  std::size_t matched = 0;
  bool wide = false;
  for (const char c : component) {
    if (static_cast<unsigned char>(c) >= 0x80U) {
      wide = true;
      continue;
    }
    if (matched == DOT_GIT.size() || !equals_ignoring_case(std::string_view(&c, 1), DOT_GIT.substr(matched, 1))) {
      return false;
    }
    ++matched;
  }
  return wide && matched == DOT_GIT.size();
}

bool is_valid_relative_path(std::string_view path) noexcept {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." || git_refuses(component)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool is_token_text(std::string_view text) noexcept {
  return !text.empty() &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'; });
}

ChangeJournal::ChangeJournal(JournalClock::time_point now, std::size_t path_limit, std::optional<std::string> id)
    : id_(id ? std::move(*id) : random_id(this)),
      path_limit_(std::max<std::size_t>(path_limit, 1)),
      last_everything_(now) {}

void ChangeJournal::record(std::string_view relative_path) {
  if (!is_valid_relative_path(relative_path)) {
    invalidate();
    return;
  }
  ++position_;
  auto found = by_path_.find(std::string(relative_path));
  if (found != by_path_.end()) {
    by_position_.erase(found->second);
    found->second = position_;
    by_position_.emplace(position_, found->first);
    return;
  }
  by_path_.emplace(std::string(relative_path), position_);
  by_position_.emplace(position_, std::string(relative_path));
  while (by_position_.size() > path_limit_) drop_oldest();
}

void ChangeJournal::drop_oldest() {
  const auto oldest = by_position_.begin();
  // A token at this position or later needs none of what is dropped: everything dropped so
  // far was recorded at or before it.
  floor_ = std::max(floor_, oldest->first);
  by_path_.erase(oldest->second);
  by_position_.erase(oldest);
}

void ChangeJournal::invalidate() {
  ++position_;
  floor_ = position_;
  by_position_.clear();
  by_path_.clear();
}

std::string ChangeJournal::token() const { return std::string(TOKEN_PREFIX) + id_ + "-" + std::to_string(position_); }

std::optional<std::uint64_t> ChangeJournal::position_of(std::string_view token) const {
  if (!token.starts_with(TOKEN_PREFIX)) return std::nullopt;
  token.remove_prefix(TOKEN_PREFIX.size());
  if (!token.starts_with(id_) || token.size() <= id_.size() + 1 || token[id_.size()] != '-') return std::nullopt;
  token.remove_prefix(id_.size() + 1);
  // Digits only: from_chars would take a sign or leave trailing text.
  if (!std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (token.size() > 1 && token.front() == '0') return std::nullopt;
  std::uint64_t position = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), position);
  if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return position;
}

ChangeJournal::Answer ChangeJournal::answer_since(std::string_view token, JournalClock::time_point now) {
  Answer answer;
  answer.token = this->token();
  const std::optional<std::uint64_t> since = position_of(token);
  const bool vouched = since && *since >= floor_ && *since <= position_;
  if (!vouched || now - last_everything_ >= JOURNAL_FULL_SCAN_INTERVAL) {
    last_everything_ = now;
    return answer;
  }
  answer.everything = false;
  for (auto it = by_position_.upper_bound(*since); it != by_position_.end(); ++it) {
    answer.paths.push_back(it->second);
  }
  std::ranges::sort(answer.paths);
  return answer;
}

std::optional<std::string> ChangeJournal::relative_path(std::string_view toplevel, std::string_view absolute) {
  while (toplevel.size() > 1 && toplevel.back() == '/') toplevel.remove_suffix(1);
  if (toplevel.empty() || toplevel.front() != '/') return std::nullopt;
  if (!absolute.starts_with(toplevel)) return std::nullopt;
  std::string_view rest = absolute.substr(toplevel.size());
  if (toplevel != "/") {
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
  }
  if (!is_valid_relative_path(rest)) return std::nullopt;
  return std::string(rest);
}

}  // namespace tarnel::watch
