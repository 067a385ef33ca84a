/*
 * Writes session meta files by hand into a temporary data folder and checks what a manager built
 * over that folder lists and deletes. Runs of a cron job are compared as whole JSON text, so field
 * order, omitted fields and sort order are pinned as well. Deletion is checked on disk and through
 * the listing, and sub-agent history is checked for which children appear and under which status.
 */
#include "internal/session/cron_history.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/session/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

class CronHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before NewManager, so that a value from the environment of the test run cannot
    // reach the manager.
    unsetenv("MOLVEK_IMAGES_DIR");
    mgr_ = NewManager({.DataDir = dir_.Path()});
    sessions_ = mgr_->ResolveSessionsDir("");
    ASSERT_TRUE(base::MkdirAll(sessions_));
  }
  // The conversation is pasted in as raw JSON, so it must be a complete object; this is what lets
  // a test store fields of the wrong type.
  void Meta(std::string_view id, std::string_view conversation) {
    ASSERT_TRUE(base::WriteFile(MetaFilePath(sessions_, id),
                                R"({"conversation":)" + std::string(conversation) + R"(,"messages":{}})"));
  }
  // A failed listing comes back as "error: ..." text, so a comparison prints the message instead
  // of reading an empty result.
  std::string Runs(std::string_view job) {
    auto runs = mgr_->ListCronRuns(base::Background(), job);
    if (!runs) return "error: " + runs.error().Message();
    return *base::ToJSON(*runs);
  }
  testutil::TempDir dir_;
  std::shared_ptr<Manager> mgr_;
  std::string sessions_;
};

TEST_F(CronHistoryTest, ListsOnlyTheJobsRuns) {
  // The blank bot_id gives way to botId, trimmed to "b", and the absent updatedAt is filled from
  // createdAt, 5.
  Meta(
      "r1",
      R"({"channel":"cron","channelRef":"j","title":"A","cronExecutionStatus":"success","createdAt":5,"bot_id":" ","botId":" b "})");
  // Here createdAt is the absent one and takes 9 from updatedAt; the status "odd" is reported as
  // "unknown".
  Meta("r2", R"({"channel":"cron","channelRef":"j","cronExecutionStatus":"odd","updatedAt":9})");
  Meta("r3", R"({"channel":"cron","channelRef":"j","createdAt":9,"updatedAt":3,"lastMessage":"hi"})");
  // The stored channelRef is compared untrimmed, so "j " belongs to another job than "j".
  Meta("other-job", R"({"channel":"cron","channelRef":"j "})");
  // A time of the wrong type, or with a fraction as in the next one, drops the run from the list
  // rather than reading as 0.
  Meta("bad-type", R"({"channel":"cron","channelRef":"j","createdAt":"5"})");
  Meta("fraction", R"({"channel":"cron","channelRef":"j","createdAt":1.5})");
  Meta("pending", R"({"channel":"cron","channelRef":"j","deletionState":"cleanup_pending"})");
  Meta("chat", R"({"channel":"web","channelRef":"j"})");
  // Sorted by created_at, newest first: r3 stands before r1 although its updated_at, 3, is below
  // 5.
  EXPECT_EQ(
      Runs("j"),
      R"([{"id":"r2","job_id":"j","title":"","last_message":"","status":"unknown","created_at":9,"updated_at":9},)"
      R"({"id":"r3","job_id":"j","title":"","last_message":"hi","status":"unknown","created_at":9,"updated_at":3},)"
      R"({"id":"r1","job_id":"j","bot_id":"b","title":"A","last_message":"","status":"success","created_at":5,"updated_at":5}])");
  EXPECT_EQ(Runs("nothing"), "[]");
  // A bot id longer than a short string's inline buffer.
  Meta("r4", R"({"channel":"cron","channelRef":"k","bot_id":" bot-0123456789abcdef0123456789 "})");
  EXPECT_EQ(Runs("k"), R"([{"id":"r4","job_id":"k","bot_id":"bot-0123456789abcdef0123456789","title":"",)"
                       R"("last_message":"","status":"unknown","created_at":0,"updated_at":0}])");
}

TEST_F(CronHistoryTest, DeleteVerifiesAndHides) {
  Meta("r1", R"({"channel":"cron","channelRef":"j"})");
  Meta("r2", R"({"channel":"cron","channelRef":"j"})");
  Meta("x", R"({"channel":"web"})");
  ASSERT_TRUE(mgr_->RecapStore().Write(sessions_, "r1", {.Text = "t"}, nullptr));
  // In turn: a session that is no cron run, a run of another job, an unknown run, a blank job and
  // an empty run id.
  for (auto [job, run] : {std::pair{"j", "x"}, {"k", "r1"}, {"j", "missing"}, {" ", "r1"}, {"j", ""}}) {
    auto st = mgr_->DeleteCronRun(base::Background(), job, run);
    ASSERT_FALSE(st) << job << " " << run;
    EXPECT_TRUE(base::Is(st.error(), ErrCronRunNotFound()));
  }
  ASSERT_TRUE(mgr_->DeleteCronRun(base::Background(), " j ", " r1 "));
  // An Exists call that fails counts as "still there" and so fails the test; the check on x below
  // uses false to the same end.
  EXPECT_FALSE(base::Exists(MetaFilePath(sessions_, "r1")).value_or(true));
  EXPECT_FALSE(base::Exists(RecapFilePath(sessions_, "r1")).value_or(true));
  EXPECT_TRUE(base::Is(mgr_->DeleteCronRun(base::Background(), "j", "r1").error(), ErrCronRunNotFound()));

  auto [ids, st] = mgr_->ClearCronRuns(base::Background(), "j");
  ASSERT_TRUE(st);
  EXPECT_EQ(ids, std::vector<std::string>{"r2"});
  EXPECT_EQ(Runs("j"), "[]");
  EXPECT_TRUE(base::Exists(MetaFilePath(sessions_, "x")).value_or(false));
}

TEST_F(CronHistoryTest, SubAgentHistory) {
  // Unlike in a cron run, a fractional time is accepted here: 6.7 is listed as 6.
  const std::string child = R"("channel":"sub_agent","channelRef":"p","title":"T","createdAt":4,"updatedAt":6.7)";
  Meta("p-sub-a", R"({"subAgentChildId":"a","subAgentStatus":"completed",)" + child + "}");
  // Running under the epoch passed to the listing, "e1", so it is still live and is left out; the
  // next child carries "e0" and is listed as interrupted.
  Meta("p-sub-b", R"({"subAgentChildId":"b","subAgentStatus":"running","subAgentProcessEpoch":"e1",)" + child + "}");
  Meta("p-sub-c", R"({"subAgentChildId":"c","subAgentStatus":"running","subAgentProcessEpoch":"e0",)" + child + "}");
  Meta("p-sub-d", R"({"subAgentChildId":"d","subAgentStatus":"starting",)" + child + "}");
  // The child id "x" does not match the session id's ending "e", so this one is left out.
  Meta("p-sub-e", R"({"subAgentChildId":"x","subAgentStatus":"failed",)" + child + "}");
  Meta("p-sub-f", R"({"subAgentChildId":"f","subAgentStatus":"queued",)" + child + "}");
  Meta("p-sub-g",
       R"({"subAgentChildId":"g","subAgentStatus":"failed","deletionState":"cleanup_failed",)" + child + "}");
  // Its channelRef is "p", but its session id does not begin with that parent.
  Meta("q-sub-a", R"({"subAgentChildId":"a","subAgentStatus":"failed",)" + child + "}");
  auto got = mgr_->ListSubAgentHistory(base::Background(), "", "p", "e1");
  ASSERT_TRUE(got) << got.error().Message();
  std::string ids;
  for (const auto& e : *got) ids += e.ID + ":" + e.Status + " ";
  EXPECT_EQ(ids, "a:completed c:interrupted d:interrupted ");
  EXPECT_EQ(
      *base::ToJSON(got->front()),
      R"({"id":"a","title":"T","status":"completed","parentSessionId":"p","sessionId":"p-sub-a","createdAt":4,"updatedAt":6})");
  // Times written as dates read as the same milliseconds; a text that is no date reads as 0.
  Meta("s-sub-a", R"({"subAgentChildId":"a","subAgentStatus":"completed","channel":"sub_agent","channelRef":"s",)"
                  R"("createdAt":"2024-03-10T07:30:00Z","updatedAt":"2024-03-10T09:30:00.250+02:00"})");
  Meta("s-sub-b", R"({"subAgentChildId":"b","subAgentStatus":"failed","channel":"sub_agent","channelRef":"s",)"
                  R"("createdAt":"soon","updatedAt":true})");
  auto dated = mgr_->ListSubAgentHistory(base::Background(), "", "s", "e1");
  ASSERT_TRUE(dated) << dated.error().Message();
  ASSERT_EQ(dated->size(), 2u);
  for (const auto& e : *dated) {
    EXPECT_EQ(e.CreatedAt, e.ID == "a" ? 1710055800000 : 0) << e.ID;
    // 09:30:00.250 at +02:00 is 07:30:00.250 UTC, 250 ms after the creation time.
    EXPECT_EQ(e.UpdatedAt, e.ID == "a" ? 1710055800250 : 0) << e.ID;
  }
  auto none = mgr_->ListSubAgentHistory(base::Background(), dir_.Path() + "/nowhere", "p", "e1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace molvek::session
