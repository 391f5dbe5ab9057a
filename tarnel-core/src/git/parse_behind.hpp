#pragma once

// Git's stdout drained as fast as git writes it, and consumed behind the drain on the
// runtime's other thread: a git that outruns the parse and hash never waits on a full pipe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace tarnel {

class OutputConsumer;

// CHUNK_SIZE bytes of anonymous memory of its own, given back to the system when it goes.
// Behind a slow consumer a read's chunks add up to most of git's output; from the allocator's
// heap, their pages stayed in the process after the read, on top of everything built from them.
class MappedChunk {
 public:
  static constexpr std::size_t CHUNK_SIZE = 256 * 1024;

  MappedChunk() noexcept = default;
  // Throws std::bad_alloc when the system has no memory for it.
  static MappedChunk make();
  MappedChunk(MappedChunk&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}
  MappedChunk& operator=(MappedChunk&& other) noexcept;
  MappedChunk(const MappedChunk&) = delete;
  MappedChunk& operator=(const MappedChunk&) = delete;
  ~MappedChunk() { reset(); }

  char* get() const noexcept { return bytes_; }
  explicit operator bool() const noexcept { return bytes_ != nullptr; }
  void reset() noexcept;

 private:
  explicit MappedChunk(char* bytes) noexcept : bytes_(bytes) {}
  char* bytes_ = nullptr;
};

// One read's chunks between the drain (on the read's strand) and the consumer. The consumer
// runs on one thread at a time: inline in the drain while it keeps up, else in a job posted
// to the runtime (not the read's strand, so that the other thread takes it) that consumes
// the queued chunks in order. Every chunk is read into once and consumed where it lies; while
// the job is busy, reads fill the drain's chunk on from where the last one ended, so that the
// queue holds full chunks rather than one per read.
class ParseBehind {
 public:
  static constexpr std::size_t CHUNK_SIZE = MappedChunk::CHUNK_SIZE;

  // `executor`: the read's; behind-the-drain consumption needs it to be a strand of an
  // io_context, and without one everything is consumed inline.
  ParseBehind(const asio::any_io_executor& executor, OutputConsumer& consumer);
  // Waits for a job inside the consumer (at most one chunk's consumption) to leave it.
  ~ParseBehind();
  ParseBehind(const ParseBehind&) = delete;
  ParseBehind& operator=(const ParseBehind&) = delete;

  // Where the next read goes, and how much room it has (never none).
  std::span<char> next_buffer();
  // The first `size` bytes of next_buffer() were read. `git_is_ahead`: the read filled what it
  // asked for or a whole pipe, so that git has more and consuming now would keep it waiting.
  void filled(std::size_t size, bool git_is_ahead);
  // Consumes everything still queued, on this thread, once any job has left. Call at the end
  // of the stream, before the consumer's result is used.
  void finish();

 private:
  struct Chunk {
    MappedChunk bytes;
    std::size_t size = 0;
  };
  // Chunks kept for reuse; any more are given back as they are consumed.
  static constexpr std::size_t SPARE_CHUNKS = 4;
  // A job that is busy gets the drain's chunk only once less than this is left of it.
  static constexpr std::size_t MIN_READ = 64 * 1024;
  struct Shared {
    std::mutex mutex;
    std::condition_variable job_left;
    std::deque<Chunk> queue;
    std::vector<MappedChunk> spare;
    bool job_running = false;  // posted and not yet left
    bool consuming = false;    // the job is inside the consumer
    bool stopping = false;     // the drain takes over: the job leaves after its current chunk
  };

  static void run_job(const std::shared_ptr<Shared>& shared, OutputConsumer* consumer);
  void stop_job();

  std::optional<asio::any_io_executor> behind_;
  OutputConsumer* consumer_;
  std::shared_ptr<Shared> shared_;
  MappedChunk current_;
  std::size_t current_size_ = 0;  // read into current_ and not yet handed on
};

}  // namespace tarnel
