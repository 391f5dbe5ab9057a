/*
 * Reads a descriptor or a named file into memory up to a limit, read_small_file dropping the errno
 * that read_all reports.
 */
#include "sys/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "sys/unique_fd.hpp"

namespace tarnel {

std::expected<std::string, int> read_all(int fd, std::size_t limit) {
  std::string content;
  std::array<char, 65536> chunk{};
  for (;;) {
    // Reads until the end without asking for a size, which also suits /proc files, whose reported
    // size is 0.
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      content.append(chunk.data(), static_cast<std::size_t>(n));
      // Exactly limit bytes still pass.
      if (content.size() > limit) return std::unexpected(EFBIG);
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  auto content = read_all(fd.get(), limit);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace tarnel
