// Feeds arbitrary bytes to the splice as a last output, a delta output and items, and checks what
// must hold for every input beyond "no crash": a splice begins with the delta's headers, holds no
// more than both outputs, and is its own fixed point: spliced again with the same delta and
// items it is unchanged, whatever the items' order or repetitions. The items are also taken for
// the journal's paths: the pathspec made of them is sorted, holds each path, no item below
// another, no more than the ceiling, and splits no pair of the last output.
//
// The input is "<last>\n--\n<delta>\n--\n<item>\n<item>...". Built with the fuzz preset
// (`cmake --build build/fuzz --target status_splice_fuzz`); run as build/fuzz/fuzz/status_splice_fuzz
// CORPUS_DIR.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "watch/reads/delta_items.hpp"
#include "watch/reads/status_splice.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

constexpr std::string_view SEPARATOR = "\n--\n";

std::string_view take_part(std::string_view& rest) {
  const std::size_t at = rest.find(SEPARATOR);
  const std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + SEPARATOR.size());
  return part;
}

std::string headers_of(std::string_view output) {
  std::string headers;
  while (output.starts_with('#')) {
    const std::size_t nul = output.find('\0');
    if (nul == std::string_view::npos) break;
    headers.append(output.substr(0, nul + 1));
    output.remove_prefix(nul + 1);
  }
  return headers;
}

bool at_or_below(std::string_view path, std::string_view item) {
  return path == item || (path.starts_with(item) && path.size() > item.size() && path[item.size()] == '/');
}

void check_pathspec(std::string_view last, const std::vector<std::string>& changed) {
  for (const auto mode : {tarnel::UntrackedFiles::all, tarnel::UntrackedFiles::normal}) {
    const auto items = tarnel::watch::delta_pathspec(last, changed, false, mode);
    if (!items) {
      check(!tarnel::watch::as_str(items.error()).empty());
      continue;
    }
    check(items->size() <= tarnel::watch::DELTA_ITEM_CEILING);
    check(std::ranges::is_sorted(*items));
    for (const std::string& item : *items) {
      check(tarnel::watch::is_item_path(item));
      for (const std::string& other : *items) check(&item == &other || !at_or_below(item, other));
    }
    for (std::string_view path : changed) {
      if (path.ends_with('/')) path.remove_suffix(1);
      check(std::ranges::any_of(*items, [&](const std::string& item) { return at_or_below(path, item); }));
    }
    const auto spliced = tarnel::watch::splice_status(last, headers_of(last), *items);
    check(spliced || spliced.error() != tarnel::watch::SpliceRefusal::pair_split);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view last = take_part(rest);
  const std::string_view delta = take_part(rest);
  std::vector<std::string> items;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    items.emplace_back(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }

  check_pathspec(last, items);
  const auto spliced = tarnel::watch::splice_status(last, delta, items);
  if (!spliced) {
    check(!tarnel::watch::as_str(spliced.error()).empty());
    return 0;
  }
  check(spliced->size() <= last.size() + delta.size());
  check(spliced->starts_with(headers_of(delta)));

  std::vector<std::string> shuffled = items;
  std::ranges::reverse(shuffled);
  if (!shuffled.empty()) shuffled.push_back(shuffled.front());
  const auto again = tarnel::watch::splice_status(*spliced, delta, shuffled);
  check(again.has_value() && *again == *spliced);
  return 0;
}
