/*
 * Checks the fake clock from both sides: how its two times move, and how threads blocked in Sleep
 * react to time changes and cancellation. The threaded tests first wait until the sleepers are
 * registered, so that the following Advance, Set or cancel meets them asleep.
 */
#include "internal/testutil/fake_clock.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/context.h"

namespace molvek::testutil {
namespace {

using namespace std::chrono_literals;
using base::Background;

TEST(FakeClockTest, TimeMovesOnlyWhenTold) {
  FakeClock clock;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count(), 1767323045);
  const auto steady = clock.SteadyNow();
  EXPECT_EQ(clock.SteadyNow(), steady);
  clock.Advance(90s);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
  // 1767323045 plus the 90 seconds advanced.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count(), 1767323135);
  clock.Advance(-5s);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);

  // Set moves the wall clock; steady time follows forward jumps only.
  clock.Set(clock.Now() - 1h);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
  // The wall time is still almost an hour behind its earlier peak, yet this counts as a forward
  // jump: 90s + 10s = 100s.
  clock.Set(clock.Now() + 10s);
  EXPECT_EQ(clock.SteadyNow() - steady, 100s);
}

TEST(FakeClockTest, SleepWakesWhenTheTimeComes) {
  FakeClock clock;
  std::atomic<int> woke{0};
  // A wrong result adds 100, so the sum tells a proper wake from a failed one.
  std::jthread a([&] { woke += clock.Sleep(Background(), 5s) ? 1 : 100; });
  std::jthread b([&] { woke += clock.Sleep(Background(), 10s) ? 1 : 100; });
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(4s);
  EXPECT_EQ(woke.load(), 0);
  clock.Advance(1s);
  a.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Sleepers(), 1u);
  // 4s + 1s + 5s reaches the second sleeper's 10s, this time through Set.
  clock.Set(clock.Now() + 5s);
  b.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_TRUE(clock.Sleep(Background(), 0s));
}

TEST(FakeClockTest, SleepEndsWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(Background());
  bool slept = true;
  std::jthread t([&, ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
  EXPECT_FALSE(slept);
  EXPECT_FALSE(clock.Sleep(ctx, 1s));
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClockTest, WaitForSleepersFailsTheTestOnTimeOut) {
  FakeClock clock;
  // The macro catches the expected failure, so this test itself passes.
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(clock.WaitForSleepers(1, 1ms)), "FakeClock: 0 sleepers");
}

}  // namespace
}  // namespace molvek::testutil
