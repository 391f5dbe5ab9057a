#pragma once

// The process's inotify instance, shared by every watch on one runtime, and the watch on
// its mount table (/proc/self/mountinfo, which signals a change as POLLPRI). The kernel allows
// few instances per user (128 by default) and gives the same watch descriptor to every
// inotify_add_watch of one inode on one instance, so descriptors are counted here per
// subscription and removed from the kernel only when the last subscriber lets go.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace tarnel::watch {

struct HubEvent {
  std::uint64_t tag = 0;  // the subscriber's own key for the directory
  std::uint32_t mask = 0;
  std::string name;       // empty for events on the directory itself
};

// Receives a batch of events for its subscriptions, or the news that events were lost.
class HubSink {
 public:
  virtual ~HubSink() = default;
  // Called on the hub's reader; must only hand the batch over (e.g. post it to a strand).
  virtual void deliver(std::vector<HubEvent> events, bool overflowed) = 0;
  // The process's mount table changed (a file system mounted or unmounted anywhere):
  // inotify reports nothing of what a mount hides or shows. Called on the hub's reader.
  virtual void mounts_changed() {}
};

class InotifyHub;

// One user's hold on the runtime's instance; the last lease to go closes the descriptor.
class HubLease {
 public:
  HubLease() noexcept = default;
  explicit HubLease(std::shared_ptr<InotifyHub> hub) noexcept : hub_(std::move(hub)) {}
  HubLease(HubLease&& other) noexcept = default;
  HubLease& operator=(HubLease&& other) noexcept;
  HubLease(const HubLease&) = delete;
  HubLease& operator=(const HubLease&) = delete;
  ~HubLease() { reset(); }

  void reset() noexcept;
  InotifyHub* operator->() const noexcept { return hub_.get(); }
  explicit operator bool() const noexcept { return hub_ != nullptr; }

 private:
  std::shared_ptr<InotifyHub> hub_;
};

class InotifyHub : public std::enable_shared_from_this<InotifyHub> {
 public:
  // The instance for this runtime, created on first use; empty when inotify is unavailable.
  static HubLease acquire(asio::io_context& context);

  InotifyHub(asio::posix::stream_descriptor descriptor, std::optional<asio::posix::stream_descriptor> mounts);
  ~InotifyHub();
  InotifyHub(const InotifyHub&) = delete;
  InotifyHub& operator=(const InotifyHub&) = delete;

  // Watches a directory for `sink` (not following a final symlink), at any length of path.
  // The error is an errno: ENOSPC when the per-user watch limit is reached, ENOENT/ENOTDIR
  // when it is gone, ENAMETOOLONG when it is there but cannot be watched (a path past
  // PATH_MAX without /proc to name it by its descriptor).
  std::expected<int, int> add(const std::string& path, const std::shared_ptr<HubSink>& sink, std::uint64_t tag);
  void remove(int wd, const HubSink* sink, std::uint64_t tag);
  // Gives back every subscription of `sink`; after this it receives nothing more.
  void detach(const HubSink* sink);

  int native_handle() const noexcept;

  // Hands a raw event buffer to the subscribers as if read from the kernel, for tests of
  // what the kernel does rarely (a queue overflow).
  void inject_for_testing(const char* data, std::size_t size) { dispatch(data, size); }

 private:
  struct Subscription {
    std::weak_ptr<HubSink> sink;
    const HubSink* key;
    std::uint64_t tag;
  };

  friend class HubLease;
  void release() noexcept;
  void start_reading(std::shared_ptr<InotifyHub> self);
  void start_watching_mounts(std::shared_ptr<InotifyHub> self);
  void dispatch(const char* data, std::size_t size);
  void remove_locked(int wd, const HubSink* sink, std::uint64_t tag);

  asio::posix::stream_descriptor descriptor_;
  std::optional<asio::posix::stream_descriptor> mounts_;  // on the descriptor's strand
  mutable std::mutex mutex_;
  std::map<int, std::vector<Subscription>> watches_;
  std::map<const HubSink*, std::weak_ptr<HubSink>> sinks_;
  std::size_t users_ = 0;
  bool closed_ = false;
  friend struct HubRegistry;
};

}  // namespace tarnel::watch
