/*
 * Runs whole chat turns through PersistSessionTurn against a session manager rooted in a temporary
 * directory, then checks the returned result, the stored records and the per-session metadata
 * against each other. The fixture pins one session id and one sessions folder, so the helpers that
 * read back see what the last call wrote, and several calls inside one test add up in the same
 * session. The first test goes a step further and feeds the stored turn to LoadModelViewHistory.
 * Request decoding is checked without a manager, and unbinding a workspace is checked on
 * conversation metadata alone.
 */
#include "internal/chat/persist.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/chat/history_load.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::chat {
namespace {

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
boost::json::value J(std::string_view text) { return *base::ParseJSON(text); }
// Some checks compare this text as a whole, so their expected strings must list keys in the order
// it writes them, with content before role and text before type.
std::string S(const boost::json::value& v) { return *base::MarshalJSONValue(v); }

// A one-pixel PNG.
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

class PersistTest : public ::testing::Test {
 protected:
  // Overwrites the session id and folder whatever the request carries, so a write can't land where
  // the read helpers don't look. The request is taken by value, which leaves the caller's copy as
  // it was.
  base::Result<PersistSessionTurnResult> Persist(PersistSessionTurnRequest req) {
    req.SessionID = "s1";
    req.SessionsDir = dir_;
    return PersistSessionTurn(ctx_, mgr_.get(), tmp_.Join("images"), req);
  }
  // Returns the message supplements, keyed by record id. EXPECT is used because gtest's ASSERT
  // macros need a function returning void; after a failed read the caller gets an empty object,
  // and a later at() on it throws.
  boost::json::object Meta() {
    auto m = mgr_->MetaStore()->Read(dir_, "s1", "", true);
    EXPECT_TRUE(m.has_value());
    return m ? m->Messages : boost::json::object();
  }
  // Unlike Meta(), a failed read is not recorded here. It shows up when the test calls at() on the
  // empty object.
  boost::json::object Conversation() {
    auto m = mgr_->MetaStore()->Read(dir_, "s1", "", true);
    return m ? m->Conversation : boost::json::object();
  }
  // A load error counts as zero, so compare with an earlier count where the session already holds
  // records.
  std::size_t RecordCount() {
    auto r = mgr_->StoreForSessionsDir(dir_).LoadUIRecords(ctx_, "s1", 0);
    return r ? r->size() : 0;
  }

  base::Context ctx_ = base::Background();
  testutil::TempDir tmp_;
  // Must stay below tmp_, whose path it takes: members are built in declaration order and
  // destroyed in reverse, so this reference to the manager is released before the directory object
  // goes.
  std::shared_ptr<session::Manager> mgr_ = session::NewManager({.DataDir = tmp_.Path()});
  std::string dir_ = tmp_.Join("sessions");
};

TEST_F(PersistTest, EveryKindOfBlockRoundTripsIntoTheNextModelView) {
  // Six messages go in. The first two are a memory snapshot and a runtime context, which the two
  // strip flags below remove, so ids[0] to ids[3] stand for the image prompt, the tool calls, the
  // tool results and the closing answer.
  const std::string turn = std::string(R"([
    {"role":"user","content":"<memory-snapshot>m</memory-snapshot>"},
    {"role":"user","content":"<runtime-context>r</runtime-context>"},
    {"role":"user","content":[{"type":"text","text":"look at this"},
                              {"type":"image","source":{"type":"base64","media_type":"image/png","data":")") + kPNG + R"("}}]},
    {"role":"assistant","stop_reason":"tool_use","content":[
      {"type":"thinking","thinking":"hmm"},
      {"type":"text","text":"Sure.<memory_citation><citation_entries>user.md:3-4</citation_entries></memory_citation>"},
      {"type":"tool_use","id":"t1","name":"memory_search","input":{"q":"private"}},
      {"type":"tool_use","id":"t2","name":"show_widget","input":{}},
      {"type":"tool_use","id":"t3","name":"grep","input":{"pattern":"x"}}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"t1","content":"remembered secret"},
      {"type":"tool_result","tool_use_id":"t2","content":"{\"code\":\"<svg/>\",\"type\":\"chart\",\"title\":\"Sales\"}"},
      {"type":"tool_result","tool_use_id":"t3","content":[{"type":"text","text":"a.go:1"}],"is_error":false}]},
    {"role":"assistant","stop_reason":"end_turn","content":[
      {"type":"text","text":"Done <antArtifact type=\"html\" title=\"Page\"><p>hi</p></antArtifact>"}]}
  ])";
  PersistSessionTurnRequest req;
  req.Messages = J(turn).as_array();
  req.StripMemorySnapshots = true;
  req.StripRuntimeContext = true;
  req.NowMs = 1700000000000;
  req.Delivery = J(R"({"id":"d1"})").as_object();
  req.AssistantSource = J(R"({"kind":"bot"})").as_object();
  req.Hints.MemoryLearningFeedback = J(R"({"kind":"fb"})").as_object();
  // The padded prompt is stored trimmed as promptText, while displayText also gets the skill as a
  // slash command on a line of its own: "/pdf", then "look at this".
  req.UserMeta = PersistUserMetaInput{.Prompt = "  look at this  ", .SelectedSkills = {{"pdf"}}};
  req.ConversationPatch = J(R"({"title":"T"})").as_object();
  // Becomes lastMessage "Look at this": the heading mark, the bold marks and the link target go,
  // and so does the second line.
  req.ConversationPreview = "# **Look** at [this](http://x)\nmore";

  auto r = Persist(req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->Warnings.empty());
  ASSERT_EQ(r->Persisted.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& p : r->Persisted) ids.push_back(p.RecordID);
  EXPECT_EQ(r->FirstUserRecord, ids[0]);
  EXPECT_EQ(r->LastAsstRecord, ids[3]);

  // The image went to the store and the record keeps only its reference.
  const std::string user0 = S(r->Persisted[0].Message);
  EXPECT_NE(user0.find("molvek-image://s1/"), std::string::npos) << user0;
  auto records = mgr_->StoreForSessionsDir(dir_).LoadUIRecords(ctx_, "s1", 0);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 4u);
  // Searches the stored record for the base64 data itself, since finding the reference in the
  // returned message would not prove that the bytes were left out on disk.
  EXPECT_EQ(records->at(0).message.str().find(kPNG), std::string::npos);

  const std::string a1 = S(r->Persisted[1].Message);
  // The citation markup leaves the text that the model will see again; its content is looked for
  // in the metadata further down.
  EXPECT_EQ(a1.find("memory_citation"), std::string::npos);
  EXPECT_NE(a1.find(R"("input":{})"), std::string::npos) << a1;
  const std::string u2 = S(r->Persisted[2].Message);
  // The memory_search result "remembered secret" gives way to a fixed privacy note.
  EXPECT_NE(u2.find("[Memory details are private."), std::string::npos);
  // The widget's JSON result shrinks to one line built from its type and title. The full JSON
  // survives in toolResultOverrides, under the tool id t2.
  EXPECT_NE(u2.find(R"("content":"show_widget: chart ready: Sales")"), std::string::npos) << u2;
  // S() returns JSON text, so the quotes around the title are themselves escaped there; the
  // pattern has to contain a backslash before each quote.
  EXPECT_NE(S(r->Persisted[3].Message).find("(History note: a html artifact titled \\\"Page\\\""), std::string::npos);

  boost::json::object meta = Meta();
  const boost::json::object& s0 = meta.at(ids[0]).as_object();
  EXPECT_EQ(s0.at("displayText"), "/pdf\nlook at this");
  EXPECT_EQ(s0.at("promptText"), "look at this");
  EXPECT_EQ(s0.at("fileBlocks"), boost::json::array());
  const boost::json::object& s1 = meta.at(ids[1]).as_object();
  // The cited range 3-4 in "user.md:3-4" is split into numbers, so the end line is 4.
  EXPECT_EQ(s1.at("memoryCitation").at("entries").at(0).at("lineEnd").to_number<std::int64_t>(), 4);
  EXPECT_EQ(s1.at("source"), J(R"({"kind":"bot"})"));
  // The feedback hint goes to the closing assistant record, ids[3], and must not appear on this
  // earlier one.
  EXPECT_FALSE(s1.contains("memoryLearningFeedback"));
  const boost::json::array& blocks = s1.at("displayBlocks").as_array();
  EXPECT_EQ(blocks.at(0).at("type"), "thinking");
  // Index 2 is the memory_search call, after the thinking and text blocks. Its query is blanked
  // for display too.
  EXPECT_EQ(blocks.at(2).at("input"), "");
  EXPECT_EQ(meta.at(ids[2]).at("toolResultOverrides"),
            J(R"({"t2":"{\"code\":\"<svg/>\",\"type\":\"chart\",\"title\":\"Sales\"}"})"));
  EXPECT_EQ(meta.at(ids[3]).at("memoryLearningFeedback"), J(R"({"kind":"fb"})"));
  // The closing text is split at the artifact tag: "Done" comes first and the artifact is a block
  // of its own at index 1.
  EXPECT_EQ(meta.at(ids[3]).at("displayBlocks").at(1).at("type"), "artifact");
  boost::json::object conv = Conversation();
  EXPECT_EQ(conv.at("lastMessage"), "Look at this");
  // The patch has a title but no updatedAt, so the time comes from NowMs.
  EXPECT_EQ(conv.at("updatedAt").to_number<std::int64_t>(), 1700000000000);

  // The next run's model view reads the stored turn back, images as notes.
  auto h = LoadModelViewHistory(ctx_, mgr_.get(), {.SessionID = "s1", .SessionsDir = dir_});
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_EQ(h->History.size(), 4u);
  EXPECT_EQ(h->HistoryIDs, (HistoryIDList{ids[0], ids[1], ids[2], ids[3]}));
  // The user message comes back with its text block alone; the image block is not part of this
  // view.
  EXPECT_EQ(S(h->History[0]), R"({"content":[{"text":"look at this","type":"text"}],"role":"user"})");
  EXPECT_EQ(h->History[1], r->Persisted[1].Message);
  // The stored form drops a false is_error; everything else reads back as persisted.
  boost::json::value expected = r->Persisted[2].Message;
  // Index 2 is the result for t3, the one block in the turn that sets is_error.
  expected.at("content").at(2).as_object().erase("is_error");
  EXPECT_EQ(h->History[2], expected);
  EXPECT_EQ(h->History[3], r->Persisted[3].Message);
  // Each tool call in the turn has its result, so the repair on load has nothing to add or drop.
  EXPECT_EQ(h->RepairStats.at("changed"), false);
}

TEST_F(PersistTest, FiltersNoticesAndRecordReuse) {
  // Empty list: nothing written, the patch still applies.
  PersistSessionTurnRequest empty;
  empty.Messages = boost::json::array();
  empty.ConversationPatch = J(R"({"updatedAt":5})").as_object();
  empty.NowMs = 0;
  auto r = Persist(empty);
  ASSERT_TRUE(r.has_value());
  // Comparing the whole text also pins which keys are absent: with nothing persisted and no
  // warnings, neither record ids nor a warnings key are written.
  EXPECT_EQ(*base::ToJSON(*r),
            R"({"persisted":[],"repairStats":{"changed":false,"droppedEmptyAssistant":0,"droppedOrphanToolResults":0,"insertedMissingToolResults":0,"normalizedAssistant":0}})");
  EXPECT_EQ(RecordCount(), 0u);
  EXPECT_EQ(Conversation().at("updatedAt").to_number<std::int64_t>(), 5);

  // Absent messages: the repair's own text.
  auto missing = Persist({});
  ASSERT_FALSE(missing.has_value());
  // Messages is optional, and unset is not the same as empty: the empty array above succeeds,
  // while this request is refused.
  EXPECT_EQ(missing.error().Message(), "invalid type: null, expected a sequence");
  // A notice alone makes a list.
  auto notice = Persist({.TerminalNotice = "  stopped  "});
  // Messages is unset here as well, but the notice supplies an assistant message, trimmed and
  // closed with end_turn, so the null error does not arise.
  ASSERT_TRUE(notice.has_value());
  ASSERT_EQ(notice->Persisted.size(), 1u);
  EXPECT_EQ(S(notice->Persisted[0].Message),
            R"({"content":[{"text":"stopped","type":"text"}],"role":"assistant","stop_reason":"end_turn"})");

  // The durable prompt is left out; a steer prompt goes; reused ids are not appended again.
  PersistSessionTurnRequest req;
  req.Messages = J(R"([{"role":"user","content":"first"},{"role":"user","content":" steer "},
                       {"role":"assistant","content":[{"type":"text","text":"ok"}]}])").as_array();
  req.OmitDurableUserPrompt = true;
  req.StripSteerPrompts = {"steer", "  "};
  // Two ids are offered for one surviving message. It takes the first, rid-a, and rid-b stays
  // unused.
  req.PrePersistedRecordIDs = {"rid-a", "rid-b"};
  req.ExternalVisible = true;
  req.Delivery = J(R"({"id":"d"})").as_object();
  // The notice stored earlier in this test is already in the session, so the check compares with
  // this count and not with zero.
  const std::size_t before = RecordCount();
  r = Persist(req);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Persisted.size(), 1u);
  EXPECT_EQ(r->Persisted[0].RecordID, "rid-a");
  EXPECT_EQ(RecordCount(), before);
  // Reusing an id skips the append but not the metadata: the supplement is still written under
  // rid-a, with the origin that ExternalVisible selects.
  EXPECT_EQ(Meta().at("rid-a").at("turnOrigin"), "channel_external");

  // A tool-result-only first message is kept by omitDurableUserPrompt.
  PersistSessionTurnRequest keep;
  keep.Messages = J(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"r"}]}])").as_array();
  keep.OmitDurableUserPrompt = true;
  r = Persist(keep);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Persisted.size(), 0u);  // kept by the filter, then dropped by the repair as an orphan
  EXPECT_EQ(r->RepairStats.at("droppedOrphanToolResults").to_number<std::int64_t>(), 1);

  // Validation failures write nothing.
  PersistSessionTurnRequest invalid;
  // The valid message comes first on purpose. If validation ran message by message during the
  // append, "ok" would already be stored and the count below would differ.
  invalid.Messages = J(R"([{"role":"user","content":"ok"},{"role":"user","content":[{"type":"video"}]}])").as_array();
  const std::size_t count = RecordCount();
  auto bad = Persist(invalid);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown user content block type \"video\"");
  EXPECT_EQ(RecordCount(), count);
}

TEST_F(PersistTest, PrebuiltTurnHintsGiveThinkingTimesAndToolBlocks) {
  PersistSessionTurnRequest req;
  req.Messages = J(R"([{"role":"user","content":"q"},
      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"grep","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]},
      {"role":"assistant","content":[{"type":"text","text":"done"}]}])").as_array();
  ReducedAssistantTurnHint turn;
  // No message key is set, so the declared tool id is what ties this hint to the assistant message
  // that calls t1.
  turn.DeclaredToolUseIDs = {"t1"};
  // The message itself has no thinking block; this text is expected as block 0 of the persisted
  // message, before the tool call.
  turn.Thinking = "considered";
  turn.StartedAt = 1000;
  turn.EndedAt = 2000;
  turn.DisplayBlocks = objectElements(J(R"([{"type":"tool_use","toolUseId":"t1","name":"grep","status":"done","result":"r"}])").as_array());
  turn.MemoryCitation = J(R"({"entries":[{"path":"user.md","lineStart":1,"lineEnd":1}],"rolloutIds":[]})").as_object();
  req.Hints.PrebuiltTurns = {turn};
  // With the turn ending at 2000, now at 5000 and the activity at 7000, the stored end is 7000.
  req.Hints.ActivityEndedAt = 7000;
  req.NowMs = 5000;
  auto r = Persist(req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Persisted.size(), 4u);
  EXPECT_EQ(S(r->Persisted[1].Message.at("content").at(0)), R"({"type":"thinking","thinking":"considered"})");
  boost::json::object meta = Meta();
  const boost::json::object& a = meta.at(r->Persisted[1].RecordID).as_object();
  EXPECT_EQ(a.at("startedAt").to_number<std::int64_t>(), 1000);
  // The last turn's end reaches the later of now and the activity end.
  EXPECT_EQ(a.at("endedAt").to_number<std::int64_t>(), 7000);
  EXPECT_EQ(a.at("displayBlocks").at(0).at("result"), "r");
  EXPECT_EQ(a.at("memoryCitation").at("entries").at(0).at("path"), "user.md");
  // The closing answer declares no tool and matches no hint, so it gets no start time.
  EXPECT_FALSE(meta.at(r->Persisted[3].RecordID).as_object().contains("startedAt"));
}

TEST_F(PersistTest, RecordedEventsAreReplayedIntoTheAssistantHints) {
  // The request is built from JSON so that decoding of the recorded events is exercised along with
  // their replay.
  auto req = base::FromJSON<PersistSessionTurnRequest>(R"({"sessionId":"s1","nowMs":500,
      "messages":[{"role":"user","content":"q"},
        {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"grep","input":{"p":"x"}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"hit"}]},
        {"role":"assistant","content":[{"type":"text","text":"done"}]}],
      "hints":{"recordedEvents":[
        {"type":"agent_start","eventAt":100},
        {"type":"thinking_delta","eventAt":105,"thinking":"pondered"},
        {"type":"tool_start","eventAt":110,"toolUseId":"t1","name":"grep","input":{"p":"x"}},
        {"type":"message_complete","eventAt":115,"message":{"role":"assistant","stop_reason":"tool_use",
          "content":[{"type":"tool_use","id":"t1","name":"grep","input":{"p":"x"}}]}},
        {"type":"tool_end","eventAt":120,"toolUseId":"t1","name":"grep","resultContent":"hit"},
        {"type":"agent_end","eventAt":130}]}})");
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  ASSERT_EQ(req->Hints.RecordedEvents.size(), 6u);
  auto r = Persist(*req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Persisted.size(), 4u);
  boost::json::object meta = Meta();
  const boost::json::object& a = meta.at(r->Persisted[1].RecordID).as_object();
  // 100 is the time of agent_start, ahead of the first thinking at 105 and the tool start at 110.
  EXPECT_EQ(a.at("startedAt").to_number<std::int64_t>(), 100);
  const boost::json::array& blocks = a.at("displayBlocks").as_array();
  // Looked up by type because the position depends on which other blocks, such as the replayed
  // thinking, come before it.
  auto tool = std::find_if(blocks.begin(), blocks.end(), [](const boost::json::value& b) {
    return b.at("type") == "tool_use";
  });
  ASSERT_NE(tool, blocks.end()) << S(a);
  EXPECT_EQ(tool->at("toolUseId"), "t1");
  // Taken from the tool_end event's resultContent; the start time below comes from tool_start.
  EXPECT_EQ(tool->at("result"), "hit");
  EXPECT_EQ(tool->at("startedAt").to_number<std::int64_t>(), 110);
}

TEST(PersistRequestJSON, DecodesTheRouteBody) {
  // The body also carries a key that the record does not know and a null messageKey. Neither may
  // fail the decoding: the first is ignored, the second leaves the optional unset.
  auto req = base::FromJSON<PersistSessionTurnRequest>(R"({"sessionId":"s","messages":[{"role":"user","content":"x"}],
      "stripRuntimeContext":true,"prePersistedRecordIds":["a"],"hints":{"settleReason":"completed","activityStartedAt":5,
      "prebuiltTurns":[{"messageKey":null,"declaredToolUseIds":["t"],"thinking":"","displayBlocks":[]}]},
      "userMeta":{"prompt":"p","selectedSkills":[{"name":"pdf"}],"images":[{"data":"","mediaType":"image/png","ref":"r"}]},
      "nowMs":7,"unknownKey":1})");
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->SessionID, "s");
  ASSERT_TRUE(req->Messages.has_value());
  EXPECT_EQ(req->Messages->size(), 1u);
  EXPECT_TRUE(req->StripRuntimeContext);
  EXPECT_EQ(req->Hints.ActivityStartedAt, 5);
  ASSERT_EQ(req->Hints.PrebuiltTurns.size(), 1u);
  EXPECT_FALSE(req->Hints.PrebuiltTurns[0].MessageKey.has_value());
  ASSERT_TRUE(req->UserMeta.has_value());
  EXPECT_EQ(req->UserMeta->SelectedSkills[0].Name, "pdf");
  EXPECT_EQ(req->NowMs, 7);
  EXPECT_FALSE(req->ExternalVisible);
  // An explicit null leaves Messages unset, the same state as a missing key, and not an empty
  // list.
  auto null_messages = base::FromJSON<PersistSessionTurnRequest>(R"({"messages":null})");
  ASSERT_TRUE(null_messages.has_value());
  EXPECT_FALSE(null_messages->Messages.has_value());
}

TEST_F(PersistTest, MetaWriteThatFailsTwiceIsReportedNotHidden) {
  // Puts a non-empty directory where the session's metadata file belongs, so writing that file
  // fails on a retry as well, while the records can still be appended.
  std::filesystem::create_directories(tmp_.Join("sessions/s1.meta.json/blocker"));
  PersistSessionTurnRequest req;
  req.Messages = J(R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"text","text":"yo"}]}])").as_array();
  req.UserMeta = PersistUserMetaInput{.Prompt = "hi"};
  req.ConversationPatch = J(R"({"title":"T"})").as_object();
  auto r = Persist(req);
  // The messages are stored by then, so the call succeeds and the lost metadata is reported
  // through warnings.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Persisted.size(), 2u);
  ASSERT_EQ(r->Warnings.size(), 2u);
  // rfind with position 0 tests for a prefix; the system's error text after it is left open.
  EXPECT_EQ(r->Warnings[0].rfind("message supplements not stored: ", 0), 0u) << r->Warnings[0];
  EXPECT_EQ(r->Warnings[1].rfind("conversation metadata not stored: ", 0), 0u) << r->Warnings[1];
  EXPECT_NE(base::ToJSON(*r)->find(R"("warnings":[)"), std::string::npos);
}

TEST_F(PersistTest, UnbindWorkspaceSessions) {
  const std::string ws = tmp_.Mkdir("ws");
  auto bind = [&](const std::string& id, boost::json::object conv) {
    // ASSERT works here because the lambda returns void, but a failure leaves just the lambda and
    // the test carries on.
    ASSERT_TRUE(mgr_->MetaStore()->UpdateConversation(dir_, id, conv, {}).has_value());
  };
  // Stored with a trailing slash and requested below with "/./" at the end, so the match holds
  // only if both sides are normalized.
  bind("a", {{"workspace", ws + "/"}, {"sandboxPolicyBinding", {{"canonicalWorkspace", ws}, {"mode", "x"}}}});
  bind("b", {{"workspace", tmp_.Join("other")}});
  // A blank workspace counts as unbound, so "c" must be missing from the returned ids, like "b",
  // which is bound elsewhere.
  bind("c", {{"workspace", " "}});
  auto r = UnbindWorkspaceSessions(mgr_.get(), {.Workspace = ws + "/./", .SessionIDs = {"a", "b", "c"}, .SessionsDir = dir_});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, std::vector<std::string>{"a"});
  auto meta = mgr_->MetaStore()->Read(dir_, "a", "", true);
  EXPECT_TRUE(meta->Conversation.at("workspace").is_null());
  EXPECT_EQ(meta->Conversation.at("workspaceBindingSchemaVersion").to_number<std::int64_t>(), 1);
  // Just the path inside the policy binding is cleared; its mode is kept.
  EXPECT_EQ(meta->Conversation.at("sandboxPolicyBinding"), J(R"({"canonicalWorkspace":null,"mode":"x"})"));
  EXPECT_EQ(normalizeWorkspacePathForMatch("/"), "");
  // A null manager yields an error result, even with an empty request.
  EXPECT_EQ(UnbindWorkspaceSessions(nullptr, {}).error().Message(), "session manager unavailable");
}

}  // namespace
}  // namespace molvek::chat
