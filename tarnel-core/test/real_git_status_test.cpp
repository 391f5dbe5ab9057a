// The parser against what an installed git really writes, in small repositories made here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarnel/status.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs `argv` in `dir` with a fixed environment and returns its exit status and standard output.
RunResult run(const fs::path& dir, const std::vector<std::string>& argv, const fs::path& home) {
  const std::string home_entry = "HOME=" + home.string();
  const char* const path_value = std::getenv("PATH");
  const std::string path_entry = std::string("PATH=") + (path_value ? path_value : "/usr/bin:/bin");
  std::vector<const char*> envp = {home_entry.c_str(), path_entry.c_str(), "GIT_CONFIG_NOSYSTEM=1",
                                   "LC_ALL=C", nullptr};
  std::vector<const char*> args;
  for (const std::string& arg : argv) {
    args.push_back(arg.c_str());
  }
  args.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  const std::string dir_text = dir.string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (chdir(dir_text.c_str()) != 0 || dup2(null_fd, 0) < 0 || dup2(fds[1], 1) < 0 ||
        dup2(null_fd, 2) < 0) {
      _exit(126);
    }
    execvpe(args[0], const_cast<char* const*>(args.data()), const_cast<char* const*>(envp.data()));
    _exit(127);
  }
  close(fds[1]);
  RunResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

class RealGitStatusTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(TARNEL_TEST_TMPDIR);
    std::string pattern = std::string(TARNEL_TEST_TMPDIR) + "/real-git-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    repo_ = root_ / "repo";
    fs::create_directories(repo_);
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A git command that must succeed; returns its standard output.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@t"});
    const RunResult result = run(repo_, args, root_);
    EXPECT_EQ(result.status, 0) << "git " << testing::PrintToString(args);
    return result.out;
  }

  void write(const std::string& relative, const std::string& content) {
    const fs::path file = repo_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  std::string head_id() {
    std::string id = git({"rev-parse", "HEAD"});
    while (!id.empty() && id.back() == '\n') {
      id.pop_back();
    }
    return id;
  }

  std::string status_output() {
    return git({"status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind",
                "-z"});
  }

  WorktreeState status() {
    const std::string raw = status_output();
    auto parsed = parse_status_output(raw);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message) << " for "
                                    << testing::PrintToString(raw);
    return parsed ? std::move(*parsed) : WorktreeState{};
  }

  fs::path root_;
  fs::path repo_;
};

std::vector<std::string> sorted(const PathList& list) {
  std::vector<std::string> paths(list.begin(), list.end());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(RealGitStatusTest, NoCommitsWithUntrackedNamesOfEveryKind) {
  git({"init", "-q", "-b", "main"});
  write("with space.txt", "a");
  write("dir/nested file.txt", "b");
  write("d\xC3\xBC/\xC3\xBCn\xC3\xAF \xE2\x82\xAC.txt", "c");
  write(" leading and trailing ", "d");
  write("bad\xFFname", "e");
  write(".gitignore", "*.o\n");
  write("ignored.o", "f");

  const WorktreeState state = status();
  EXPECT_FALSE(state.head.has_value());
  EXPECT_EQ(state.branch, "main");
  EXPECT_EQ(state.dirty_count, 6U);
  EXPECT_EQ(sorted(state.paths),
            sorted({"with space.txt", "dir/nested file.txt", "d\xC3\xBC/\xC3\xBCn\xC3\xAF \xE2\x82\xAC.txt",
                    " leading and trailing ", "bad\xEF\xBF\xBDname", ".gitignore"}));
}

TEST_F(RealGitStatusTest, CleanTreeFingerprintIsDigestOfTheRawOutput) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "a");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "one"});

  const std::string raw = status_output();
  const auto parsed = parse_status_output(raw);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->dirty_count, 0U);
  EXPECT_TRUE(parsed->paths.empty());
  EXPECT_EQ(parsed->head, head_id());
  EXPECT_EQ(parsed->branch, "main");

  std::ofstream(root_ / "raw", std::ios::binary) << raw;
  const RunResult digest = run(root_, {"sha256sum", "raw"}, root_);
  ASSERT_EQ(digest.status, 0);
  EXPECT_EQ(parsed->status_fingerprint, digest.out.substr(0, 64));
}

TEST_F(RealGitStatusTest, StagedRenameAndOtherChanges) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "some content long enough to be recognised as the same file\n");
  write("b.txt", "b\n");
  write("c.txt", "c\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "one"});
  git({"mv", "a.txt", "renamed a.txt"});
  write("b.txt", "b changed\n");
  git({"rm", "-q", "c.txt"});
  write("d.txt", "d\n");
  git({"add", "d.txt"});
  write("new dir/u.txt", "u\n");

  const WorktreeState state = status();
  EXPECT_EQ(state.head, head_id());
  EXPECT_EQ(state.branch, "main");
  EXPECT_EQ(state.dirty_count, 5U) << "a rename counts once";
  ASSERT_EQ(state.paths.size(), 6U) << "a rename adds its path and its source";
  const auto renamed = std::find(state.paths.begin(), state.paths.end(), "renamed a.txt");
  ASSERT_NE(renamed, state.paths.end());
  ASSERT_NE(renamed + 1, state.paths.end());
  EXPECT_EQ(*(renamed + 1), "a.txt") << "the source follows the new path";
  EXPECT_EQ(sorted(state.paths),
            sorted({"renamed a.txt", "a.txt", "b.txt", "c.txt", "d.txt", "new dir/u.txt"}));
}

TEST_F(RealGitStatusTest, MergeConflictIsAnUnmergedEntry) {
  git({"init", "-q", "-b", "main"});
  write("f.txt", "base\n");
  write("g.txt", "g\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "base"});
  git({"checkout", "-q", "-b", "other"});
  write("f.txt", "other\n");
  git({"commit", "-q", "-am", "other"});
  git({"checkout", "-q", "main"});
  write("f.txt", "main\n");
  git({"commit", "-q", "-am", "main"});
  const std::string main_id = head_id();
  const RunResult merge =
      run(repo_, {"git", "-c", "user.name=t", "-c", "user.email=t@t", "merge", "-q", "other"}, root_);
  ASSERT_NE(merge.status, 0) << "the merge was meant to conflict";

  const WorktreeState state = status();
  EXPECT_EQ(state.head, main_id);
  EXPECT_EQ(state.branch, "main");
  EXPECT_EQ(state.dirty_count, 1U);
  EXPECT_EQ(state.paths, PathList{"f.txt"});
}

TEST_F(RealGitStatusTest, DetachedHeadHasNoBranch) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "a");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "one"});
  git({"checkout", "-q", "--detach"});
  write("a.txt", "changed");

  const WorktreeState state = status();
  EXPECT_EQ(state.head, head_id());
  EXPECT_FALSE(state.branch.has_value());
  EXPECT_EQ(state.dirty_count, 1U);
  EXPECT_EQ(state.paths, PathList{"a.txt"});
}

TEST_F(RealGitStatusTest, Sha256RepositoryHas64DigitIds) {
  git({"init", "-q", "-b", "trunk", "--object-format=sha256"});
  write("a.txt", "a");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "one"});
  write("a.txt", "changed");

  const WorktreeState state = status();
  ASSERT_TRUE(state.head.has_value());
  EXPECT_EQ(state.head->size(), 64U);
  EXPECT_EQ(state.head, head_id());
  EXPECT_EQ(state.branch, "trunk");
  EXPECT_EQ(state.paths, PathList{"a.txt"});
}

}  // namespace
}  // namespace tarnel
