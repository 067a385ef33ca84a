/*
 * Blocks threads until a one-time close and runs registered callbacks on the closing thread.
 * Signals and subscriptions share one state, whose mutex guards the callback map and the record of
 * the callback now running. Closing sets the flag and wakes waiters first, then drains the map
 * with the mutex released around each call, so a callback may itself use the signal.
 */
#include "internal/base/signal.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/context.h"

namespace molvek::base {

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> closed{false};
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // Zero means no callback is running, since ids start at 1.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
};

Subscription::Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Cancel();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::Cancel() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    // Nothing erased and a matching running id means Close has already taken this callback out to
    // run it. A callback cancelling itself must not wait, as it would wait for its own return.
    if (state_->callbacks.erase(id_) == 0 && state_->running_id == id_ &&
        state_->running_thread != std::this_thread::get_id()) {
      state_->cv.wait(lock, [&] { return state_->running_id != id_; });
    }
  }
  state_.reset();
}

Signal::Signal() : state_(std::make_shared<SignalState>()) {}

bool Signal::Close() const {
  std::unique_lock lock(state_->mu);
  if (state_->closed.load(std::memory_order_relaxed)) return false;
  state_->closed.store(true, std::memory_order_release);
  state_->cv.notify_all();
  // The first entry is looked up afresh each round because other callbacks may be cancelled while
  // the mutex is free; ascending ids give registration order.
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    state_->running_id = it->first;
    state_->running_thread = std::this_thread::get_id();
    state_->callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    state_->running_id = 0;
    state_->cv.notify_all();
  }
  return true;
}

bool Signal::IsClosed() const { return state_->closed.load(std::memory_order_acquire); }

void Signal::Wait() const {
  if (IsClosed()) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed.load(std::memory_order_relaxed); });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point t) const {
  if (IsClosed()) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->closed.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  // Saturate so that "forever" (nanoseconds::max()) does not overflow the time point.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  if (d >= room) {
    Wait();
    return true;
  }
  return WaitUntil(now + d);
}

bool Signal::Wait(const Context& ctx) const {
  if (IsClosed()) return true;
  if (!ctx.CanBeCancelled()) {
    Wait();
    return true;
  }
  auto state = state_;
  // Registered before the mutex is taken, because an already cancelled context runs the callback
  // right here and it locks the same mutex. Being declared before the lock, sub is also destroyed
  // after it, so its Cancel can wait for a callback that needs the mutex.
  Subscription sub = ctx.Done().OnClose([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed.load(std::memory_order_relaxed) || ctx.Cancelled(); });
  return state_->closed.load(std::memory_order_relaxed);
}

Subscription Signal::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed.load(std::memory_order_relaxed)) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

}  // namespace molvek::base
