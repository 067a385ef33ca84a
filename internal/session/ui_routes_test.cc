/*
 * These tests run the session route, bot id, projection and prompt history functions against real
 * files in a temporary data directory. Logs and metas are written by hand, the function is called,
 * and the result is compared as JSON text, so key order and left-out keys count too. Where a call
 * may rewrite a meta, the file is read again afterwards to show what was stored or that its bytes
 * did not change. The fixture resolves the sessions directory from an empty string, which is why
 * the calls can pass an empty directory and still meet the same files.
 */
#include "internal/session/ui_routes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/session/meta_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using testing::Encode;
using testing::Obj;

// Builds one log line. The content is pasted in as raw JSON, so a caller passes its own quotes or
// a whole array; only the id is quoted here, and an empty id leaves record_id out. The fixed time
// is 1735689600000 in milliseconds, the createdAt that the tests expect wherever it comes from a
// record.
std::string Rec(std::string_view id, std::string_view role, std::string_view content) {
  std::string out = "{";
  if (!id.empty()) out += "\"record_id\":" + base::QuoteJSON(id) + ",";
  out += R"("ts":"2025-01-01T00:00:00.000Z","message":{"content":)" + std::string(content) + R"(,"role":")" +
         std::string(role) + "\"}}\n";
  return out;
}

// Gives the path unchanged when it cannot be resolved. The expectations need the resolved form
// because the temporary directory may itself be reached through a symbolic link.
std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// An encoding error becomes text, so a failed comparison prints the reason instead of stopping on
// an empty result.
template <class T>
std::string JSON(const T& v) {
  auto s = base::ToJSON(v);
  return s ? *s : "<error: " + s.error().Message() + ">";
}

class UIRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the calling shell must not reach the code under test.
    unsetenv("MOLVEK_IMAGES_DIR");
    mgr_ = NewManager({.DataDir = data_.Path()});
    dir_ = mgr_->ResolveSessionsDir("");
    ASSERT_TRUE(base::MkdirAll(dir_));
  }
  // A log whose modification time is `age` seconds before a fixed moment.
  void Log(std::string_view id, const std::string& text, int age) {
    const std::string path = dir_ + "/" + std::string(id) + ".jsonl";
    ASSERT_TRUE(base::WriteFile(path, text));
    // The times are set after the write, since writing would move the modification time to now. A
    // larger age means an older log: age 10 gives 1699999990, age 20 gives 1699999980.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 1700000000 - age;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Writes the file directly, without the manager, so a test can store blanks, nulls and odd
  // shapes just as it spells them. Both arguments are raw JSON.
  void Meta(std::string_view id, std::string_view conversation, std::string_view messages = "{}") {
    ASSERT_TRUE(base::WriteFile(MetaFilePath(dir_, id), "{\"conversation\":" + std::string(conversation) +
                                                            ",\"messages\":" + std::string(messages) + "}"));
  }
  // A file that cannot be read gives an empty string.
  std::string MetaText(std::string_view id) { return base::ReadFile(MetaFilePath(dir_, id), 1 << 20).value_or(""); }

  // Declared before the manager so that it is destroyed after it: the directory outlives
  // everything that may hold files in it.
  testutil::TempDir data_;
  std::shared_ptr<Manager> mgr_;
  std::string dir_;
  base::Context ctx_ = base::Background();
};

// The expected lists hold a, b and ws as ordinary and ch1 and ch3 as channel routes. Left out are
// e (a log but no meta), c (nothing but a pin), cron1 (the cron channel), d (deletion pending) and
// ch2 (a duplicate of ch1).
TEST_F(UIRoutesTest, ListsOrdinaryAndChannelRoutes) {
  const std::string real_ws = data_.Mkdir("real-ws");
  const std::string link_ws = data_.Join("link-ws");
  ASSERT_EQ(::symlink(real_ws.c_str(), link_ws.c_str()), 0);

  Log("a", Rec("r1", "user", "\"hi\""), 10);
  Log("e", Rec("", "user", "\"no meta\""), 20);
  Log("ch1", Rec("", "user", "\"c\""), 30);
  Meta("a", R"({"title":"A","updatedAt":0,"workspace":")" + link_ws + R"("})");
  // An explicit null pin and an empty activity object have to come out as they are, not be dropped
  // as empty values.
  Meta("b", R"({"title":"B","pinnedAt":null,"createdAt":5,"titleSource":"auto","latestActivity":{}})");
  Meta("c", R"({"pinnedAt":1})");
  Meta("ch1", R"({"channel":"feishu","channelRef":"r","updatedAt":100,"title":"C1","bot_id":" bot1 "})");
  // Same channel, reference and time as ch1, but without a log: the candidate with a session file
  // wins, so ch1 stays.
  Meta("ch2", R"({"channel":"feishu","channelRef":"r","updatedAt":100,"title":"C2"})");
  Meta("ch3", R"({"channel":"slack","updatedAt":50,"title":"C3"})");
  Meta("cron1", R"({"channel":"cron","title":"job"})");
  Meta("d", R"({"title":"D","deletionState":"cleanup_pending"})");
  // This path does not exist, so there is nothing to resolve. The listing shows it trimmed, while
  // the stored meta keeps its blanks.
  Meta("ws", R"({"title":"W","workspace":"  /nonexistent/molvek-x  "})");
  const std::string ws_before = MetaText("ws");

  auto routes = ListSessionRoutes(*mgr_, ctx_, "", "", "");
  ASSERT_TRUE(routes) << routes.error().Message();
  const std::string canonical = Real(real_ws);
  EXPECT_EQ(JSON(*routes),
            R"({"ordinary":[)"
            R"({"createdAt":1735689600000,"id":"a","lastMessage":"","title":"A","updatedAt":0,"workspace":")" +
                canonical + R"(","workspaceAliases":[")" + link_ws + R"("]},)"
            R"({"createdAt":5,"id":"b","lastMessage":"","latestActivity":{},"pinnedAt":null,"title":"B","titleSource":"auto","updatedAt":0},)"
            R"({"createdAt":0,"id":"ws","lastMessage":"","title":"W","updatedAt":0,"workspace":"/nonexistent/molvek-x"}],)"
            R"("channel":[)"
            R"({"bot_id":"bot1","channel":"feishu","channelRef":"r","createdAt":1735689600000,"id":"ch1","lastMessage":"","title":"C1","updatedAt":100},)"
            R"({"channel":"slack","createdAt":0,"id":"ch3","lastMessage":"","title":"C3","updatedAt":50}]})");

  // The symbolic link was resolved into the meta once; a second listing writes nothing.
  const std::string a_after = MetaText("a");
  auto conv = Obj(a_after).at("conversation").as_object();
  EXPECT_EQ(conv.at("workspace").as_string(), canonical);
  ASSERT_TRUE(conv.contains("workspaceAliases"));
  EXPECT_EQ(Encode(boost::json::object{{"a", conv.at("workspaceAliases")}}), R"({"a":[")" + link_ws + R"("]})");
  EXPECT_EQ(MetaText("ws"), ws_before);
  ASSERT_TRUE(ListSessionRoutes(*mgr_, ctx_, "", "", "all"));
  EXPECT_EQ(MetaText("a"), a_after);

  auto ordinary = ListSessionRoutes(*mgr_, ctx_, "", "", "ordinary");
  ASSERT_TRUE(ordinary);
  // The bracket is part of the search so that only the list key matches, not a channel field with
  // a string value inside a route.
  EXPECT_EQ(JSON(*ordinary).find("\"channel\":["), std::string::npos);
  EXPECT_EQ(ordinary->Ordinary.size(), 3u);
  auto channel = ListSessionRoutes(*mgr_, ctx_, "", "", "channel");
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->Ordinary.empty());
  EXPECT_EQ(channel->Channel.size(), 2u);
  auto unknown = ListSessionRoutes(*mgr_, ctx_, "", "", "bogus");
  ASSERT_TRUE(unknown);
  // Both lists are empty and empty lists are omitted, which leaves a bare object.
  EXPECT_EQ(JSON(*unknown), "{}");
}

TEST_F(UIRoutesTest, DeletedSessionsTiesAndKeptAliases) {
  const std::string real_ws = data_.Mkdir("real");
  const std::string link_ws = data_.Join("link");
  ASSERT_EQ(::symlink(real_ws.c_str(), link_ws.c_str()), 0);
  // The stored aliases already hold the link: moving the workspace to its canonical path
  // must not lose them.
  Meta("w", R"({"title":"W","workspace":")" + link_ws + R"(","workspaceAliases":[")" + link_ws + R"(",7,"old"]})");
  Log("x1", Rec("", "user", "\"a\""), 10);
  Log("x2", Rec("", "user", "\"b\""), 20);
  Meta("x1", R"({"channel":"dingtalk","channelRef":"g","updatedAt":9,"title":"first"})");
  Meta("x2", R"({"channel":"dingtalk","channelRef":"g","updatedAt":9,"title":"second"})");
  Log("gone", Rec("", "user", "\"c\""), 5);
  Meta("gone", R"({"title":"G"})");
  Store store = mgr_->StoreForSessionsDir("");
  // The deletion is recorded through the store while the hand-written meta carries no deletion
  // mark, so listing and resolving have to consult the delete states to hide this session.
  ASSERT_TRUE(store.DeleteIntent(ctx_, {.SessionIDs = {"gone"}}));

  auto routes = ListSessionRoutes(*mgr_, ctx_, "", "", "");
  ASSERT_TRUE(routes) << routes.error().Message();
  ASSERT_EQ(routes->Ordinary.size(), 1u);
  EXPECT_EQ(routes->Ordinary[0].ID, "w");
  // From the stored link, 7 and "old", the number is dropped and the link appears once, although
  // the move to the canonical path adds it as well.
  EXPECT_EQ(routes->Ordinary[0].WorkspaceAliases, (std::vector<std::string>{link_ws, "old"}));
  // Equal times, both with logs: the first in meta order stays.
  ASSERT_EQ(routes->Channel.size(), 1u);
  EXPECT_EQ(routes->Channel[0].ID, "x1");

  const auto conv = Obj(MetaText("w")).at("conversation").as_object();
  EXPECT_EQ(conv.at("workspace").as_string(), Real(real_ws));
  EXPECT_EQ(Encode(boost::json::object{{"a", conv.at("workspaceAliases")}}), R"({"a":[")" + link_ws + R"(","old"]})");

  auto resolved = ResolveSessionRoute(*mgr_, ctx_, "", "", "gone");
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->Exists);
  mgr_->tracker().Close(ctx_);
}

TEST_F(UIRoutesTest, ResolvesRoutes) {
  Log("e", Rec("", "user", "\"log only\""), 10);
  Meta("k", R"({"enterpriseKnowledgeEnabled":false})");
  // A blank source name is replaced by the last part of the directory, "/x/docs/" giving "docs",
  // and the directory itself is not passed on.
  Meta("m", R"({"title":"M","materialSourceDir":"/x/docs/","materialSourceName":"  "})");
  Meta("d", R"({"title":"D","deletionState":"cleanup_failed"})");
  // A null pin alone does not make a conversation, whereas the single false flag of k does.
  Meta("p", R"({"pinnedAt":null})");
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"e", R"({"exists":true,"conversation":{}})"},
      {"k", R"({"exists":true,"conversation":{"enterpriseKnowledgeEnabled":false}})"},
      {"m", R"({"exists":true,"conversation":{"materialSourceName":"docs","title":"M"}})"},
      {"d", R"({"exists":false,"conversation":null})"},
      {"p", R"({"exists":false,"conversation":null})"},
      {"none", R"({"exists":false,"conversation":null})"},
  };
  for (const Case& c : cases) {
    auto r = ResolveSessionRoute(*mgr_, ctx_, "", "", c.id);
    ASSERT_TRUE(r) << c.id << ": " << r.error().Message();
    EXPECT_EQ(JSON(*r), c.want) << c.id;
  }
  // A damaged meta is repaired from its leading object.
  ASSERT_TRUE(base::WriteFile(MetaFilePath(dir_, "bad"), R"({"conversation":{"title":"T"}} trailing)"));
  auto repaired = ResolveSessionRoute(*mgr_, ctx_, "", "", "bad");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(JSON(*repaired), R"({"exists":true,"conversation":{"title":"T"}})");
}

TEST_F(UIRoutesTest, BindsBotIDs) {
  EXPECT_TRUE(EnsureSessionBotID(nullptr, "", "s", "b"));
  EXPECT_EQ(LookupSessionBotID(nullptr, "", "s"), "");
  Meta("s", R"({"title":"S","bot_id":" bot1 "})");
  const std::string before = MetaText("s");
  // The stored id is compared trimmed, so " bot1 " already equals "bot1" and the file keeps its
  // bytes.
  ASSERT_TRUE(EnsureSessionBotID(mgr_.get(), "", "s", "bot1"));
  EXPECT_EQ(MetaText("s"), before);
  EXPECT_EQ(LookupSessionBotID(mgr_.get(), "", " s "), "bot1");

  ASSERT_TRUE(EnsureSessionBotID(mgr_.get(), "", "s", " bot2 "));
  EXPECT_EQ(LookupSessionBotID(mgr_.get(), "", "s"), "bot2");
  // A blank bot id must not create a meta. If the check for the file fails, value_or(true) makes
  // the expectation fail too.
  ASSERT_TRUE(EnsureSessionBotID(mgr_.get(), "", "t", "  "));
  EXPECT_FALSE(base::Exists(MetaFilePath(dir_, "t")).value_or(true));
  // The camel-case key is read as well as bot_id.
  Meta("u", R"({"botId":" camel "})");
  EXPECT_EQ(LookupSessionBotID(mgr_.get(), "", "u"), "camel");
}

TEST_F(UIRoutesTest, LoadsSessionsForTheUI) {
  Log("s", Rec("u1", "user", "\"model text\"") + Rec("a1", "assistant", R"([{"type":"text","text":"reply"}])"), 10);
  // Message overlays are keyed by record id: u1 shows "typed" in place of the text the model
  // received.
  Meta("s", R"({"title":"S"})", R"({"u1":{"displayText":"typed"}})");
  auto entries = LoadSessionProjection(*mgr_, ctx_, "", "", "s", {.Lang = "en"});
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].RecordID, "u1");
  auto messages = LoadSessionMessagesForUI(*mgr_, ctx_, "", "", "s", {.Lang = "en"});
  ASSERT_TRUE(messages);
  EXPECT_EQ(JSON(*messages),
            R"([{"id":"u1","recordId":"u1","role":"user","blocks":[{"content":"typed","type":"text"}],"createdAt":1735689600000},)"
            R"({"id":"a1","recordId":"a1","role":"assistant","blocks":[{"content":"reply","type":"text"}],"createdAt":1735689600000}])");

  // A sub-agent session that never wrote records shows the task it was given.
  Meta("p-sub-c1", R"({"channel":"sub_agent","channelRef":"p","subAgentChildId":"c1","subAgentStatus":"running",
                       "title":"Child","lastMessage":"the task","createdAt":7,"subAgentMode":"fork"})");
  // The recovered message takes its content from lastMessage and its time from createdAt;
  // channelRef becomes the parent session and title the child name.
  auto recovered = LoadSessionMessagesForUI(*mgr_, ctx_, "", "", "p-sub-c1", {});
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(JSON(*recovered),
            R"([{"id":"recovered-task-p-sub-c1","role":"user","blocks":[{"content":"the task","type":"text"}],"createdAt":7,)"
            R"("source":{"channel":"sub_agent","direction":"inbound","parentSessionId":"p","childId":"c1","childName":"Child","mode":"fork"}}])");
  // An interrupted one without a recorded prompt does not fall back to the last message.
  Meta("p-sub-c2", R"({"channel":"sub_agent","channelRef":"p","subAgentChildId":"c2","subAgentStatus":"interrupted","lastMessage":"x"})");
  auto none = LoadSessionMessagesForUI(*mgr_, ctx_, "", "", "p-sub-c2", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(JSON(*none), "[]");

  // A log that fails validation fails the load.
  Log("bad", Rec("", "tool", "\"x\""), 10);
  EXPECT_FALSE(LoadSessionMessagesForUI(*mgr_, ctx_, "", "", "bad", {}));
}

TEST(PromptHistoryHelpers, CandidateOrderAndVisibleText) {
  using V = std::vector<std::size_t>;
  // The search widens from the offset, the lower neighbour before the upper: 2, then 1 and 3, then
  // 0 and 4. Indexes outside the list are skipped.
  EXPECT_EQ(promptHistoryCandidateIndexes(5, 2), (V{2, 1, 3, 0, 4}));
  EXPECT_EQ(promptHistoryCandidateIndexes(5, 0), (V{0, 1, 2, 3, 4}));
  EXPECT_EQ(promptHistoryCandidateIndexes(4, 3), (V{3, 2, 1, 0}));
  // An offset past the end starts at the last index and so runs straight backwards.
  EXPECT_EQ(promptHistoryCandidateIndexes(3, 99), (V{2, 1, 0}));
  EXPECT_EQ(promptHistoryCandidateIndexes(0, 0), V{});

  EXPECT_EQ(getUserMessageTrimmedText(R"({"role":"user","content":"  a  "})"), "a");
  // Each text part is trimmed, blank and non-text parts are dropped, and the rest are joined by a
  // newline.
  EXPECT_EQ(getUserMessageTrimmedText(R"({"role":"user","content":[{"type":"text","text":" a "},{"type":"image"},{"type":"text","text":" "},{"type":"text","text":"b"}]})"),
            "a\nb");
  EXPECT_EQ(getUserMessageTrimmedText(R"({"role":"assistant","content":"a"})"), "");
  EXPECT_EQ(getUserMessageTrimmedText("not json"), "");
}

TEST_F(UIRoutesTest, PromptHistoryStepShowsTypedText) {
  const std::string wrapped = base::QuoteJSON("<response-language>en</response-language>\n<user-visible-request> sanitized </user-visible-request>");
  const std::string ctx_text = base::QuoteJSON("User attached local files.\nctx\n---\n\nfrom prompt text");
  Log("s",
      Rec("", "user", "\"plain <b>\"") + Rec("r2", "user", wrapped) + Rec("r3", "user", ctx_text) +
          Rec("r4", "user", ctx_text),
      10);
  // The blank displayText of r3 counts as missing, so its promptText is used; r4 has only a
  // promptText.
  Meta("s", R"({"title":"S"})", R"({"r3":{"displayText":"  ","promptText":" far "},"r4":{"promptText":" near "}})");

  PromptHistoryStepRequest req{.Direction = PromptHistoryDirection::kOlder};
  std::vector<std::string> seen;
  // Four prompts and one step that finds nothing make five rounds; the bound also ends the test if
  // the cursor stops advancing.
  for (int i = 0; i < 5; ++i) {
    auto item = PromptHistoryStepResolved(*mgr_, ctx_, req);
    ASSERT_TRUE(item) << item.error().Message();
    if (!*item) break;
    seen.push_back((*item)->Value);
    EXPECT_EQ((*item)->Cursor.SessionID, "s");
    // Each result's cursor is the starting point of the next step, as a caller walking back
    // through the history would pass it.
    req.Cursor = PromptHistoryCursor{(*item)->Cursor.SessionID, (*item)->Cursor.Offset};
    if (i == 0) {
      EXPECT_EQ(JSON(**item).find("\"cursor\":{\"sessionId\":\"s\",\"offset\":"), JSON(**item).find("\"cursor\""));
    }
  }
  // The same prompt in r3 and r4: the byte offset of the line is past the record count, so
  // the search runs from the last record backwards and r4 wins both times.
  EXPECT_EQ(seen, (std::vector<std::string>{"near", "near", "sanitized", "plain <b>"}));
}

}  // namespace
}  // namespace molvek::session
