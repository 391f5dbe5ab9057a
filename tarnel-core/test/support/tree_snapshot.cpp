/*
 * Records the state of a directory tree for a test to compare before and after an action. The
 * recursive walk leaves out the root, so that is added separately.
 */
#include "support/tree_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.hpp"

namespace tarnel::test {

TreeSnapshot snapshot_tree(const std::string& root) {
  TreeSnapshot entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st{};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    // Only regular files are read; a symbolic link is described by its own lstat data.
    const std::size_t content = S_ISREG(st.st_mode) ? std::hash<std::string>{}(read_file(entry.path().string())) : 0;
    entries[entry.path().string()] = {st.st_mode, static_cast<long long>(st.st_size),
                                      static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, content};
  }
  struct stat st{};
  EXPECT_EQ(::lstat(root.c_str(), &st), 0);
  entries[root] = {st.st_mode, 0, static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, 0};
  return entries;
}

}  // namespace tarnel::test
