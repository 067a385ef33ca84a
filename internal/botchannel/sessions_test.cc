/*
 * Checks how chat conversations are tied to bot sessions, from message classification and history
 * trimming up to the origin trust kept in a session's metadata. The first three tests call plain
 * functions on hand-built JSON and entries. The rest build a TurnFixture and a bot, resolve
 * sessions through f.svc and read the stored result back through f.sessions. The order of calls
 * inside those tests matters, because a later resolve acts on the session that an earlier one left
 * behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/botchannel/turn_test_util.h"
#include "internal/chat/test_util.h"

namespace molvek::botchannel {
namespace {

namespace json = boost::json;
using chat::fixtures::L;
using testing::TurnFixture;

TEST(BotChannelSessions, MessageTests) {
  struct Case {
    const char* message;
    bool run_start;
    bool summary;
  };
  // A user message starts a run unless it carries a tool result or a compaction summary, so both
  // of those rows expect run_start to be false. The summary row begins with two blanks, which the
  // check has to skip.
  std::vector<Case> cases = {
      {R"({"role":"user","content":"hi"})", true, false},
      {R"({"role":"user","content":[{"type":"text","text":"hi"}]})", true, false},
      {R"({"role":"user","content":[{"type":"tool_result","content":"r"}]})", false, false},
      {R"({"role":"user","content":"  <compaction-summary>x"})", false, true},
      {R"({"role":"assistant","content":"x"})", false, false},
  };
  for (const Case& c : cases) {
    chat::Message m = chat::fixtures::J(c.message).as_object();
    EXPECT_EQ(isRunStartMessage(m), c.run_start) << c.message;
    EXPECT_EQ(isCompactionSummaryMessage(&m), c.summary) << c.message;
  }
  EXPECT_FALSE(isCompactionSummaryMessage(nullptr));
  // " P2P" counts as direct only if the blank is trimmed and the case is folded. An empty type is
  // not direct.
  for (auto [t, want] : std::vector<std::pair<const char*, bool>>{
           {" P2P", true}, {"im", true}, {"direct", true}, {"single", true}, {"group", false}, {"", false}}) {
    EXPECT_EQ(isDirectChatType(t), want) << t;
  }
}

TEST(BotChannelSessions, TrimHistoryToLastRunsKeepsTheSummary) {
  std::string text = R"([{"role":"user","content":"<compaction-summary>s</compaction-summary>"})";
  // Adds 41 question and answer pairs after the summary, which makes 1 + 2 * 41 = 83 messages.
  // Each pair brings its own leading comma, so the array stays open until the bracket added after
  // the loop.
  for (int i = 0; i < 41; ++i) {
    text += R"(,{"role":"user","content":"q)" + std::to_string(i) + R"("},{"role":"assistant","content":"a"})";
  }
  text += "]";
  chat::MessageList h = L(text);
  chat::MessageList cut = trimHistoryToLastRuns(h, 40);
  // Keeping 40 of the 41 runs drops q0 and its answer. That leaves 40 * 2 = 80 messages plus the
  // summary, which stays in front and does not count as a run.
  ASSERT_EQ(cut.size(), 1u + 80u);
  EXPECT_TRUE(isCompactionSummaryMessage(&cut[0]));
  EXPECT_EQ(cut[1].at("content"), "q1");
  EXPECT_EQ(trimHistoryToLastRuns(h, 41).size(), h.size());
  // A limit of zero leaves the history whole instead of emptying it.
  EXPECT_EQ(trimHistoryToLastRuns(h, 0).size(), h.size());
}

TEST(BotChannelSessions, MetaPatch) {
  bot::ConversationEntry e{.Key = "k1", .Channel = "feishu", .AccountID = "app", .ChatID = "oc_1", .ChatType = "p2p",
                           .Title = "T", .CreatedAt = "2026-01-02T03:04:05.5Z"};
  json::object p = channelSessionMetaPatch("b1", e, " trusted_owner ");
  EXPECT_EQ(p.at("origin_trust"), "trusted_owner");
  EXPECT_EQ(p.at("channelRef"), "bot:k1");
  // The entry's time is 1767323045.5 seconds after the Unix epoch, and the patch stores whole
  // milliseconds.
  EXPECT_EQ(p.at("createdAt").as_int64(), 1767323045500);
  EXPECT_FALSE(p.at("bot_channel").as_object().contains("thread_id"));
  EXPECT_FALSE(p.at("bot_channel").as_object().contains("root_id"));
  e.CreatedAt = "yesterday";
  e.Title.clear();
  e.ThreadID = "t";
  // With a time that does not parse and an empty title, both keys are left out of the patch. The
  // trust value "owner" is not accepted and falls back to untrusted_external.
  p = channelSessionMetaPatch("b1", e, "owner");
  EXPECT_EQ(p.at("origin_trust"), "untrusted_external");
  EXPECT_FALSE(p.contains("createdAt"));
  EXPECT_FALSE(p.contains("title"));
  EXPECT_EQ(p.at("bot_channel").at("thread_id"), "t");
}

TEST(BotChannelSessions, TrustMovesUpOnlyForAnOwnersDirectMessageAndDownAtOnce) {
  TurnFixture f;
  auto b = f.MakeBot();
  const auto ctx = base::Background();
  // Reads the trust from the stored metadata, not from the returned entry, and gives an empty
  // string when the session has no metadata.
  auto trust_of = [&](const bot::ConversationEntry& e) {
    auto meta = f.sessions->LookupSessionConversation("", e.SessionID);
    return meta ? std::string(meta->at("origin_trust").as_string()) : "";
  };
  bot::ChannelConversationKey dm{.Channel = "feishu", .AccountID = "app", .ConversationID = "dm"};
  // A trusted hint in a group yields untrusted.
  bot::ChannelConversationKey group{.Channel = "feishu", .AccountID = "app", .ConversationID = "grp"};
  auto g = f.svc->resolveBotChannelSession(ctx, b.get(), group, {.ChatType = "group", .OriginTrust = "trusted_owner"});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(trust_of(*g), "untrusted_external");
  // The same key must lead back to the same session, and repeating the trusted hint must not raise
  // the group's trust.
  EXPECT_EQ(g->SessionID,
            f.svc->resolveBotChannelSession(ctx, b.get(), group, {.ChatType = "group", .OriginTrust = "trusted_owner"})
                ->SessionID);
  EXPECT_EQ(trust_of(*g), "untrusted_external");

  auto e = f.svc->resolveBotChannelSession(ctx, b.get(), dm, {.ChatType = "p2p"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(trust_of(*e), "untrusted_external");
  e = f.svc->resolveBotChannelSession(ctx, b.get(), dm, {.ChatType = "p2p", .OriginTrust = "trusted_owner"});
  EXPECT_EQ(trust_of(*e), "trusted_owner");
  // Trust follows the hint of the latest message: one resolve without a trust value takes the
  // session back to untrusted_external.
  e = f.svc->resolveBotChannelSession(ctx, b.get(), dm, {.ChatType = "p2p"});
  EXPECT_EQ(trust_of(*e), "untrusted_external");

  // A session whose meta says main gets the full channel patch.
  ASSERT_TRUE(f.sessions->PatchSessionConversation("", e->SessionID, {{"session_kind", "main"}}).has_value());
  e = f.svc->resolveBotChannelSession(ctx, b.get(), dm, {.ChatType = "p2p", .OriginTrust = "trusted_owner"});
  auto meta = f.sessions->LookupSessionConversation("", e->SessionID);
  EXPECT_EQ(meta->at("session_kind"), "channel");
  EXPECT_EQ(meta->at("channelRef"), json::value("bot:" + e->Key));
}

TEST(BotChannelSessions, SplitMarkerIsWrittenOnce) {
  TurnFixture f;
  auto b = f.MakeBot();
  ASSERT_FALSE(b->MainSessionID.empty());
  const auto ctx = base::Background();
  bot::ChannelConversationKey key{.Channel = "wecom", .AccountID = "a", .ConversationID = "c"};
  ASSERT_TRUE(f.svc->resolveBotChannelSession(ctx, b.get(), key, {.ChatType = "single"}).has_value());
  auto meta = f.sessions->LookupSessionConversation("", b->MainSessionID);
  ASSERT_TRUE(meta && meta->contains("channel_split_marker"));
  EXPECT_EQ(meta->at("channel_split_marker").at("text"), kSplitMarkerText.data());
  // Removing the marker and resolving again writes nothing: the flag is already set.
  ASSERT_TRUE(f.sessions->PatchSessionConversation("", b->MainSessionID, {{"channel_split_marker", nullptr}}).has_value());
  ASSERT_TRUE(f.svc->resolveBotChannelSession(ctx, b.get(), key, {.ChatType = "single"}).has_value());
  meta = f.sessions->LookupSessionConversation("", b->MainSessionID);
  // Patching with nullptr keeps the key with a null value, so at() still finds it. Text here would
  // mean that the marker had been written a second time.
  EXPECT_TRUE(meta->at("channel_split_marker").is_null());
}

TEST(BotChannelSessions, ResetGivesTheChatANewSessionAndKeepsOwnerTrust) {
  TurnFixture f;
  auto b = f.MakeBot();
  const auto ctx = base::Background();
  bot::ChannelConversationKey key{.Channel = "feishu", .AccountID = "app", .ConversationID = "dm"};
  auto e = f.svc->resolveBotChannelSession(ctx, b.get(), key, {.ChatType = "p2p", .OriginTrust = "trusted_owner"});
  ASSERT_TRUE(e.has_value());
  auto reset = f.svc->ResetBotChannelSession(ctx, b->ID, e->SessionID);
  ASSERT_TRUE(reset.has_value());
  EXPECT_NE(reset->SessionID, e->SessionID);
  // The replaced session stays listed on the entry as archived.
  EXPECT_EQ(reset->ArchivedSessionIDs, std::vector<std::string>{e->SessionID});
  auto meta = f.sessions->LookupSessionConversation("", reset->SessionID);
  // The reset call is given no hint, so this trust can only have been carried over from the old
  // session.
  EXPECT_EQ(meta->at("origin_trust"), "trusted_owner");
  // The next message of the chat lands in the new session.
  EXPECT_EQ(f.svc->resolveBotChannelSession(ctx, b.get(), key, {.ChatType = "p2p"})->SessionID, reset->SessionID);
  EXPECT_FALSE(f.svc->ResetBotChannelSession(ctx, b->ID, "nothing-like-this").has_value());
}

TEST(BotChannelSessions, SessionKindAndKnownConversations) {
  TurnFixture f;
  auto b = f.MakeBot();
  const auto ctx = base::Background();
  // BotID is filled in because hasKnownChannelConversation receives the key alone, while
  // resolveBotChannelSession is also handed the bot.
  bot::ChannelConversationKey key{.BotID = b->ID, .Channel = "slack", .AccountID = "T", .ConversationID = "C"};
  EXPECT_FALSE(f.svc->hasKnownChannelConversation(ctx, key));
  auto e = f.svc->resolveBotChannelSession(ctx, b.get(), key, {.ChatType = "channel"});
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(f.svc->hasKnownChannelConversation(ctx, key));
  EXPECT_EQ(f.svc->botSessionKind(ctx, b->ID, e->SessionID), std::make_pair(std::string("channel"), e->Key));
  // The main session has a kind but no conversation key, and an unknown session id gives two empty
  // strings.
  EXPECT_EQ(f.svc->botSessionKind(ctx, b->ID, b->MainSessionID), std::make_pair(std::string("main"), std::string()));
  EXPECT_EQ(f.svc->botSessionKind(ctx, b->ID, "other"), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(f.svc->botSessionConversation(ctx, b->ID, e->SessionID).has_value());
}

}  // namespace
}  // namespace molvek::botchannel
