/*
 * Runs the real system clock against real time: its readings are bracketed by direct std::chrono
 * calls, and its sleeps by a context the test cancels itself.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/context.h"

namespace molvek::base {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, SystemClockReadsTheSystemTime) {
  const auto before = std::chrono::system_clock::now();
  const auto now = SystemClock().Now();
  EXPECT_GE(now, before);
  const auto steady = SystemClock().SteadyNow();
  EXPECT_LE(steady, std::chrono::steady_clock::now());
}

TEST(ClockTest, SystemClockSleepEndsWithTheContext) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_TRUE(SystemClock().Sleep(ctx, 0s));
  EXPECT_TRUE(SystemClock().Sleep(ctx, -1s));
  bool slept = true;
  // The longest possible wait, so cancel() is what ends it. The join before the check orders the
  // thread's write to slept ahead of the read.
  std::jthread t([&, ctx = ctx] { slept = SystemClock().Sleep(ctx, std::chrono::nanoseconds::max()); });
  cancel();
  t.join();
  EXPECT_FALSE(slept);
  // A context that is done already wins over a zero wait.
  EXPECT_FALSE(SystemClock().Sleep(ctx, 0s));
  EXPECT_FALSE(SystemClock().SleepUntil(ctx, SystemClock().SteadyNow() + 1h));
}

}  // namespace
}  // namespace molvek::base
