// The run admission gate: a concurrency limit for runs started over HTTP, and a drain that
// refuses every new run once shutdown has begun.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "internal/base/signal.h"

namespace molvek::transport::httpserver {

class runGate {
 public:
  enum Admission : int { kAdmitted = 0, kAtLimit = 1, kDraining = 2 };

  // A limit of 0 or less is unlimited. Draining is tested before the limit.
  Admission tryAcquire(std::int64_t limit);
  void release();
  // Never cleared.
  void startDrain();
  bool isDraining() const;
  // True once no admitted run is left; false when d ran out first.
  bool waitIdle(std::chrono::nanoseconds d);
  std::int64_t active() const;

 private:
  mutable std::mutex mu_;
  std::int64_t active_ = 0;
  bool draining_ = false;
  // Made by the first waiter, fired and dropped when active_ falls to 0.
  std::optional<base::Signal> idle_;
};

}  // namespace molvek::transport::httpserver
