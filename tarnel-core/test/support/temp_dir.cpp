/*
 * Gives tests temporary directories, a noexec mount and small file helpers built on POSIX calls.
 * Creating a directory or writing a file throws with the errno text on failure, while reading,
 * listing and existence checks turn failure into an empty or false result.
 */
#include "support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::test {
namespace {

[[noreturn]] void fail_with_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // Zero tells nftw to go on, so one entry that cannot be removed does not stop the rest.
  return 0;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = "/tmp/tarnel-test.XXXXXX";
  // mkdtemp writes the final name over the X characters, so the buffer must be writable and is
  // copied only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) fail_with_errno("mkdtemp");
  path_ = pattern;
  if (::chmod(path_.c_str(), 0755) != 0) fail_with_errno("chmod " + path_);
}

// FTW_DEPTH visits a directory after its content, since only an empty one can be removed; FTW_PHYS
// keeps the walk from following symbolic links out of the tree.
TempDir::~TempDir() { ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

NoexecMount::NoexecMount() {
  mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=16m,mode=0700") ==
             0;
}

NoexecMount::~NoexecMount() {
  // Detaching works even while a file on the mount is open. It has to come before dir_ is
  // destroyed, which happens after this body.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  // Written to a side name and renamed, so that a script polling for the file never sees
  // it half written.
  const std::string side = path + ".partial";
  // The umask can clear bits of this mode, so fchmod sets it exactly before the rename.
  const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail_with_errno("open " + side);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail_with_errno("write " + side);
    }
    // write may take fewer bytes than asked for; the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(side.c_str(), path.c_str()) != 0) fail_with_errno("rename " + path);
}

void make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) fail_with_errno("mkdir " + path);
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool file_exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& directory, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_entries(const std::string& directory, std::string_view prefix) {
  return entries(directory, prefix).size();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnel::test
