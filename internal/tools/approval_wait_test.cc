#include "internal/tools/approval_wait.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace molvek::tools {
namespace {

TEST(ApprovalWaitTrackerTest, AbsentTrackerDoesNothing) {
  const base::Context ctx = WithApprovalWaitTracker(base::Background(), nullptr);
  ApprovalWaitTracker* t = ApprovalWaitTrackerFrom(ctx);
  EXPECT_EQ(t, nullptr);
  BeginWait(t)();
  EXPECT_FALSE(DrainCh(t).has_value());
  MarkDrainInterrupted(t);
  EXPECT_FALSE(WasDrainInterrupted(t));
}

TEST(ApprovalWaitTrackerTest, ReportsWaitsAndKeepsTheDrainMark) {
  std::vector<bool> calls;
  base::Signal drain;
  auto tracker = std::make_shared<ApprovalWaitTracker>(drain, [&](bool waiting) { calls.push_back(waiting); });
  const base::Context ctx = WithApprovalWaitTracker(base::Background(), tracker);
  ApprovalWaitTracker* t = ApprovalWaitTrackerFrom(ctx);
  ASSERT_EQ(t, tracker.get());
  EXPECT_EQ(SharedApprovalWaitTrackerFrom(ctx), tracker);

  // Waits are not counted: two overlapping waits give true, true, false, false.
  auto end1 = BeginWait(t);
  auto end2 = BeginWait(t);
  end1();
  end2();
  end2();  // each call of an end function reports again
  EXPECT_EQ(calls, (std::vector<bool>{true, true, false, false, false}));

  std::optional<base::Signal> ch = DrainCh(t);
  ASSERT_TRUE(ch);
  EXPECT_FALSE(ch->IsClosed());
  drain.Close();
  EXPECT_TRUE(ch->IsClosed());

  EXPECT_FALSE(WasDrainInterrupted(t));
  MarkDrainInterrupted(t);
  EXPECT_TRUE(WasDrainInterrupted(t));
  EXPECT_TRUE(WasDrainInterrupted(ApprovalWaitTrackerFrom(ctx)));  // for every later call of the run
}

TEST(ApprovalWaitTrackerTest, DrainWithoutOnWaitStillEndsWaits) {
  base::Signal drain;
  auto tracker = std::make_shared<ApprovalWaitTracker>(drain, nullptr);
  ApprovalWaitTracker* t = tracker.get();
  auto end = BeginWait(t);
  // A waiter wakes on the drain signal, marks the run and answers no.
  std::thread waiter([t] {
    DrainCh(t)->Wait();
    MarkDrainInterrupted(t);
  });
  drain.Close();
  waiter.join();
  end();
  EXPECT_TRUE(WasDrainInterrupted(t));
}

}  // namespace
}  // namespace molvek::tools
