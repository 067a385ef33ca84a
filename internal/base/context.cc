/*
 * Builds contexts as a chain of nodes over shared CancelState objects. Deriving a cancellable
 * context makes a new state that subscribes to the done signal of a cancellable parent, so a
 * cancel travels down the tree; value nodes reuse the parent's state and add just a key. Deadlines
 * wait in the queue of one process-wide timer thread, whose callbacks reach the state through a
 * weak reference. Locks nest in one order: a state's mu may be held while the timers' mutex is
 * taken, and timer callbacks run with the timers' mutex released.
 */
#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace molvek::base {

// Never destroyed: a detached task that is abandoned at exit may still cancel a context while
// the exit handlers run.
const Error& ErrCanceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

namespace {

// One thread for every context deadline in the process. Callbacks hold weak references, so a
// timer that fires while its context is being dropped is harmless. The object is never freed,
// since a thread still running at exit (a background listing, a detached reader) may set or drop
// a deadline after static destruction has begun; at that point the timer thread is stopped and a
// deadline set later expires at once.
class DeadlineTimers {
 public:
  static DeadlineTimers& Get() {
    static DeadlineTimers* const timers = new DeadlineTimers;
    static const closeAtExit close{*timers};
    return *timers;
  }

  // 0 when the timer thread cannot be started (out of threads or address space): the caller
  // then expires its context at once rather than holding it open with no timer behind it.
  std::uint64_t Add(std::chrono::steady_clock::time_point at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    // The thread starts with the first deadline. A failed start leaves thread_ unjoinable, so the
    // next Add tries again.
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token st) { Run(st); });
      } catch (const std::system_error&) {
        return 0;
      }
    }
    const std::uint64_t id = next_id_++;
    // The thread sleeps until the front entry's time, so it needs waking just when the new entry
    // goes before it. With 5s queued, adding 2s notifies and adding 9s does not.
    const bool earliest = queue_.empty() || at < queue_.begin()->first;
    queue_.emplace(at, Entry{id, std::move(fn)});
    if (earliest) cv_.notify_all();
    return id;
  }

  // The time narrows the search to entries with that same deadline, and the id picks one of them.
  // Finding nothing is normal: the timer may have fired already. The thread is not woken; it wakes
  // at the old time, sees a later front or an empty queue, and waits again.
  void Remove(std::uint64_t id, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mu_);
    auto [lo, hi] = queue_.equal_range(at);
    for (auto it = lo; it != hi; ++it) {
      if (it->second.id == id) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };
  struct closeAtExit {
    DeadlineTimers& timers;
    ~closeAtExit() { timers.Close(); }
  };

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
      thread_.request_stop();
    }
    cv_.notify_all();
    // Joined with mu_ free, because Run has to take mu_ again to leave its wait or to return from
    // a callback.
    if (thread_.joinable()) thread_.join();
  }

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        const auto at = it->first;
        // Ends early when the front has changed to an earlier time or the queue was emptied. On
        // any wake-up the loop looks at the queue afresh, since the iterator may no longer be
        // valid.
        cv_.wait_until(lock, st, at, [&] { return queue_.empty() || queue_.begin()->first < at; });
        continue;
      }
      // The callback is moved out and its entry erased before unlocking. Running it under mu_
      // would deadlock, as cancelling a context can call Remove, which takes mu_.
      std::function<void()> fn = std::move(it->second.fn);
      queue_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> queue_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  std::jthread thread_;
};

}  // namespace

// The shared, mutable part of a context. mu guards err, cause and timer_id; err also marks the
// state as cancelled, so it is set once and not changed again.
struct CancelState : std::enable_shared_from_this<CancelState> {
  Signal done;
  bool cancellable = true;
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Error> cause;
  Subscription parent_sub;
  std::uint64_t timer_id = 0;
  std::chrono::steady_clock::time_point timer_at;

  void Cancel(const Error& e, const Error& why) {
    std::uint64_t timer = 0;
    {
      // Err and cause are stored before done closes, so a waiter woken by done finds them set. The
      // lock is dropped before Close because a child's callback locks this mu to copy them.
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cause = why;
      timer = timer_id;
      timer_id = 0;
    }
    if (timer != 0) DeadlineTimers::Get().Remove(timer, timer_at);
    done.Close();
    // Unregister from the parent; when this runs inside the parent's callback the
    // subscription skips waiting for itself.
    parent_sub.Cancel();
  }

  ~CancelState() {
    // Without this, a context dropped early would leave its entry in the queue until the deadline
    // came.
    if (timer_id != 0) DeadlineTimers::Get().Remove(timer_id, timer_at);
  }
};

namespace {
const std::shared_ptr<const ContextNode>& BackgroundNode() {
  static const std::shared_ptr<const ContextNode> node = [] {
    auto n = std::make_shared<ContextNode>();
    n->cancel = std::make_shared<CancelState>();
    n->cancel->cancellable = false;
    return std::shared_ptr<const ContextNode>(std::move(n));
  }();
  return node;
}
}  // namespace

Context::Context() : node_(BackgroundNode()) {}

Context Background() { return Context(); }

const Signal& Context::Done() const { return node_->cancel->done; }

bool Context::CanBeCancelled() const { return node_->cancel->cancellable; }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->cause;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const { return node_->deadline; }

const void* Context::FindValue(const void* key) const {
  // Searches from the innermost node outwards, so a nearer value hides one set under the same key
  // further up. Nodes that add no value have a null key, which the address of a real key cannot
  // equal.
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

bool Context::SleepFor(std::chrono::nanoseconds d) const { return Done().WaitFor(d); }

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled(), ErrCanceled());
}

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->Cancel(ErrCanceled(), cause);
}

namespace {
std::shared_ptr<CancelState> NewChildState(const std::shared_ptr<CancelState>& parent) {
  auto state = std::make_shared<CancelState>();
  // A parent that cannot be cancelled has nothing to pass on, so no subscription is made.
  if (!parent->cancellable) return state;
  std::weak_ptr<CancelState> weak = state;
  std::weak_ptr<CancelState> weak_parent = parent;
  // Weak both ways: a parent does not keep its children alive, nor a child its parent.
  state->parent_sub = parent->done.OnClose([weak, weak_parent] {
    auto s = weak.lock();
    if (!s) return;
    Error err = ErrCanceled(), cause = ErrCanceled();
    if (auto p = weak_parent.lock()) {
      std::lock_guard lock(p->mu);
      if (p->err) err = *p->err;
      if (p->cause) cause = *p->cause;
    }
    s->Cancel(err, cause);
  });
  return state;
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->cancel = NewChildState(parent.node_->cancel);
  node->deadline = parent.node_->deadline;
  CancelFunc cancel(node->cancel);
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline) {
  // A child cannot outlive its parent's deadline, so a later one needs no timer: with the parent
  // ending in 2s and the child asking for 5s, Deadline() keeps reporting the parent's 2s.
  if (parent.node_->deadline && *parent.node_->deadline <= deadline) return WithCancel(parent);
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->cancel = NewChildState(parent.node_->cancel);
  node->deadline = deadline;
  CancelFunc cancel(node->cancel);
  auto state = node->cancel;
  if (std::chrono::steady_clock::now() >= deadline) {
    state->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
  } else {
    std::weak_ptr<CancelState> weak = state;
    bool no_timer = false;
    {
      // Held across Add so that a timer firing at once waits in its callback until timer_id is
      // stored. If the parent was done already, err is set here and no timer is queued.
      std::lock_guard lock(state->mu);
      if (!state->err) {
        state->timer_at = deadline;
        state->timer_id = DeadlineTimers::Get().Add(deadline, [weak] {
          if (auto s = weak.lock()) {
            {
              std::lock_guard l(s->mu);
              s->timer_id = 0;
            }
            s->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
          }
        });
        no_timer = state->timer_id == 0;
      }
    }
    // Done after the lock is released, as Cancel takes mu itself.
    if (no_timer) state->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
  }
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // Compares against the room left on the clock, as now + timeout would overflow for values such
  // as nanoseconds::max(). A wait that long amounts to no deadline of its own.
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  // Sharing the background's state cuts the link to the parent's cancellation, while the parent
  // pointer still leads to its values.
  node->cancel = BackgroundNode()->cancel;
  return Context(std::move(node));
}

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->value = value.get();
  node->owner = std::move(value);
  return WithValueNode(parent, key, std::move(node));
}

Context WithValueNode(const Context& parent, const void* key, std::shared_ptr<ContextNode> node) {
  node->parent = parent.node_;
  node->cancel = parent.node_->cancel;
  node->deadline = parent.node_->deadline;
  node->key = key;
  return Context(std::move(node));
}

}  // namespace molvek::base
