#include "internal/base/clock.h"

#include "internal/base/context.h"

namespace molvek::base {

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    if (ctx.Cancelled()) return false;
    if (d <= std::chrono::nanoseconds::zero()) return true;
    // A longer wait would overflow the steady clock's time point; it is forever anyway.
    constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365 * 100);
    return !ctx.SleepFor(d < kForever ? d : kForever);
  }
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: threads may still read the time during static destruction.
  static RealClock* const clock = new RealClock;
  return *clock;
}

}  // namespace molvek::base
