/*
 * Builds small directory trees in temporary directories and checks what repository_sign answers
 * for a path inside them: some, none or unknown. The trees cover entries in the directory, above
 * it and below it, a start path that is a symbolic link, and paths that cannot be resolved or
 * read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <string_view>

#include "read/repository_probe.hpp"
#include "support/temp_dir.hpp"

namespace tarnel {
namespace {

using test::TempDir;

// mkdir makes one level, so parents must be made first. A failed ASSERT_EQ returns from this
// helper alone; the calling test carries on.
void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void make_file(const std::string& path) { std::ofstream(path) << "x\n"; }

// What repository_sign finds from `dir/a/b` with `entry` made at `where` (relative to dir):
// each entry git's discovery could take, of any type, at the directory or above it.
TEST(RepositorySignTest, AnyEntryGitCouldTakeOnTheWayUp) {
  struct Case {
    std::string_view name;
    std::string_view where;  // empty: nothing made
    bool directory;
    RepositorySign expected;
  };
  const std::array cases{
      Case{"nothing", "", false, RepositorySign::none},
      Case{"a .git directory at the top", ".git", true, RepositorySign::some},
      Case{"a .git file (a gitfile, or not one) at the top", ".git", false, RepositorySign::some},
      Case{"a .git directory in the directory itself", "a/b/.git", true, RepositorySign::some},
      Case{"a HEAD: a bare repository or a git directory", "a/HEAD", false, RepositorySign::some},
      Case{"a HEAD directory", "HEAD", true, RepositorySign::some},
      Case{"a .git below the directory does not count", "a/b/c/.git", true, RepositorySign::none},
      Case{"a look-alike name", "a/.gitx", true, RepositorySign::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const TempDir dir;
    make_dir(dir.file("a"));
    make_dir(dir.file("a/b"));
    // Made in every case, so that the entry placed below the start directory has a parent.
    make_dir(dir.file("a/b/c"));
    if (!c.where.empty()) {
      const std::string path = dir.file(c.where);
      if (c.directory) {
        make_dir(path);
      } else {
        make_file(path);
      }
    }
    EXPECT_EQ(repository_sign(dir.file("a/b")), c.expected);
  }
}

TEST(RepositorySignTest, ThroughALinkTheResolvedPathIsSearched) {
  const TempDir repo;
  const TempDir plain;
  make_dir(repo.file(".git"));
  make_dir(repo.file("sub"));
  ASSERT_EQ(::symlink(repo.file("sub").c_str(), plain.file("link").c_str()), 0);
  // The link's own parent holds no entry, as the next check shows, so this answer can come only
  // from following the link to repo/sub and going up from there.
  EXPECT_EQ(repository_sign(plain.file("link")), RepositorySign::some);
  EXPECT_EQ(repository_sign(plain.path()), RepositorySign::none);
}

TEST(RepositorySignTest, WhatCannotBeResolvedOrListedIsUnknown) {
  const TempDir dir;
  EXPECT_EQ(repository_sign(dir.file("missing")), RepositorySign::unknown);
  // The check above needs no permissions and has already run for root too.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a directory whatever its mode";
  make_dir(dir.file("closed"));
  make_dir(dir.file("closed/inner"));
  ASSERT_EQ(::chmod(dir.file("closed").c_str(), 0), 0);
  EXPECT_EQ(repository_sign(dir.file("closed/inner")), RepositorySign::unknown);
  // Gives the mode back so that the tree can be listed and removed again.
  ASSERT_EQ(::chmod(dir.file("closed").c_str(), 0755), 0);
}

}  // namespace
}  // namespace tarnel
