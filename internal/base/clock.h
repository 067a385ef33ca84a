// An injectable clock. Code that reads the time or waits for it takes a `Clock&` (defaulting
// to SystemClock()), so tests can drive time with testutil::FakeClock instead of sleeping.
#pragma once

#include <chrono>

namespace molvek::base {

class Context;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time: what timestamps are made from. It may jump.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic time: what time-outs and intervals are measured with.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // Waits d of this clock's steady time; true when the time passed, false when ctx ended
  // first (a ctx already done gives false at once, also for d <= 0).
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;

  // Waits until SteadyNow() reaches t; same answers as Sleep.
  bool SleepUntil(const Context& ctx, std::chrono::steady_clock::time_point t) const {
    return Sleep(ctx, t - SteadyNow());
  }
};

// The process clock: the system and steady clocks, sleeping on the context's Done signal.
Clock& SystemClock();

}  // namespace molvek::base
