/*
 * Drives the run coordinator through registering, listing and draining, mostly on a fake clock so
 * that the 12 s grace period and the 2 s forced wait take no real time. The tests play the runs
 * themselves: callbacks on the drain signal or on cancellation call Finish at the moment a real
 * run would. Results are compared as JSON, which checks the field names and the omitted empty
 * fields too.
 */
#include "internal/engine/drain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::engine {
namespace {

// Records each status mark as one line, so a test can compare the calls and their order as plain
// text.
struct Marks final : RecoveryStatusMarker {
  std::vector<std::string> calls;
  base::Status MarkStatus(std::string_view dir, std::string_view run, std::string_view status,
                          std::string_view reason) override {
    calls.push_back(base::Sprintf("%s %s %s %s", dir, run, status, reason));
    return {};
  }
};

// With nothing to wait for, the drain returns at once even on the system clock, and a grace of 0
// is accepted.
TEST(RunCoordinatorTest, DrainWithNoRunsStaysDraining) {
  RunCoordinator c;
  EXPECT_EQ(*base::ToJSON(c.DrainActiveRuns(base::Background(), "", 0)),
            R"({"reason":"user_restart","drained":0,"forced":0,"waiting_approval":0,"runs":[]})");
  EXPECT_TRUE(c.IsDraining());
  auto r = c.RegisterRun({.RunID = "x"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "engine is draining for restart");
}

TEST(RunCoordinatorTest, ListsRunsByStartThenId) {
  testutil::FakeClock clock;
  RunCoordinator c(nullptr, &clock);
  // The clock stands still, so the three runs share one start time and the id decides: "a", then
  // "b", though "b" came first. The blanks around " b " are trimmed before it is stored.
  auto b = *c.RegisterRun({.RunID = " b ", .SessionID = "s"}, {});
  auto a = *c.RegisterRun({.RunID = "a", .BotID = "bot", .Kind = "channel"}, {});
  auto gen = *c.RegisterRun({}, {});
  a->SetWaitingApproval(true);
  auto runs = c.ActiveRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(*base::ToJSON(runs[0]),
            R"({"run_id":"a","session_id":"","kind":"channel","bot_id":"bot","status":"waiting_approval","waiting_approval":true,"started_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(runs[1].RunID, "b");
  EXPECT_EQ(runs[1].Kind, "chat");
  EXPECT_THAT(runs[2].RunID, ::testing::MatchesRegex("run-[0-9a-f]{16}"));
  b->Finish("done", false, "completed");
  // Finishing twice must be harmless: the second call finds no entry to remove, and the two other
  // runs stay listed.
  b->Finish("again", false, "completed");
  EXPECT_EQ(c.ActiveRuns().size(), 2u);
}

TEST(RunCoordinatorTest, DrainReportsFinishedAndForcedRuns) {
  testutil::FakeClock clock;
  auto marks = std::make_shared<Marks>();
  RunCoordinator c(marks, &clock);
  // A well-behaved run stops when the drain reaches it.
  auto good = *c.RegisterRun({.RunID = "good", .SessionID = "s1", .SessionsDir = "/d", .StepCheckpoint = true}, {});
  // The run finishes from within the drain signal, so it is done before the grace period could run
  // out.
  base::Subscription on_drain = good->DrainCh().OnClose([&] { good->Finish("drained", false, "pending_resume"); });
  // One ignores it until it is cancelled; it then finishes within the 2 s.
  auto [stuck_ctx, stuck_cancel] = base::WithCancel(base::Background());
  auto stuck = *c.RegisterRun({.RunID = "stuck", .SessionID = "s2"}, stuck_cancel);
  base::Subscription on_cancel = stuck_ctx.OnCancel([&] { stuck->Finish("aborted", false, ""); });
  // And one waits for an approval and never finishes.
  auto waiting = *c.RegisterRun({.RunID = "waiting", .SessionID = "s3"}, {});
  waiting->SetWaitingApproval(true);

  DrainResult result;
  // The drain blocks on the fake clock, so it needs a thread of its own while the test moves the
  // time.
  std::jthread drain([&] { result = c.DrainActiveRuns(base::Background(), "quit", 0); });
  // Advancing before the drain sleeps would be lost on it, and it would then wait for time that no
  // longer passes.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::milliseconds(kDefaultDrainGraceMs));
  stuck_ctx.Done().Wait();  // forced, so the first wait is over
  // The "waiting" run keeps the second wait going, so a sleeper is certain to appear here.
  clock.WaitForSleepers(1);
  clock.Advance(kForcedRunWait);
  drain.join();

  EXPECT_EQ(good->DrainReason(), "quit");
  // The other two runs have no checkpoint and no sessions folder, so they are not marked. The mark
  // holds the normalized reason, whereas the handle above kept "quit".
  EXPECT_THAT(marks->calls, ::testing::ElementsAre("/d good draining user_restart"));
  // Three runs give one drained and two forced, and the waiting one is counted a second time under
  // waiting_approval. The "stuck" run finished with an empty status, so it is reported as
  // "forced"; "waiting" has no end reason, so that field is left out.
  EXPECT_EQ(*base::ToJSON(result),
            R"({"reason":"quit","drained":1,"forced":2,"waiting_approval":1,"runs":[)"
            R"({"run_id":"good","session_id":"s1","status":"pending_resume","end_reason":"drained","forced":false,"waiting_approval":false},)"
            R"({"run_id":"stuck","session_id":"s2","status":"forced","end_reason":"aborted","forced":true,"waiting_approval":false},)"
            R"({"run_id":"waiting","session_id":"s3","status":"waiting_approval","forced":true,"waiting_approval":true}]})");
}

TEST(RunCoordinatorTest, NormalizePauseReason) {
  EXPECT_EQ(NormalizePauseReason(" quit "), "user_restart");
  EXPECT_EQ(NormalizePauseReason("self_update"), "self_update");
}

}  // namespace
}  // namespace molvek::engine
