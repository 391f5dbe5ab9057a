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
 * With details the parse accepts and rejects exactly the same streams; it only keeps more of
 * what it has already checked. The two parses are one template, so that the plain one carries
 * none of the extra work. Counts, ahead/behind and the stash count, likewise, only keep what
 * records and headers already checked or skipped say.
 */

#include "read/status.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "read/sha256.hpp"
#include "read/status_fields.hpp"
#include "sys/text.hpp"

namespace tarnel {

namespace {

using namespace porcelain;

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

// Half a million entries: each one must stay a few plain bytes.
static_assert(sizeof(StatusEntry) <= 16);

template <bool DETAILS>
class Parser {
 public:
  // `size_hint`: the stream's length when it is known at the start, else 0.
  Parser(std::uint32_t max_entries, std::size_t size_hint, ParseOptions options)
      : max_entries_(max_entries), ahead_behind_(options.ahead_behind), record_keys_(options.record_keys) {
    if (options.counts) {
      state_.counts.emplace();
    }
    if (options.stash) state_.stash_count.emplace(0);
    // Paths are at most the stream's bytes unless invalid UTF-8 is replaced, so a known
    // length means the text is never moved while it grows.
    state_.paths.reserve_text(size_hint);
    if constexpr (DETAILS) {
      // Room for records of 64 bytes on average: a tracked record alone is longer, so only a
      // stream of mostly short untracked paths grows the list. Growing a list of a million
      // entries showed as copies and page faults; room for size / 16 entries, a bound for
      // nearly every stream, was slower still once the allocator had raised its mmap threshold.
      state_.details.emplace().entries.reserve(size_hint / 64);
    }
  }

  // Parses the complete records at the start of `bytes` and tells how many bytes they took;
  // the rest waits for more. A rename whose source has not arrived waits whole, unless
  // `last`: then `bytes` is what remains of a stream that ended with NUL.
  std::size_t parse(std::string_view bytes, bool last) {
    records_ = RecordCursor(bytes);
    last_ = last;
    while (!failure_) {
      const char* const start = records_.position();
      const std::optional<std::string_view> record = records_.next();
      if (!record) {
        break;
      }
      failure_ = handle(*record);
      if (awaiting_source_) {
        awaiting_source_ = false;
        records_.rewind(start);
        break;
      }
    }
    return static_cast<std::size_t>(records_.position() - bytes.data());
  }

  // The lists of the records parsed so far, which then start again empty: every record in them
  // is complete (a rename waiting for its source is not in them yet), and the positions of the
  // records after them count from the new lists' start.
  std::optional<StateSlice> take_slice(std::size_t min_paths) {
    std::size_t held = state_.paths.size();
    if constexpr (DETAILS) {
      held += state_.details->ignored_paths.size();
    }
    // The keys are for comparing whole states: a read that keeps them hands over no slices.
    if (failure_ || held < min_paths || held == 0 || record_keys_) {
      return std::nullopt;
    }
    StateSlice slice{.paths = std::exchange(state_.paths, PathList{}), .details = std::nullopt};
    if constexpr (DETAILS) {
      StatusDetails& details = *state_.details;
      slice.details.emplace();
      slice.details->entries = std::exchange(details.entries, {});
      slice.details->ignored_paths = std::exchange(details.ignored_paths, PathList{});
      slice.details->raw_keys = std::exchange(details.raw_keys, {});
      slice.details->raw_paths = std::exchange(details.raw_paths, PathList{});
    }
    return slice;
  }

  // The first problem in stream order, once there is one; nothing is parsed after it.
  const std::optional<Detail>& failure() const noexcept { return failure_; }

  // After the last parse, when failure() is empty.
  std::expected<WorktreeState, ReadFailure> finish(std::string fingerprint) {
    if (!oid_seen_ || !head_seen_) {
      return reject("missing branch headers");
    }
    state_.status_fingerprint = std::move(fingerprint);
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
        keep_path(record.substr(2));
        keep_keys(record_key(record), 1);
        if (state_.counts) {
          ++state_.counts->untracked;
        }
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

  void add_entry(const StatusEntry& entry) {
    std::vector<StatusEntry>& entries = state_.details->entries;
    reserve_growing(entries, entries.size() + 1);
    entries.push_back(entry);
  }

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
    if constexpr (LETTER == '2') {
      if (!is_score(fields[8].view())) {
        return "invalid rename/copy score";
      }
      // The source is the next record whatever it looks like: it is a path, not a record.
      const std::optional<std::string_view> source = records_.next();
      if (!source && !last_) {
        awaiting_source_ = true;
        return std::nullopt;
      }
      if (!source || source->empty()) {
        return "missing rename/copy source";
      }
      if constexpr (DETAILS) {
        const std::string_view score = fields[8].view();
        add_entry(
            tracked_details(score[0] == 'R' ? EntryKind::renamed : EntryKind::copied, fields, score_value(score)));
      }
      keep_path(path);
      keep_path(*source, true);
      keep_keys(record_key(record, *source), 2);
    } else {
      if constexpr (DETAILS) {
        add_entry(tracked_details(LETTER == '1' ? EntryKind::changed : EntryKind::unmerged, fields, 0));
      }
      keep_path(path);
      keep_keys(record_key(record), 1);
    }
    if (state_.counts) {
      add_counts<LETTER>(fields);
    }
    return count_entry();
  }

  // The rows of StatusCounts that a tracked record whose fields passed every check fits.
  template <char LETTER>
  void add_counts(std::span<const Field> fields) noexcept {
    StatusCounts& counts = *state_.counts;
    const char x = fields[1].start[0];
    const char y = fields[1].start[1];
    counts.submodules += static_cast<std::uint32_t>(fields[2].start[0] == 'S');
    if constexpr (LETTER == 'u') {
      ++counts.conflicted;
    } else {
      if constexpr (LETTER == '2') {
        const bool renamed = fields[8].start[0] == 'R';
        counts.renamed += static_cast<std::uint32_t>(renamed);
        counts.copied += static_cast<std::uint32_t>(!renamed);
      }
      counts.staged += static_cast<std::uint32_t>(x != '.');
      counts.modified += static_cast<std::uint32_t>(y == 'M');
      counts.deleted += static_cast<std::uint32_t>(x == 'D' || y == 'D');
      counts.type_changed += static_cast<std::uint32_t>(x == 'T' || y == 'T');
    }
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
      state_.paths.push_back_with(path.size(), [path](std::string& text) { append_lossy_utf8(text, path); });
    }
  }

  // Appends the path's text and tells whether it is the path's bytes unchanged. The lossy
  // conversion changes exactly the paths that are not valid UTF-8, and comparing the bytes
  // just written, still in cache, is cheaper than a second decoding pass.
  static bool push_lossy_checked(PathList& list, std::string_view path) {
    bool unchanged = false;
    list.push_back_with(path.size(), [path, &unchanged](std::string& text) {
      const std::size_t start = text.size();
      append_lossy_utf8(text, path);
      unchanged = text.size() - start == path.size() && std::memcmp(text.data() + start, path.data(), path.size()) == 0;
    });
    return unchanged;
  }

  // Keeps the bytes of a path of the entry added last, whose text could not hold them.
  void keep_raw_bytes(std::string_view path, bool source) {
    StatusDetails& details = *state_.details;
    details.raw_keys.push_back(2 * (details.entries.size() - 1) + (source ? 1 : 0));
    details.raw_paths.push_back(path);
  }

  // The key of a record: every byte of it, its source's too. Not a digest: two records of
  // one path that differ by chance in a 64-bit hash only hide that path from the changes.
  static std::uint64_t record_key(std::string_view record, std::string_view source = {}) noexcept {
    const std::hash<std::string_view> hash;
    const std::uint64_t key = hash(record);
    return source.empty() ? key : key ^ (hash(source) * 0x9e3779b97f4a7c15ULL + 0x7f4a7c15ULL);
  }

  void keep_keys(std::uint64_t key, std::size_t paths) {
    if (!record_keys_) {
      return;
    }
    reserve_growing(state_.record_keys, state_.record_keys.size() + paths);
    state_.record_keys.insert(state_.record_keys.end(), paths, key);
  }

  std::optional<Detail> count_entry() noexcept {
    if (state_.dirty_count >= max_entries_) {
      return "too many entries";
    }
    ++state_.dirty_count;
    return std::nullopt;
  }

  RecordCursor records_;
  bool last_ = false;
  bool awaiting_source_ = false;
  std::optional<Detail> failure_;
  std::uint32_t max_entries_;
  WorktreeState state_;
  bool oid_seen_ = false;
  bool head_seen_ = false;
  bool ahead_behind_ = false;  // asked for and not yet seen
  bool stash_seen_ = false;
  bool record_keys_ = false;
};

}  // namespace

// The pieces as they come: records complete within a piece are parsed where they are; only
// a record cut by a piece's end is copied, into `carry_`, and completed from the next one.
class StatusStreamParser::Impl {
 public:
  Impl(ParseOptions options, std::uint32_t max_entries, std::size_t size_hint)
      : parser_(make_parser(options, max_entries, size_hint)) {}

  void feed(std::string_view bytes) {
    if (bytes.empty()) {
      return;
    }
    size_ += bytes.size();
    last_byte_ = bytes.back();
    if (failed()) {
      // The outcome is that failure, or a missing final NUL; neither needs the digest.
      return;
    }
    hash_.update(bytes);
    if (!carry_.empty()) {
      bytes = complete_carry(bytes);
      if (!carry_.empty() || failed()) {
        return;
      }
    }
    const std::size_t taken = parse(bytes, false);
    if (!failed()) {
      carry_.assign(bytes.substr(taken));
    }
  }

  std::optional<StateSlice> take_slice(std::size_t min_paths) {
    return std::visit([min_paths](auto& parser) { return parser.take_slice(min_paths); }, parser_);
  }

  std::expected<WorktreeState, ReadFailure> finish() {
    if (size_ == 0 || last_byte_ != '\0') {
      return reject("missing final NUL");
    }
    if (!failed() && !carry_.empty()) {
      parse(carry_, true);
    }
    if (const std::optional<Detail>& failure = this->failure()) {
      return reject(*failure);
    }
    return std::visit([this](auto& parser) { return parser.finish(hash_.hex()); }, parser_);
  }

 private:
  // Appends to the carried record the bytes up to the next NUL, parses it, and repeats while
  // it is a rename still without its source. Returns what is left of `bytes`.
  std::string_view complete_carry(std::string_view bytes) {
    while (!carry_.empty() && !failed()) {
      const void* const nul = std::memchr(bytes.data(), '\0', bytes.size());
      if (nul == nullptr) {
        carry_.append(bytes);
        return {};
      }
      const auto through = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes.data()) + 1;
      carry_.append(bytes.substr(0, through));
      bytes.remove_prefix(through);
      carry_.erase(0, parse(carry_, false));
    }
    return bytes;
  }

  std::size_t parse(std::string_view bytes, bool last) {
    return std::visit([&](auto& parser) { return parser.parse(bytes, last); }, parser_);
  }
  const std::optional<Detail>& failure() const {
    return std::visit([](const auto& parser) -> const std::optional<Detail>& { return parser.failure(); }, parser_);
  }
  bool failed() const { return failure().has_value(); }

  using AnyParser = std::variant<Parser<false>, Parser<true>>;
  static AnyParser make_parser(ParseOptions options, std::uint32_t max_entries, std::size_t size_hint) {
    if (options.details) {
      return AnyParser(std::in_place_type<Parser<true>>, max_entries, size_hint, options);
    }
    return AnyParser(std::in_place_type<Parser<false>>, max_entries, size_hint, options);
  }

  AnyParser parser_;
  Sha256 hash_;
  std::string carry_;
  std::size_t size_ = 0;
  char last_byte_ = '\0';
};

StatusStreamParser::StatusStreamParser(ParseOptions options, std::uint32_t max_entries, std::size_t size_hint)
    : impl_(std::make_unique<Impl>(options, max_entries, size_hint)) {}
StatusStreamParser::StatusStreamParser(StatusStreamParser&&) noexcept = default;
StatusStreamParser::~StatusStreamParser() = default;

void StatusStreamParser::feed(std::string_view bytes) { impl_->feed(bytes); }

std::optional<StateSlice> StatusStreamParser::take_slice(std::size_t min_paths) { return impl_->take_slice(min_paths); }

std::expected<WorktreeState, ReadFailure> StatusStreamParser::finish() { return impl_->finish(); }

std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output) {
  return detail::parse_status_output(output, std::numeric_limits<std::uint32_t>::max(), ParseOptions{});
}

std::expected<WorktreeState, ReadFailure> parse_status_output(std::string_view output, ParseOptions options) {
  return detail::parse_status_output(output, std::numeric_limits<std::uint32_t>::max(), options);
}

std::expected<WorktreeState, ReadFailure> detail::parse_status_output(std::string_view output,
                                                                      std::uint32_t max_entries) {
  return parse_status_output(output, max_entries, ParseOptions{});
}

std::expected<WorktreeState, ReadFailure> detail::parse_status_output(std::string_view output,
                                                                      std::uint32_t max_entries, ParseOptions options) {
  StatusStreamParser parser(options, max_entries, output.size());
  parser.feed(output);
  return parser.finish();
}

}  // namespace tarnel
