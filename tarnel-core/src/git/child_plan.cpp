// The child plan: the program's candidate paths, argv and envp, prepared before the child
// exists so that it never allocates.

#include "git/child_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnel {
namespace {

bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

std::string search_path(const EnvList& env) {
  const std::string* path = nullptr;
  for (const auto& pair : env) {
    if (pair.name == "PATH") path = &pair.value;  // the child sees the last one
  }
  if (path != nullptr) return *path;
  // execvp's fallback when the environment has no PATH.
  std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string fallback(size, '\0');
  ::confstr(_CS_PATH, fallback.data(), size);
  fallback.resize(size - 1);
  return fallback;
}

// Calls `visit(element)` for each element of PATH, in order; an empty one means the current
// directory, as for execvp, which the child has by then changed to the working tree.
template <class Visit>
void for_each_path_element(std::string_view path, Visit&& visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(':', start);
    visit(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// The child is a mapping from name to value: a later pair replaces an earlier one. Returns
// the indices of the pairs it sees, in order. A name that is empty or holds "=" cannot be
// expressed in an environment block (it would smuggle "NAME=" past the scrub list), so such
// pairs are left out.
std::vector<std::size_t> environment_pairs(const EnvList& env) {
  std::vector<std::size_t> kept;
  kept.reserve(env.size());
  for (std::size_t i = 0; i < env.size(); ++i) {
    const auto& name = env[i].name;
    if (!name.empty() && name.find('=') == std::string::npos) kept.push_back(i);
  }
  // By name, equal names in their order; then only the last of each name stays.
  std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    const int order = env[a].name.compare(env[b].name);
    return order != 0 ? order < 0 : a < b;
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i + 1 < kept.size() && env[kept[i + 1]].name == env[kept[i]].name) continue;
    kept[out++] = kept[i];
  }
  kept.resize(out);
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

std::expected<ChildPlan, SpawnError> plan_child(const GitCommand& cmd) {
  bool nul = has_nul(cmd.working_directory) || has_nul(cmd.program);
  for (const auto& arg : cmd.args) nul = nul || has_nul(arg);
  for (const auto& pair : cmd.env) nul = nul || has_nul(pair.name) || has_nul(pair.value);
  if (nul) return std::unexpected(SpawnError{.nul_byte = true});

  ChildPlan plan;
  const bool searched = cmd.program.find('/') == std::string::npos;
  const std::string path = searched ? search_path(cmd.env) : std::string();
  const std::vector<std::size_t> pairs = environment_pairs(cmd.env);

  // Sized first, so that the text never moves under the pointers taken into it.
  std::size_t size = searched ? 0 : cmd.program.size() + 1;
  std::size_t candidate_count = searched ? 0 : 1;
  if (searched) {
    for_each_path_element(path, [&](std::string_view element) {
      size += element.size() + 1 + cmd.program.size() + 1;
      ++candidate_count;
    });
  }
  for (const std::size_t i : pairs) size += cmd.env[i].name.size() + 1 + cmd.env[i].value.size() + 1;
  plan.text.reserve(size);
  auto start_entry = [&plan] { return plan.text.data() + plan.text.size(); };
  auto append = [&plan](std::string_view bytes) { plan.text.insert(plan.text.end(), bytes.begin(), bytes.end()); };
  auto end_entry = [&plan] { plan.text.push_back('\0'); };

  plan.candidates.reserve(candidate_count);
  if (searched) {
    for_each_path_element(path, [&](std::string_view element) {
      plan.candidates.push_back(start_entry());
      if (!element.empty()) {
        append(element);
        if (element.back() != '/') plan.text.push_back('/');
      }
      append(cmd.program);
      end_entry();
    });
  } else {
    plan.candidates.push_back(start_entry());
    append(cmd.program);
    end_entry();
  }
  plan.envp.reserve(pairs.size() + 1);
  for (const std::size_t i : pairs) {
    plan.envp.push_back(start_entry());
    append(cmd.env[i].name);
    plan.text.push_back('=');
    append(cmd.env[i].value);
    end_entry();
  }
  plan.envp.push_back(nullptr);
  plan.argv.reserve(cmd.args.size() + 2);
  plan.argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& arg : cmd.args) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  plan.directory = cmd.working_directory.c_str();
  plan.parent = ::getpid();
  return plan;
}

}  // namespace tarnel
