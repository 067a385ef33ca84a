#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/scoped_env_test_util.h"
#include "internal/botchannel/runners.h"
#include "internal/botchannel/turn_test_util.h"
#include "internal/testutil/http_server.h"

namespace molvek::botchannel {
namespace {

namespace feishu = channels::feishu;
namespace wecom = channels::wecom;
namespace whatsapp = channels::whatsapp;
using base::testenv::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Script;
using testing::TurnFixture;

constexpr const char* kMasterKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

bot::Bot feishuBot(bot::FeishuConfig cfg) {
  cfg.AppID = "cli_app";
  cfg.AppSecret = "secret";
  return bot::Bot{.ID = "b1", .Feishu = cfg};
}

feishu::BotInboundEvent feishuEvent(std::string chat_type, std::string sender, bool mentioned = false) {
  feishu::BotInboundEvent ev;
  ev.BotID = "b1";
  ev.ChatID = "oc_chat_123456789";
  ev.ChatType = std::move(chat_type);
  ev.MessageID = "om_in";
  ev.SenderOpenID = sender;
  ev.SenderID.OpenID = sender;
  ev.BotMentioned = mentioned;
  ev.Text = "hello";
  return ev;
}

TEST(FeishuRunner, AcceptanceAndTrust) {
  BotFeishuRunner runner(nullptr, nullptr, nullptr);
  struct Case {
    std::string name;
    bot::FeishuConfig cfg;
    feishu::BotInboundEvent ev;
    bool unmentioned;
    bool accepted;
    bool owner_initiated;
    bool owner_dm;
  };
  const bot::FeishuConfig owned{.OwnerOpenID = "ou_owner", .BlockedUsers = {"ou_owner", "ou_bad"}};
  const bot::FeishuConfig open{};
  const bot::FeishuConfig allowlist{.OwnerOpenID = "ou_owner", .GroupPolicy = "allowlist", .Admins = {"ou_admin"}};
  std::vector<Case> cases = {
      {"owner dm, owner listed as blocked", owned, feishuEvent("p2p", "ou_owner"), false, true, true, true},
      {"blocked stranger dm", owned, feishuEvent("p2p", "ou_bad"), false, false, false, false},
      {"stranger dm to an owned bot", owned, feishuEvent("p2p", "ou_x"), false, true, false, false},
      // A bot with no owner, admins or allowed users does not hand owner trust to strangers.
      {"stranger dm to an open bot", open, feishuEvent("p2p", "ou_x"), false, true, false, false},
      {"unmentioned group", owned, feishuEvent("group", "ou_x"), false, false, false, false},
      {"unmentioned group, listen all", owned, feishuEvent("group", "ou_x"), true, true, false, false},
      {"mentioned group", owned, feishuEvent("group", "ou_x", true), false, true, false, false},
      {"owner in a group", owned, feishuEvent("group", "ou_owner", true), false, true, true, false},
      {"allowlist stranger", allowlist, feishuEvent("group", "ou_x", true), false, false, false, false},
      {"allowlist admin", allowlist, feishuEvent("group", "ou_admin", true), false, true, true, false},
      {"allowlist owner", allowlist, feishuEvent("group", "ou_owner", true), false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bot::Bot b = feishuBot(c.cfg);
    EXPECT_EQ(runner.allowInbound(b, c.ev, false, c.unmentioned), c.accepted);
    EXPECT_EQ(runner.isTrustedOwnerSender(b, c.ev), c.owner_initiated);
    EXPECT_EQ(isOwnerDirectMessage(b, c.ev), c.owner_dm);
  }
  // A confirmation reply passes without a mention, unless its sender is blocked.
  bot::Bot b = feishuBot(owned);
  EXPECT_TRUE(runner.allowInbound(b, feishuEvent("group", "ou_x"), true, false));
  EXPECT_FALSE(runner.allowInbound(b, feishuEvent("group", "ou_bad"), true, false));
}

TEST(FeishuRunner, TitlesPromptsAndSources) {
  auto ev = feishuEvent("group", "ou_x", true);
  ev.ThreadID = " omt_1 ";
  ev.RootID = "om_root";
  ev.Text = "abcdefghijklmnopqrstuvwxyz0123";
  EXPECT_EQ(feishuConversationHint(ev).Title, "飞书群 456789 · 话题：abcdefghijklmnopqrstuvwx…");
  EXPECT_EQ(feishuConversationKey(feishuBot({}), ev).ThreadID, "omt_1");
  ev.SenderName = "Ann";
  Prompts p = buildFeishuPrompts(ev, nullptr);
  EXPECT_EQ(p.Model, "[来自飞书 · Ann (ou_x) · 群聊 chat_id=oc_chat_123456789 · 话题 thread_id=omt_1 root_id=om_root]\n" +
                         std::string(kFeishuSystemHint) + "\nabcdefghijklmnopqrstuvwxyz0123");

  feishu::BotInboundEvent dm = feishuEvent("p2p", "ou_x");
  dm.Text.clear();
  EXPECT_EQ(feishuConversationHint(dm).Title, "飞书私聊 · 456789");
  EXPECT_EQ(buildFeishuPrompts(dm, nullptr).Display, "(飞书消息)");
  dm.Media = {channels::MediaAttachment{.Kind = "image", .Name = "a.png", .Skipped = true, .SkipReason = "too big"}};
  p = buildFeishuPrompts(dm, nullptr);
  EXPECT_EQ(p.Display, "[附件 a.png 下载失败: too big]");
  EXPECT_EQ(p.Model, "[来自飞书 · ou_x (ou_x) · 私聊 chat_id=oc_chat_123456789]\n" + std::string(kFeishuSystemHint) +
                         "\n[附件 a.png 下载失败: too big]");

  feishu::PendingConfirm confirm{.ID = " cf1 ", .SessionID = "s-ask", .Summary = "deploy?"};
  p = buildFeishuPrompts(ev, &confirm);
  EXPECT_THAT(p.Model, StartsWith("[飞书确认回复 · 对应询问: deploy? · 回复人: Ann (ou_x)"));
  EXPECT_THAT(p.Model, Not(HasSubstr("系统提示")));
  SourceMap src = buildFeishuSourceMap("outbound", ev, " om_out ", &confirm);
  EXPECT_EQ(src.at("confirmId"), "cf1");
  EXPECT_EQ(src.at("messageId"), "om_out");
  EXPECT_EQ(buildFeishuSourceMap("inbound", ev, "ignored", nullptr).at("messageId"), "om_in");
  EXPECT_FALSE(buildFeishuSourceMap("inbound", dm, "", nullptr).contains("senderName"));
}

// The responder against a loopback stand-in for the Feishu open API.
TEST(FeishuRunner, ResponderCardPlaceholderPatchesAndReplyFallback) {
  testutil::FakeHttpServer srv;
  srv.Reply("POST /open-apis/auth/v3/tenant_access_token/internal",
            testutil::FakeReply::Json(200, R"({"code":0,"tenant_access_token":"t-1","expire":7200})"));
  srv.Reply("POST /open-apis/im/v1/messages/om_in/reply",
            testutil::FakeReply::Json(200, R"({"code":0,"data":{"message_id":"om_card"}})"));
  srv.Reply("PATCH /open-apis/im/v1/messages/om_card", testutil::FakeReply::Json(200, R"({"code":0})"));
  auto api = std::make_shared<feishu::APIClient>(
      feishu::APIClientOptions{.AppID = "cli_app", .AppSecret = "secret", .BaseURL = srv.URL("")});
  feishuChannelResponder r(api, "b1", "om_in");
  EXPECT_FALSE(r.CanStream(true));
  r.SendPlaceholder(base::Background(), "s1", true);
  EXPECT_EQ(r.replyCardMsgID(), "om_card");
  EXPECT_TRUE(r.CanStream(true));
  EXPECT_FALSE(r.CanStream(false));
  EXPECT_TRUE(r.StreamUpdate(base::Background(), "part").has_value());
  EXPECT_EQ(r.ReplyFinal(base::Background(), "final"), "om_card");
  auto reqs = srv.Requests();
  std::vector<std::string> seen;
  for (const auto& q : reqs) seen.push_back(q.method + " " + q.path);
  EXPECT_THAT(seen, ::testing::Contains("PATCH /open-apis/im/v1/messages/om_card"));
  bool thinking = false;
  for (const auto& q : reqs) thinking |= q.body.find("思考中") != std::string::npos;
  EXPECT_TRUE(thinking);

  // Without a client nothing is sent and the id is empty.
  feishuChannelResponder none(nullptr, "b1", "om_in");
  none.SendPlaceholder(base::Background(), "s1", true);
  EXPECT_EQ(none.ReplyFinal(base::Background(), "x"), "");
}

TEST(FeishuRunner, FinalPatchFailingSendsANewReply) {
  testutil::FakeHttpServer srv;
  srv.Reply("POST /open-apis/auth/v3/tenant_access_token/internal",
            testutil::FakeReply::Json(200, R"({"code":0,"tenant_access_token":"t-1","expire":7200})"));
  srv.Reply("PATCH /open-apis/im/v1/messages/om_card", testutil::FakeReply::Json(400, R"({"code":230001,"msg":"no"})"));
  srv.Reply("POST /open-apis/im/v1/messages/om_in/reply",
            testutil::FakeReply::Json(200, R"({"code":0,"data":{"message_id":"om_new"}})"));
  feishu::APIClient api({.AppID = "cli_app", .AppSecret = "secret", .BaseURL = srv.URL("")});
  EXPECT_EQ(replyFinalCard(base::Background(), &api, "om_in", "om_card", "final"), "om_new");
}

// The runner end to end over the real turn: an owner's direct message runs and lands in the
// chat's session; an unmentioned group message leaves nothing.
TEST(FeishuRunner, ProcessInboundRunsTheTurnOrDropsSilently) {
  ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  TurnFixture f;
  auto b = f.MakeBot();
  f.Bind(b, {.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_app", .AppSecret = "secret",
                                          .OwnerOpenID = "ou_owner"}});
  auto pool = feishu::NewPool({.MediaDir = f.dir.Path() + "/media"});
  auto pending = std::make_shared<feishu::PendingConfirmStore>(f.dir.Path() + "/pending.json");
  BotFeishuRunner runner(f.svc, pool, pending);
  f.Push({.Reply = "hi owner"});

  auto group = feishuEvent("group", "ou_x");
  group.BotID = b->ID;
  runner.processInbound(base::Background(), group);
  EXPECT_TRUE(f.Params().empty());
  EXPECT_TRUE(f.Events().empty());

  auto dm = feishuEvent("p2p", "ou_owner");
  dm.BotID = b->ID;
  runner.processInbound(base::Background(), dm);
  ASSERT_EQ(f.Params().size(), 1u);
  EXPECT_EQ(f.Params()[0].at("bot").at("origin_kind"), "owner");
  EXPECT_THAT(std::string(f.Params()[0].at("message").as_string()), StartsWith("[来自飞书"));

  // A member's reply to a confirmation asked from another session runs there; the chat gets
  // only the receipt (no client here, so nothing is sent at all).
  ASSERT_TRUE(pending
                  ->Add({.ID = "cf1", .BotID = b->ID, .SessionID = "desk-session", .ChatID = group.ChatID,
                         .ChatType = "group", .MessageID = "om_ask", .Summary = "ok?"})
                  .has_value());
  auto reply = feishuEvent("group", "ou_member");
  reply.BotID = b->ID;
  reply.ParentID = "om_ask";
  runner.processInbound(base::Background(), reply);
  ASSERT_EQ(f.Params().size(), 2u);
  EXPECT_EQ(f.Params()[1].at("session_id"), "desk-session");
  // Consumed: the same reply again is an unmentioned group message.
  runner.processInbound(base::Background(), reply);
  EXPECT_EQ(f.Params().size(), 2u);

  // A forged reply from someone the question was not put to is an ordinary unmentioned group
  // message, and the confirmation stays pending for its member.
  ASSERT_TRUE(pending
                  ->Add({.ID = "cf2", .BotID = b->ID, .SessionID = "desk-session", .ChatID = group.ChatID,
                         .ChatType = "group", .MessageID = "om_ask2", .TargetOpenIDs = {"ou_member"}, .Summary = "ok?"})
                  .has_value());
  auto forged = feishuEvent("group", "ou_stranger");
  forged.BotID = b->ID;
  forged.ParentID = "om_ask2";
  runner.processInbound(base::Background(), forged);
  EXPECT_EQ(f.Params().size(), 2u);
  auto member = forged;
  member.SenderOpenID = member.SenderID.OpenID = "ou_member";
  runner.processInbound(base::Background(), member);
  EXPECT_EQ(f.Params().size(), 3u);
}

// ---- WeCom ----

TEST(WeComRunner, AcceptanceTrustTitlesAndPrompts) {
  BotWeComRunner runner(nullptr, nullptr);
  auto ev = [](std::string chat_type, std::string sender) {
    wecom::BotInboundEvent e;
    e.ChatID = "wrkchat_abcdefgh";
    e.ChatType = std::move(chat_type);
    e.SenderID = std::move(sender);
    e.Text = "hi";
    return e;
  };
  struct Case {
    std::string name;
    bot::WeComBindingConfig cfg;
    wecom::BotInboundEvent e;
    bool accepted;
    bool owner_initiated;
    bool owner_dm;
  };
  const bot::WeComBindingConfig allow{.OwnerUserID = "boss", .GroupPolicy = "allowlist"};
  const bot::WeComBindingConfig admin_only{.OwnerUserID = "boss", .GroupPolicy = "admin_only"};
  std::vector<Case> cases = {
      {"allowlist stranger in group", allow, ev("group", "x"), false, false, false},
      {"admin_only owner in group", admin_only, ev("group", "boss"), true, true, false},
      {"stranger dm", allow, ev("direct", "x"), true, false, false},
      {"stranger dm, open bot", {}, ev("direct", "x"), true, false, false},
      {"owner dm", allow, ev("single", "boss"), true, true, true},
      {"blocked stranger dm", {.OwnerUserID = "boss", .BlockedUsers = {"x", "boss"}}, ev("direct", "x"), false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bot::Bot b{.ID = "b", .WeCom = c.cfg};
    EXPECT_EQ(runner.allowInbound(b, c.e), c.accepted);
    EXPECT_EQ(runner.isTrustedOwnerSender(b, c.e), c.owner_initiated);
    EXPECT_EQ(isWeComOwnerDirectMessage(b, c.e), c.owner_dm);
  }
  wecom::BotInboundEvent g = ev("group", "x");
  EXPECT_EQ(wecomConversationHint(g).Title, "企微群 cdefgh");
  g.ConversationKey = " conv-9 ";
  EXPECT_EQ(wecomConversationKey(bot::Bot{.ID = "b"}, g).ConversationID, "conv-9");
  wecom::BotInboundEvent d = ev("direct", "u1");
  d.SenderName = "Li";
  d.Text = "";
  EXPECT_EQ(wecomConversationHint(d).Title, "企微私聊 · Li");
  Prompts p = buildWeComPrompts(d);
  EXPECT_EQ(p.Display, "(企业微信消息)");
  EXPECT_EQ(p.Model, "[来自企业微信 · Li (u1) · 私聊 chat_id=wrkchat_abcdefgh]");
  EXPECT_EQ(buildWeComSourceMap("inbound", "", g).at("chatType"), "group");
}

// ---- WhatsApp ----

TEST(WhatsAppRunner, TitlesPromptsAndKeys) {
  whatsapp::InboundEvent ev{.BotID = "b", .MessageID = "m1", .ChatJID = "123@s.whatsapp.net", .ChatType = "direct",
                            .SenderJID = "123@s.whatsapp.net", .SenderName = " Ana ", .Text = "oi"};
  EXPECT_EQ(whatsappConversationHint(ev).Title, "WhatsApp · Ana");
  Prompts p = buildWhatsAppPrompts(ev);
  EXPECT_EQ(p.Model, "[来自 WhatsApp · Ana (123@s.whatsapp.net) · 私聊 chat_id=123@s.whatsapp.net]\noi");
  bot::Bot b{.ID = "b"};
  EXPECT_EQ(whatsappConversationKey(b, " 99@lid ", ev).AccountID, "99@lid");
  whatsapp::InboundEvent group = ev;
  group.ChatType = "group";
  group.ChatJID = "555@g.us";
  EXPECT_EQ(whatsappConversationHint(group).Title, whatsapp::DefaultConversationTitle("555@g.us"));
  SourceMap src = buildWhatsAppSourceMap("outbound", "", ev);
  EXPECT_FALSE(src.contains("messageId"));
  EXPECT_EQ(src.at("chatType"), "direct");
}

TEST(WhatsAppRunner, AutoReplyOffGetsNoTurnAndSelfChatIsTrusted) {
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  TurnFixture f;
  auto b = f.MakeBot();
  auto pool = std::shared_ptr<whatsapp::Pool>(whatsapp::Pool::NewPool({.SessionRoot = f.dir.Path() + "/wa", .MediaDir = f.dir.Path() + "/wa-media"}));
  BotWhatsAppRunner runner(f.svc, pool);
  f.Push({.Reply = "ok"});
  whatsapp::InboundEvent self{.BotID = b->ID, .MessageID = "m", .ChatJID = "1@s.whatsapp.net", .ChatType = "direct",
                              .SenderJID = "1@s.whatsapp.net", .IsFromMe = true, .IsSelfChat = true, .Text = "note"};
  runner.processInbound(base::Background(), self);
  ASSERT_EQ(f.Params().size(), 1u);
  EXPECT_EQ(f.Params()[0].at("bot").at("owner_initiated"), true);
  whatsapp::InboundEvent other = self;
  other.IsFromMe = false;
  other.IsSelfChat = false;
  other.ChatJID = "2@s.whatsapp.net";
  runner.processInbound(base::Background(), other);
  ASSERT_EQ(f.Params().size(), 2u);
  EXPECT_EQ(f.Params()[1].at("bot").at("owner_initiated"), false);

  f.Bind(b, {.WhatsApp = bot::WhatsAppBindingConfig{.Enabled = true}});
  runner.processInbound(base::Background(), other);
  EXPECT_EQ(f.Params().size(), 2u);
}

}  // namespace
}  // namespace molvek::botchannel
