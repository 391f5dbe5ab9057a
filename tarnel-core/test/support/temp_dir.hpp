#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::test {

// A fresh directory under /tmp (mode 0755, so that an unprivileged user can reach what
// lies below it), removed with its whole content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// A tmpfs mounted noexec at a fresh directory, unmounted on destruction. Not mounted where
// this process may not mount one (not root, or in a namespace without that right).
class NoexecMount {
 public:
  NoexecMount();
  ~NoexecMount();
  NoexecMount(const NoexecMount&) = delete;
  NoexecMount& operator=(const NoexecMount&) = delete;

  bool mounted() const noexcept { return mounted_; }
  const std::string& path() const noexcept { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644);
void make_dir(const std::string& path, mode_t mode = 0755);
// Empty when the file cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Names of the entries of a directory that start with `prefix`, sorted.
std::vector<std::string> entries(const std::string& directory, std::string_view prefix);
// Entries of a directory whose names start with `prefix`.
std::size_t count_entries(const std::string& directory, std::string_view prefix);

// Polls `done` every few milliseconds; false when it did not hold within `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tarnel::test
