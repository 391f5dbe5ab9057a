// Feeds arbitrary bytes to the status parser and checks what must hold for every input, beyond
// "no crash": the shape of a success, the shape of a failure, and the text helpers it relies on.
// The same bytes are parsed with details too: accepted or rejected alike, the same state besides
// them, and details equal to what a plain re-reading of the accepted records finds. And the
// stream parse of the same bytes cut into pieces gives exactly the outcome of the whole, at cut
// points read from the input's last bytes, so that mutating those bytes moves the cuts.

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read/status.hpp"
#include "support/entries.hpp"
#include "support/status_pieces.hpp"
#include "sys/text.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// On an accepted input every record that begins with "2" is a rename or copy, except the source
// records that follow one; a plain scan can therefore count them without parsing.
std::size_t count_renames(std::string_view input) {
  std::size_t renames = 0;
  bool skip_next = false;
  std::string_view body = input.substr(0, input.size() - 1);
  for (;;) {
    const std::size_t nul = body.find('\0');
    const std::string_view record = body.substr(0, nul);
    if (skip_next) {
      skip_next = false;
    } else if (record.starts_with('2')) {
      ++renames;
      skip_next = true;
    }
    if (nul == std::string_view::npos) {
      return renames;
    }
    body.remove_prefix(nul + 1);
  }
}

std::string independent_sha256_hex(std::string_view input) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::string hex;
  constexpr std::string_view DIGITS = "0123456789abcdef";
  for (const unsigned char byte : digest) {
    hex += DIGITS[byte >> 4U];
    hex += DIGITS[byte & 0x0FU];
  }
  return hex;
}

void check_state(std::string_view input, const tarnel::WorktreeState& state) {
  check(!input.empty() && input.back() == '\0');
  check(state.paths.size() == std::size_t{state.dirty_count} + count_renames(input));
  for (std::string_view path : state.paths) {
    check(!path.empty());
    check(tarnel::is_valid_utf8(path));
  }
  check(state.status_fingerprint.size() == 64 && is_lower_hex(state.status_fingerprint));
  check(state.status_fingerprint == independent_sha256_hex(input));
  if (state.head) {
    check((state.head->size() == 40 || state.head->size() == 64) && is_hex(*state.head));
  }
  if (state.branch) {
    check(!state.branch->empty() && *state.branch != "(detached)");
    check(tarnel::is_valid_utf8(*state.branch));
  }
}

std::vector<std::string_view> split_records(std::string_view input) {
  std::vector<std::string_view> records;
  std::string_view body = input.substr(0, input.size() - 1);
  for (;;) {
    const std::size_t nul = body.find('\0');
    records.push_back(body.substr(0, nul));
    if (nul == std::string_view::npos) {
      return records;
    }
    body.remove_prefix(nul + 1);
  }
}

// The first `count` space-separated fields of an accepted tracked record, and the path after them.
std::vector<std::string_view> split_fields(std::string_view record, std::size_t count) {
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t space = record.find(' ');
    fields.push_back(record.substr(0, space));
    record.remove_prefix(space + 1);
  }
  fields.push_back(record);
  return fields;
}

// What one entry of an accepted stream must read back as.
struct ExpectedEntry {
  tarnel::EntryKind kind;
  std::string_view path;
  std::string_view from;
  std::string_view xy;
  std::string_view sub;
  std::string_view score;
};

void check_path(const tarnel::StatusDetails& details, std::size_t entry, bool from, std::string_view text,
                std::string_view raw) {
  check(text == tarnel::lossy_utf8(raw));
  const std::optional<std::string_view> bytes = tarnel::test::entry_path_bytes(details, entry, from);
  if (tarnel::is_valid_utf8(raw)) {
    check(!bytes.has_value());
  } else {
    check(bytes.has_value() && *bytes == raw);
  }
}

void check_details(std::string_view input, const tarnel::WorktreeState& state) {
  check(state.details.has_value());
  const tarnel::StatusDetails& details = *state.details;

  // A re-reading of the records, trusting that they are well-formed since the parse said so.
  std::vector<ExpectedEntry> expected;
  std::optional<std::string_view> upstream;
  std::optional<bool> in_sync;
  const std::vector<std::string_view> records = split_records(input);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    switch (record.front()) {
      case '#':
        if (record.starts_with("# branch.upstream ") && !upstream && record.size() > 18) {
          upstream = record.substr(18);
        } else if (record.starts_with("# branch.ab ") && !in_sync) {
          in_sync = record.substr(12) == "+0 -0";
        }
        break;
      case '?':
      case '!':
        expected.push_back({record.front() == '?' ? tarnel::EntryKind::untracked : tarnel::EntryKind::ignored,
                            record.substr(2),
                            {},
                            {},
                            {},
                            {}});
        break;
      case '1': {
        const auto f = split_fields(record, 8);
        expected.push_back({tarnel::EntryKind::changed, f[8], {}, f[1], f[2], {}});
        break;
      }
      case '2': {
        const auto f = split_fields(record, 9);
        const auto kind = f[8][0] == 'R' ? tarnel::EntryKind::renamed : tarnel::EntryKind::copied;
        expected.push_back({kind, f[9], records[i + 1], f[1], f[2], f[8]});
        ++i;
        break;
      }
      case 'u': {
        const auto f = split_fields(record, 10);
        expected.push_back({tarnel::EntryKind::unmerged, f[10], {}, f[1], f[2], {}});
        break;
      }
      default:
        check(false);
    }
  }

  check(details.entries.size() == expected.size());
  check(details.upstream.has_value() == upstream.has_value());
  if (upstream) {
    check(*details.upstream == tarnel::lossy_utf8(*upstream));
  }
  check(details.upstream_in_sync == in_sync);

  std::size_t counted = 0;
  std::size_t invalid = 0;
  std::size_t next_path = 0;
  std::size_t next_ignored = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const tarnel::StatusEntry& entry = details.entries[i];
    const ExpectedEntry& e = expected[i];
    check(entry.kind == e.kind);
    const bool has_source = e.kind == tarnel::EntryKind::renamed || e.kind == tarnel::EntryKind::copied;
    if (e.kind == tarnel::EntryKind::ignored) {
      check(entry.path == next_ignored++);
    } else {
      ++counted;
      check(entry.path == next_path);
      next_path += has_source ? 2 : 1;
    }
    check_path(details, i, false, tarnel::test::entry_path(state, i), e.path);
    invalid += tarnel::is_valid_utf8(e.path) ? 0 : 1;
    if (has_source) {
      check_path(details, i, true, tarnel::test::entry_from(state, i), e.from);
      invalid += tarnel::is_valid_utf8(e.from) ? 0 : 1;
      unsigned score = 0;
      for (const char c : e.score.substr(1)) {
        score = score * 10 + static_cast<unsigned>(c - '0');
      }
      check(entry.score == score);
    } else {
      check(tarnel::test::entry_from(state, i).empty());
      check(!tarnel::test::entry_path_bytes(details, i, true).has_value());
      check(entry.score == 0);
    }
    if (e.xy.empty()) {
      check(entry.index == '\0' && entry.worktree == '\0' && !entry.submodule);
    } else {
      check(entry.index == e.xy[0] && entry.worktree == e.xy[1]);
      check(entry.submodule.has_value() == (e.sub[0] == 'S'));
      if (entry.submodule) {
        check(entry.submodule->commit_changed == (e.sub[1] == 'C'));
        check(entry.submodule->tracked_changes == (e.sub[2] == 'M'));
        check(entry.submodule->untracked_changes == (e.sub[3] == 'U'));
      }
    }
  }
  check(counted == state.dirty_count);
  check(next_path == state.paths.size());
  check(next_ignored == details.ignored_paths.size());
  check(details.raw_keys.size() == invalid && details.raw_paths.size() == invalid);
  for (std::size_t i = 1; i < details.raw_keys.size(); ++i) {
    check(details.raw_keys[i - 1] < details.raw_keys[i]);
  }
}

void check_failure(const tarnel::ReadFailure& failure) {
  constexpr std::string_view PREFIX = "invalid git status output: ";
  check(failure.kind == tarnel::FailureKind::invalid_output);
  check(failure.message.starts_with(PREFIX) && failure.message.size() > PREFIX.size());
  check(failure.stderr_text.empty());
  check(!failure.exit_code.has_value());
}

void check_lossy(std::string_view input) {
  const std::string text = tarnel::lossy_utf8(input);
  check(tarnel::is_valid_utf8(text));
  check(tarnel::is_valid_utf8(input) == (text == input));
  const std::string_view trimmed = tarnel::trim_unicode_whitespace(text);
  check(tarnel::trim_unicode_whitespace(trimmed) == trimmed);
}

// Up to 15 cut offsets: the count from the last byte, each offset from the two before.
std::vector<std::size_t> cuts_from_tail(std::string_view input) {
  std::vector<std::size_t> cuts;
  std::size_t tail = input.size();
  if (tail == 0) {
    return cuts;
  }
  const std::size_t count = static_cast<unsigned char>(input[--tail]) % 16U;
  for (std::size_t i = 0; i < count && tail >= 2; ++i, tail -= 2) {
    const std::size_t raw = static_cast<std::size_t>(static_cast<unsigned char>(input[tail - 1])) << 8U |
                            static_cast<unsigned char>(input[tail - 2]);
    cuts.push_back(raw % (input.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

void check_every_cut(std::string_view input, tarnel::ParseOptions options, const auto& whole) {
  check(tarnel::test::parse_in_pieces(input, cuts_from_tail(input), options) == whole);
  if (input.size() <= 256) {
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < input.size(); ++i) every_byte.push_back(i);
    check(tarnel::test::parse_in_pieces(input, every_byte, options) == whole);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that ASan catches any read past the input's end.
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view input(owned);
  const auto result = tarnel::parse_status_output(input);
  if (result) {
    check_state(input, *result);
  } else {
    check_failure(result.error());
    if (input.empty() || input.back() != '\0') {
      check(result.error().message == "invalid git status output: missing final NUL");
    }
  }
  check(tarnel::parse_status_output(input) == result);

  const auto detailed = tarnel::parse_status_output(input, tarnel::ParseOptions{.details = true});
  check(detailed.has_value() == result.has_value());
  if (result) {
    check_details(input, *detailed);
    tarnel::WorktreeState stripped = *detailed;
    stripped.details.reset();
    check(stripped == *result);
  } else {
    check(detailed.error() == result.error());
  }
  // Counts only tally what the plain parse accepted: the same outcome besides them.
  const auto counted = tarnel::parse_status_output(input, tarnel::ParseOptions{.counts = true});
  check(counted.has_value() == result.has_value());
  if (result) {
    check(counted->counts.has_value() &&
          counted->counts->untracked + counted->counts->conflicted <= result->dirty_count);
    tarnel::WorktreeState stripped = *counted;
    stripped.counts.reset();
    check(stripped == *result);
  } else {
    check(counted.error() == result.error());
  }
  // So do ahead/behind and the stash count, from headers the plain parse skips.
  const tarnel::ParseOptions headers{.ahead_behind = true, .stash = true};
  const auto with_headers = tarnel::parse_status_output(input, headers);
  check(with_headers.has_value() == result.has_value());
  if (result) {
    check(with_headers->stash_count.has_value());
    tarnel::WorktreeState stripped = *with_headers;
    stripped.ahead_behind.reset();
    stripped.stash_count.reset();
    check(stripped == *result);
  } else {
    check(with_headers.error() == result.error());
  }
  check_every_cut(input, headers, with_headers);
  check_every_cut(input, tarnel::ParseOptions{.counts = true}, counted);
  check_every_cut(input, {}, result);
  check_every_cut(input, tarnel::ParseOptions{.details = true}, detailed);
  check_lossy(input);
  return 0;
}
