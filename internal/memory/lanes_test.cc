/*
 * Exercises governance lanes through Manager: which record a request reaches, when a lane is
 * dropped or swept, and what happens at the ceiling, without hosting and under concurrent use.
 * Requests are sent as JSON through HandleGovernance, and the lane count shows what the manager
 * still keeps. The tests about age move a fake clock forward, so they need no waiting. They
 * declare it before the manager, which holds on to it by reference.
 */
#include "internal/memory/lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/memory/governance_test_util.h"
#include "internal/memory/manager.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::memory {
namespace {

using testing::answer;
using testing::beginParams;
using testing::err;
using testing::finishParams;
using testing::ok;
using testing::request;
using testing::scopeParams;
using testing::status;

testing::Answer gov(Manager& m, std::string_view name, std::string_view params) {
  return answer(m.HandleGovernance(base::Background(), request("memory.governance." + std::string(name), params)));
}

// Success gives an empty string, so one comparison with an error code checks both the failure and
// its kind.
std::string code(const base::Result<RunRegistration>& r) { return r ? "" : r.error().Message(); }

// The run_lane of a ticket answer.
std::string lane(const testing::Answer& a) {
  auto t = base::FromJSON<GovernanceTicket>(a.result);
  // The "?" keeps an answer that is no ticket apart from a ticket whose lane is empty, a case the
  // ceiling test expects.
  return t ? t->RunLane : "?";
}

TEST(Lanes, StatusAndBeginFollowTheOriginRun) {
  testutil::FakeClock clock;
  Manager m({.Hosted = true, .Clock = &clock});
  auto run = m.RegisterActiveRun("s", "run-1", nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(m.lanes().len(), 1u);
  // The final 1 reflects the run registered above, so the answer came from its lane. The fresh
  // records below answer 0.
  EXPECT_EQ(gov(m, "status", R"({"schema_version":1,"scope_binding":"s","origin_run_id":"run-1"})"),
            ok(status("s", 0, false, 1)));
  // Without a lane, or with one that is not a string, the request works on a fresh record.
  EXPECT_EQ(gov(m, "status", scopeParams("s")), ok(status("s", 0, false, 0)));
  EXPECT_EQ(gov(m, "status", R"({"schema_version":1,"scope_binding":"s","origin_run_id":7})"),
            ok(status("s", 0, false, 0)));
  // The generation rises to 1 on a throwaway record. The lane count checked next shows that
  // nothing was stored for "nobody".
  EXPECT_EQ(gov(m, "invalidate", R"({"origin_run_id":"nobody","schema_version":1,"scope_binding":"s"})"),
            ok(status("s", 1, false, 0)));
  EXPECT_EQ(m.lanes().len(), 1u);

  const auto ticket = gov(m, "begin_change", beginParams("s", 0, "run-1"));
  ASSERT_EQ(lane(ticket), "run-1") << ticket;
  // Beginning and finishing a change each raise the generation, from 0 to 2. The lane remains
  // because its run is still active.
  EXPECT_EQ(gov(m, "finish_change", finishParams(ticket.result)), ok(status("s", 2, false, 1)));
  EXPECT_EQ(m.lanes().len(), 1u);
  EXPECT_EQ(m.govFor("run-1")->runGeneration("s", "run-1"), std::optional<std::uint64_t>(2));
  run->release();
  EXPECT_EQ(m.lanes().len(), 0u);
  // A second release must do no harm: the lane is already gone and the count stays at 0.
  run->release();
  EXPECT_EQ(m.lanes().len(), 0u);

  // An origin run that has no lane leaves none behind.
  EXPECT_EQ(gov(m, "begin_change", beginParams("s", 0, "ghost")), err(-4, "MEMORY_ORIGIN_RUN_NOT_ACTIVE"));
  EXPECT_EQ(gov(m, "nope", "{}"), err(-1, "unknown memory governance method: memory.governance.nope"));
  EXPECT_EQ(m.lanes().len(), 0u);
}

TEST(Lanes, ChangeLaneLivesUntilItsFinish) {
  testutil::FakeClock clock;
  Manager m({.Hosted = true, .Clock = &clock});
  const auto ticket = gov(m, "begin_change", beginParams("s", 0));
  const std::string name = lane(ticket);
  // Seven characters of "change-" and 16 hexadecimal digits make 23.
  ASSERT_EQ(name.size(), 23u) << ticket;
  EXPECT_EQ(name.substr(0, 7), "change-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(m.lanes().len(), 1u);
  // A ticket is bound to the manager that issued it: another principal's manager knows no
  // such lane, and the change stays open.
  Manager other({.Hosted = true, .Clock = &clock});
  EXPECT_EQ(gov(other, "finish_change", finishParams(ticket.result)), err(-4, "MEMORY_SCOPE_CHANGED"));
  EXPECT_TRUE(m.govFor(name)->scopeChanging("s"));

  // With its last change finished the lane is idle and goes at once, so repeating the same ticket
  // below finds no record that knows it.
  EXPECT_EQ(gov(m, "finish_change", finishParams(ticket.result)), ok(status("s", 2, false, 0)));
  EXPECT_EQ(m.lanes().len(), 0u);
  EXPECT_EQ(gov(m, "finish_change", finishParams(ticket.result)), err(-4, "MEMORY_SCOPE_CHANGED"));
}

TEST(Lanes, SweepRemovesOldLanesWithoutRuns) {
  testutil::FakeClock clock;
  Manager m({.Hosted = true, .Clock = &clock});
  // Creating this first lane also runs the first sweep, which sets the start of the interval.
  const auto abandoned = gov(m, "begin_change", beginParams("s", 0));
  auto live = m.RegisterActiveRun("s", "old-run", nullptr);
  ASSERT_TRUE(live);
  clock.Advance(kLaneSweepAge);
  // Not older than the age yet, and the interval has passed: a sweep that keeps both.
  ASSERT_TRUE(m.RegisterActiveRun("s2", "r1", nullptr));
  EXPECT_EQ(m.lanes().len(), 3u);
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(m.RegisterActiveRun("s2", "r2", nullptr));  // within the interval: no sweep
  EXPECT_EQ(m.lanes().len(), 4u);
  // Now 61 seconds have passed since the last sweep and the two first lanes are 961 seconds old.
  // Four lanes less the change lane plus r3 makes four again.
  clock.Advance(std::chrono::seconds(31));
  ASSERT_TRUE(m.RegisterActiveRun("s2", "r3", nullptr));
  EXPECT_EQ(m.lanes().len(), 4u);  // the change lane went, the old run's lane stays
  EXPECT_EQ(gov(m, "finish_change", finishParams(abandoned.result)), err(-4, "MEMORY_SCOPE_CHANGED"));
  EXPECT_EQ(m.govFor("old-run")->runGeneration("s", "old-run"), std::optional<std::uint64_t>(0));
}

TEST(Lanes, CeilingRefusesNewRunsUntilOldLanesGo) {
  testutil::FakeClock clock;
  Manager m({.Hosted = true, .Clock = &clock});
  ASSERT_EQ(lane(gov(m, "begin_change", beginParams("s", 0))).substr(0, 7), "change-");
  // Counting starts at 1 because the change above already holds a lane. Calling getOrCreate
  // directly leaves lanes without runs, which a sweep may take once they are old enough.
  for (std::size_t i = 1; i < kLaneCeiling; ++i) ASSERT_TRUE(m.lanes().getOrCreate("lane-" + std::to_string(i)));
  ASSERT_EQ(m.lanes().len(), kLaneCeiling);
  EXPECT_EQ(code(m.RegisterActiveRun("s", "r", nullptr)), "MEMORY_GOVERNANCE_CAPACITY");
  // At the ceiling a change still begins, on a record that is not kept: it can never finish.
  const auto unkept = gov(m, "begin_change", beginParams("s", 0));
  EXPECT_EQ(lane(unkept), "") << unkept;
  EXPECT_EQ(gov(m, "finish_change", finishParams(unkept.result)), err(-4, "MEMORY_SCOPE_CHANGED"));
  clock.Advance(kLaneSweepAge);
  // At exactly 900 seconds no lane is old enough yet, so the sweep forced by the ceiling frees
  // nothing.
  EXPECT_EQ(code(m.RegisterActiveRun("s", "r", nullptr)), "MEMORY_GOVERNANCE_CAPACITY");
  clock.Advance(std::chrono::seconds(1));
  // One second later every lane is past the age and none has a run. The sweep clears them all, and
  // the lane for "r" is the one left.
  auto run = m.RegisterActiveRun("s", "r", nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(m.lanes().len(), 1u);
  run->release();
  EXPECT_EQ(m.lanes().len(), 0u);
}

TEST(Lanes, LocalManagerUsesItsOwnRecord) {
  Manager m;
  auto run = m.RegisterActiveRun("s", "run-1", nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(m.lanes().len(), 0u);
  // The origin run is ignored here: the single record answers and counts run-1, although the
  // request names "other".
  EXPECT_EQ(gov(m, "status", R"({"schema_version":1,"scope_binding":"s","origin_run_id":"other"})"),
            ok(status("s", 0, false, 1)));
  EXPECT_EQ(m.govFor("anything"), m.govFor(""));
  const auto ticket = gov(m, "begin_change", beginParams("s2", 0));
  // The ticket has no run_lane, since the change lives in the manager's own record and needs no
  // way back to a lane.
  EXPECT_EQ(ticket, ok(R"({"schema_version":1,"scope_binding":"s2","invalidation_generation":1})"));
  EXPECT_EQ(m.lanes().len(), 0u);
  EXPECT_TRUE(m.govFor("")->scopeChanging("s2"));
  EXPECT_EQ(code(m.RegisterActiveRun("s", "run-1", nullptr)), "MEMORY_RUN_ALREADY_ACTIVE");
}

TEST(Lanes, FailedRegistrationLeavesNoLane) {
  Manager m({.Hosted = true});
  EXPECT_EQ(code(m.RegisterActiveRun("", "r", nullptr)), "MEMORY_GOVERNANCE_INVALID_SCOPE");
  // Both bad arguments are refused before any lane is made, and 257 characters is one more than
  // the longest run id allowed.
  EXPECT_EQ(code(m.RegisterActiveRun("s", std::string(257, 'r'), nullptr)), "MEMORY_GOVERNANCE_INVALID_RUN");
  auto run = m.RegisterActiveRun("s", "r", nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(code(m.RegisterActiveRun("s", "r", nullptr)), "MEMORY_RUN_ALREADY_ACTIVE");
  // The refused second registration must not take away the lane of the run that is still active.
  EXPECT_EQ(m.lanes().len(), 1u);
  run->release();
  EXPECT_EQ(m.lanes().len(), 0u);
}

// Runs register, are looked at by governance calls on their lanes, are cancelled and release,
// all at once; every lane is gone at the end. Meant for ThreadSanitizer.
TEST(Lanes, ConcurrentRunsAndCalls) {
  Manager m({.Hosted = true});
  constexpr int kThreads = 6, kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Six threads share seven run names and two scopes, so registrations collide on purpose. A
        // refused one is normal and is not counted as a failure.
        const std::string run = "run-" + std::to_string(i % 7);
        const std::string scope = "s" + std::to_string(t % 2);
        auto reg = m.RegisterActiveRun(scope, run, nullptr);
        const std::string with_lane = R"({"schema_version":1,"scope_binding":")" + scope +
                                      R"(","origin_run_id":")" + run + R"("})";
        // Status and invalidate must succeed whether or not the lane still exists at that moment,
        // because a missing lane is answered from a fresh record.
        if (gov(m, i % 3 ? "status" : "invalidate", with_lane).code != 0) ++failures;
        const auto ticket = gov(m, "begin_change", beginParams(scope, 0));
        if (!ticket.code) (void)gov(m, "finish_change", finishParams(ticket.result));
        if (reg) reg->release();
      }
    });
  }
  // Destroying the jthreads joins them. This has to come before the checks, which would otherwise
  // read the counts while runs are still being released.
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(m.lanes().len(), 0u);
}

}  // namespace
}  // namespace molvek::memory
