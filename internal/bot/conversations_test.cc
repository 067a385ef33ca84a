#include "internal/bot/conversations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/errors.h"
#include "internal/bot/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Sha256Prefix(const std::string& joined) {
  testutil::TempDir dir;
  std::string path = dir.WriteFile("in", joined);
  std::string out;
  FILE* p = ::popen(("sha256sum " + path).c_str(), "r");
  char buf[128];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out.substr(0, 16);
}

struct Index {
  testutil::TempDir dir;
  std::shared_ptr<LocalDirStore> store = NewLocalDirStore(dir.Path() + "/agents");
  const base::Context ctx = base::Background();
  Index() { EXPECT_TRUE(store->Create(ctx, {.ID = "b", .Name = "B"})); }
  std::string File() { return dir.ReadFile("bot-state/b.conversations.json"); }
};

TEST(ConversationIndex, KeysMatchSha256sum) {
  ChannelConversationKey k{" b ", " FeiShu ", "", " chat-1 ", ""};
  EXPECT_EQ(k.Hash(), Sha256Prefix("b\x1f" "feishu\x1f\x1f" "chat-1\x1f"));
  EXPECT_EQ(ChannelConversationKey({"b", "slack", "T1", "C1", "th"}).Hash(),
            Sha256Prefix("b\x1fslack\x1fT1\x1f" "C1\x1fth"));
  EXPECT_EQ(ScheduledConversationKey(" b ", " job "), Sha256Prefix("b\x1f" "cron\x1fjob"));
  EXPECT_EQ(FindingConversationKey("b", "f1"), Sha256Prefix("b\x1f" "finding\x1f" "f1"));
  EXPECT_EQ(ChannelConversationKey({"b", " ", "", "c", ""}).Validate().error().Message(),
            "invalid bot input: channel conversation key needs bot_id, channel and conversation_id");
  std::string long_text = std::string(60, 'x') + "\n" + std::string(60, 'y') + "\xe2\x80\xa6z";
  EXPECT_EQ(shortenPreview(long_text), std::string(60, 'x') + " " + std::string(59, 'y') + "\u2026");
  EXPECT_EQ(shortenPreview(" a\r\nb "), "a\r b");
}

TEST(ConversationIndex, ResolveTouchResetClear) {
  Index ix;
  auto& s = *ix.store;
  const auto& ctx = ix.ctx;
  // No index file yet: nothing found, nothing written.
  EXPECT_TRUE(s.ListConversations(ctx, "b")->empty());
  EXPECT_TRUE(s.TouchConversation(ctx, "b", "nope", "x", true));
  EXPECT_EQ(s.MarkConversationRead(ctx, "b", "x").error().Message(), "bot not found: conversation x");
  EXPECT_FALSE(base::Exists(ix.dir.Path() + "/bot-state/b.conversations.json").value());
  EXPECT_TRUE(*s.MarkChannelSplit(ctx, "b"));
  EXPECT_THAT(ix.File(), HasSubstr("\"conversations\": null,\n  \"channel_split_marked\": true\n}\n"));
  EXPECT_FALSE(*s.MarkChannelSplit(ctx, "b"));

  auto a = s.ResolveChannelSession(ctx, {"b", "Feishu", "", "chat", ""}, {.Title = ""});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->second);
  auto again = s.ResolveChannelSession(ctx, {" b", " feishu ", "", "chat", ""}, {.Title = " T <1> "});
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.SessionID, a->first.SessionID);
  EXPECT_EQ(again->first.Title, "T <1>");
  EXPECT_THAT(ix.File(), HasSubstr("\"title\": \"T \\u003c1\\u003e\""));
  EXPECT_EQ(s.ResolveChannelSession(ctx, {"b", "feishu", "", "chat", ""}, {.Title = "Other"})->first.Title, "T <1>");
  auto thread = s.ResolveChannelSession(ctx, {"b", "feishu", "", "chat", "t1"}, {});
  EXPECT_TRUE(thread->second);
  EXPECT_NE(thread->first.SessionID, a->first.SessionID);

  auto job = s.ResolveScheduledSession(ctx, "b", " j1 ", "Daily");
  EXPECT_TRUE(job->second);
  EXPECT_EQ(s.ResolveScheduledSession(ctx, "b", "j1", "Renamed")->first.Title, "Renamed");
  EXPECT_EQ(s.ResolveScheduledSession(ctx, "b", "j1", " ")->first.Title, "Renamed");
  EXPECT_EQ(s.ResolveScheduledSession(ctx, "b", " ", "x").error().Message(),
            "invalid bot input: scheduled conversation needs a job id");

  std::string sid = a->first.SessionID;
  ASSERT_TRUE(s.TouchConversation(ctx, "b", " " + sid + " ", std::string(121, 'p'), true));
  ASSERT_TRUE(s.TouchConversation(ctx, "b", sid, "", true));
  auto found = *s.FindConversationBySession(ctx, "b", sid);
  EXPECT_EQ(found->UnreadCount, 2);
  EXPECT_EQ(found->LastInboundPreview, std::string(120, 'p') + "\u2026");
  EXPECT_EQ(s.ListConversations(ctx, "b")->front().SessionID, sid);

  // A failing prepare leaves the file as it was.
  std::string before = ix.File();
  auto failed = s.ResetChannelSession(ctx, "b", sid, [](const std::string&, const ConversationEntry&) {
    return base::Status(base::Unexpected(base::Error("prepare failed")));
  });
  EXPECT_EQ(failed.error().Message(), "prepare failed");
  EXPECT_EQ(ix.File(), before);
  std::string seen_previous;
  auto reset = s.ResetChannelSession(ctx, "b", a->first.Key, [&](const std::string& prev, const ConversationEntry& e) {
    seen_previous = prev;
    EXPECT_NE(e.SessionID, prev);
    return base::OkStatus();
  });
  ASSERT_TRUE(reset);
  EXPECT_EQ(seen_previous, sid);
  EXPECT_EQ(reset->ArchivedSessionIDs.back(), sid);
  EXPECT_EQ(reset->UnreadCount, 0);
  EXPECT_EQ(reset->LastInboundPreview, "");
  EXPECT_EQ(s.ResetChannelSession(ctx, "b", sid, nullptr).error().Message(), "bot not found: channel conversation " + sid);
  EXPECT_FALSE(s.FindConversationBySession(ctx, "b", sid)->has_value());

  auto finding = s.UpsertFindingConversation(ctx, "b", "f1", "s1", "Find", "/w");
  ASSERT_TRUE(finding);
  auto same = *s.UpsertFindingConversation(ctx, "b", "f1", "s1", "", "");
  EXPECT_EQ(same.FindingWorkspace, "");
  EXPECT_EQ(same.LastActiveAt, finding->LastActiveAt);
  auto moved = *s.UpsertFindingConversation(ctx, "b", "f1", "s2", "", "");
  EXPECT_EQ(moved.ArchivedSessionIDs, std::vector<std::string>{"s1"});

  ASSERT_TRUE(s.ClearChannelConversations(ctx, "b", " FEISHU "));
  auto rest = *s.ListConversations(ctx, "b");
  ASSERT_EQ(rest.size(), 2u);
  for (const auto& e : rest) EXPECT_NE(e.Kind, "channel");
  EXPECT_EQ(s.ClearChannelConversations(ctx, "b", " ").error().Message(), "invalid bot input: channel is required");

  // The local bot check: a bot without a record fails also for reads.
  EXPECT_TRUE(base::Is(s.ListConversations(ctx, "ghost").error(), ErrNotFound()));
  EXPECT_TRUE(s.listConversations(ctx, "ghost", false)->empty());
}

TEST(ConversationIndex, DocumentForms) {
  Index ix;
  auto& s = *ix.store;
  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      {R"({"schema_version":2,"bot_id":"other","conversations":[],"extra":1})",
       "{\n  \"schema_version\": 2,\n  \"bot_id\": \"b\",\n  \"conversations\": [],\n  \"channel_split_marked\": true\n}\n"},
      {R"({"conversations":null})",
       "{\n  \"schema_version\": 1,\n  \"bot_id\": \"b\",\n  \"conversations\": null,\n  \"channel_split_marked\": true\n}\n"},
  };
  for (const auto& c : cases) {
    ix.dir.WriteFile("bot-state/b.conversations.json", c.file);
    ASSERT_TRUE(*s.MarkChannelSplit(ix.ctx, "b"));
    EXPECT_EQ(ix.File(), c.want);
  }
  ix.dir.WriteFile("bot-state/b.conversations.json", "{broken");
  EXPECT_THAT(s.ListConversations(ix.ctx, "b").error().Message(), HasSubstr("read bot conversations index b: "));
  ix.dir.WriteFile("bot-state/b.conversations.json", R"({"conversations":[{"key":"k","kind":"channel",)"
                                                     R"("session_id":"s","unread_count":0,"last_active_at":""},)"
                                                     R"({"key":"a","kind":"channel","session_id":"t",)"
                                                     R"("last_active_at":"2025"},{"key":"0","kind":"scheduled",)"
                                                     R"("session_id":"u","last_active_at":""}]})");
  auto list = *s.ListConversations(ix.ctx, "b");
  EXPECT_EQ(list[0].Key, "a");
  EXPECT_EQ(list[1].Key, "0");
  EXPECT_EQ(list[2].Key, "k");
  std::string before = ix.File();
  EXPECT_EQ(s.MarkConversationRead(ix.ctx, "b", "s")->Key, "k");
  EXPECT_EQ(ix.File(), before);
  // Clearing every entry leaves [] rather than null.
  ASSERT_TRUE(s.ClearChannelConversations(ix.ctx, "b", "feishu"));
  ix.dir.WriteFile("bot-state/b.conversations.json", R"({"conversations":[{"key":"k","kind":"channel",)"
                                                     R"("channel":"WhatsApp","session_id":"s"}]})");
  ASSERT_TRUE(s.ClearChannelConversations(ix.ctx, "b", "whatsapp"));
  EXPECT_THAT(ix.File(), HasSubstr("\"conversations\": []\n}"));
}

}  // namespace
}  // namespace molvek::bot
