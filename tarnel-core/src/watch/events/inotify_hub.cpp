#include "watch/events/inotify_hub.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "sys/paths.hpp"
#include "sys/unique_fd.hpp"

namespace tarnel::watch {
namespace {

// Everything a status can depend on within one directory; IN_EXCL_UNLINK keeps files that
// were deleted but are still open (editors' swap files) from reporting more. A write through
// a shared mapping reports no IN_MODIFY: the close of the file written is what says so.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

constexpr std::size_t READ_BUFFER_SIZE = 65536;

}  // namespace

// Hubs by runtime. The module has one runtime per process, so in practice this is one
// instance per process; tests make a runtime each and must not share a descriptor
// registered with a dead io_context.
//
// Never destroyed: a runtime thread may let go of its lease while the process exits, after
// static destructors registered later than the runtime's exit handler have already run.
// The mutex is constinit and trivially destructible; the map lives in storage that no
// destructor touches.
struct HubRegistry {
  using Map = std::map<asio::io_context*, std::weak_ptr<InotifyHub>>;
  static std::mutex& mutex() {
    static constinit std::mutex instance;
    return instance;
  }
  static Map& hubs() {
    union Storage {
      Storage() : map() {}
      ~Storage() {}
      Map map;
    };
    static Storage storage;
    return storage.map;
  }
};

HubLease& HubLease::operator=(HubLease&& other) noexcept {
  if (this != &other) {
    reset();
    hub_ = std::move(other.hub_);
  }
  return *this;
}

void HubLease::reset() noexcept {
  if (auto hub = std::exchange(hub_, nullptr)) hub->release();
}

InotifyHub::InotifyHub(asio::posix::stream_descriptor descriptor, std::optional<asio::posix::stream_descriptor> mounts)
    : descriptor_(std::move(descriptor)), mounts_(std::move(mounts)) {}

InotifyHub::~InotifyHub() = default;

HubLease InotifyHub::acquire(asio::io_context& context) {
  std::lock_guard registry_lock(HubRegistry::mutex());
  auto& hubs = HubRegistry::hubs();
  if (auto found = hubs.find(&context); found != hubs.end()) {
    if (auto hub = found->second.lock()) {
      std::lock_guard lock(hub->mutex_);
      if (!hub->closed_) {
        ++hub->users_;
        return HubLease(std::move(hub));
      }
    }
    hubs.erase(found);
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return {};
  asio::posix::stream_descriptor descriptor(asio::make_strand(context), fd);
  // Without a mount table to watch (no /proc), mounts go unseen, as they did before.
  std::optional<asio::posix::stream_descriptor> mounts;
  if (const int mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); mounts_fd >= 0) {
    mounts.emplace(descriptor.get_executor(), mounts_fd);
  }
  auto hub = std::make_shared<InotifyHub>(std::move(descriptor), std::move(mounts));
  hub->users_ = 1;
  hubs[&context] = hub;
  hub->start_reading(hub);
  if (hub->mounts_) hub->start_watching_mounts(hub);
  return HubLease(std::move(hub));
}

int InotifyHub::native_handle() const noexcept {
  return const_cast<asio::posix::stream_descriptor&>(descriptor_).native_handle();
}

void InotifyHub::start_reading(std::shared_ptr<InotifyHub> self) {
  auto buffer = std::make_shared<std::array<char, READ_BUFFER_SIZE>>();
  auto* descriptor = &descriptor_;
  descriptor->async_read_some(asio::buffer(*buffer),
                              [self = std::move(self), buffer](const std::error_code& error, std::size_t size) mutable {
                                // Ends on close (operation_aborted) or an error the descriptor cannot recover from;
                                // the watches then hear nothing more, and each is closed by its owner.
                                if (error) return;
                                self->dispatch(buffer->data(), size);
                                InotifyHub* hub = self.get();
                                hub->start_reading(std::move(self));
                              });
}

void InotifyHub::start_watching_mounts(std::shared_ptr<InotifyHub> self) {
  mounts_->async_wait(asio::posix::stream_descriptor::wait_error,
                      [self = std::move(self)](const std::error_code& error) mutable {
                        if (error) return;
                        std::vector<std::weak_ptr<HubSink>> sinks;
                        {
                          std::lock_guard lock(self->mutex_);
                          for (const auto& [key, sink] : self->sinks_) sinks.push_back(sink);
                        }
                        for (const auto& weak : sinks) {
                          if (auto sink = weak.lock()) sink->mounts_changed();
                        }
                        InotifyHub* hub = self.get();
                        hub->start_watching_mounts(std::move(self));
                      });
}

void InotifyHub::dispatch(const char* data, std::size_t size) {
  struct Batch {
    std::weak_ptr<HubSink> sink;
    std::vector<HubEvent> events;
    bool overflowed = false;
  };
  std::unordered_map<const HubSink*, Batch> batches;
  {
    std::lock_guard lock(mutex_);
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= size) {
      inotify_event header;
      std::memcpy(&header, data + at, sizeof header);
      const char* name_start = data + at + sizeof(inotify_event);
      at += sizeof(inotify_event) + header.len;
      std::string name(name_start, ::strnlen(name_start, header.len));
      if ((header.mask & IN_Q_OVERFLOW) != 0) {
        for (const auto& [key, sink] : sinks_) {
          Batch& batch = batches[key];
          batch.sink = sink;
          batch.overflowed = true;
        }
        continue;
      }
      auto found = watches_.find(header.wd);
      if (found == watches_.end()) continue;
      for (const Subscription& subscription : found->second) {
        Batch& batch = batches[subscription.key];
        batch.sink = subscription.sink;
        batch.events.push_back(HubEvent{subscription.tag, header.mask, name});
      }
      // The kernel has dropped this descriptor (directory deleted, or file system unmounted).
      if ((header.mask & IN_IGNORED) != 0) watches_.erase(found);
    }
  }
  for (auto& [key, batch] : batches) {
    if (auto sink = batch.sink.lock()) sink->deliver(std::move(batch.events), batch.overflowed);
  }
}

std::expected<int, int> InotifyHub::add(const std::string& path, const std::shared_ptr<HubSink>& sink,
                                        std::uint64_t tag) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(EBADF);
  int wd = -1;
  if (path.size() < PATH_MAX) {
    wd = ::inotify_add_watch(native_handle(), path.c_str(), WATCH_MASK);
    if (wd < 0) return std::unexpected(errno);
  } else {
    // Past PATH_MAX the kernel refuses the path whole: the directory is opened a piece at a
    // time and watched by its descriptor's short name, a link that must be followed (the
    // directory's own final link was not, when it was opened).
    const int fd = open_directory(path, O_PATH);
    if (fd < 0) return std::unexpected(-fd);
    const UniqueFd opened(fd);
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    constexpr std::uint32_t FOLLOWING = WATCH_MASK & ~static_cast<std::uint32_t>(IN_DONT_FOLLOW);
    wd = ::inotify_add_watch(native_handle(), by_descriptor.c_str(), FOLLOWING);
    // Without /proc the directory, which is there, cannot be watched at all.
    if (wd < 0) return std::unexpected(errno == ENOENT ? ENAMETOOLONG : errno);
  }
  watches_[wd].push_back(Subscription{sink, sink.get(), tag});
  sinks_.try_emplace(sink.get(), sink);
  return wd;
}

void InotifyHub::remove_locked(int wd, const HubSink* sink, std::uint64_t tag) {
  auto found = watches_.find(wd);
  if (found == watches_.end()) return;
  auto& subscriptions = found->second;
  for (auto it = subscriptions.begin(); it != subscriptions.end(); ++it) {
    if (it->key == sink && it->tag == tag) {
      subscriptions.erase(it);
      break;
    }
  }
  if (subscriptions.empty()) {
    ::inotify_rm_watch(native_handle(), wd);
    watches_.erase(found);
  }
}

void InotifyHub::remove(int wd, const HubSink* sink, std::uint64_t tag) {
  std::lock_guard lock(mutex_);
  remove_locked(wd, sink, tag);
}

void InotifyHub::detach(const HubSink* sink) {
  std::lock_guard lock(mutex_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    auto& subscriptions = it->second;
    std::erase_if(subscriptions, [sink](const Subscription& subscription) { return subscription.key == sink; });
    if (subscriptions.empty()) {
      ::inotify_rm_watch(native_handle(), it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  sinks_.erase(sink);
}

void InotifyHub::release() noexcept {
  std::shared_ptr<InotifyHub> self = shared_from_this();
  {
    std::lock_guard registry_lock(HubRegistry::mutex());
    std::lock_guard lock(mutex_);
    if (--users_ != 0) return;
    closed_ = true;
    std::erase_if(HubRegistry::hubs(), [this](const auto& entry) { return entry.second.lock().get() == this; });
  }
  // The reader's operation belongs to the descriptor's strand; closing there never races it.
  auto executor = descriptor_.get_executor();
  asio::post(executor, [self] {
    std::error_code ignored;
    self->descriptor_.close(ignored);
    if (self->mounts_) self->mounts_->close(ignored);
  });
}

}  // namespace tarnel::watch
