// The scheduler of one watch: the loop that reads in turn, the cycle of one read, delivery,
// refresh and close. The watched tree prepares what is watched; the read schedule says when
// the next read is due; the pending work holds what the event rule asked for in between.
//
// All state lives on the watch's strand. One coroutine (run) does every read in turn; the
// event handler only records what the rules asked for, and wakes run by cancelling its
// timer when the next read became due earlier. Everything that costs (git helpers, walks)
// happens in the cycle before the read, so that what changed meanwhile is in that read.
// The one exception is the first outcome: a plain read runs beside the set-up and is
// delivered as soon as it is made, and the cycle's own read follows once the watches stand.

#include "tarnel/watch.hpp"

#include <algorithm>
#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "sys/paths.hpp"
#include "watch/events/event_rules.hpp"
#include "watch/events/inotify_hub.hpp"
#include "watch/events/pending_work.hpp"
#include "watch/events/read_schedule.hpp"
#include "watch/reads/read_step.hpp"
#include "watch/reads/watch_fast_reads.hpp"
#include "watch/step_runner.hpp"
#include "watch/tree/watched_tree.hpp"

namespace tarnel {

using watch::HubEvent;
using watch::OutcomeKey;
using watch::SteadyClock;
using watch::TimePoint;

class WorktreeWatch::Impl : public watch::HubSink, public std::enable_shared_from_this<WorktreeWatch::Impl> {
 public:
  Impl(asio::io_context::executor_type executor, std::string directory, WatchOptions options, WatchCallbacks callbacks)
      : steps_(asio::make_strand(executor)),
        context_(&executor.context()),
        directory_(std::move(directory)),
        read_options_(std::move(options.read)),
        schedule_(options.debounce, options.poll_interval),
        callbacks_(std::move(callbacks)),
        timer_(steps_.strand()),
        first_read_joined_(steps_.strand()),
        mode_(options.poll_interval ? WatchMode::poll : WatchMode::events),
        tree_(directory_, read_options_, steps_),
        fast_path_(options.fast_reads),
        read_step_(steps_, fast_path_, directory_, read_options_, options.verify_fast_reads,
                   callbacks_.on_fast_read_differs, changes_noticed_),
        read_path_(fast_path_.path()) {}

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
      if (self->steps_.closed() || self->finished_ || self->schedule_.awaiting_worktree()) return;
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
      self->pending_.wait_for_read(std::move(done));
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
    return WatchStats{reads_started_.load(),   steps_.helper_gits(), watched_count_.load(),
                      changes_noticed_.load(), read_path_.load(),    cycle_reads_done_.load()};
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    try {
      co_await self->loop();
    } catch (...) {
      // Out of memory or a failure of the runtime itself: the watch ends as if closed.
      self->steps_.close();
    }
    // Nothing of the watch may run after on_closed: the first read, closed, ends first.
    co_await self->join_first_read();
    self->finish();
  }

  asio::awaitable<void> loop() {
    if (mode_ == WatchMode::events && !tree_.attach(*context_, weak_from_this())) {
      schedule_.retry_events_at(SteadyClock::now() + watch::EVENTS_RETRY_INTERVAL);
      set_mode(WatchMode::poll);
    }
    pending_.set_up_again();
    pending_.wait_for_read({});  // the initial read, delivered as any other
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
      if (schedule_.awaiting_worktree() && !pending_.read_waited_for() && !path_exists(directory_)) {
        schedule_.worktree_still_gone(SteadyClock::now());
        continue;
      }
      co_await read_and_deliver();
    }
  }

  void finish() {
    tree_.detach();
    fast_path_.close();
    watched_count_.store(0);
    finished_ = true;
    for (RefreshCallback& waiter : pending_.take_waiters()) {
      if (waiter) waiter(std::nullopt);
    }
  }

  std::optional<TimePoint> next_due() const {
    return schedule_.next_due(SteadyClock::now(), pending_.read_waited_for(), mode_);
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

  // One read and what it needs, in turn. Who waits is taken first: a refresh asked for
  // while the cycle runs is answered by the next one.
  asio::awaitable<void> read_and_deliver() {
    std::vector<RefreshCallback> waiters = pending_.take_waiters();
    schedule_.read_started(SteadyClock::now());
    if (schedule_.take_was_gone()) pending_.set_up_again();
    retry_events();
    if (!first_read_started_ && tree_.attached() && pending_.set_up_pending()) start_first_read();
    const bool work_done = co_await prepare();
    // The reads after it may use the caches, which the set-up of the fast path starts by
    // asking git about: one status at a time.
    co_await join_first_read();
    const bool refresh = std::ranges::any_of(waiters,
                                             [](const RefreshCallback& waiter) { return static_cast<bool>(waiter); });
    ReadOutcome outcome = co_await read(work_done || refresh);
    if (steps_.closed()) {
      for (RefreshCallback& waiter : waiters) {
        if (waiter) waiter(std::nullopt);
      }
      co_return;
    }
    follow_outcome(outcome);
    deliver_outcome(outcome, waiters);
    cycle_reads_done_.fetch_add(1);
  }

  // The first outcome without waiting for the set-up's queries and walk: a plain read, as
  // a read with the watch's options makes it, delivered as soon as it is made. The cycle's
  // read, once every watch stands, sees what changed meanwhile and is delivered only if it
  // differs, as any later one; a refresh waiting now is answered by it, as it started after
  // the refresh was asked. Only the first cycle: a later set-up follows an outcome given.
  void start_first_read() {
    first_read_started_ = true;
    first_read_running_ = true;
    reads_started_.fetch_add(1);
    asio::co_spawn(steps_.strand(), first_read(shared_from_this()),
                   [self = shared_from_this()](const std::exception_ptr&) {
                     self->first_read_running_ = false;
                     self->first_read_joined_.cancel();
                   });
  }

  static asio::awaitable<void> first_read(std::shared_ptr<Impl> self) {
    std::optional<ReadOutcome> outcome = co_await self->steps_.run(
        read_worktree(self->directory_, self->read_options_));
    if (!outcome || self->steps_.closed()) co_return;
    std::vector<RefreshCallback> none;
    self->deliver_outcome(*outcome, none);
  }

  asio::awaitable<void> join_first_read() {
    while (first_read_running_) {
      first_read_joined_.expires_at(TimePoint::max());
      co_await first_read_joined_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  // Watches lost or exhausted earlier, or no instance to be had: events are tried again
  // once that is due.
  void retry_events() {
    if (mode_ != WatchMode::poll || schedule_.polls_by_choice() || !schedule_.events_retry_due(SteadyClock::now())) {
      return;
    }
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

  // Walks, rechecks and a set-up find what no event named, before the read, so that what
  // changes meanwhile is in it. True when there was such work: the read cannot go by the
  // journal.
  asio::awaitable<bool> prepare() {
    if (!tree_.attached() || steps_.closed()) co_return false;
    const bool work = !pending_.empty();
    co_await tree_.do_pending_work(pending_);
    count_watches();
    settle_mode();
    co_return work;
  }

  // The read step's outcome; a read the watch could not make (closed, or it threw) is
  // cancelled.
  asio::awaitable<ReadOutcome> read(bool complete) {
    ReadOutcome outcome = std::unexpected(new_failure(FailureKind::io, std::string(CANCELLED_MESSAGE)));
    if (steps_.closed()) co_return outcome;
    reads_started_.fetch_add(1);
    // Named, not a temporary in the co_await expression: g++ 12 corrupts the heap with one.
    watch::ReadRequest request{
        .toplevel = tree_.toplevel(),
        .git_dir = tree_.git_dir(),
        .events = mode_ == WatchMode::events && tree_.attached(),
        .complete = complete,
    };
    std::optional<ReadOutcome> result = co_await read_step_.read(std::move(request));
    read_path_.store(fast_path_.path());
    schedule_.read_took(read_step_.last_took());
    if (result) outcome = std::move(*result);
    co_return outcome;
  }

  // What a read shows of the tree: the nested repositories it lists, or a worktree gone.
  void follow_outcome(const ReadOutcome& outcome) {
    if (outcome) {
      if (tree_.update_nested_repositories(*outcome, pending_)) note_change();
      count_watches();
      settle_mode();
    } else if (outcome.error().kind == FailureKind::missing_worktree && mode_ == WatchMode::events) {
      tree_.clear();
      count_watches();
      schedule_.worktree_gone(SteadyClock::now());
    }
  }

  // To the caller when it differs from the last outcome delivered, and to each waiter.
  void deliver_outcome(const ReadOutcome& outcome, std::vector<RefreshCallback>& waiters) {
    OutcomeKey key = watch::key_of(outcome);
    const bool differs = !last_delivered_ || *last_delivered_ != key;
    last_delivered_ = std::move(key);
    // The change first: a refresh answered before it could settle while `latest` still
    // holds the outcome before.
    if (differs && callbacks_.on_outcome) callbacks_.on_outcome(outcome);
    for (RefreshCallback& waiter : waiters) {
      if (waiter) waiter(outcome);
    }
  }

  void set_mode(WatchMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    if (callbacks_.on_mode) callbacks_.on_mode(mode);
  }

  // Events while every directory is watched; else polling, with the watches made so far
  // kept (the git directories come first) and the rest tried again now and then. A set-up
  // that git gave no answer to watches next to nothing and is tried again at each poll.
  void settle_mode() {
    if (schedule_.polls_by_choice()) return;
    if (tree_.exhausted() || tree_.unlocated()) {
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
    if (steps_.closed() || finished_ || schedule_.awaiting_worktree()) return;
    if (overflowed) {
      // Events were lost: nobody knows which directories appeared meanwhile. Read, and
      // build the directory set again before it.
      pending_.set_up_again();
      fast_path_.invalidate();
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
    const watch::EventDecision decision = watch::classify(lookup->facts);
    fast_path_.note_event(decision.journal, lookup->place, tree_.toplevel());
    tree_.make_watch_changes(pending_.apply(decision.actions, lookup->place));
    if (decision.actions.has(watch::Action::read)) note_change();
  }

  watch::WatchStrand steps_;
  asio::io_context* context_;
  std::string directory_;
  ReadOptions read_options_;
  watch::ReadSchedule schedule_;
  WatchCallbacks callbacks_;
  asio::steady_timer timer_;
  asio::steady_timer first_read_joined_;  // cancelled when the first read ends

  WatchMode mode_;
  bool finished_ = false;
  bool waiting_ = false;
  TimePoint armed_for_ = TimePoint::max();
  bool first_read_started_ = false;
  bool first_read_running_ = false;
  std::optional<OutcomeKey> last_delivered_;

  watch::PendingWork pending_;
  watch::WatchedTree tree_;
  watch::FastPath fast_path_;
  watch::ReadStep read_step_;
  std::atomic<FastReadState> read_path_;

  std::atomic<std::uint64_t> reads_started_{0};
  std::atomic<std::uint64_t> watched_count_{0};
  std::atomic<std::uint64_t> changes_noticed_{0};
  std::atomic<std::uint64_t> cycle_reads_done_{0};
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
