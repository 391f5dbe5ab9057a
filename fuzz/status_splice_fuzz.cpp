// Feeds arbitrary bytes to the splice as a last output, a delta output and items, and checks what
// must hold for every input beyond "no crash": a splice begins with the delta's headers, holds no
// more than both outputs, and is its own fixed point: spliced again with the same delta and
// items it is unchanged, whatever the items' order or repetitions.
//
// The input is "<last>\n--\n<delta>\n--\n<item>\n<item>...".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
