/*
 * Runs each task on its own thread, recorded in a list guarded by one mutex. A finishing task
 * marks its entry and wakes waiters; Go and the waits later join and drop marked entries.
 */
#include "internal/base/task_group.h"

namespace molvek::base {

TaskGroup::~TaskGroup() {
  Close();
  Wait();
}

bool TaskGroup::Go(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  ReapLocked(lock);
  // List iterators survive other insertions and removals, so the thread can keep this one.
  auto it = tasks_.emplace(tasks_.end());
  ++running_;
  it->thread = std::jthread([this, it, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release captures before the group sees the task as done
    std::lock_guard l(mu_);
    it->done = true;
    --running_;
    cv_.notify_all();
  });
  return true;
}

void TaskGroup::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool TaskGroup::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void TaskGroup::ReapLocked(std::unique_lock<std::mutex>& lock) {
  // Join finished threads outside the lock; their bodies no longer touch the group.
  std::list<Task> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  if (finished.empty()) return;
  lock.unlock();
  finished.clear();
  lock.lock();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  // A task must not wait on its own group: it counts as running itself.
  cv_.wait(lock, [&] { return running_ == 0; });
  ReapLocked(lock);
}

bool TaskGroup::Wait(const Context& ctx) {
  // Declared before the lock and so destroyed after it: the callback needs mu_, and dropping a
  // subscription may wait for it.
  Subscription sub;
  if (ctx.CanBeCancelled()) {
    sub = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0 || ctx.Cancelled(); });
  const bool idle = running_ == 0;
  if (idle) ReapLocked(lock);
  return idle;
}

}  // namespace molvek::base
