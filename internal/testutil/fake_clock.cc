/*
 * Keeps a wall time and a steady time that change only in Advance and Set, and blocks sleepers
 * until the steady time reaches their wake time or their context ends. One mutex guards both
 * times, the sleeper count and the set of wake times. One condition variable serves both
 * directions: time changes and cancellation wake sleepers, and sleepers entering or leaving wake
 * the threads that wait for them.
 */
#include "internal/testutil/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/context.h"

namespace molvek::testutil {

namespace {
// 2026-01-02T03:04:05Z.
constexpr std::chrono::system_clock::time_point kDefaultStart{std::chrono::seconds(1767323045)};
}  // namespace

FakeClock::FakeClock() : FakeClock(kDefaultStart) {}

// Steady time starts well away from zero so that code subtracting intervals stays positive.
FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : wall_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool FakeClock::Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const {
  // Comes before the zero check, so a cancelled context gives false even for a zero sleep.
  if (ctx.Cancelled()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  // Subscribed before the lock is taken: the callback takes it, and runs at once on this
  // thread when ctx is already done.
  base::Subscription sub = ctx.OnCancel([this] {
    // Taking the lock keeps the notification from falling between a sleeper's check of the context
    // and its wait, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Longer would overflow the time point; it is forever anyway.
  constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365 * 100);
  // Declared after the subscription and so released before it on return, which lets a callback
  // still waiting for the mutex finish.
  std::unique_lock lock(mu_);
  const auto wake = steady_ + std::min(d, kForever);
  ++sleepers_;
  // Two sleepers may share a wake time; erasing by iterator later removes just this one's entry.
  const auto entry = wakes_.insert(wake);
  cv_.notify_all();
  cv_.wait(lock, [&] { return steady_ >= wake || ctx.Cancelled(); });
  wakes_.erase(entry);
  --sleepers_;
  cv_.notify_all();
  return steady_ >= wake;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += d;
  cv_.notify_all();
}

void FakeClock::Set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  // Has to run before wall_ changes, as the step is measured from the old wall time.
  if (t > wall_) steady_ += t - wall_;
  wall_ = t;
  cv_.notify_all();
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; })) return true;
  ADD_FAILURE() << "FakeClock: " << sleepers_ << " sleepers after the time-out, want " << n;
  return false;
}

std::optional<std::chrono::nanoseconds> FakeClock::WaitForSleep(
    const std::function<bool(std::chrono::nanoseconds)>& match, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<std::chrono::nanoseconds> found;
  // The match function runs with the mutex held, so it must not call back into this clock.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& wake : wakes_) {
      // A sleeper that is already due stays listed until its thread runs again; such entries are
      // passed over.
      if (wake > steady_ && match(wake - steady_)) {
        found = wake - steady_;
        return true;
      }
    }
    return false;
  });
  if (!found) ADD_FAILURE() << "FakeClock: no matching sleeper after the time-out";
  return found;
}

}  // namespace molvek::testutil
