#include "support/fake_git.hpp"

#include <utility>

namespace tarnel::test {

FakeGit::FakeGit(std::string_view body) : bin_(dir_.file("bin")) {
  make_dir(bin_);
  std::string script = "#!/bin/sh\nOUT='" + dir_.path() + "'\n";
  script += body;
  script += "\n";
  write_file(bin_ + "/git", script, 0755);
}

void FakeGit::put(std::string_view name, std::string_view bytes) const {
  write_file(out(name), bytes);
}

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

}  // namespace tarnel::test
