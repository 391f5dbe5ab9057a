#include "watch/reads/fast_path_checks.hpp"

#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace tarnel::watch {
namespace {

bool is_false_value(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.empty() || lower == "false" || lower == "no" || lower == "off" || lower == "0";
}

}  // namespace

std::optional<GitVersion> parse_git_version(std::string_view output) {
  constexpr std::string_view PREFIX = "git version ";
  if (!output.starts_with(PREFIX)) return std::nullopt;
  output.remove_prefix(PREFIX.size());
  std::array<unsigned, 3> parts{};
  std::size_t part = 0;
  const char* at = output.data();
  const char* const end = output.data() + output.size();
  while (part < parts.size()) {
    const auto [next, error] = std::from_chars(at, end, parts[part]);
    if (error != std::errc{}) break;
    ++part;
    at = next;
    if (at == end || *at != '.') break;
    ++at;
  }
  if (part < 2) return std::nullopt;
  return GitVersion{parts[0], parts[1], parts[2]};
}

std::vector<std::string> fast_path_config_args() {
  return {"config", "-z", "--get-regexp", "^core\\.(splitindex|fsmonitor)$|^hook\\..*\\.event$"};
}

std::optional<FastPathConfig> parse_fast_path_config(std::string_view output) {
  FastPathConfig config;
  while (!output.empty()) {
    const std::size_t nul = output.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    const std::string_view record = output.substr(0, nul);
    output.remove_prefix(nul + 1);
    const std::size_t newline = record.find('\n');
    const std::string_view key = record.substr(0, newline);
    if (key.starts_with("hook.") && key.ends_with(".event") && key.size() > 11) {
      // Whatever a later value, an empty one or hook.<name>.enabled makes of it: a plain
      // read where unsure.
      if (newline != std::string_view::npos && record.substr(newline + 1) == "post-index-change")
        config.index_hook = true;
      continue;
    }
    // A key with no '=' at all is a true boolean.
    const bool value = newline == std::string_view::npos || !is_false_value(record.substr(newline + 1));
    // git's last value wins, as it does for git itself.
    if (key == "core.splitindex") {
      config.split_index = value;
    } else if (key == "core.fsmonitor") {
      config.own_fsmonitor = value;
    } else {
      return std::nullopt;
    }
  }
  return config;
}

std::expected<void, FastPathRefusal> check_file_system(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0)
    return std::unexpected(private_state_failure("cannot inspect the file system", errno));
  // Local file systems whose directories take a new modification time with every entry
  // created, removed or renamed in them, as the kernel's own code for each does. Network
  // and FUSE file systems are left out: their times come from elsewhere, or lag.
  // The magic numbers as the kernel defines them; older headers (the glibc 2.17 sysroot of
  // the release binaries) lack some of the names.
  constexpr std::array<unsigned long, 12> KNOWN{
      0xEF53UL,      // ext2, ext3 and ext4 share it
      0x58465342UL,  // XFS
      0x9123683EUL,  // btrfs
      0x01021994UL,  // tmpfs
      0xF2F52010UL,  // F2FS
      0x794C7630UL,  // overlayfs
      0x52654973UL,  // ReiserFS
      0x2FC12FC1UL,  // ZFS
      0x3153464AUL,  // JFS
      0xCA451A4EUL,  // bcachefs
      0x3434UL,      // NILFS
      0x858458F6UL,  // ramfs
  };
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (std::ranges::find(KNOWN, type) != KNOWN.end()) return {};
  char hex[20];
  const auto [end, error] = std::to_chars(hex, hex + sizeof hex, type, 16);
  (void)error;
  return std::unexpected(
      FastPathRefusal{RefusalReason::file_system,
                      "directory times are not known to follow their entries on file system type 0x" +
                          std::string(hex, end)});
}

std::optional<FastPathRefusal> first_refusal(const std::optional<GitVersion>& git, const FastPathConfig& config) {
  if (!git || *git < FAST_PATH_MIN_GIT) {
    return FastPathRefusal{RefusalReason::git_too_old,
                           "the untracked cache serves status.showUntrackedFiles=all from git 2.37"};
  }
  if (config.own_fsmonitor) return FastPathRefusal{RefusalReason::own_fsmonitor, "the repository sets core.fsmonitor"};
  if (config.split_index) return FastPathRefusal{RefusalReason::split_index, "the repository sets core.splitIndex"};
  if (config.index_hook) {
    return FastPathRefusal{RefusalReason::configured_hook, "the configuration names a hook for post-index-change"};
  }
  return std::nullopt;
}

}  // namespace tarnel::watch
