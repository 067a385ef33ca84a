/*
 * Drives the history load, the compaction commit and the anchor commit against a real session
 * manager in a temporary directory. The tests share a pattern: store records in session "s1",
 * patch their metadata or commit a checkpoint where needed, then compare the ids and messages that
 * come back position by position. gtest builds a new fixture for each test, so records,
 * checkpoints and metadata do not carry over. Within a test the order counts, since a load sees
 * the checkpoint and supplements written before it.
 */
#include "internal/chat/history_load.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/chat/compaction_commit.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/chat/normalize.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::chat {
namespace {

// Has the five headings of a full summary; CompactionCommitCodes shows that text without them is
// refused as incomplete.
constexpr const char* kSummary =
    "## Goal\ng\n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n## Key context\nc";

// J and S unwrap the Result unchecked, so J must be given valid JSON.
boost::json::value J(std::string_view text) { return *base::ParseJSON(text); }
std::string S(const boost::json::value& v) { return *base::MarshalJSONValue(v); }

class HistoryTest : public ::testing::Test {
 protected:
  // Yields one record id per message in input order, so ids[i] in the tests names the record of
  // messages[i].
  std::vector<std::string> Append(const std::vector<std::string>& messages) {
    auto ids = mgr_->StoreForSessionsDir(dir_).AppendAll(ctx_, "s1", messages, "", false);
    EXPECT_TRUE(ids.has_value()) << ids.error().Message();
    return *ids;
  }
  // Alternates roles from index 0: AppendTurns(3) stores user u0, assistant a1 and user u2, so an
  // odd index is an assistant record.
  std::vector<std::string> AppendTurns(int n) {
    std::vector<std::string> msgs;
    for (int i = 0; i < n; ++i) {
      msgs.push_back(i % 2 == 0 ? R"({"role":"user","content":"u)" + std::to_string(i) + R"("})"
                                : R"({"role":"assistant","content":[{"type":"text","text":"a)" + std::to_string(i) +
                                      R"("}],"stop_reason":"end_turn"})");
    }
    return Append(msgs);
  }
  // server picks the server-side store call, which the tests use for turnOrigin; runtimeContext
  // goes through the plain one.
  void Supplement(const std::string& record_id, boost::json::object patch, bool server = false) {
    std::map<std::string, boost::json::object> p{{record_id, std::move(patch)}};
    auto st = server ? mgr_->MetaStore()->UpdateMessageSupplementsServer(dir_, "s1", p, true, "")
                     : mgr_->MetaStore()->UpdateMessageSupplements(dir_, "s1", p, true, "");
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(st.has_value());
  }
  // Fills in "s1" for an empty id and overwrites SessionsDir, so a test names just the options it
  // is about. A failed load is reported and answered with an empty result.
  LoadModelViewHistoryResult Load(LoadModelViewHistoryRequest req) {
    req.SessionID = req.SessionID.empty() ? "s1" : req.SessionID;
    req.SessionsDir = dir_;
    auto r = LoadModelViewHistory(ctx_, mgr_.get(), req);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : LoadModelViewHistoryResult{};
  }
  // compacted counts messages of the model view, where an earlier summary is itself one message;
  // included tells whether it was among them. The results below fit covered = skipped + compacted,
  // less one when the summary was included.
  base::Result<CommitCompactionResult> Commit(std::string summary, std::int64_t compacted, std::int64_t skipped,
                                              std::optional<bool> included) {
    return CommitCompactionCheckpoint(ctx_, mgr_.get(),
                                      {.SessionID = "s1",
                                       .SessionsDir = dir_,
                                       .Summary = std::move(summary),
                                       .CompactedMessageCount = compacted,
                                       .PreviouslySkipped = skipped,
                                       .PreviousSummaryIncluded = included});
  }

  base::Context ctx_ = base::Background();
  // Has to precede mgr_ and dir_, whose initialisers use it: members are built in declaration
  // order and destroyed in reverse.
  testutil::TempDir tmp_;
  std::shared_ptr<session::Manager> mgr_ = session::NewManager({.DataDir = tmp_.Path()});
  std::string dir_ = tmp_.Join("sessions");
};

// Two spaces count as a blank id. That path answers from the seeds alone, so a null manager is
// accepted and {"x":1}, which has no role, comes back as it was. With a real id the null manager
// is an error.
TEST_F(HistoryTest, BlankSessionAnswersSeedCopiesWithoutManager) {
  LoadModelViewHistoryRequest req{.SessionID = "  ", .SeedMessages = J(R"([{"role":"user","content":"a"},{"x":1}])").as_array()};
  auto r = LoadModelViewHistory(ctx_, nullptr, req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(S(r->History), R"([{"role":"user","content":"a"},{"x":1}])");
  EXPECT_EQ(r->HistoryIDs, HistoryIDList(2));
  EXPECT_EQ(*base::ToJSON(*r),
            R"({"history":[{"role":"user","content":"a"},{"x":1}],"historyIds":[null,null],"previouslySkipped":0,"previousSummaryIncluded":false})");
  auto err = LoadModelViewHistory(ctx_, nullptr, {.SessionID = "s1"});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "session manager unavailable");
}

TEST_F(HistoryTest, MissingSessionLoadsEmptyWithStats) {
  LoadModelViewHistoryResult r = Load({.SeedMessages = J(R"([{"role":"user","content":"seed"}])").as_array()});
  EXPECT_EQ(r.History.size(), 1u);
  // Repair runs even when the session has no records, so the counters are present and zero; the
  // blank-id path above leaves the stats empty.
  EXPECT_EQ(S(r.RepairStats), S(J(R"({"changed":false,"droppedEmptyAssistant":0,"droppedOrphanToolResults":0,"insertedMissingToolResults":0,"normalizedAssistant":0})")));
}

TEST_F(HistoryTest, CheckpointSummaryLeadsThenSeedThenNewerRecordsWithAttachments) {
  std::vector<std::string> ids = AppendTurns(10);
  // Covers ids[0] to ids[5] and leaves ids[6] to ids[9] to be loaded.
  auto c = Commit(kSummary, 6, 0, std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->CoveredMessageCount, 6);
  EXPECT_EQ(c->CoveredThroughRecordID, ids[5]);
  EXPECT_FALSE(c->Unchanged);
  Supplement(ids[8], {{"runtimeContext", {{"stableId", "rc-1"}, {"content", "<runtime-context>r</runtime-context>"}}}});
  // A blank stableId voids the attachment: no extra message appears before ids[9].
  Supplement(ids[9], {{"runtimeContext", {{"stableId", " "}, {"content", "x"}}}});

  LoadModelViewHistoryResult r = Load({.SeedMessages = J(R"([{"role":"user","content":"seed"}])").as_array()});
  // Seven is one summary, one seed, four records after the checkpoint and the one valid
  // attachment, which stands directly before its record ids[8].
  ASSERT_EQ(r.History.size(), 7u);
  EXPECT_EQ(r.HistoryIDs[0], "compaction-" + c->CompactionID);
  EXPECT_EQ(S(r.History[0]),
            S(J(R"({"role":"user","content":"<compaction-summary>\nThe following is a compressed summary of earlier conversation. It is not a new user request and is only for restoring historical context.\n\n)" +
                std::string("## Goal\\ng\\n## Progress\\np\\n## Key decisions\\nk\\n## Next steps\\nn\\n## Key context\\nc") +
                R"(\n</compaction-summary>"})")));
  EXPECT_EQ(r.HistoryIDs[1], std::nullopt);
  EXPECT_EQ(r.HistoryIDs[2], ids[6]);
  EXPECT_EQ(r.HistoryIDs[3], ids[7]);
  EXPECT_EQ(r.HistoryIDs[4], "rc-1");
  EXPECT_EQ(S(r.History[4]), R"({"content":"<runtime-context>r</runtime-context>","role":"user"})");
  EXPECT_EQ(r.HistoryIDs[5], ids[8]);
  EXPECT_EQ(r.HistoryIDs[6], ids[9]);
  EXPECT_EQ(r.PreviouslySkipped, 6);
  EXPECT_TRUE(r.PreviousSummaryIncluded);

  // Only the channel turns, and the checkpoint is ignored.
  Supplement(ids[1], {{"turnOrigin", "channel_external"}}, true);
  Supplement(ids[7], {{"turnOrigin", "channel_external"}}, true);
  // ids[1] lies under the checkpoint and still comes back, since this mode ignores it. rc-1 is
  // absent, as its record ids[8] has no channel origin.
  r = Load({.ExternalVisibleOnly = true});
  EXPECT_EQ(r.HistoryIDs, (HistoryIDList{ids[1], ids[7]}));
  EXPECT_FALSE(r.PreviousSummaryIncluded);
  EXPECT_EQ(r.PreviouslySkipped, 0);
}

TEST_F(HistoryTest, RepairDropNullsStoredIdsAndImagesBecomeNotes) {
  const std::string img = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})";
  std::vector<std::string> ids = Append({
      R"({"role":"user","content":[)" + img + R"(,{"type":"text","text":"look"}]})",
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"}]})",
      R"({"role":"user","content":[)" + img + "]}",
  });
  Supplement(ids[2], {{"runtimeContext", {{"stableId", "rc-1"}, {"content", "<runtime-context>r</runtime-context>"}}}});
  LoadModelViewHistoryResult r = Load({.ReplayUserLanguageBlocks = true});
  // Repair drops the assistant message that holds thinking alone, so three records give two
  // messages. Both ids turn null, and the attachment of ids[2] is not put back.
  EXPECT_EQ(r.HistoryIDs, HistoryIDList(2));
  ASSERT_EQ(r.History.size(), 2u);
  const std::string first = S(r.History[0]);
  // Beside the text "look" the image goes without a note, for the note itself contains the word
  // "image". The image-only message below gets the note instead of ending up empty.
  EXPECT_EQ(first.find("image"), std::string::npos) << first;
  EXPECT_NE(first.find("Fall back to 简体中文 (zh-CN) only"), std::string::npos) << first;
  EXPECT_NE(S(r.History[1]).find("[Historical image omitted from model context]"), std::string::npos);
  EXPECT_EQ(asInt(r.RepairStats.if_contains("droppedEmptyAssistant")), 1);

  EXPECT_EQ(S(stripHistoricalImagesFromMessage(J(R"({"role":"assistant","content":"s"})"))),
            R"({"role":"assistant","content":"s"})");
  // The bare 1 is not a block object and is dropped; the image nested in the tool_result becomes a
  // text note.
  EXPECT_EQ(S(stripHistoricalImagesFromMessage(
                J(R"({"role":"user","content":[1,{"type":"tool_result","content":[{"type":"image"}]}]})"))),
            R"({"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"[Historical image omitted from model context]"}]}]})");
}

TEST_F(HistoryTest, MessageTests) {
  EXPECT_TRUE(isTaggedUserMessage(J(R"({"role":"user","content":"  <runtime-context>x"})").as_object(), "<runtime-context>"));
  // The tag must be in string content; the same text inside a block list does not count.
  EXPECT_FALSE(isTaggedUserMessage(J(R"({"role":"user","content":[{"type":"text","text":"<runtime-context>"}]})").as_object(), "<runtime-context>"));
  EXPECT_FALSE(isToolResultOnlyUserMsg(J(R"({"role":"user","content":[]})").as_object()));
  EXPECT_FALSE(isToolResultOnlyUserMsg(J(R"({"role":"user","content":[{"type":"tool_result"},{"type":"text"}]})").as_object()));
  EXPECT_TRUE(isToolResultOnlyUserMsg(J(R"({"role":"user","content":[{"type":"tool_result"}]})").as_object()));
}

TEST_F(HistoryTest, CompactionCommitCodes) {
  AppendTurns(9);
  // Nine records are stored. {1, 0, true} compacts the old summary alone, so nothing new is
  // covered. {1, 3, unset} fails likewise: with messages already skipped, an unset flag counts as
  // summary included. {5, 6, true} would cover 6 + 5 - 1 = 10 records.
  struct {
    std::int64_t compacted, skipped;
    std::optional<bool> included;
    const char* code;
  } refused[] = {
      {1, 0, true, "RUNTIME_COMPACTION_NO_DURABLE_PROGRESS"},
      {0, 0, std::nullopt, "RUNTIME_COMPACTION_NO_DURABLE_PROGRESS"},
      {1, 3, std::nullopt, "RUNTIME_COMPACTION_NO_DURABLE_PROGRESS"},
      {5, 6, true, "RUNTIME_COMPACTION_CHECKPOINT_OUT_OF_RANGE"},
  };
  for (const auto& c : refused) {
    auto r = Commit(kSummary, c.compacted, c.skipped, c.included);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.code);
    EXPECT_EQ(r.error().Code(), c.code);
    EXPECT_EQ(EditResendStatus(r.error()), 400);
  }
  // With nothing skipped, an unset flag means there was no summary to subtract: 0 + 1 = 1.
  auto one = Commit(kSummary, 1, 0, std::nullopt);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->CoveredMessageCount, 1);

  // 1 + 4 - 1 = 4, which moves past the one record covered so far.
  auto first = Commit(kSummary, 4, 1, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->CoveredMessageCount, 4);
  EXPECT_FALSE(first->Unchanged);
  const std::string file = tmp_.ReadFile("sessions/s1.compaction.json");
  // Repeating a commit is idempotent: same id, same hash, and the file keeps its exact bytes.
  auto again = Commit(kSummary, 4, 1, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Unchanged);
  EXPECT_EQ(again->CompactionID, first->CompactionID);
  EXPECT_EQ(again->CoveredRecordIDsHash, first->CoveredRecordIDsHash);
  EXPECT_EQ(tmp_.ReadFile("sessions/s1.compaction.json"), file);

  auto bad = Commit("just text", 2, 0, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Invalid compaction checkpoint: summary is incomplete");

  // A blank summary clears the checkpoint: the commit succeeds, answers with another id and the
  // file is gone.
  auto cleared = Commit("  ", 2, 0, std::nullopt);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_NE(cleared->CompactionID, first->CompactionID);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("sessions/s1.compaction.json")));
}

TEST_F(HistoryTest, CompactionCommitRecordWithoutID) {
  // Written by hand so that the record has no id. A checkpoint names its records by id, so the
  // commit fails, with the detail in the cause.
  tmp_.WriteFile("sessions/s1.jsonl", R"({"ts":"2026-01-01T00:00:00.000Z","message":{"role":"user","content":"a"}})"
                                      "\n");
  auto r = Commit(kSummary, 1, 0, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "COMPACTION_CHECKPOINT_RECORD_ID_MISSING");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_NE(r.error().Cause()->Message().find("without record_id"), std::string::npos);
}

TEST_F(HistoryTest, ModelViewAnchors) {
  std::vector<std::string> ids = AppendTurns(2);
  auto rc = [](std::string text) {
    return boost::json::value(boost::json::object{{"role", "user"}, {"content", "<runtime-context>" + text + "</runtime-context>"}});
  };
  CommitModelViewAnchorsRequest req{.SessionID = "s1", .SessionsDir = dir_};
  // a, b, a count as two distinct attachments and the plain question as none. The repeated a does
  // not become the newest: b is what gets stored below.
  req.ModelViewMessages = {rc("a"), boost::json::object{{"role", "user"}, {"content", "q"}}, rc("b"), rc("a")};

  // Without an anchor the attachments are still counted, but nothing is written.
  req.AnchorRecordID = " ";
  auto r = CommitTurnModelViewAnchors(ctx_, mgr_.get(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Persisted);
  EXPECT_EQ(r->AttachmentCount, 2);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("sessions/s1.meta.json")));

  req.AnchorRecordID = ids[1];
  r = CommitTurnModelViewAnchors(ctx_, mgr_.get(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Persisted);
  EXPECT_EQ(r->AttachmentCount, 2);
  EXPECT_EQ(r->StableID.rfind("rc-", 0), 0u);
  EXPECT_EQ(r->StableID.size(), 3u + 36u);
  auto meta = mgr_->MetaStore()->Read(dir_, "s1", "", true);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Messages.at(ids[1]),
            boost::json::value(boost::json::object{
                {"runtimeContext", {{"stableId", r->StableID}, {"content", "<runtime-context>b</runtime-context>"}}}}));

  // Only the newest was stored, so a content already in the meta is not counted again.
  req.ModelViewMessages = {rc("b"), rc("b")};
  r = CommitTurnModelViewAnchors(ctx_, mgr_.get(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Persisted);
  EXPECT_EQ(r->AttachmentCount, 0);

  // The agent's id for the same content is kept; null and empty ids are skipped.
  req.ModelViewMessages = {rc("c")};
  req.AgentMessages = {rc("c"), rc("c"), rc("c")};
  // Runs parallel to AgentMessages; the third entry is the first usable id.
  req.AgentMessageIDs = {std::nullopt, std::string(), std::string("agent-7")};
  req.AnchorRecordID = ids[0];
  r = CommitTurnModelViewAnchors(ctx_, mgr_.get(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->StableID, "agent-7");
  EXPECT_EQ(*base::ToJSON(*r), R"({"persisted":true,"attachmentCount":1,"stableId":"agent-7"})");

  // Next load puts it back before its record.
  LoadModelViewHistoryResult h = Load({});
  // The entry not checked below, at index 2, is the attachment stored on ids[1] by the first
  // persisted commit.
  ASSERT_EQ(h.HistoryIDs.size(), 4u);
  EXPECT_EQ(h.HistoryIDs[0], "agent-7");
  EXPECT_EQ(h.HistoryIDs[1], ids[0]);
  EXPECT_EQ(h.HistoryIDs[3], ids[1]);
}

}  // namespace
}  // namespace molvek::chat
