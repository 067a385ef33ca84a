#include "internal/assembly/local_step_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/json_record.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers each append with one record id per message (or none), or with an error.
class AppendStore final : public SessionStore {
 public:
  protocol::Response HandleAppendAll(const base::Context& ctx, const protocol::Request& req) override {
    std::lock_guard lock(mu_);
    appends.push_back(req.Params.str());
    cancelled.push_back(ctx.Cancelled());
    if (fail) return protocol::ErrorResponse(req.ID, -3, "disk full");
    if (!with_ids) return protocol::OKResponse(req.ID, RawJSON("{}"));
    auto msgs = base::FromJSON<std::map<std::string, RawJSON>>(req.Params.view());
    auto list = base::FromJSON<std::vector<RawJSON>>(msgs->at("messages").view());
    std::string ids = "[";
    for (std::size_t i = 0; i < list->size(); ++i) ids += (i ? ",\"rec-" : "\"rec-") + std::to_string(++next) + "\"";
    return protocol::OKResponse(req.ID, RawJSON(R"({"record_ids":)" + ids + "]}"));
  }
  protocol::Response HandleLoad(const base::Context&, const protocol::Request& req) override {
    return protocol::OKResponse(req.ID, RawJSON("null"));
  }
  std::vector<std::string> appends;
  std::vector<bool> cancelled;
  bool fail = false;
  bool with_ids = true;
  int next = 0;

 private:
  std::mutex mu_;
};

std::vector<provider::Message> Messages(int n) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) out.push_back(provider::NewUserTextMessage("m" + std::to_string(i)));
  return out;
}

TEST(LocalStepHistoryTest, FlushAppendsOnlyNewMessagesDurably) {
  auto store = std::make_shared<AppendStore>();
  auto h = NewLocalStepHistory(
      {.SessionStore = store, .SessionsDir = " /s ", .SessionID = " s1 ", .RunID = "r", .InitialCount = 5});
  std::vector<provider::Message> msgs = Messages(5);
  ASSERT_TRUE(h->Flush(base::Background(), msgs));  // nothing new
  EXPECT_TRUE(store->appends.empty());

  auto more = Messages(8);
  ASSERT_TRUE(h->Flush(base::Background(), more));
  ASSERT_EQ(store->appends.size(), 1u);
  EXPECT_EQ(store->appends[0],
            R"({"session_id":"s1","messages":[{"role":"user","content":"m5"},{"role":"user","content":"m6"},)"
            R"({"role":"user","content":"m7"}],"durable":true,"sessions_dir":"/s"})");
  EXPECT_THAT(h->IDs(), ElementsAre("", "", "", "", "", "rec-1", "rec-2", "rec-3"));
  ASSERT_TRUE(h->Flush(base::Background(), more));  // written once only
  EXPECT_EQ(store->appends.size(), 1u);

  // A step of only steering-injected messages writes nothing and moves on.
  more.push_back(provider::NewUserTextMessage("steer"));
  more.back().SteerInjected = true;
  ASSERT_TRUE(h->Flush(base::Background(), more));
  EXPECT_EQ(store->appends.size(), 1u);
  more.push_back(provider::NewUserTextMessage("m9"));
  ASSERT_TRUE(h->Flush(base::Background(), more));
  ASSERT_EQ(store->appends.size(), 2u);
  EXPECT_THAT(store->appends[1], HasSubstr(R"("messages":[{"role":"user","content":"m9"}])"));

  h->SetTurn(5);
  h->SetTurn(3);
  LocalStepHistory::State s = h->Snapshot();
  EXPECT_THAT(s.PersistedRecordIDs, ElementsAre("rec-1", "rec-2", "rec-3", "rec-4"));
  EXPECT_EQ(s.PersistedCount, 4);
  EXPECT_EQ(s.LastRecordID, "rec-4");
  EXPECT_EQ(s.Turn, 5);
}

TEST(LocalStepHistoryTest, FailuresAndRepliesWithoutIDs) {
  auto store = std::make_shared<AppendStore>();
  auto h = NewLocalStepHistory({.SessionStore = store, .SessionID = "s1", .InitialCount = -4});
  EXPECT_EQ(h->IDs().size(), 0u);  // a negative count is 0

  store->fail = true;
  auto st = h->Flush(base::Background(), Messages(2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "step checkpoint append failed: disk full");
  EXPECT_EQ(h->Snapshot().PersistedCount, 0);

  // The same messages go again; a reply without record ids still counts them.
  store->fail = false;
  store->with_ids = false;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();  // a cancelled run still keeps its step
  ASSERT_TRUE(h->Flush(ctx, Messages(2)));
  ASSERT_EQ(store->appends.size(), 2u);
  EXPECT_EQ(store->appends[0], store->appends[1]);
  EXPECT_FALSE(store->cancelled[1]);
  LocalStepHistory::State s = h->Snapshot();
  EXPECT_TRUE(s.PersistedRecordIDs.empty());
  EXPECT_EQ(s.PersistedCount, 2);
  EXPECT_EQ(s.LastRecordID, "");

  // Without a session nothing is written.
  auto none = NewLocalStepHistory({.SessionStore = store, .SessionID = "  "});
  ASSERT_TRUE(none->Flush(base::Background(), Messages(3)));
  EXPECT_EQ(store->appends.size(), 2u);
  EXPECT_TRUE(none->IsStepCheckpointOnly());
}

TEST(LocalStepHistoryTest, ProgressGoesToTheRecoveryCheckpoint) {
  testutil::TempDir dir;
  auto recovery = recovery::NewStore();
  ASSERT_TRUE(recovery->UpsertRunning(dir.Path(), {.run_id = "run-1", .session_id = "s1"}));
  auto store = std::make_shared<AppendStore>();
  auto h = NewLocalStepHistory({.SessionStore = store, .RecoveryStore = recovery, .RecoveryDir = dir.Path(),
                                .SessionID = "s1", .RunID = "run-1", .InitialCount = 1});
  h->SetTurn(2);
  ASSERT_TRUE(h->Flush(base::Background(), Messages(3)));
  auto got = recovery->Get(dir.Path(), "run-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->last_persisted_turn, 2);
  EXPECT_EQ(got->last_persisted_record_id, "rec-2");
  EXPECT_EQ(got->persisted_message_count, 2);
}

}  // namespace
}  // namespace molvek::assembly
