#pragma once

// Git's stdout drained as fast as git writes it, and consumed behind the drain on the
// runtime's other thread: a git that outruns the parse and hash never waits on a full pipe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace tarnel {

class OutputConsumer;

// One read's chunks between the drain (on the read's strand) and the consumer. The consumer
// runs on one thread at a time: inline in the drain while it keeps up, else in a job posted
// to the runtime (not the read's strand, so that the other thread takes it) that consumes
// the queued chunks in order. Every chunk is read into once and consumed where it lies.
class ParseBehind {
 public:
  static constexpr std::size_t CHUNK_SIZE = 256 * 1024;

  // `executor`: the read's; behind-the-drain consumption needs it to be a strand of an
  // io_context, and without one everything is consumed inline.
  ParseBehind(const asio::any_io_executor& executor, OutputConsumer& consumer);
  // Waits for a job inside the consumer (at most one chunk's consumption) to leave it.
  ~ParseBehind();
  ParseBehind(const ParseBehind&) = delete;
  ParseBehind& operator=(const ParseBehind&) = delete;

  // Where the next read goes: CHUNK_SIZE bytes.
  char* next_buffer();
  // The first `size` bytes of next_buffer() were read. `git_is_ahead`: the read filled what it
  // asked for or a whole pipe, so that git has more and consuming now would keep it waiting.
  void filled(std::size_t size, bool git_is_ahead);
  // Consumes everything still queued, on this thread, once any job has left. Call at the end
  // of the stream, before the consumer's result is used.
  void finish();

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable job_left;
    std::deque<Chunk> queue;
    std::vector<std::unique_ptr<char[]>> spare;
    bool job_running = false;  // posted and not yet left
    bool consuming = false;    // the job is inside the consumer
    bool stopping = false;     // the drain takes over: the job leaves after its current chunk
  };

  static void run_job(const std::shared_ptr<Shared>& shared, OutputConsumer* consumer);
  void stop_job();

  std::optional<asio::any_io_executor> behind_;
  OutputConsumer* consumer_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<char[]> current_;
};

}  // namespace tarnel
