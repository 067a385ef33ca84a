#include "internal/assembly/recovery_checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

ActiveRunMeta meta(std::string dir, std::string id, std::string parent = "") {
  return ActiveRunMeta{.RunID = std::move(id),
                       .SessionID = "s-" + id,
                       .ParentRunID = std::move(parent),
                       .Kind = "chat",
                       .SessionsDir = std::move(dir),
                       .ProcessEpoch = "epoch-1",
                       .StepCheckpoint = true};
}

TEST(RecoveryCheckpointTest, FinalStatusPerEndReason) {
  struct Case {
    RunEnd end;
    std::string want;        // the final status
    std::string want_pause;  // the stored pause reason
  };
  const Case cases[] = {
      {{.EndReason = "completed"}, "completed", ""},
      {{.EndReason = "max_turns"}, "completed", ""},
      {{.EndReason = "aborted"}, "dismissed", ""},
      {{.EndReason = "error", .ErrorMessage = "boom"}, "failed", ""},
      {{.EndReason = "drained_for_restart", .DrainReason = "quit"}, "pending_resume", "user_restart"},
      {{.EndReason = "drained_for_restart"}, "pending_resume", "user_restart"},
      {{.EndReason = "drained_for_restart", .WaitingApproval = true, .DrainReason = "self_update"}, "waiting_approval",
       "self_update"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    auto store = recovery::NewStore();
    const ActiveRunMeta m = meta(dir.Path(), "run-1");
    recordRunStart(*store, m);
    EXPECT_EQ(settleRecoveryStatus(store.get(), m, c.end), c.want) << c.end.EndReason;
    auto rec = store->Get(dir.Path(), "run-1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, c.want) << c.end.EndReason;
    EXPECT_EQ(rec->pause_reason, c.want_pause) << c.end.EndReason;
    // Without a store the status is the same and nothing is written.
    EXPECT_EQ(settleRecoveryStatus(nullptr, m, c.end), c.want);
  }
}

TEST(RecoveryCheckpointTest, DrainedParentWaitsForItsChildWhichReleasesIt) {
  testutil::TempDir dir;
  auto store = recovery::NewStore();
  const ActiveRunMeta parent = meta(dir.Path(), "parent");
  const ActiveRunMeta child = meta(dir.Path(), "child", "parent");
  recordRunStart(*store, parent);
  recordRunStart(*store, child);
  EXPECT_EQ(settleRecoveryStatus(store.get(), parent, {.EndReason = "drained_for_restart"}), "waiting_children");
  EXPECT_THAT(store->Get(dir.Path(), "parent")->pending_child_run_ids, ::testing::ElementsAre("child"));

  EXPECT_EQ(settleRecoveryStatus(store.get(), child, {.EndReason = "completed", .LastAssistantText = "the answer"}),
            "completed");
  auto p = store->Get(dir.Path(), "parent");
  EXPECT_EQ(p->status, "pending_resume");
  ASSERT_EQ(p->child_results.size(), 1u);
  EXPECT_EQ(p->child_results[0].result_summary, "the answer");
  EXPECT_EQ(store->Get(dir.Path(), "child")->result_summary, "the answer");
}

}  // namespace
}  // namespace molvek::assembly
