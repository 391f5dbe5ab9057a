#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sys/unique_fd.hpp"

namespace tarnel {

// Writes all of `bytes` to `fd`, resuming after a short write; an errno value when it fails.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// A file written whole before it takes its name, so that a reader sees the old file or the
// new one: a temporary file made beside its target, renamed into place by commit(), and
// removed when it is dropped before.
class AtomicFile {
 public:
  // `pattern` names the temporary file, ending in XXXXXX, in the target's directory. An
  // errno value when it cannot be made.
  static std::expected<AtomicFile, int> create(std::string pattern);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // For what the file must have before it takes its name: its mode, its times.
  int fd() const noexcept { return fd_.get(); }
  // Closes the file and renames it to `target`; an errno value when the rename fails.
  std::expected<void, int> commit(const std::string& target);

 private:
  AtomicFile(std::string temp, UniqueFd fd) noexcept : temp_(std::move(temp)), fd_(std::move(fd)) {}
  std::string temp_;  // empty once committed
  UniqueFd fd_;
};

}  // namespace tarnel
