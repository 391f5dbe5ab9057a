/*
 * Strict reader of the standard output of
 *
 *    git status --porcelain=v2 --branch --untracked-files=all --no-ahead-behind -z
 *
 * Accepted grammar:
 *
 *    <output>   ::= <record><eol> [<record><eol>]...
 *
 *    <record>   ::= # branch.oid <commit>
 *                 | # branch.head <head>
 *                 | # branch.upstream <upstream>     kept with details, else skipped
 *                 | # branch.ab <ab>                 kept with details or ahead/behind, else skipped
 *                 | # stash <stash>                  kept with the stash count, else skipped
 *                 | # <anything>                     other headers, skipped
 *                 | 1 <XY> <sub> <mH> <mI> <mW> <hH> <hI> <path>
 *                 | 2 <XY> <sub> <mH> <mI> <mW> <hH> <hI> <X><score> <path><eol><origPath>
 *                 | u <XY> <sub> <m1> <m2> <m3> <mW> <h1> <h2> <h3> <path>
 *                 | ? <path>
 *                 | ! <path>                         not counted; kept only with details
 *
 *    <commit>   ::= 40 or 64 hex digits, either case, kept as written
 *                 | the literal "(initial)" when the branch has no commit yet
 *    <head>     ::= <branch_name>, any non-empty bytes
 *                 | the literal "(detached)"
 *    <upstream> ::= any bytes; the first non-empty one is kept
 *    <ab>       ::= "+0 -0", in sync
 *                 | any other bytes ("+? -?" under --no-ahead-behind), not in sync;
 *                   the first one is kept, and git writes none when the upstream is gone;
 *                   ahead/behind keeps "+<n> -<n>" (decimal, each below 2^32) and only that
 *    <stash>    ::= any bytes; the first decimal one below 2^32 is kept
 *    <XY>       ::= two of . A C D M R T U
 *    <sub>      ::= N... | S<c><m><u>,  <c> ::= C | .   <m> ::= M | .   <u> ::= U | .
 *    <mH> <mI> <mW> <m1> <m2> <m3>
 *               ::= six octal digits
 *    <hH> <hI> <h1> <h2> <h3>
 *               ::= 40 or 64 hex digits, either case; each id chooses its length alone
 *    <X>        ::= R | C
 *    <score>    ::= one or more decimal digits, value at most 100
 *    <path> <origPath>
 *               ::= one or more bytes; spaces allowed, nothing quoted
 *    <eol>      ::= NUL
 *
 * Fields are separated by exactly one space; the path runs to the end of its record. Each
 * branch header occurs exactly once, anywhere in the stream. The first violation in stream
 * order is reported, and within a record the checks run field by field.
 *
 * With details, counts, ahead/behind or the stash count the parse accepts and rejects exactly
 * the same streams; it only keeps more of what it has already checked. The two parses are one template, so that the plain one carries
 * none of the extra work.
 */

#include "tarnel/status.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "status_counts.hpp"
#include "tarnel/text.hpp"

namespace tarnel {

namespace {

using Detail = std::string_view;

std::unexpected<ReadFailure> reject(Detail detail) {
  std::string message = "invalid git status output: ";
  message += detail;
  return std::unexpected(new_failure(FailureKind::invalid_output, message));
}

constexpr std::string_view OID_HEADER = "# branch.oid ";
constexpr std::string_view HEAD_HEADER = "# branch.head ";
constexpr std::string_view UPSTREAM_HEADER = "# branch.upstream ";
constexpr std::string_view AB_HEADER = "# branch.ab ";
constexpr std::string_view IN_SYNC = "+0 -0";
constexpr std::string_view STASH_HEADER = "# stash ";

// A decimal count that fits 32 bits; nothing else.
std::optional<std::uint32_t> decimal_u32(std::string_view text) noexcept {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "+<ahead> -<behind>", as git prints it when it counted.
std::optional<AheadBehind> ahead_behind_value(std::string_view text) noexcept {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || !text.starts_with('+') || text.substr(space + 1, 1) != "-") {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> ahead = decimal_u32(text.substr(1, space - 1));
  const std::optional<std::uint32_t> behind = decimal_u32(text.substr(space + 2));
  if (!ahead || !behind) return std::nullopt;
  return AheadBehind{*ahead, *behind};
}

// The checks below are branch-free per byte so that the compiler can vectorise them: object
// ids make up most of a tracked entry's metadata.
bool all_hex(std::string_view bytes) noexcept {
  unsigned bad = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const auto digit = static_cast<unsigned char>(byte - '0');
    const auto letter = static_cast<unsigned char>((byte | 0x20U) - 'a');
    bad |= static_cast<unsigned>(digit > 9) & static_cast<unsigned>(letter > 5);
  }
  return bad == 0;
}

bool all_octal(std::string_view bytes) noexcept {
  unsigned bad = 0;
  for (const char c : bytes) {
    bad |= static_cast<unsigned>((static_cast<unsigned char>(c) & 0xF8U) != 0x30U);
  }
  return bad == 0;
}

bool all_decimal(std::string_view bytes) noexcept {
  unsigned bad = 0;
  for (const char c : bytes) {
    bad |= static_cast<unsigned>(static_cast<unsigned char>(c - '0') > 9);
  }
  return bad == 0;
}

bool is_status_letter(char c) noexcept {
  return c == '.' || c == 'A' || c == 'C' || c == 'D' || c == 'M' || c == 'R' || c == 'T' ||
         c == 'U';
}

bool is_object_id(std::string_view field) noexcept {
  return (field.size() == 40 || field.size() == 64) && all_hex(field);
}

bool is_submodule_state(std::string_view field) noexcept {
  if (field.size() != 4) {
    return false;
  }
  if (field == "N...") {
    return true;
  }
  return field[0] == 'S' && (field[1] == 'C' || field[1] == '.') &&
         (field[2] == 'M' || field[2] == '.') && (field[3] == 'U' || field[3] == '.');
}

bool is_score(std::string_view field) noexcept {
  if (field.size() < 2 || (field[0] != 'R' && field[0] != 'C')) {
    return false;
  }
  const std::string_view digits = field.substr(1);
  if (!all_decimal(digits)) {
    return false;
  }
  // Leading zeros are allowed, so skip them before judging the magnitude.
  const std::size_t first_significant = digits.find_first_not_of('0');
  if (first_significant == std::string_view::npos) {
    return true;
  }
  const std::string_view significant = digits.substr(first_significant);
  return significant.size() < 3 || significant == "100";
}

// The value of a field that is_score accepted; leading zeros keep it at most 100.
std::uint8_t score_value(std::string_view field) noexcept {
  unsigned value = 0;
  for (const char c : field.substr(1)) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint8_t>(value);
}

// A field that is_submodule_state accepted.
std::optional<SubmoduleFlags> submodule_flags(std::string_view field) noexcept {
  if (field[0] != 'S') {
    return std::nullopt;
  }
  return SubmoduleFlags{field[1] == 'C', field[2] == 'M', field[3] == 'U'};
}

// Offset of the first space in `bytes`, or npos. Metadata fields are short, and eight bytes at a
// time without a library call is several times faster here than memchr.
std::size_t find_space(std::string_view bytes) noexcept {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    constexpr std::uint64_t SPACES = 0x2020202020202020ULL;
    for (; bytes.size() - i >= 8; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      const std::uint64_t x = word ^ SPACES;
      // Marks every zero byte of x; borrows can add false marks only above the first one,
      // which on little-endian is the lowest set bit.
      const std::uint64_t marks = (x - ONES) & ~x & HIGHS;
      if (marks != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
    }
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] == ' ') {
      return i;
    }
  }
  return std::string_view::npos;
}

// One metadata field. Unlike std::string_view it is trivially constructible, so the per-entry
// array of fields costs nothing to set up (clearing it showed in profiles).
struct Field {
  const char* start;
  std::size_t length;

  std::string_view view() const noexcept { return {start, length}; }
};

// Field rules of one tracked entry, in the order in which their failures take precedence.
// `fields` holds all metadata fields, position 0 being the entry letter.
std::optional<Detail> validate_entry_fields(std::span<const Field> fields, bool unmerged) noexcept {
  const std::string_view xy = fields[1].view();
  if (xy.size() != 2 || !is_status_letter(xy[0]) || !is_status_letter(xy[1])) {
    return "invalid index/worktree status";
  }
  if (!is_submodule_state(fields[2].view())) {
    return "invalid submodule state";
  }
  const std::size_t mode_count = unmerged ? 4 : 3;
  for (const Field& mode : fields.subspan(3, mode_count)) {
    if (mode.length != 6 || !all_octal(mode.view())) {
      return "invalid file mode";
    }
  }
  const std::size_t id_count = unmerged ? 3 : 2;
  for (const Field& id : fields.subspan(3 + mode_count, id_count)) {
    if (!is_object_id(id.view())) {
      return "invalid index object id";
    }
  }
  return std::nullopt;
}

// Hands out the NUL-separated records of the body (the input less its final NUL).
class RecordCursor {
 public:
  explicit RecordCursor(std::string_view body) noexcept
      : next_(body.data()), end_(body.data() + body.size()) {}

  std::optional<std::string_view> next() noexcept {
    if (finished_) {
      return std::nullopt;
    }
    const char* const start = next_;
    const auto remaining = static_cast<std::size_t>(end_ - start);
    const void* const nul = remaining == 0 ? nullptr : std::memchr(start, '\0', remaining);
    if (nul == nullptr) {
      finished_ = true;
      return std::string_view(start, remaining);
    }
    const char* const stop = static_cast<const char*>(nul);
    next_ = stop + 1;
    return std::string_view(start, static_cast<std::size_t>(stop - start));
  }

 private:
  const char* next_;
  const char* end_;
  bool finished_ = false;
};

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// The digest cannot fail for any input; an OpenSSL that cannot hash is as fatal as running out
// of memory, and a failure value here would wrongly blame git's output.
[[noreturn]] void digest_unavailable() noexcept { std::abort(); }

const EVP_MD* sha256_method() noexcept {
  // Fetched once: an implicit fetch on every digest costs a provider lookup per read.
  // No exit-time clean-up of OpenSSL's state: a worker thread may still be hashing while
  // the process exits. No configuration either: an openssl.cnf or an OPENSSL_CONF of the
  // host process naming a provider that fails to load would make every digest fail, and
  // SHA-256 needs nothing from it.
  static const EVP_MD* const METHOD = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  return METHOD;
}

std::string sha256_hex(std::string_view input) {
  const EVP_MD* const method = sha256_method();
  const std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> context(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  if (method == nullptr || !context || EVP_DigestInit_ex2(context.get(), method, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &digest_length) != 1 ||
      digest_length != 32) {
    digest_unavailable();
  }
  constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
  std::string hex(64, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    hex[2 * i] = HEX_DIGITS[digest[i] >> 4U];
    hex[2 * i + 1] = HEX_DIGITS[digest[i] & 0x0FU];
  }
  return hex;
}

// Half a million entries: each one must stay a few plain bytes.
static_assert(sizeof(StatusEntry) <= 16);

template <bool DETAILS>
class Parser {
 public:
  Parser(std::string_view body, std::uint32_t max_entries, ParseOptions options)
      : records_(body), max_entries_(max_entries), ahead_behind_(options.ahead_behind) {
    if (options.counts) state_.counts.emplace();
    if (options.stash) state_.stash_count.emplace(0);
    // Paths are at most the body's bytes unless invalid UTF-8 is replaced, so the text is
    // never moved while it grows.
    state_.paths.reserve_text(body.size());
    if constexpr (DETAILS) {
      // Room for records of 64 bytes on average: a tracked record alone is longer, so only a
      // stream of mostly short untracked paths grows the list. Growing a list of a million
      // entries showed as copies and page faults; room for body / 16 entries, a bound for
      // nearly every stream, was slower still once the allocator had raised its mmap threshold.
      state_.details.emplace().entries.reserve(body.size() / 64);
    }
  }

  std::expected<WorktreeState, ReadFailure> run(std::string_view input) {
    while (const std::optional<std::string_view> record = records_.next()) {
      if (const std::optional<Detail> detail = handle(*record)) {
        return reject(*detail);
      }
    }
    if (!oid_seen_ || !head_seen_) {
      return reject("missing branch headers");
    }
    state_.status_fingerprint = sha256_hex(input);
    return std::move(state_);
  }

 private:
  std::optional<Detail> handle(std::string_view record) {
    switch (record.empty() ? '\0' : record.front()) {
      case '#':
        if (record.starts_with(OID_HEADER)) {
          return object_id_header(record.substr(OID_HEADER.size()));
        }
        if (record.starts_with(HEAD_HEADER)) {
          return branch_header(record.substr(HEAD_HEADER.size()));
        }
        if (record.size() >= 2 && record[1] == ' ') {
          extra_header(record);
          if constexpr (DETAILS) {
            other_header(record);
          }
          return std::nullopt;
        }
        return "unknown entry type";
      case '1':
        return tracked_entry<'1'>(record);
      case '2':
        return tracked_entry<'2'>(record);
      case 'u':
        return tracked_entry<'u'>(record);
      case '?':
        if (record.size() < 3 || record[1] != ' ') {
          return "invalid untracked entry";
        }
        if constexpr (DETAILS) {
          add_entry(untracked_or_ignored(EntryKind::untracked, state_.paths.size()));
        }
        if (state_.counts) count_record(*state_.counts, '?', '.', '.', false);
        keep_path(record.substr(2));
        return count_entry();
      case '!':
        if (record.size() < 3 || record[1] != ' ') {
          return "invalid ignored entry";
        }
        if constexpr (DETAILS) {
          ignored_entry(record.substr(2));
        }
        return std::nullopt;
      default:
        return "unknown entry type";
    }
  }

  std::optional<Detail> object_id_header(std::string_view value) {
    if (oid_seen_) {
      return "duplicate branch object id";
    }
    if (value == "(initial)") {
      oid_seen_ = true;
      return std::nullopt;
    }
    if (!is_object_id(value)) {
      return "invalid branch object id";
    }
    oid_seen_ = true;
    state_.head.emplace(value);
    return std::nullopt;
  }

  std::optional<Detail> branch_header(std::string_view value) {
    if (value.empty() || head_seen_) {
      return "missing or duplicate branch name";
    }
    head_seen_ = true;
    if (value != "(detached)") {
      state_.branch.emplace();
      append_lossy_utf8(*state_.branch, value);
    }
    return std::nullopt;
  }

  // The headers of the counts asked for; as skipped ones, none may be rejected. Only the
  // first of each counts, as for details.
  void extra_header(std::string_view record) noexcept {
    if (ahead_behind_ && record.starts_with(AB_HEADER)) {
      ahead_behind_ = false;
      state_.ahead_behind = ahead_behind_value(record.substr(AB_HEADER.size()));
    } else if (state_.stash_count && !stash_seen_ && record.starts_with(STASH_HEADER)) {
      if (const std::optional<std::uint32_t> count = decimal_u32(record.substr(STASH_HEADER.size()))) {
        stash_seen_ = true;
        *state_.stash_count = *count;
      }
    }
  }

  // Headers that the plain parse skips unchecked, so nothing here may reject one.
  void other_header(std::string_view record) {
    StatusDetails& details = *state_.details;
    if (record.starts_with(UPSTREAM_HEADER)) {
      const std::string_view value = record.substr(UPSTREAM_HEADER.size());
      if (!details.upstream && !value.empty()) {
        details.upstream = lossy_utf8(value);
      }
    } else if (record.starts_with(AB_HEADER)) {
      if (!details.upstream_in_sync) {
        details.upstream_in_sync = record.substr(AB_HEADER.size()) == IN_SYNC;
      }
    }
  }

  void ignored_entry(std::string_view path) {
    StatusDetails& details = *state_.details;
    add_entry(untracked_or_ignored(EntryKind::ignored, details.ignored_paths.size()));
    if (!push_lossy_checked(details.ignored_paths, path)) {
      keep_raw_bytes(path, false);
    }
  }

  void add_entry(const StatusEntry& entry) { state_.details->entries.push_back(entry); }

  static StatusEntry untracked_or_ignored(EntryKind kind, std::size_t path) noexcept {
    StatusEntry entry;
    entry.path = path;
    entry.kind = kind;
    return entry;
  }

  // One instance per letter, so that the field count is a constant.
  template <char LETTER>
  std::optional<Detail> tracked_entry(std::string_view record) {
    constexpr std::size_t FIELD_COUNT = LETTER == '1' ? 8 : LETTER == '2' ? 9 : 10;
    std::array<Field, FIELD_COUNT> fields;
    std::string_view rest = record;
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
      if (rest.empty()) {
        return "incomplete tracked entry";
      }
      if (rest.front() == ' ') {
        return "empty metadata field";
      }
      const std::size_t space = find_space(rest);
      if (space == std::string_view::npos) {
        return "incomplete tracked entry";
      }
      fields[i] = Field{rest.data(), space};
      rest.remove_prefix(space + 1);
    }
    const std::string_view path = rest;
    if (path.empty()) {
      return "empty pathname";
    }
    if (fields[0].length != 1 || fields[0].start[0] != LETTER) {
      return "unknown entry type";
    }
    if (const std::optional<Detail> detail = validate_entry_fields(fields, LETTER == 'u')) {
      return detail;
    }
    if (state_.counts) count_record(*state_.counts, LETTER, fields[1].start[0], fields[1].start[1], fields[2].start[0] == 'S');
    if constexpr (LETTER == '2') {
      if (!is_score(fields[8].view())) {
        return "invalid rename/copy score";
      }
      // The source is the next record whatever it looks like: it is a path, not a record.
      const std::optional<std::string_view> source = records_.next();
      if (!source || source->empty()) {
        return "missing rename/copy source";
      }
      if constexpr (DETAILS) {
        const std::string_view score = fields[8].view();
        add_entry(tracked_details(score[0] == 'R' ? EntryKind::renamed : EntryKind::copied, fields,
                                  score_value(score)));
      }
      keep_path(path);
      keep_path(*source, true);
    } else {
      if constexpr (DETAILS) {
        add_entry(tracked_details(LETTER == '1' ? EntryKind::changed : EntryKind::unmerged, fields, 0));
      }
      keep_path(path);
    }
    return count_entry();
  }

  // The entry of a tracked record whose fields have passed every check.
  StatusEntry tracked_details(EntryKind kind, std::span<const Field> fields, std::uint8_t score) const {
    const std::string_view xy = fields[1].view();
    return StatusEntry{.path = state_.paths.size(),
                       .kind = kind,
                       .index = xy[0],
                       .worktree = xy[1],
                       .score = score,
                       .submodule = submodule_flags(fields[2].view())};
  }

  // Keeps a path of the last record read; `source` for a rename's or copy's source.
  void keep_path(std::string_view path, [[maybe_unused]] bool source = false) {
    if constexpr (DETAILS) {
      if (!push_lossy_checked(state_.paths, path)) {
        keep_raw_bytes(path, source);
      }
    } else {
      state_.paths.push_back_with([path](std::string& text) { append_lossy_utf8(text, path); });
    }
  }

  // Appends the path's text and tells whether it is the path's bytes unchanged. The lossy
  // conversion changes exactly the paths that are not valid UTF-8, and comparing the bytes
  // just written, still in cache, is cheaper than a second decoding pass.
  static bool push_lossy_checked(PathList& list, std::string_view path) {
    bool unchanged = false;
    list.push_back_with([path, &unchanged](std::string& text) {
      const std::size_t start = text.size();
      append_lossy_utf8(text, path);
      unchanged = text.size() - start == path.size() &&
                  std::memcmp(text.data() + start, path.data(), path.size()) == 0;
    });
    return unchanged;
  }

  // Keeps the bytes of a path of the entry added last, whose text could not hold them.
  void keep_raw_bytes(std::string_view path, bool source) {
    StatusDetails& details = *state_.details;
    details.raw_keys.push_back(2 * (details.entries.size() - 1) + (source ? 1 : 0));
    details.raw_paths.push_back(path);
  }

  std::optional<Detail> count_entry() noexcept {
    if (state_.dirty_count >= max_entries_) {
      return "too many entries";
    }
    ++state_.dirty_count;
    return std::nullopt;
  }

  RecordCursor records_;
  std::uint32_t max_entries_;
  WorktreeState state_;
  bool oid_seen_ = false;
  bool head_seen_ = false;
  bool ahead_behind_ = false;  // asked for and not yet seen
  bool stash_seen_ = false;
};

}  // namespace

std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output) {
  return detail::parse_status_output(output, std::numeric_limits<std::uint32_t>::max(), ParseOptions{});
}

std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output,
                                                              ParseOptions options) {
  return detail::parse_status_output(output, std::numeric_limits<std::uint32_t>::max(), options);
}

std::expected<WorktreeState, ReadFailure> detail::parse_status_output(std::string_view output,
                                                                      std::uint32_t max_entries) {
  return parse_status_output(output, max_entries, ParseOptions{});
}

std::expected<WorktreeState, ReadFailure> detail::parse_status_output(std::string_view output,
                                                                      std::uint32_t max_entries,
                                                                      ParseOptions options) {
  if (output.empty() || output.back() != '\0') {
    return reject("missing final NUL");
  }
  const std::string_view body = output.substr(0, output.size() - 1);
  if (options.details) {
    return Parser<true>(body, max_entries, options).run(output);
  }
  return Parser<false>(body, max_entries, options).run(output);
}

}  // namespace tarnel
