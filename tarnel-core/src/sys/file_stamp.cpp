/*
 * Takes stamps of files and compares them field by field, so that a caller can tell whether a file
 * changed.
 */
#include "sys/file_stamp.hpp"

namespace tarnel {

bool operator==(const FileStamp& a, const FileStamp& b) noexcept {
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

FileStamp stamp_of(const std::string& path) {
  struct stat st{};
  // Any failure of stat gives the default stamp, so two failed lookups compare equal.
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return stamp_of(st);
}

}  // namespace tarnel
