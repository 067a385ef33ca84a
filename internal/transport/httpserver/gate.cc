/*
 * Counts admitted runs under one mutex: each admission owes one release, and the release that
 * brings the count to 0 wakes the waiters. A drain only sets a flag, so runs already admitted go
 * on and still count until released.
 */
#include "internal/transport/httpserver/gate.h"

namespace molvek::transport::httpserver {

runGate::Admission runGate::tryAcquire(std::int64_t limit) {
  std::lock_guard lock(mu_);
  if (draining_) return kDraining;
  if (limit <= 0 || active_ < limit) {
    ++active_;
    return kAdmitted;
  }
  return kAtLimit;
}

void runGate::release() {
  std::optional<base::Signal> fire;
  {
    std::lock_guard lock(mu_);
    if (active_ <= 0) return;  // an unmatched release must not open a slot that was never taken
    --active_;
    if (active_ == 0 && idle_) {
      fire = std::move(idle_);
      idle_.reset();
    }
  }
  // Fired after mu_ is let go, so nothing woken here finds the lock still held.
  if (fire) fire->Close();
}

void runGate::startDrain() {
  std::lock_guard lock(mu_);
  draining_ = true;
}

bool runGate::isDraining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

std::int64_t runGate::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool runGate::waitIdle(std::chrono::nanoseconds d) {
  base::Signal idle;
  {
    std::lock_guard lock(mu_);
    if (active_ == 0) return true;
    if (!idle_) idle_.emplace();
    // The copy outlives the reset of idle_ in release, so the wait below needs no lock.
    idle = *idle_;
  }
  return idle.WaitFor(d);
}

}  // namespace molvek::transport::httpserver
