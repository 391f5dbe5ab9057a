/*
 * Puts a file in place in one step: create makes the temporary file, write_all can fill it through
 * its descriptor, and commit renames it.
 */
#include "sys/atomic_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace tarnel {

// On an error part of the bytes may already be written; an interrupted write is retried.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return {};
}

std::expected<AtomicFile, int> AtomicFile::create(std::string pattern) {
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  return AtomicFile(std::move(pattern), std::move(fd));
}

// Emptying the source's name keeps its destructor from unlinking the file now owned here.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, int> AtomicFile::commit(const std::string& target) {
  fd_.reset();
  // A failed rename leaves temp_ set, so the destructor still removes the temporary file.
  if (::rename(temp_.c_str(), target.c_str()) != 0) return std::unexpected(errno);
  temp_.clear();
  return {};
}

}  // namespace tarnel
