/*
 * Walks the bytes of a git index to learn its version, entry count, submodule entries, split and
 * untracked cache, and turns the forms the fast path cannot use into refusals. check_index_file
 * reads the file and passes its bytes to inspect_index, which tries the walk for each of two hash
 * lengths; index_refusal then judges the facts. A walk yields facts only when entries and
 * extensions fill the space before the trailing hash exactly.
 */
#include "watch/reads/index_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "sys/small_file.hpp"
#include "sys/unique_fd.hpp"

namespace tarnel::watch {
namespace {

// The caller has checked that four bytes exist at `at`. Each goes through unsigned char because a
// signed char of 0x80 or more would extend its sign over the higher bytes.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24U) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16U) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8U) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

std::uint16_t be16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 8U) |
                                    static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])));
}

// git's offset varint (varint.c): each continuation adds one before shifting, so that no
// value has two encodings.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  auto c = static_cast<unsigned char>(bytes[at++]);
  std::uint64_t value = c & 127U;
  while ((c & 128U) != 0) {
    // The limit keeps (value + 1) << 7 within 64 bits. For the addition, bytes 0x80 0x00 give (0 +
    // 1) << 7 = 128, one past the largest single-byte value.
    if (at >= bytes.size() || value > (UINT64_MAX >> 8U)) return std::nullopt;
    c = static_cast<unsigned char>(bytes[at++]);
    value = ((value + 1) << 7U) | (c & 127U);
  }
  return value;
}

constexpr std::size_t STAT_BYTES = 40;  // ctime, mtime, dev, ino, mode, uid, gid, size
constexpr std::uint16_t NAME_MASK = 0x0FFF;
constexpr std::uint16_t EXTENDED_FLAG = 0x4000;
constexpr std::uint32_t GITLINK_MODE = 0160000;
constexpr std::uint32_t MODE_TYPE_MASK = 0170000;

// `hash_bytes` sizes both the object name in each entry and the hash ending the file. Throughout
// the walk `at` must not pass `end` when `end - at` is computed, or the unsigned difference would
// wrap and let the bounds checks pass.
std::optional<IndexFacts> inspect_with_hash(std::string_view bytes, std::size_t hash_bytes) {
  if (bytes.size() < 12 + hash_bytes || bytes.substr(0, 4) != "DIRC") return std::nullopt;
  IndexFacts facts;
  facts.version = be32(bytes, 4);
  facts.entries = be32(bytes, 8);
  if (facts.version < 2 || facts.version > 4) return std::nullopt;
  const std::size_t end = bytes.size() - hash_bytes;
  std::size_t at = 12;
  std::string previous_name;
  for (std::uint32_t i = 0; i < facts.entries; ++i) {
    const std::size_t start = at;
    if (end - at < STAT_BYTES + hash_bytes + 2) return std::nullopt;
    const std::uint32_t mode = be32(bytes, at + 24);
    if ((mode & MODE_TYPE_MASK) == GITLINK_MODE) facts.gitlinks = true;
    at += STAT_BYTES + hash_bytes;
    const std::uint16_t flags = be16(bytes, at);
    at += 2;
    if ((flags & EXTENDED_FLAG) != 0) {
      if (facts.version < 3 || end - at < 2) return std::nullopt;
      at += 2;
    }
    const std::size_t stated_length = flags & NAME_MASK;
    if (facts.version == 4) {
      const std::optional<std::uint64_t> strip = read_varint(bytes, at);
      if (!strip || *strip > previous_name.size()) return std::nullopt;
      const std::size_t nul = bytes.find('\0', at);
      // The varint may have run into the trailing hash; any NUL found from there lies at or past
      // `end`, so this refuses it too.
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      // Version 4 stores a name as a cut from the previous one plus a suffix: after "src/a.cpp", a
      // strip of 5 and "b.cpp" give "src/b.cpp".
      previous_name.resize(previous_name.size() - static_cast<std::size_t>(*strip));
      previous_name.append(bytes.substr(at, nul - at));
      if (stated_length != NAME_MASK && previous_name.size() != stated_length) return std::nullopt;
      at = nul + 1;
    } else {
      std::size_t length = stated_length;
      // Twelve bits cannot state a length of 4095 or more, so the mask value means that the NUL
      // has to be searched for.
      if (length == NAME_MASK) {
        const std::size_t nul = bytes.find('\0', at);
        if (nul == std::string_view::npos || nul >= end) return std::nullopt;
        length = nul - at;
      }
      if (end - at < length + 1 || bytes[at + length] != '\0') return std::nullopt;
      if (bytes.substr(at, length).find('\0') != std::string_view::npos) return std::nullopt;
      // Entries are padded with one to eight NULs to a multiple of eight bytes.
      const std::size_t padded = (at - start + length + 8) & ~static_cast<std::size_t>(7);
      // With a 20-byte hash and no extended flags, a 10-byte name ends at 72 and pads to 80, a
      // 9-byte one ends at 71 and pads to 72.
      if (end - start < padded) return std::nullopt;
      at = start + padded;
    }
  }
  while (at < end) {
    if (end - at < 8) return std::nullopt;
    const std::string_view signature = bytes.substr(at, 4);
    const std::uint32_t size = be32(bytes, at + 4);
    at += 8;
    // Extensions of other signatures are skipped by their size, which must fit before the hash.
    if (end - at < size) return std::nullopt;
    if (signature == "link") facts.split = true;
    if (signature == "UNTR") facts.untracked_cache = true;
    at += size;
  }
  return facts;
}

}  // namespace

std::optional<IndexFacts> inspect_index(std::string_view bytes) {
  // The hash function is not written in the index; the walk fits only the right one.
  if (auto facts = inspect_with_hash(bytes, 20)) return facts;
  return inspect_with_hash(bytes, 32);
}

std::optional<FastPathRefusal> index_refusal(const IndexFacts& facts) {
  if (facts.split) return FastPathRefusal{RefusalReason::split_index, "the index is split (a link extension)"};
  if (facts.gitlinks) return FastPathRefusal{RefusalReason::submodules, "the index has submodule entries"};
  return std::nullopt;
}

// Needs only the first 12 bytes, and neither checks the version nor confirms the count by a walk.
std::optional<std::uint32_t> header_entries(std::string_view header) {
  if (header.size() < 12 || !header.starts_with("DIRC")) return std::nullopt;
  return be32(header, 8);
}

std::expected<void, FastPathRefusal> check_index_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing index passes, while an empty file is refused below as unreadable.
    if (errno == ENOENT) return {};
    return std::unexpected(private_state_failure("cannot open the index", errno));
  }
  const UniqueFd guard(fd);
  const std::expected<std::string, int> bytes = read_all(fd, SIZE_MAX);
  if (!bytes) return std::unexpected(private_state_failure("cannot read the index", bytes.error()));
  const std::optional<IndexFacts> facts = inspect_index(*bytes);
  if (!facts)
    return std::unexpected(FastPathRefusal{RefusalReason::unreadable_index, "the index is not of a known form"});
  if (auto refused = index_refusal(*facts)) return std::unexpected(std::move(*refused));
  return {};
}

}  // namespace tarnel::watch
