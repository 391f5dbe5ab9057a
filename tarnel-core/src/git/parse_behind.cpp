// Consumption of git's stdout behind its drain; see parse_behind.hpp.

#include "git/parse_behind.hpp"

#include <sys/mman.h>

#include <new>
#include <string_view>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "git/collect_output.hpp"

namespace tarnel {

MappedChunk MappedChunk::make() {
  void* bytes = ::mmap(nullptr, CHUNK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) throw std::bad_alloc();
  return MappedChunk(static_cast<char*>(bytes));
}

MappedChunk& MappedChunk::operator=(MappedChunk&& other) noexcept {
  if (this != &other) {
    reset();
    bytes_ = std::exchange(other.bytes_, nullptr);
  }
  return *this;
}

void MappedChunk::reset() noexcept {
  if (bytes_ != nullptr) ::munmap(bytes_, CHUNK_SIZE);
  bytes_ = nullptr;
}

ParseBehind::ParseBehind(const asio::any_io_executor& executor, OutputConsumer& consumer)
    : consumer_(&consumer), shared_(std::make_shared<Shared>()) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const Strand* strand = executor.target<Strand>()) behind_.emplace(strand->get_inner_executor());
}

ParseBehind::~ParseBehind() { stop_job(); }

std::span<char> ParseBehind::next_buffer() {
  if (!current_) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->spare.empty()) {
      current_ = std::move(shared_->spare.back());
      shared_->spare.pop_back();
    }
  }
  if (!current_) current_ = MappedChunk::make();
  return {current_.get() + current_size_, CHUNK_SIZE - current_size_};
}

void ParseBehind::filled(std::size_t size, bool git_is_ahead) {
  if (size == 0) return;
  current_size_ += size;
  {
    std::lock_guard lock(shared_->mutex);
    // Once anything is queued, everything after it goes behind it, in order.
    const bool behind = behind_ && (git_is_ahead || shared_->job_running || !shared_->queue.empty());
    if (behind) {
      // The job has work; the next read goes on where this one ended.
      if (shared_->job_running && CHUNK_SIZE - current_size_ >= MIN_READ) return;
      shared_->queue.push_back(Chunk{std::move(current_), std::exchange(current_size_, 0)});
      if (!shared_->job_running) {
        shared_->job_running = true;
        asio::post(*behind_, [shared = shared_, consumer = consumer_] { run_job(shared, consumer); });
      }
      return;
    }
  }
  // Nothing queued and git not ahead: a small read is cheapest consumed here, with no wake-up.
  consumer_->consume(std::string_view(current_.get(), std::exchange(current_size_, 0)));
}

void ParseBehind::run_job(const std::shared_ptr<Shared>& shared, OutputConsumer* consumer) {
  std::unique_lock lock(shared->mutex);
  while (!shared->stopping && !shared->queue.empty()) {
    Chunk chunk = std::move(shared->queue.front());
    shared->queue.pop_front();
    shared->consuming = true;
    lock.unlock();
    consumer->consume(std::string_view(chunk.bytes.get(), chunk.size));
    lock.lock();
    shared->consuming = false;
    if (shared->spare.size() < SPARE_CHUNKS) shared->spare.push_back(std::move(chunk.bytes));
  }
  shared->job_running = false;
  if (shared->stopping) shared->job_left.notify_all();
}

void ParseBehind::stop_job() {
  // A job posted but not yet run sees `stopping` and leaves without touching the consumer
  // (it may never run: a runtime that shuts down destroys it unrun); one that is consuming
  // finishes its chunk first. The consumer is never touched by two threads at a time.
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->job_left.wait(lock, [this] { return !shared_->consuming; });
}

void ParseBehind::finish() {
  stop_job();
  std::deque<Chunk> rest;
  {
    std::lock_guard lock(shared_->mutex);
    rest.swap(shared_->queue);
  }
  for (const Chunk& chunk : rest) consumer_->consume(std::string_view(chunk.bytes.get(), chunk.size));
  if (current_size_ > 0) consumer_->consume(std::string_view(current_.get(), std::exchange(current_size_, 0)));
}

}  // namespace tarnel
