// The scheduler of one watch: the loop that reads in turn, the cycle of one read, delivery,
// refresh and close. The watched tree prepares what is watched; the read schedule says when
// the next read is due; the pending work holds what the event rule asked for in between.
//
// All state lives on the watch's strand. One coroutine (run) does every read in turn; the
// event handler only records what the rules asked for, and wakes run by cancelling its
// timer when the next read became due earlier. Everything that costs (git helpers, walks)
// happens in the cycle before the read, so that what changed meanwhile is in that read.

#include "tarnel/watch.hpp"

#include <algorithm>
#include <atomic>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "event_rules.hpp"
#include "inotify_hub.hpp"
#include "pending_work.hpp"
#include "read_schedule.hpp"
#include "read_worktree.hpp"
#include "step_runner.hpp"
#include "sys/paths.hpp"
#include "watch/watch_fast_reads.hpp"
#include "watched_tree.hpp"

namespace tarnel {

using watch::HubEvent;
using watch::SteadyClock;
using watch::TimePoint;

namespace {

// Outcomes are compared by this to decide whether one is delivered.
using OutcomeKey = std::variant<std::string, ReadFailure>;

// An operation in progress is not in git's output, so it is part of the key: its start,
// each step and its end are changes too. Without one the key is the fingerprint alone.
std::string operation_key(const std::optional<Operation>& operation) {
  std::string key;
  if (!operation) return key;
  for (const std::uint32_t part : {static_cast<std::uint32_t>(operation->kind), operation->step.value_or(0),
                                   operation->total.value_or(0)}) {
    key.push_back(' ');
    key.append(std::to_string(part));
  }
  return key;
}

OutcomeKey key_of(const ReadOutcome& outcome) {
  if (outcome) return outcome->status_fingerprint + operation_key(outcome->operation);
  return outcome.error();
}

}  // namespace

class WorktreeWatch::Impl : public watch::HubSink, public std::enable_shared_from_this<WorktreeWatch::Impl> {
 public:
  Impl(asio::io_context::executor_type executor, std::string directory, WatchOptions options,
       WatchCallbacks callbacks)
      : steps_(asio::make_strand(executor)),
        context_(&executor.context()),
        directory_(std::move(directory)),
        read_options_(std::move(options.read)),
        schedule_(options.debounce, options.poll_interval),
        callbacks_(std::move(callbacks)),
        timer_(steps_.strand()),
        mode_(options.poll_interval ? WatchMode::poll : WatchMode::events),
        verify_fast_reads_(options.verify_fast_reads),
        tree_(directory_, read_options_, steps_),
        fast_reads_(options.fast_reads),
        read_path_(fast_reads_.path()) {}

  void start() {
    asio::co_spawn(steps_.strand(), run(shared_from_this()), [self = shared_from_this()](const std::exception_ptr&) {
      // The last thing of the watch: nothing of it runs after this.
      if (self->callbacks_.on_closed) self->callbacks_.on_closed();
    });
  }

  void deliver(std::vector<HubEvent> events, bool overflowed) override {
    asio::post(steps_.strand(), [self = shared_from_this(), events = std::move(events), overflowed]() mutable {
      self->handle_events(std::move(events), overflowed);
    });
  }

  void mounts_changed() override {
    asio::post(steps_.strand(), [self = shared_from_this()] {
      if (self->steps_.closed() || self->finished_ || self->schedule_.gone()) return;
      // What a mount hides or shows is new to every watch below it: set up again.
      if (!self->tree_.mounts_changed()) return;
      self->pending_.set_up_again();
      self->note_change();
    });
  }

  void request_refresh(RefreshCallback done) {
    asio::post(steps_.strand(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->steps_.closed() || self->finished_) {
        if (done) done(std::nullopt);
        return;
      }
      self->refresh_waiters_.push_back(std::move(done));
      self->wake_if_waiting();
    });
  }

  void request_close() {
    asio::post(steps_.strand(), [self = shared_from_this()] {
      if (self->steps_.closed()) return;
      self->steps_.close();
      self->timer_.cancel();
    });
  }

  WatchStats stats() const {
    return WatchStats{reads_started_.load(), steps_.helper_gits(), watched_count_.load(), changes_noticed_.load(),
                      read_path_.load()};
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    try {
      co_await self->loop();
    } catch (...) {
      // Out of memory or a failure of the runtime itself: the watch ends as if closed.
      self->steps_.close();
    }
    self->finish();
  }

  asio::awaitable<void> loop() {
    if (mode_ == WatchMode::events && !tree_.attach(*context_, weak_from_this())) {
      schedule_.retry_events_at(SteadyClock::now() + watch::EVENTS_RETRY_INTERVAL);
      set_mode(WatchMode::poll);
    }
    pending_.set_up_again();
    refresh_waiters_.emplace_back();  // the initial read, delivered as any other
    while (!steps_.closed()) {
      const std::optional<TimePoint> due = next_due();
      waiting_ = true;
      timer_.expires_at(due ? *due : TimePoint::max());
      armed_for_ = due ? *due : TimePoint::max();
      co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      waiting_ = false;
      if (steps_.closed()) break;
      const std::optional<TimePoint> still_due = next_due();
      if (!still_due || SteadyClock::now() < *still_due) continue;
      if (schedule_.gone() && refresh_waiters_.empty() && !path_exists(directory_)) {
        schedule_.worktree_still_gone(SteadyClock::now());
        continue;
      }
      co_await cycle();
    }
  }

  void finish() {
    tree_.detach();
    fast_reads_.close();
    watched_count_.store(0);
    finished_ = true;
    for (RefreshCallback& waiter : std::exchange(refresh_waiters_, {})) {
      if (waiter) waiter(std::nullopt);
    }
  }

  std::optional<TimePoint> next_due() const {
    return schedule_.next_due(SteadyClock::now(), !refresh_waiters_.empty(), mode_);
  }

  void wake_if_waiting() {
    if (!waiting_) return;
    const auto due = next_due();
    if (due && *due < armed_for_) timer_.cancel();
  }

  void note_change() {
    changes_noticed_.fetch_add(1);
    if (schedule_.note_change(SteadyClock::now())) wake_if_waiting();
  }

  asio::awaitable<void> cycle() {
    std::vector<RefreshCallback> waiters = std::exchange(refresh_waiters_, {});
    schedule_.read_started(SteadyClock::now());

    if (schedule_.take_gone()) pending_.set_up_again();
    if (mode_ == WatchMode::poll && !schedule_.polls_by_choice() && schedule_.events_retry_due(SteadyClock::now())) {
      // Watches lost or exhausted earlier, or no instance to be had: try events again.
      if (!tree_.attached()) {
        if (tree_.attach(*context_, weak_from_this())) {
          pending_.set_up_again();
        } else {
          schedule_.retry_events_at(SteadyClock::now() + watch::EVENTS_RETRY_INTERVAL);
        }
      } else if (tree_.exhausted()) {
        // The directories not watched yet are still in the walk; it goes on from there.
        tree_.clear_exhausted();
      }
    }
    if (tree_.attached() && !steps_.closed()) {
      // Walks, rechecks and a set-up find what no event named.
      if (!pending_.empty()) fast_reads_.invalidate();
      co_await tree_.prepare(pending_);
      count_watches();
      settle_mode();
    }

    ReadOutcome outcome = std::unexpected(new_failure(FailureKind::io, std::string(CANCELLED_MESSAGE)));
    if (!steps_.closed()) {
      reads_started_.fetch_add(1);
      WatchReadOptions options(read_options_);
      // What the read's own rev-parse would find; a `.git` that changes sets everything up again.
      if (options.operation) options.git_dir = tree_.git_dir();
      // A refresh must see every change made before it was asked for, and an event of one
      // may still be on its way: its read cannot go by the journal.
      if (std::ranges::any_of(waiters, [](const RefreshCallback& waiter) { return static_cast<bool>(waiter); })) {
        fast_reads_.invalidate();
      }
      // The verification's first plain read comes before the private copy is made: the
      // index the fast read uses is then no older than the one this read saw.
      std::optional<ReadOutcome> plain_before;
      // A change undone between the two plain reads (a commit, then a reset) leaves them
      // equal while the fast one saw it: only a window without events is verified.
      const std::uint64_t noticed_before = changes_noticed_.load();
      if (verify_fast_reads_ && fast_reads_.enabled()) plain_before = co_await plain_read(options);
      options.cache = co_await fast_reads_.before_read(steps_, read_options_, tree_.toplevel(), tree_.git_dir(),
                                                       mode_ == WatchMode::events && tree_.attached());
      const bool cached = options.cache.has_value();
      if (!cached) plain_before.reset();
      const TimePoint started = SteadyClock::now();
      auto result = co_await steps_.run(read_worktree(directory_, options));
      if (cached) {
        // A git that failed on the caches may not fail without them: never their failure.
        const bool failed = result && !*result && result->error().kind == FailureKind::failed;
        // A copy taken away while git ran (a temporary-file cleaner) may have left git no
        // index to read: that outcome is read again without the caches. Only an outcome
        // that stands is verified.
        const bool held = fast_reads_.after_read(failed);
        if (plain_before && held && !failed && result && !steps_.closed()) {
          // A tree that the two plain reads saw the same was the same during the fast one.
          const std::optional<ReadOutcome> plain_after = co_await plain_read(options);
          if (plain_after && changes_noticed_.load() == noticed_before && key_of(*plain_before) == key_of(*plain_after) &&
              key_of(*result) != key_of(*plain_after) && callbacks_.on_fast_read_differs) {
            callbacks_.on_fast_read_differs(*result, *plain_after);
          }
        }
        if ((failed || !held) && !steps_.closed()) {
          options.cache.reset();
          result = co_await steps_.run(read_worktree(directory_, std::move(options)));
        }
      }
      read_path_.store(fast_reads_.path());
      schedule_.read_took(SteadyClock::now() - started);
      if (result) outcome = std::move(*result);
    }
    if (steps_.closed()) {
      for (RefreshCallback& waiter : waiters) {
        if (waiter) waiter(std::nullopt);
      }
      co_return;
    }

    if (outcome) {
      if (tree_.update_nested_repositories(*outcome, pending_)) note_change();
      count_watches();
      settle_mode();
    } else if (outcome.error().kind == FailureKind::missing_worktree && mode_ == WatchMode::events) {
      tree_.clear();
      count_watches();
      schedule_.worktree_gone(SteadyClock::now());
    }

    OutcomeKey key = key_of(outcome);
    const bool differs = !last_delivered_ || *last_delivered_ != key;
    last_delivered_ = std::move(key);
    // The change first: a refresh answered before it could settle while `latest` still
    // holds the outcome before.
    if (differs && callbacks_.on_outcome) callbacks_.on_outcome(outcome);
    for (RefreshCallback& waiter : waiters) {
      if (waiter) waiter(outcome);
    }
  }

  // The same read without the caches, for the verification of a fast one; empty when closed.
  asio::awaitable<std::optional<ReadOutcome>> plain_read(WatchReadOptions options) {
    options.cache.reset();
    auto result = co_await steps_.run(read_worktree(directory_, std::move(options)));
    if (!result || steps_.closed()) co_return std::nullopt;
    co_return std::move(*result);
  }

  void set_mode(WatchMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    if (callbacks_.on_mode) callbacks_.on_mode(mode);
  }

  // Events while every directory is watched; else polling, with the watches made so far
  // kept (the git directories come first) and the rest tried again now and then.
  void settle_mode() {
    if (schedule_.polls_by_choice()) return;
    if (tree_.exhausted()) {
      const auto now = SteadyClock::now();
      if (mode_ != WatchMode::poll || schedule_.events_retry_due(now)) {
        schedule_.retry_events_at(now + watch::EVENTS_RETRY_INTERVAL);
      }
      set_mode(WatchMode::poll);
    } else if (tree_.attached()) {
      set_mode(WatchMode::events);
    }
  }

  void count_watches() { watched_count_.store(tree_.size()); }

  void handle_events(std::vector<HubEvent> events, bool overflowed) {
    if (steps_.closed() || finished_ || schedule_.gone()) return;
    if (overflowed) {
      // Events were lost: nobody knows which directories appeared meanwhile. Read, and
      // build the directory set again before it.
      pending_.set_up_again();
      fast_reads_.invalidate();
      if (!schedule_.polls_by_choice()) {
        schedule_.retry_events_at(SteadyClock::now());
        set_mode(WatchMode::poll);
      }
      note_change();
    }
    for (const HubEvent& event : events) handle_event(event);
    count_watches();
    if (tree_.exhausted()) settle_mode();
  }

  // The rule decides; the pending work keeps what waits for the cycle; the tree makes the
  // changes to its watches that cannot wait.
  void handle_event(const HubEvent& event) {
    const auto lookup = tree_.look_up(event);
    if (!lookup) return;
    const watch::Actions actions = watch::classify(lookup->facts);
    fast_reads_.note_event(lookup->facts, lookup->place, actions, tree_.toplevel());
    tree_.change(pending_.apply(actions, lookup->place));
    if (actions.has(watch::Action::read)) note_change();
  }

  watch::StepRunner steps_;
  asio::io_context* context_;
  std::string directory_;
  ReadOptions read_options_;
  watch::ReadSchedule schedule_;
  WatchCallbacks callbacks_;
  asio::steady_timer timer_;

  WatchMode mode_;
  bool verify_fast_reads_;
  bool finished_ = false;
  bool waiting_ = false;
  TimePoint armed_for_ = TimePoint::max();
  std::vector<RefreshCallback> refresh_waiters_;
  std::optional<OutcomeKey> last_delivered_;

  watch::PendingWork pending_;
  watch::WatchedTree tree_;
  watch::WatchFastReads fast_reads_;
  std::atomic<FastReadState> read_path_;

  std::atomic<std::uint64_t> reads_started_{0};
  std::atomic<std::uint64_t> watched_count_{0};
  std::atomic<std::uint64_t> changes_noticed_{0};
};

WorktreeWatch::WorktreeWatch(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

WorktreeWatch& WorktreeWatch::operator=(WorktreeWatch&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WorktreeWatch::~WorktreeWatch() { close(); }

void WorktreeWatch::refresh(RefreshCallback done) const {
  if (impl_) {
    impl_->request_refresh(std::move(done));
  } else if (done) {
    done(std::nullopt);
  }
}

void WorktreeWatch::close() const {
  if (impl_) impl_->request_close();
}

WatchStats WorktreeWatch::stats() const { return impl_ ? impl_->stats() : WatchStats{}; }

WorktreeWatch watch_worktree(asio::io_context::executor_type executor, std::string directory, WatchOptions options,
                             WatchCallbacks callbacks) {
  // A relative directory means the one it names now: the process may change its working
  // directory later, and every read must still be of this tree. Links in it are kept, so
  // that a read goes where a retargeted link points, as a fresh read would.
  if (!directory.starts_with('/')) {
    if (const std::optional<std::string> cwd = working_directory()) directory = join_path(*cwd, directory);
  }
  auto impl = std::make_shared<WorktreeWatch::Impl>(executor, std::move(directory), std::move(options),
                                                    std::move(callbacks));
  impl->start();
  return WorktreeWatch(std::move(impl));
}

}  // namespace tarnel
