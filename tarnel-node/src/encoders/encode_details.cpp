#include "encoders/encode_details.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "binding/builtins.hpp"
#include "encoders/array_chunks.hpp"

namespace tarnel::node {
namespace {

// At most two paths per entry, so that one chunk's paths fit one chunk of values.
constexpr std::size_t ENTRIES_PER_CHUNK = VALUES_PER_CHUNK / 2;

// The name of each kind as JavaScript sees it; a kind added to EntryKind without a name
// here fails the build (the switch covers every enumerator, the assertion the count).
constexpr std::string_view kind_name(EntryKind kind) noexcept {
  switch (kind) {
    case EntryKind::changed:
      return "changed";
    case EntryKind::renamed:
      return "renamed";
    case EntryKind::copied:
      return "copied";
    case EntryKind::unmerged:
      return "unmerged";
    case EntryKind::untracked:
      return "untracked";
    case EntryKind::ignored:
      return "ignored";
  }
  return {};
}
constexpr std::size_t KIND_COUNT = static_cast<std::size_t>(EntryKind::ignored) + 1;
static_assert(kind_name(static_cast<EntryKind>(KIND_COUNT)).empty(), "EntryKind has an enumerator after ignored");
constexpr auto KIND_NAMES = [] {
  std::array<std::string_view, KIND_COUNT> names{};
  for (std::size_t at = 0; at < KIND_COUNT; ++at) names[at] = kind_name(static_cast<EntryKind>(at));
  return names;
}();

bool has_source(EntryKind kind) noexcept { return kind == EntryKind::renamed || kind == EntryKind::copied; }
bool has_letters(EntryKind kind) noexcept { return kind != EntryKind::untracked && kind != EntryKind::ignored; }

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

// Entry objects are made by a small function compiled from this text, a chunk per call: an
// object literal costs the engine a fraction of what creating an object and defining its
// properties through Node-API does (half a million entries took four times the whole
// encoding without details). The native side writes META_WORDS words per entry into `meta`:
//
//   [0] the kind (KIND_BITS), then the flags below, the index and worktree letters
//       (positions in `letters`, LETTER_BITS each, from INDEX_SHIFT and WORKTREE_SHIFT),
//       and the score from SCORE_SHIFT
//   [1] the path: an index into `paths`, or into `extra` for an ignored entry
//   [2] the source, an index into `paths`        [3] the first of the entry's buffers in `extra`
//
// `layout` holds those numbers, in the order of LAYOUT below, so that they are written
// once. Literals and spreads define properties, so no setter of a caller sees them, each
// entry goes into `entries` as `define` says (see ElementStores), and the text names nothing
// global, so nothing a caller replaces changes it. Optional properties
// come from spreading small literals: only entries that have them pay for it.
constexpr std::string_view BUILD_ENTRIES_SOURCE =
    R"js((function buildEntries(entries, at, paths, extra, meta, count, kinds, letters, layout, define) {
  'use strict';
  const KIND_MASK = layout[0], PATH_IN_EXTRA = layout[1], HAS_SOURCE = layout[2], HAS_LETTERS = layout[3];
  const SUBMODULE = layout[4], COMMIT_CHANGED = layout[5], TRACKED_CHANGES = layout[6];
  const UNTRACKED_CHANGES = layout[7], PATH_BYTES = layout[8], FROM_BYTES = layout[9];
  const INDEX_SHIFT = layout[10], WORKTREE_SHIFT = layout[11], LETTER_MASK = layout[12], SCORE_SHIFT = layout[13];
  const WORDS = layout[14];
  const EXTRAS = SUBMODULE | PATH_BYTES | FROM_BYTES;
  for (let i = 0, m = 0; i < count; i += 1, m += WORDS) {
    const word = meta[m];
    const kind = kinds[word & KIND_MASK];
    const path = (word & PATH_IN_EXTRA) !== 0 ? extra[meta[m + 1]] : paths[meta[m + 1]];
    let entry;
    if ((word & HAS_SOURCE) !== 0) {
      entry = { kind, path, from: paths[meta[m + 2]], score: word >>> SCORE_SHIFT,
                index: letters[(word >>> INDEX_SHIFT) & LETTER_MASK], worktree: letters[(word >>> WORKTREE_SHIFT) & LETTER_MASK] };
    } else if ((word & HAS_LETTERS) !== 0) {
      entry = { kind, path, index: letters[(word >>> INDEX_SHIFT) & LETTER_MASK], worktree: letters[(word >>> WORKTREE_SHIFT) & LETTER_MASK] };
    } else {
      entry = { kind, path };
    }
    if ((word & EXTRAS) !== 0) {
      let x = meta[m + 3];
      entry = {
        ...entry,
        ...((word & SUBMODULE) !== 0 ? { submodule: { commitChanged: (word & COMMIT_CHANGED) !== 0,
                                                      trackedChanges: (word & TRACKED_CHANGES) !== 0,
                                                      untrackedChanges: (word & UNTRACKED_CHANGES) !== 0 } } : null),
        ...((word & PATH_BYTES) !== 0 ? { pathBytes: extra[x++] } : null),
        ...((word & FROM_BYTES) !== 0 ? { fromBytes: extra[x] } : null),
      };
    }
    if (define === undefined) {
      entries[at + i] = entry;
    } else {
      define(entries, at + i, { __proto__: null, value: entry, writable: true, enumerable: true, configurable: true });
    }
  }
}))js";

constexpr std::uint32_t KIND_BITS = 3;
constexpr std::uint32_t KIND_MASK = (1U << KIND_BITS) - 1;
constexpr std::uint32_t PATH_IN_EXTRA = 1U << KIND_BITS;
constexpr std::uint32_t HAS_SOURCE = PATH_IN_EXTRA << 1;
constexpr std::uint32_t HAS_LETTERS = HAS_SOURCE << 1;
constexpr std::uint32_t SUBMODULE = HAS_LETTERS << 1;
constexpr std::uint32_t COMMIT_CHANGED = SUBMODULE << 1;
constexpr std::uint32_t TRACKED_CHANGES = COMMIT_CHANGED << 1;
constexpr std::uint32_t UNTRACKED_CHANGES = TRACKED_CHANGES << 1;
constexpr std::uint32_t PATH_BYTES = UNTRACKED_CHANGES << 1;
constexpr std::uint32_t FROM_BYTES = PATH_BYTES << 1;
constexpr std::uint32_t LETTER_BITS = 4;
constexpr std::uint32_t LETTER_MASK = (1U << LETTER_BITS) - 1;
constexpr std::uint32_t INDEX_SHIFT = 12;
constexpr std::uint32_t WORKTREE_SHIFT = INDEX_SHIFT + LETTER_BITS;
constexpr std::uint32_t SCORE_SHIFT = 24;
constexpr std::size_t META_WORDS = 4;
constexpr std::array<std::uint32_t, 15> LAYOUT{
    KIND_MASK,      PATH_IN_EXTRA,   HAS_SOURCE,        HAS_LETTERS, SUBMODULE,
    COMMIT_CHANGED, TRACKED_CHANGES, UNTRACKED_CHANGES, PATH_BYTES,  FROM_BYTES,
    INDEX_SHIFT,    WORKTREE_SHIFT,  LETTER_MASK,       SCORE_SHIFT, META_WORDS,
};
static_assert(KIND_COUNT <= KIND_MASK + 1, "every kind fits its bits");
static_assert(FROM_BYTES < (1U << INDEX_SHIFT), "the flags end below the letters");
static_assert(STATUS_LETTERS.size() <= LETTER_MASK + 1, "every letter's position fits its bits");
static_assert(WORKTREE_SHIFT + LETTER_BITS <= SCORE_SHIFT, "the letters end below the score");
static_assert(SCORE_SHIFT + 8 == 32, "the score (0..100) takes the top byte");

NapiResult<napi_value> create_array(napi_env env) {
  napi_value array = nullptr;
  if (auto made = check(napi_create_array(env, &array), "Failed to create napi Array"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return array;
}

// An array of make(item) for each item, in order.
template <typename T, std::size_t N, typename Make>
NapiResult<napi_value> array_of(napi_env env, bool plain, const std::array<T, N>& items, Make make) {
  auto array = create_array(env);
  if (!array) return array;
  for (std::size_t at = 0; at < N; ++at) {
    auto value = make(items[at]);
    if (!value) return value;
    if (auto put = put_element(env, *array, static_cast<std::uint32_t>(at), *value, plain); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  return array;
}

template <std::size_t N>
NapiResult<napi_value> string_array(napi_env env, bool plain, const std::array<std::string_view, N>& texts) {
  return array_of(env, plain, texts, [env](std::string_view text) { return create_string(env, text); });
}

template <std::size_t N>
NapiResult<napi_value> number_array(napi_env env, bool plain, const std::array<std::uint32_t, N>& numbers) {
  return array_of(env, plain, numbers, [env](std::uint32_t number) -> NapiResult<napi_value> {
    napi_value value = nullptr;
    if (auto made = check(napi_create_uint32(env, number, &value), "Failed to create a number"); !made) {
      return std::unexpected(std::move(made.error()));
    }
    return value;
  });
}

constexpr auto LETTER_TEXTS = [] {
  std::array<std::string_view, STATUS_LETTERS.size()> texts{};
  for (std::size_t at = 0; at < texts.size(); ++at) texts[at] = STATUS_LETTERS.substr(at, 1);
  return texts;
}();

class EntriesEncoder {
 public:
  EntriesEncoder(napi_env env, const StatusDetails& details, EntryPlaces places, PathsAndEntries arrays,
                 ElementStores stores) noexcept
      : env_(env), details_(details), places_(places), arrays_(arrays), stores_(stores) {}

  NapiResult<void> encode() {
    if (auto prepared = prepare(); !prepared) return prepared;
    const std::size_t count = details_.entries.size();
    for (std::size_t first = 0; first < count; first += ENTRIES_PER_CHUNK) {
      if (auto done = in_handle_scope(env_,
                                      [&] { return encode_chunk(first, std::min(count, first + ENTRIES_PER_CHUNK)); });
          !done) {
        return done;
      }
    }
    return {};
  }

 private:
  // The builder, its shared strings and the buffer of meta words, made once per encoding
  // outside the chunks' scopes.
  NapiResult<void> prepare() {
    auto build = compiled_function(env_, BUILD_ENTRIES_SOURCE);
    if (!build) return std::unexpected(std::move(build.error()));
    build_ = *build;
    auto kinds = string_array(env_, stores_.plain, KIND_NAMES);
    if (!kinds) return std::unexpected(std::move(kinds.error()));
    kinds_ = *kinds;
    auto letters = string_array(env_, stores_.plain, LETTER_TEXTS);
    if (!letters) return std::unexpected(std::move(letters.error()));
    letters_ = *letters;
    auto layout = number_array(env_, stores_.plain, LAYOUT);
    if (!layout) return std::unexpected(std::move(layout.error()));
    layout_ = *layout;
    napi_value buffer = nullptr;
    void* data = nullptr;
    const std::size_t words = ENTRIES_PER_CHUNK * META_WORDS;
    if (auto made = check(napi_create_arraybuffer(env_, words * sizeof(std::uint32_t), &data, &buffer),
                          "Failed to create an ArrayBuffer");
        !made) {
      return made;
    }
    meta_ = std::span<std::uint32_t>(static_cast<std::uint32_t*>(data), words);
    return check(napi_create_typedarray(env_, napi_uint32_array, words, buffer, 0, &meta_array_),
                 "Failed to create a Uint32Array");
  }

  NapiResult<void> encode_chunk(std::size_t first, std::size_t last) {
    // The builder takes each entry's path and source from `paths`: one string serves both
    // arrays.
    for (std::size_t entry = first; entry < last; ++entry) {
      const StatusEntry& e = details_.entries[entry];
      if (e.kind != EntryKind::ignored &&
          places_.first_path + e.path + (has_source(e.kind) ? 2 : 1) > places_.path_count) {
        return std::unexpected(NativeError{napi_generic_failure, "An entry names a path the state does not hold"});
      }
    }

    auto extra = create_array(env_);
    if (!extra) return std::unexpected(std::move(extra.error()));
    std::uint32_t extra_count = 0;
    const auto add_extra = [&](napi_value value) {
      return put_element(env_, *extra, extra_count++, value, stores_.plain);
    };
    for (std::size_t entry = first; entry < last; ++entry) {
      const StatusEntry& e = details_.entries[entry];
      std::uint32_t* meta = meta_.data() + (entry - first) * META_WORDS;
      std::uint32_t word = static_cast<std::uint32_t>(e.kind);
      if (e.kind == EntryKind::ignored) {
        if (e.path >= details_.ignored_paths.size()) {
          return std::unexpected(NativeError{napi_generic_failure, "An entry names a path the state does not hold"});
        }
        auto path = create_string(env_, details_.ignored_paths[e.path]);
        if (!path) return std::unexpected(std::move(path.error()));
        word |= PATH_IN_EXTRA;
        meta[1] = extra_count;
        if (auto added = add_extra(*path); !added) return added;
      } else {
        meta[1] = static_cast<std::uint32_t>(places_.first_path + e.path);
      }
      if (has_source(e.kind)) {
        word |= HAS_SOURCE | (std::uint32_t{e.score} << SCORE_SHIFT);
        meta[2] = static_cast<std::uint32_t>(places_.first_path + e.path + 1);
      }
      if (has_letters(e.kind)) {
        const std::size_t index = STATUS_LETTERS.find(e.index);
        const std::size_t worktree = STATUS_LETTERS.find(e.worktree);
        if (index == std::string_view::npos || worktree == std::string_view::npos) {
          return std::unexpected(
              NativeError{napi_generic_failure, "An entry holds a status letter git does not write"});
        }
        word |= HAS_LETTERS | static_cast<std::uint32_t>(index << INDEX_SHIFT) |
                static_cast<std::uint32_t>(worktree << WORKTREE_SHIFT);
      }
      if (e.submodule) {
        word |= SUBMODULE | (e.submodule->commit_changed ? COMMIT_CHANGED : 0) |
                (e.submodule->tracked_changes ? TRACKED_CHANGES : 0) |
                (e.submodule->untracked_changes ? UNTRACKED_CHANGES : 0);
      }
      meta[3] = extra_count;
      for (const auto& [from, flag] : {std::pair{false, PATH_BYTES}, std::pair{true, FROM_BYTES}}) {
        if (auto bytes = raw_bytes(2 * entry + (from ? 1 : 0))) {
          auto buffer = create_buffer(env_, *bytes);
          if (!buffer) return std::unexpected(std::move(buffer.error()));
          word |= flag;
          if (auto added = add_extra(*buffer); !added) return added;
        }
      }
      meta[0] = word;
    }
    return call_builder(places_.first_entry + first, last - first, *extra);
  }

  NapiResult<void> call_builder(std::size_t first, std::size_t count, napi_value extra) {
    std::array<napi_value, 10> args{arrays_.entries, nullptr, arrays_.paths, extra,   meta_array_,
                                    nullptr,         kinds_,  letters_,      layout_, stores_.define};
    if (auto made = check(napi_create_uint32(env_, static_cast<std::uint32_t>(first), &args[1]),
                          "Failed to create a number");
        !made) {
      return made;
    }
    if (auto made = check(napi_create_uint32(env_, static_cast<std::uint32_t>(count), &args[5]),
                          "Failed to create a number");
        !made) {
      return made;
    }
    napi_value undefined = nullptr;
    if (auto got = check(napi_get_undefined(env_, &undefined), "Failed to get undefined"); !got) return got;
    napi_value result = nullptr;
    return check(napi_call_function(env_, undefined, build_, args.size(), args.data(), &result),
                 "Failed to add entries to the array");
  }

  // The raw bytes of the entry's path and source, for those that are not UTF-8. The keys
  // ascend with the entries, so one cursor finds them without a search.
  std::optional<std::string_view> raw_bytes(std::size_t key) {
    const auto& keys = details_.raw_keys;
    while (raw_at_ < keys.size() && keys[raw_at_] < key) ++raw_at_;
    if (raw_at_ < keys.size() && keys[raw_at_] == key) return details_.raw_paths[raw_at_++];
    return std::nullopt;
  }

  napi_env env_;
  const StatusDetails& details_;
  EntryPlaces places_;
  PathsAndEntries arrays_;
  ElementStores stores_;
  napi_value build_ = nullptr;
  napi_value kinds_ = nullptr;
  napi_value letters_ = nullptr;
  napi_value layout_ = nullptr;
  napi_value meta_array_ = nullptr;
  std::span<std::uint32_t> meta_;
  std::size_t raw_at_ = 0;
};

}  // namespace

NapiResult<void> append_entries(napi_env env, const StatusDetails& details, PathsAndEntries arrays, EntryPlaces places,
                                ElementStores stores) {
  EntriesEncoder encoder(env, details, places, arrays, stores);
  return encoder.encode();
}

NapiResult<napi_value> create_entries_array(napi_env env) { return create_array(env); }

}  // namespace tarnel::node
