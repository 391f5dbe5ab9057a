#include "read/operation.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tarnel {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// A step file holds one decimal number and a newline; anything else gives no number, and a
// file gone meanwhile (the step just finished) too.
std::optional<std::uint32_t> step_number(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(32, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Operation without_steps(OperationKind kind) {
  return Operation{.kind = kind, .step = std::nullopt, .total = std::nullopt};
}

Operation with_steps(OperationKind kind, const fs::path& step, const fs::path& total) {
  return Operation{.kind = kind, .step = step_number(step), .total = step_number(total)};
}

// What a stopped sequence of picks or reverts does next: the first command of
// sequencer/todo, as git reads it to say "Cherry-pick currently in progress" after a
// conflicted pick of several was committed (CHERRY_PICK_HEAD is gone then). "p" is short
// for pick; revert has no short form.
std::optional<OperationKind> sequencer_kind(const fs::path& todo) {
  std::ifstream file(todo, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(256, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  std::string_view rest(text);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
  const auto word_end = rest.find_first_of(" \t");
  if (word_end == std::string_view::npos) return std::nullopt;
  const std::string_view command = rest.substr(0, word_end);
  if (command == "pick" || command == "p") return OperationKind::cherry_pick;
  if (command == "revert") return OperationKind::revert;
  return std::nullopt;
}

}  // namespace

// The order decides when two are in progress at once: a rebase or am is what the user is
// in while a merge, cherry-pick or revert happens inside it (rebase --rebase-merges stops
// with MERGE_HEAD), and bisect can run under any of them.
std::optional<Operation> find_operation(std::string_view git_dir) {
  const fs::path dir(git_dir);
  if (const fs::path apply = dir / "rebase-apply"; present(apply)) {
    // git am and the apply backend of rebase share the directory; am marks it.
    const OperationKind kind = present(apply / "applying") ? OperationKind::am : OperationKind::rebase;
    return with_steps(kind, apply / "next", apply / "last");
  }
  if (const fs::path merge = dir / "rebase-merge"; present(merge)) {
    const OperationKind kind = present(merge / "interactive") ? OperationKind::rebase_interactive
                                                              : OperationKind::rebase;
    return with_steps(kind, merge / "msgnum", merge / "end");
  }
  if (present(dir / "MERGE_HEAD")) return without_steps(OperationKind::merge);
  if (present(dir / "CHERRY_PICK_HEAD")) return without_steps(OperationKind::cherry_pick);
  if (present(dir / "REVERT_HEAD")) return without_steps(OperationKind::revert);
  if (const auto kind = sequencer_kind(dir / "sequencer" / "todo")) return without_steps(*kind);
  if (present(dir / "BISECT_LOG")) return without_steps(OperationKind::bisect);
  return std::nullopt;
}

}  // namespace tarnel
