/*
 * Stands in for git with a shell script in a temporary directory, which env and options make the
 * only entry on PATH. HeldGit and its script talk through marker files there: the script creates
 * started.<pid>, the test answers with go.<pid> or go.
 */
#include "support/fake_git.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::test {

// dir_ is declared before bin_, so it already exists here.
FakeGit::FakeGit(std::string_view body) : bin_(dir_.file("bin")) {
  make_dir(bin_);
  std::string script = "#!/bin/sh\nOUT='" + dir_.path() + "'\n";
  script += body;
  script += "\n";
  write_file(bin_ + "/git", script, 0755);
}

void FakeGit::put(std::string_view name, std::string_view bytes) const { write_file(out(name), bytes); }

EnvList FakeGit::env(EnvList extra) const {
  EnvList env{{"PATH", bin_}};
  for (EnvPair& pair : extra) env.push_back(std::move(pair));
  return env;
}

ReadOptions FakeGit::options(std::chrono::nanoseconds timeout, std::size_t max_output_bytes) const {
  ReadOptions options;
  options.env = env();
  options.timeout = timeout;
  options.max_output_bytes = max_output_bytes;
  return options;
}

// The wait ends by itself after 3000 sleeps of 0.02 s, about 60 s.
HeldGit::HeldGit()
    : git_(
          "/bin/touch \"$OUT/started.$$\"\n"
          "i=0; while [ ! -e \"$OUT/go.$$\" ] && [ ! -e \"$OUT/go\" ] && [ $i -lt 3000 ]; do\n"
          "  /bin/sleep 0.02; i=$((i+1))\n"
          "done\n"
          "/bin/cat \"$OUT/status\"") {
  git_.put("status", MINIMAL_STATUS);
}

HeldGit::~HeldGit() { let_all_go(); }

std::size_t HeldGit::started() const { return count_entries(git_.out_dir(), "started."); }

bool HeldGit::let_one_go() const {
  for (const std::string& name : entries(git_.out_dir(), "started.")) {
    const std::string go = git_.out("go." + name.substr(std::string_view("started.").size()));
    // Started markers stay after a run is released, so its go file is what keeps it from being
    // picked twice.
    if (file_exists(go)) continue;
    write_file(go, "");
    return true;
  }
  return false;
}

void HeldGit::let_all_go() const { write_file(git_.out("go"), ""); }

}  // namespace tarnel::test
