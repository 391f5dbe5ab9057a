#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "tarnel/read.hpp"

namespace tarnel::test {

using namespace std::string_view_literals;

// The smallest stream the parser accepts: a repository without commits on branch main.
inline constexpr std::string_view MINIMAL_STATUS = "# branch.oid (initial)\0# branch.head main\0"sv;

// A temporary directory holding bin/git, a /bin/sh script, and scratch files for it.
// The script finds only itself on PATH, so it names every other program by absolute
// path. Its shell variable OUT (not exported) names the scratch directory.
class FakeGit {
 public:
  explicit FakeGit(std::string_view body);

  const std::string& bin_dir() const noexcept { return bin_; }
  const std::string& out_dir() const noexcept { return dir_.path(); }
  std::string out(std::string_view name) const { return dir_.file(name); }
  // Puts `bytes` into the scratch directory, for the script to cat.
  void put(std::string_view name, std::string_view bytes) const;

  // PATH holding only this git, then `extra`.
  EnvList env(EnvList extra = {}) const;
  ReadOptions options(std::chrono::nanoseconds timeout = std::chrono::seconds(30),
                      std::size_t max_output_bytes = 268435456) const;

 private:
  TempDir dir_;
  std::string bin_;
};

// A fake git whose every run says it started (started.<pid>) and then blocks until the test
// lets that one go or all of them (a minute at most, so that it never outlives a test that
// died), then writes a minimal status. All still held are let go on destruction.
class HeldGit {
 public:
  HeldGit();
  ~HeldGit();
  HeldGit(const HeldGit&) = delete;
  HeldGit& operator=(const HeldGit&) = delete;

  const FakeGit& git() const noexcept { return git_; }
  ReadOptions options() const { return git_.options(); }
  std::size_t started() const;
  // Lets exactly one started run finish, so that exactly one process slot comes free.
  bool let_one_go() const;
  void let_all_go() const;

 private:
  FakeGit git_;
};

}  // namespace tarnel::test
