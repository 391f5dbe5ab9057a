// parse_status_output on a large generated status stream, against SHA-256 alone over the same
// bytes: the digest must be computed anyway, so it is the floor that the parse is measured by.
//
//   parse_bench [--benchmark_filter=...]    (TARNEL_BENCH_STREAM_MB sets the size, default 100)

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "read/status.hpp"

namespace {

// splitmix64: the same stream on every platform and standard library, unlike <random>'s
// distributions.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
  }

  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

void append_hex(std::string& out, Generator& gen, std::size_t digits) {
  constexpr std::string_view HEX = "0123456789abcdef";
  for (std::size_t i = 0; i < digits; ++i) {
    out += HEX[gen.below(16)];
  }
}

void append_path(std::string& out, Generator& gen) {
  constexpr std::array<std::string_view, 8> TOP = {"src",      "lib",    "test",  "docs",
                                                   "packages", "vendor", "build", "assets"};
  constexpr std::array<std::string_view, 8> WORDS = {"core",   "parser", "module", "widget",
                                                     "config", "utils",  "render", "network"};
  constexpr std::array<std::string_view, 6> EXTENSIONS = {".cpp", ".hpp", ".ts", ".json", ".md", ".png"};
  out += TOP[gen.below(TOP.size())];
  const std::size_t depth = 1 + gen.below(4);
  for (std::size_t level = 0; level < depth; ++level) {
    out += '/';
    out += WORDS[gen.below(WORDS.size())];
    out += '_';
    out += std::to_string(gen.below(1000));
  }
  out += '/';
  const std::size_t kind = gen.below(100);
  if (kind < 3) {
    out += "r\xC3\xA9sum\xC3\xA9 ";  // non-ASCII names take the slow path of the conversion
  } else if (kind < 10) {
    out += "file with spaces ";
  }
  out += WORDS[gen.below(WORDS.size())];
  out += std::to_string(gen.below(100000));
  out += EXTENSIONS[gen.below(EXTENSIONS.size())];
}

void append_changed_entry(std::string& out, Generator& gen) {
  constexpr std::array<std::string_view, 6> XY = {".M", "M.", "MM", "A.", ".D", "D."};
  const std::size_t kind = gen.below(100);
  if (kind < 80) {
    out += "1 ";
    out += XY[gen.below(XY.size())];
    out += " N... 100644 100644 100644 ";
    append_hex(out, gen, 40);
    out += ' ';
    append_hex(out, gen, 40);
    out += ' ';
    append_path(out, gen);
  } else if (kind < 97) {
    out += "2 R. N... 100644 100644 100644 ";
    append_hex(out, gen, 40);
    out += ' ';
    append_hex(out, gen, 40);
    out += " R";
    out += std::to_string(50 + gen.below(51));
    out += ' ';
    append_path(out, gen);
    out += '\0';
    append_path(out, gen);
  } else {
    out += "u UU N... 100644 100644 100644 100644 ";
    for (int id = 0; id < 3; ++id) {
      append_hex(out, gen, 40);
      out += ' ';
    }
    append_path(out, gen);
  }
  out += '\0';
}

// A stream shaped like a large monorepo's, in git's order: the headers, the changed entries
// (ordinary changes, some renames, a few conflicts), then the untracked files, which make up
// the larger part of the records.
std::string make_stream(std::size_t target_bytes) {
  Generator gen(20240611);
  std::string out;
  out.reserve(target_bytes + 4096);
  out += "# branch.oid ";
  append_hex(out, gen, 40);
  out += '\0';
  out += "# branch.head main";
  out += '\0';
  out += "# branch.upstream origin/main";
  out += '\0';
  while (out.size() < target_bytes / 2) {
    append_changed_entry(out, gen);
  }
  while (out.size() < target_bytes) {
    out += "? ";
    append_path(out, gen);
    out += '\0';
  }
  return out;
}

const std::string& stream() {
  static const std::string STREAM = [] {
    const char* megabytes = std::getenv("TARNEL_BENCH_STREAM_MB");
    const std::size_t size = megabytes ? std::strtoull(megabytes, nullptr, 10) : 100;
    return make_stream(size * 1000 * 1000);
  }();
  return STREAM;
}

void BM_parse_and_fingerprint(benchmark::State& state) {
  const std::string& input = stream();
  std::size_t paths = 0;
  for (auto _ : state) {
    auto result = tarnel::parse_status_output(input);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    paths = result->paths.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
  state.counters["paths"] = static_cast<double>(paths);
}

// The same stream fed as a read hands it on (pieces of ParseBehind::CHUNK_SIZE), whole and then only
// what is left once the last piece has come: the parse and digest of everything before it
// overlap git's writing, so this is what a read adds after git's last byte.
constexpr std::size_t READ_PIECE = 256 * 1024;

void BM_parse_in_read_pieces(benchmark::State& state) {
  const std::string_view input = stream();
  for (auto _ : state) {
    tarnel::StatusStreamParser parser;
    for (std::size_t at = 0; at < input.size(); at += READ_PIECE) parser.feed(input.substr(at, READ_PIECE));
    auto result = parser.finish();
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void BM_after_the_last_piece(benchmark::State& state) {
  const std::string_view input = stream();
  const std::size_t last = (input.size() - 1) / READ_PIECE * READ_PIECE;
  for (auto _ : state) {
    state.PauseTiming();
    auto parser = std::make_unique<tarnel::StatusStreamParser>();
    for (std::size_t at = 0; at < last; at += READ_PIECE) parser->feed(input.substr(at, READ_PIECE));
    state.ResumeTiming();
    parser->feed(input.substr(last));
    auto result = parser->finish();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    parser.reset();
    result = {};
    state.ResumeTiming();
  }
}

// The same parse keeping the entry details, to be compared with the one above.
void BM_parse_with_details(benchmark::State& state) {
  const std::string& input = stream();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto result = tarnel::parse_status_output(input, tarnel::ParseOptions{.details = true});
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    entries = result->details->entries.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
  state.counters["entries"] = static_cast<double>(entries);
}

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

std::string sha256_hex(std::string_view input) {
  static const EVP_MD* const METHOD = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> context(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (METHOD == nullptr || !context || EVP_DigestInit_ex2(context.get(), METHOD, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    std::abort();
  }
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += HEX[digest[i] >> 4U];
    hex += HEX[digest[i] & 0x0FU];
  }
  return hex;
}

void BM_sha256_only(benchmark::State& state) {
  const std::string& input = stream();
  for (auto _ : state) {
    std::string digest = sha256_hex(input);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// What any parser with this result type must spend at least: the digest, plus copying every
// kept path into a fresh list, and freeing it again.
void BM_sha256_and_path_copies(benchmark::State& state) {
  const std::string& input = stream();
  const auto reference = tarnel::parse_status_output(input);
  if (!reference) {
    state.SkipWithError(reference.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    std::string digest = sha256_hex(input);
    tarnel::PathList paths;
    paths.reserve_text(input.size());
    for (std::string_view path : reference->paths) {
      paths.push_back(path);
    }
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(paths);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

BENCHMARK(BM_sha256_only)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sha256_and_path_copies)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parse_and_fingerprint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parse_with_details)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parse_in_read_pieces)->Unit(benchmark::kMillisecond)->UseRealTime();
// Few iterations: each rebuilds the parse of everything before the last piece untimed.
BENCHMARK(BM_after_the_last_piece)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
