#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace tarnel {

// What `fd` holds from its offset to its end; an errno value when a read fails, EFBIG past
// `limit` bytes.
std::expected<std::string, int> read_all(int fd, std::size_t limit);

// The whole content of the file at `path`; nothing when it cannot be opened or read, or holds
// more than `limit` bytes.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit = 65536);

}  // namespace tarnel
