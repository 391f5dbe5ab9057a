#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

namespace tarnel {

// What identifies one version of a file: git replaces the index by a rename, so a new
// version has a new inode, and a rewrite in place changes the times.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  friend bool operator==(const FileStamp& a, const FileStamp& b) noexcept;
};
FileStamp stamp_of(const std::string& path);
FileStamp stamp_of(const struct stat& st);

}  // namespace tarnel
