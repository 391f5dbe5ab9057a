/*
 * Turns a detailed working tree state into two JavaScript arrays, one of path strings and one of
 * entry objects. The arrays and the shared strings are made first, in the caller's handle scope;
 * the encoder then walks the entries in chunks, each in a scope of its own, and last appends the
 * paths that no entry reached. In each chunk the path strings come first, so that an entry's
 * object can reuse the very string that went into the paths array. Progress is kept in two cursors
 * that only move forward, so one encoder serves one pass, in entry order. The first failure ends
 * the pass and is returned in place of the arrays.
 */
#include "encode_details.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "../binding/builtins.hpp"
#include "array_chunks.hpp"

namespace tarnel::node {
namespace {

// At most two paths per entry, so that one chunk's paths fit one chunk of values.
constexpr std::size_t ENTRIES_PER_CHUNK = VALUES_PER_CHUNK / 2;
// The letters a record's XY field may hold.
constexpr std::string_view STATUS_LETTERS = ".ACDMRTU";
// Indexed by the numeric value of EntryKind, so the names must stay in the order of the
// enumerators, and a new kind needs a name and a higher count here.
constexpr std::size_t KIND_COUNT = 6;
constexpr std::array<std::string_view, KIND_COUNT> KIND_NAMES = {"changed",   "renamed",   "copied",
                                                                 "unmerged",  "untracked", "ignored"};

// For these kinds the source path sits directly after the entry's own: an entry with path 7 has
// its source at 8.
bool has_source(EntryKind kind) noexcept { return kind == EntryKind::renamed || kind == EntryKind::copied; }
bool has_letters(EntryKind kind) noexcept { return kind != EntryKind::untracked && kind != EntryKind::ignored; }

NapiResult<napi_value> create_object(napi_env env) {
  napi_value object = nullptr;
  if (auto made = check(napi_create_object(env, &object), "Failed to create object"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return object;
}

// With utf8name null, Node-API takes the key from `name`, which lets entries share one key string.
// The default attributes make the property writable, enumerable and configurable, as a plain
// assignment would.
napi_property_descriptor named_property(napi_value name, napi_value value) noexcept {
  return napi_property_descriptor{
      .utf8name = nullptr,
      .name = name,
      .method = nullptr,
      .getter = nullptr,
      .setter = nullptr,
      .value = value,
      .attributes = napi_default_jsproperty,
      .data = nullptr,
  };
}

// A new object with these properties, defined (so that setters on Object.prototype never
// see them) in one call.
NapiResult<napi_value> object_with(napi_env env, std::span<const napi_property_descriptor> properties) {
  auto object = create_object(env);
  if (!object) return object;
  if (auto defined = check(napi_define_properties(env, *object, properties.size(), properties.data()),
                           "Failed to define properties");
      !defined) {
    return std::unexpected(std::move(defined.error()));
  }
  return object;
}

// The bytes are copied into memory the Buffer owns, so it may outlive the state they came from.
NapiResult<napi_value> create_buffer(napi_env env, std::string_view bytes) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  if (auto made = check(napi_create_buffer_copy(env, bytes.size(), bytes.data(), &data, &buffer),
                        "Failed to create a Buffer");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  return buffer;
}

// The strings every entry shares, made once per encoding, before the first chunk's scope
// opens: property names are then looked up as the same string each time, and a kind or a
// status letter is one string for all entries.
struct Vocabulary {
  napi_value kind = nullptr;
  napi_value path = nullptr;
  napi_value from = nullptr;
  napi_value score = nullptr;
  napi_value index = nullptr;
  napi_value worktree = nullptr;
  napi_value submodule = nullptr;
  napi_value path_bytes = nullptr;
  napi_value from_bytes = nullptr;
  napi_value commit_changed = nullptr;
  napi_value tracked_changes = nullptr;
  napi_value untracked_changes = nullptr;
  std::array<napi_value, KIND_COUNT> kinds{};
  std::array<napi_value, STATUS_LETTERS.size()> letters{};

  // Fails on the first string that cannot be made, so a returned vocabulary has no null handle in
  // it. The handles belong to the scope open at the call, which must stay open for as long as
  // entries are encoded.
  static NapiResult<Vocabulary> make(napi_env env) {
    Vocabulary words;
    // Pairs each member's address with its property name; the addresses point into the local
    // `words` and serve only within this function.
    const std::array<std::pair<napi_value*, std::string_view>, 12> names{{
        {&words.kind, "kind"},
        {&words.path, "path"},
        {&words.from, "from"},
        {&words.score, "score"},
        {&words.index, "index"},
        {&words.worktree, "worktree"},
        {&words.submodule, "submodule"},
        {&words.path_bytes, "pathBytes"},
        {&words.from_bytes, "fromBytes"},
        {&words.commit_changed, "commitChanged"},
        {&words.tracked_changes, "trackedChanges"},
        {&words.untracked_changes, "untrackedChanges"},
    }};
    for (const auto& [slot, text] : names) {
      auto made = create_string(env, text);
      if (!made) return std::unexpected(std::move(made.error()));
      *slot = *made;
    }
    for (std::size_t at = 0; at < KIND_COUNT; ++at) {
      auto made = create_string(env, KIND_NAMES[at]);
      if (!made) return std::unexpected(std::move(made.error()));
      words.kinds[at] = *made;
    }
    // A letter's slot is its position in STATUS_LETTERS: "M" is at 4, so letters[4] holds it.
    for (std::size_t at = 0; at < STATUS_LETTERS.size(); ++at) {
      auto made = create_string(env, STATUS_LETTERS.substr(at, 1));
      if (!made) return std::unexpected(std::move(made.error()));
      words.letters[at] = *made;
    }
    return words;
  }

  // The parser admits only STATUS_LETTERS; anything else would still be encoded, just not shared.
  NapiResult<napi_value> letter(napi_env env, char value) const {
    const std::size_t at = STATUS_LETTERS.find(value);
    if (at != std::string_view::npos) return letters[at];
    return create_string(env, std::string_view(&value, 1));
  }
};

// Encodes the entries of one state, once. It keeps references to the state, its details and the
// vocabulary, so all three must outlive it.
class EntriesEncoder {
 public:
  // `state.details` is dereferenced unchecked: the state must hold details.
  EntriesEncoder(napi_env env, const WorktreeState& state, const Vocabulary& words, std::optional<napi_value> push,
                 PathsAndEntries arrays) noexcept
      : env_(env), state_(state), details_(*state.details), words_(words), push_(push), arrays_(arrays) {}

  NapiResult<void> encode() {
    // Were VALUES_PER_CHUNK 8, a chunk would take 4 entries, and 10 entries would go as 0 to 4, 4
    // to 8 and 8 to 10. As each chunk has its own scope, the number of live handles is bounded by
    // the chunk size and not by the number of entries.
    const std::size_t count = details_.entries.size();
    for (std::size_t first = 0; first < count; first += ENTRIES_PER_CHUNK) {
      if (auto done = in_handle_scope(env_, [&] { return encode_chunk(first, std::min(count, first + ENTRIES_PER_CHUNK)); });
          !done) {
        return done;
      }
    }
    // Entries name every path, so nothing is left here unless the state says otherwise.
    return append_paths(env_, arrays_.paths, push_, state_.paths, paths_done_);
  }

 private:
  NapiResult<void> encode_chunk(std::size_t first, std::size_t last) {
    // The paths this chunk's entries name are created once and go into `paths` first. The
    // parser writes them in entry order; a path outside the range (which only an
    // inconsistent state would have) gets a string of its own.
    const std::size_t paths_first = paths_done_;
    // Starts at paths_first so that a chunk of ignored entries alone yields an empty range.
    std::size_t paths_end = paths_first;
    for (std::size_t entry = first; entry < last; ++entry) {
      const StatusEntry& e = details_.entries[entry];
      // The end is one past the last path named: a renamed entry with path 7 uses 7 and 8 and
      // gives 9. Ignored entries are left out because their index refers to ignored_paths.
      if (e.kind != EntryKind::ignored) paths_end = std::max(paths_end, e.path + (has_source(e.kind) ? 2 : 1));
    }
    // Bounded by the paths that exist and by the room in path_values_. None of the three is below
    // paths_first, so the subtractions that follow cannot wrap; paths cut off here are taken up by
    // a later chunk or by the final append_paths.
    paths_end = std::min({paths_end, state_.paths.size(), paths_first + VALUES_PER_CHUNK});
    for (std::size_t at = paths_first; at < paths_end; ++at) {
      auto made = create_string(env_, state_.paths[at]);
      if (!made) return std::unexpected(std::move(made.error()));
      path_values_[at - paths_first] = *made;
    }
    if (auto added = append_values(env_, arrays_.paths, push_,
                                   std::span<const napi_value>(path_values_.data(), paths_end - paths_first),
                                   paths_first);
        !added) {
      return added;
    }
    // Moved only after the append succeeded; the next chunk, or append_paths, goes on from here.
    paths_done_ = paths_end;

    // Inside this chunk's range the string already made is reused: with paths_first 10, path 12 is
    // path_values_[2]. The range test also keeps out handles left in the array by an earlier
    // chunk, whose scope has closed.
    const auto path_value = [&](std::size_t at) -> NapiResult<napi_value> {
      if (at >= paths_first && at < paths_end) return path_values_[at - paths_first];
      // An index past the end becomes an error here instead of an out-of-range read.
      if (at >= state_.paths.size()) {
        return std::unexpected(NativeError{napi_generic_failure, "An entry names a path the state does not hold"});
      }
      return create_string(env_, state_.paths[at]);
    };
    for (std::size_t entry = first; entry < last; ++entry) {
      const StatusEntry& e = details_.entries[entry];
      napi_value path = nullptr;
      napi_value from = nullptr;
      if (e.kind == EntryKind::ignored) {
        if (e.path >= details_.ignored_paths.size()) {
          return std::unexpected(NativeError{napi_generic_failure, "An entry names a path the state does not hold"});
        }
        // Ignored paths are not part of the `paths` array, so the string is made for this entry
        // alone.
        auto made = create_string(env_, details_.ignored_paths[e.path]);
        if (!made) return std::unexpected(std::move(made.error()));
        path = *made;
      } else {
        auto made = path_value(e.path);
        if (!made) return std::unexpected(std::move(made.error()));
        path = *made;
        if (has_source(e.kind)) {
          auto source = path_value(e.path + 1);
          if (!source) return std::unexpected(std::move(source.error()));
          from = *source;
        }
      }
      auto object = entry_object(entry, e, path, from);
      if (!object) return std::unexpected(std::move(object.error()));
      // Slots count from the start of the chunk, which is what lets the array be reused by the
      // next one.
      entry_values_[entry - first] = *object;
    }
    // Must happen before the chunk's scope closes: from then on it is the array that keeps the
    // objects alive, since their handles are gone.
    return append_values(env_, arrays_.entries, push_,
                         std::span<const napi_value>(entry_values_.data(), last - first), first);
  }

  // The raw bytes of the entry's path and source, for those that are not UTF-8. The keys
  // ascend with the entries, so one cursor finds them without a search.
  std::optional<std::string_view> raw_bytes(std::size_t key) {
    // Entry n has key 2n for its path and 2n + 1 for its source, and raw_paths runs parallel to
    // raw_keys. With keys 4 and 7, entry 2 has a raw path and entry 3 a raw source. A match moves
    // the cursor on, so callers must ask in ascending order and once per key; a key asked for late
    // is reported as absent.
    const auto& keys = details_.raw_keys;
    while (raw_at_ < keys.size() && keys[raw_at_] < key) ++raw_at_;
    if (raw_at_ < keys.size() && keys[raw_at_] == key) return details_.raw_paths[raw_at_++];
    return std::nullopt;
  }

  // Properties that do not apply are left out, not set to undefined. `from` is null except for
  // renamed and copied entries, and the score goes with it.
  NapiResult<napi_value> entry_object(std::size_t entry, const StatusEntry& e, napi_value path, napi_value from) {
    // Nine is the most an entry can have: kind, path, from, score, index, worktree, submodule,
    // pathBytes and fromBytes. Another property needs a larger array, as `add` does not check the
    // bound.
    std::array<napi_property_descriptor, 9> properties{};
    std::size_t count = 0;
    const auto add = [&](napi_value name, napi_value value) { properties[count++] = named_property(name, value); };
    add(words_.kind, words_.kinds[static_cast<std::size_t>(e.kind)]);
    add(words_.path, path);
    if (from != nullptr) {
      add(words_.from, from);
      napi_value score = nullptr;
      if (auto made = check(napi_create_uint32(env_, e.score, &score), "Failed to create a number"); !made) {
        return std::unexpected(std::move(made.error()));
      }
      add(words_.score, score);
    }
    if (has_letters(e.kind)) {
      auto index = words_.letter(env_, e.index);
      if (!index) return index;
      add(words_.index, *index);
      auto worktree = words_.letter(env_, e.worktree);
      if (!worktree) return worktree;
      add(words_.worktree, *worktree);
    }
    if (e.submodule) {
      auto flags = submodule_object(*e.submodule);
      if (!flags) return flags;
      add(words_.submodule, *flags);
    }
    // The path's key is even and the source's is the next one up, so the path must be asked for
    // first.
    if (auto bytes = raw_bytes(2 * entry)) {
      auto buffer = create_buffer(env_, *bytes);
      if (!buffer) return buffer;
      add(words_.path_bytes, *buffer);
    }
    if (auto bytes = raw_bytes(2 * entry + 1)) {
      auto buffer = create_buffer(env_, *bytes);
      if (!buffer) return buffer;
      add(words_.from_bytes, *buffer);
    }
    return object_with(env_, std::span<const napi_property_descriptor>(properties.data(), count));
  }

  // All three flags are set, false ones included, so a submodule entry has the same shape each
  // time.
  NapiResult<napi_value> submodule_object(const SubmoduleFlags& flags) {
    std::array<napi_value, 3> values{};
    // The order here ties each flag to its place in `values` and so to its name below.
    const std::array<bool, 3> bits{flags.commit_changed, flags.tracked_changes, flags.untracked_changes};
    for (std::size_t at = 0; at < bits.size(); ++at) {
      if (auto got = check(napi_get_boolean(env_, bits[at], &values[at]), "Failed to get a boolean"); !got) {
        return std::unexpected(std::move(got.error()));
      }
    }
    const std::array properties{
        named_property(words_.commit_changed, values[0]),
        named_property(words_.tracked_changes, values[1]),
        named_property(words_.untracked_changes, values[2]),
    };
    return object_with(env_, properties);
  }

  napi_env env_;
  const WorktreeState& state_;
  const StatusDetails& details_;
  const Vocabulary& words_;
  // What original_array_push gave, possibly empty; handed on unchanged to the append helpers.
  std::optional<napi_value> push_;
  PathsAndEntries arrays_;
  // How many of state_.paths are already in the JavaScript array, and so the index of the next
  // one.
  std::size_t paths_done_ = 0;
  // Position in raw_keys; carries over from chunk to chunk.
  std::size_t raw_at_ = 0;
  // Scratch space for the current chunk. The handles are valid only until its scope closes, and
  // each chunk overwrites the slots it uses before reading them.
  std::array<napi_value, VALUES_PER_CHUNK> path_values_{};
  std::array<napi_value, ENTRIES_PER_CHUNK> entry_values_{};
};

NapiResult<napi_value> create_array(napi_env env) {
  napi_value array = nullptr;
  if (auto made = check(napi_create_array(env, &array), "Failed to create napi Array"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return array;
}

}  // namespace

// The arrays, the push function and the vocabulary are created before any chunk's scope opens, so
// their handles stay valid throughout and the arrays can be returned. On failure the caller gets
// the error alone, never a half-filled array.
NapiResult<PathsAndEntries> create_paths_and_entries(napi_env env, const WorktreeState& state) {
  auto paths = create_array(env);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto entries = create_array(env);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto push = original_array_push(env);
  if (!push) return std::unexpected(std::move(push.error()));
  auto words = Vocabulary::make(env);
  if (!words) return std::unexpected(std::move(words.error()));
  const PathsAndEntries arrays{.paths = *paths, .entries = *entries};
  EntriesEncoder encoder(env, state, *words, *push, arrays);
  if (auto encoded = encoder.encode(); !encoded) return std::unexpected(std::move(encoded.error()));
  return arrays;
}

}  // namespace tarnel::node
