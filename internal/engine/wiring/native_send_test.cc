/*
 * Sends messages through a real engine whose bots talk to fake platforms, and compares both the
 * answers and what the platforms received. The tests for Feishu, WeCom and Slack create bots,
 * start the adapters, wait until they are connected and then run a table of requests through
 * tryNativeChannelSend. WhatsApp gets a pool with fake clients instead, to check which
 * conversations a bot may write to. Two smaller tests cover an engine without pools and the Slack
 * ledger under a clock set by hand. In the tables the order of rows matters, because message
 * numbers and idempotency keys carry over from one row to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/process.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/conversations.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/slack/fake_slack_test_util.h"
#include "internal/channels/wecom/wecom_fake_test_util.h"
#include "internal/channels/whatsapp/fake_client_test_util.h"
#include "internal/channels/whatsapp/pool.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_adapters.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/engine/wiring/native_send.h"
#include "internal/testutil/temp_dir.h"

#include "internal/agenthost/services.h"

#include "internal/engine/wiring/feishu_fake_test_util.h"

namespace molvek::engine {
namespace {

namespace json = boost::json;
using base::testenv::ScopedEnv;
using channels::feishu::FakePlatform;

constexpr const char* kMasterKey = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";

std::string S(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : (v ? json::serialize(*v) : "<none>");
}

// What a send answered: the result's channel_ref and message id, or the error text, or
// "not taken".
std::string Outcome(const NativeSendResult& r) {
  // One string for all three endings lets a table row state its expectation in a single literal,
  // whether the send succeeds, fails or is left alone.
  if (!r) return "error: " + r.error().Message();
  if (!r->second) return "not taken";
  return S(r->first, "channel") + " " + S(r->first, "channel_ref") + " " + S(r->first, "message_id") + " bot=" +
         S(r->first, "bot_id") + (S(r->first, "duplicate") == "true" ? " duplicate" : "");
}

struct sendRow {
  std::string name;
  json::object params;
  std::string want;  // Outcome, with BOT standing for the bot's id
};

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // searched word is not replaced again and the loop ends.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// An engine on a temporary directory, with platform addresses pointed at the fakes. Members are
// destroyed in reverse order, so the engine goes before the directory it uses and before the
// master key's environment variable is restored.
struct engineWithBots {
  engineWithBots(const std::string& feishu_base, const std::string& slack_base) : master("MOLVEK_VAULT_MASTER_KEY", kMasterKey) {
    // The two address overrides live just until the constructor returns. They cover New, and the
    // adapters are started later without them.
    ScopedEnv f("MOLVEK_FEISHU_API_BASE_URL", feishu_base.empty() ? nullptr : feishu_base.c_str());
    ScopedEnv s("MOLVEK_SLACK_API_BASE_URL", slack_base.empty() ? nullptr : slack_base.c_str());
    e = New({.DataDir = dir.Path()});
  }
  ~engineWithBots() { (void)e->Close(base::Background()); }
  // Settings go in by a separate Update, because Create is given just the name. The bot returned
  // is the updated one, with the ids the tests refer to.
  bot::Bot Make(const std::string& name, bot::UpdateInput settings) {
    auto b = Store().Create(base::Background(), {.Name = name});
    EXPECT_TRUE(b);
    auto u = Store().Update(base::Background(), b->ID, settings);
    EXPECT_TRUE(u) << u.error().Message();
    return *u;
  }
  // Dereferences the bot manager and its store unchecked, so the fixture suits just an engine that
  // has both.
  bot::Store& Store() { return *e->BotManager()->Store(); }
  ScopedEnv master;
  testutil::TempDir dir;
  std::unique_ptr<Engine> e;
};

TEST(NativeChannelSend, FeishuAndWeComReferencesOwnersAndBots) {
  FakePlatform feishu;
  // The fake platform needs node, so a machine without it skips the test instead of failing.
  if (!feishu.Start()) GTEST_SKIP() << "node is not installed";
  auto wecom = channels::wecom::testing::WeComFake::Start();
  ASSERT_TRUE(wecom);
  engineWithBots t(feishu.Base(), "");
  const auto ctx = base::Background();
  bot::Bot fb = t.Make("Feishu", {.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_a", .AppSecret = "s",
                                                               .OwnerOpenID = "ou_owner"}});
  bot::Bot wb = t.Make("WeCom", {.WeCom = bot::WeComBindingConfig{.Enabled = true, .BotID = "wb", .Secret = "ws",
                                                                   .WebsocketURL = wecom->WsURL(), .OwnerUserID = "u_owner"}});
  // This bot has no channel settings and so gets no adapter. Naming it must fail even while
  // another bot is connected.
  bot::Bot idle = t.Make("Idle", {});
  t.e->StartBotChannelAdapters(ctx);
  ASSERT_TRUE(feishu.WaitFor([](const FakePlatform::Report& r) { return r.at("ev") == "ws_open"; }));
  ASSERT_TRUE(wecom->WaitFrame("aibot_subscribe"));
  // The adapters report connected once their first exchange is through.
  const auto connected = [&] {
    return t.e->BotChannelWiring()->WeComPool->Status(wb.ID, nullptr, true).Connected &&
           t.e->BotChannelWiring()->FeishuPool->Status(fb.ID, nullptr, true).Connected;
  };
  // Polls for at most 200 times 20 ms, about four seconds. Running out is not reported here, but
  // the rows below would then fail with "channel not connected".
  for (int i = 0; i < 200 && !connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The fake numbers its messages, so om_sent_1 to om_sent_6 fix both the order of the rows and
  // which of them reach the platform. A new successful Feishu row in the middle shifts the numbers
  // after it, including those expected after the table.
  const std::vector<sendRow> rows = {
      {"lark with capitals, a prefixed chat and a further part", {{"channel", " Lark "}, {"text", " hi "}, {"bot_id", fb.ID}, {"conversation_ref", "feishu:oc_chat:om_x"}},
       "feishu feishu:oc_chat om_sent_1 bot=BOT_F"},
      {"an open id", {{"channel", "feishu"}, {"text", "hi"}, {"bot_id", fb.ID}, {"conversation_ref", "ou_user"}}, "feishu feishu:ou_user om_sent_2 bot=BOT_F"},
      {"default is a chat named default", {{"channel", "feishu"}, {"text", "hi"}, {"bot_id", fb.ID}, {"conversation_ref", "default"}},
       "feishu feishu:default om_sent_3 bot=BOT_F"},
      {"home is the owner", {{"channel", "feishu"}, {"text", "hi"}, {"bot_id", fb.ID}, {"conversation_ref", "home"}}, "feishu feishu:ou_owner om_sent_4 bot=BOT_F"},
      {"the session's bot", {{"channel", "feishu"}, {"text", "hi"}, {"session_id", fb.MainSessionID}}, "feishu feishu:ou_owner om_sent_5 bot=BOT_F"},
      {"no bot known: the connected one", {{"channel", "feishu"}, {"text", "hi"}}, "feishu feishu:ou_owner om_sent_6 bot=BOT_F"},
      {"a named bot without an adapter", {{"channel", "feishu"}, {"text", "hi"}, {"bot_id", idle.ID}}, "error: channel not connected"},
      {"blank text", {{"channel", "feishu"}, {"text", "  "}, {"bot_id", fb.ID}}, "error: invalid channel input: text is required"},
      {"text not a string", {{"channel", "feishu"}, {"text", 7}, {"bot_id", fb.ID}}, "error: invalid channel input: text is required"},
      {"wecom default is the owner", {{"channel", "wecom"}, {"text", "hi"}, {"bot_id", wb.ID}, {"conversation_ref", "default"}}, "wecom"},
      {"wecom named bot without adapter", {{"channel", "wecom"}, {"text", "hi"}, {"bot_id", idle.ID}}, "error: channel not connected"},
      {"an unknown channel goes to the hub", {{"channel", "telegram"}, {"text", "hi"}}, "not taken"},
  };
  for (const sendRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = Outcome(t.e->tryNativeChannelSend(ctx, row.params));
    const std::string want = Replace(Replace(row.want, "BOT_F", fb.ID), "BOT_W", wb.ID);
    // The WeCom message id is not known in advance, so this row checks just the channel at the
    // start of the outcome and the bot at its end.
    if (want == "wecom") {
      EXPECT_THAT(got, ::testing::StartsWith("wecom ")) << got;
      EXPECT_THAT(got, ::testing::EndsWith("bot=" + wb.ID));
    } else {
      EXPECT_EQ(got, want);
    }
  }
  // What the platforms received.
  auto sends = feishu.All([](const FakePlatform::Report& r) { return FakePlatform::IsHTTP(r, "/open-apis/im/v1/messages"); });
  // Six of the Feishu rows succeed. The count shows that the refused ones, such as blank text or a
  // bot without an adapter, sent nothing.
  ASSERT_EQ(sends.size(), 6u);
  EXPECT_EQ(S(sends[0], "query"), "?receive_id_type=chat_id");
  EXPECT_THAT(S(sends[0], "body"), ::testing::HasSubstr(R"("receive_id":"oc_chat")"));
  // The backslashes are expected: the text is JSON inside a JSON string. The row sent " hi ", so
  // this also shows the trimming.
  EXPECT_THAT(S(sends[0], "body"), ::testing::HasSubstr(R"(\"text\":\"hi\")"));
  EXPECT_EQ(S(sends[1], "query"), "?receive_id_type=open_id");
  // Index 3 is the "home" row. Its target is the owner, so the type must be open_id although
  // "home" has no "ou_" prefix.
  EXPECT_EQ(S(sends[3], "query"), "?receive_id_type=open_id");
  auto frame = wecom->WaitFrame("aibot_send_msg");
  ASSERT_TRUE(frame);
  // The request said "default", so finding the owner's id in the frame proves that the word was
  // resolved and not passed on.
  EXPECT_THAT(json::serialize(*frame), ::testing::HasSubstr("u_owner"));
  // The tool's slot is the engine's sender.
  ASSERT_TRUE(t.e->AgentHost()->NativeChannelSend);
  // With neither bot nor session given, the only connected Feishu bot is used. The message number
  // goes on from the table, which shows that the slot leads to the same platform.
  auto via_slot = t.e->AgentHost()->NativeChannelSend(ctx, {{"channel", "feishu"}, {"text", "hi"}});
  EXPECT_EQ(Outcome(via_slot), "feishu feishu:ou_owner om_sent_7 bot=" + fb.ID);
  // A bot the model names in the tool's input is not the sender: the run's session decides.
  auto named = t.e->AgentHost()->NativeChannelSend(ctx, {{"channel", "feishu"}, {"text", "hi"}, {"bot_id", idle.ID},
                                                         {"session_id", fb.MainSessionID}});
  // Had the bot_id from the input been kept, this would have failed with "channel not connected",
  // because the idle bot has no adapter.
  EXPECT_EQ(Outcome(named), "feishu feishu:ou_owner om_sent_8 bot=" + fb.ID);
}

TEST(NativeChannelSend, SlackThreadsAllowListsAndIdempotency) {
  auto slack = channels::slack::testing::FakeSlack::Start();
  if (!slack) GTEST_SKIP() << "node is not installed";
  engineWithBots t("", slack->APIURL());
  const auto ctx = base::Background();
  // C1 is the one channel allowed. The rows use it for accepted sends and C9 for a refused one.
  bot::Bot sb = t.Make("Slack", {.Slack = bot::SlackConfig{.Enabled = true, .AppToken = "xapp-test", .BotToken = "xoxb-test",
                                                            .AllowedChannels = {"C1"}}});
  bot::Bot idle = t.Make("Idle", {});
  t.e->StartBotSlackAdapters(ctx);
  ASSERT_TRUE(slack->WaitFor([](const json::object& o) { return channels::slack::testing::FakeSlack::Is(o, "ws-open"); }));
  auto& pool = *t.e->BotChannelWiring()->SlackPool;
  // An open socket does not yet mean that the pool reports the bot as connected, so the status is
  // polled for up to about four seconds.
  for (int i = 0; i < 200 && !pool.Status(sb.ID, nullptr, true).Connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // The fake answers this timestamp for each post, so equal ids in the rows do not prove a
  // duplicate. The "duplicate" suffix and the count of posts below do.
  const std::string ts = "1700000000.000100";
  // The last three rows belong together: the first records key k1, the second repeats it with
  // extra blanks around key and text, and the third uses it for another text. They have to stay in
  // this order.
  const std::vector<sendRow> rows = {
      {"into a thread", {{"channel", "slack"}, {"text", "**hi**"}, {"bot_id", sb.ID}, {"conversation_ref", "slack:C1:9.9"}}, "slack slack:C1 " + ts + " bot=BOT"},
      {"a bare id with a colon is the whole id", {{"channel", "slack"}, {"text", "x"}, {"bot_id", sb.ID}, {"conversation_ref", "C1:9.9"}},
       "error: invalid channel input: Slack channel \"C1:9.9\" is not in allowed_channels"},
      {"capital prefix is part of the id", {{"channel", "slack"}, {"text", "x"}, {"bot_id", sb.ID}, {"conversation_ref", "SLACK:C1"}},
       "error: invalid channel input: Slack channel \"SLACK:C1\" is not in allowed_channels"},
      {"a channel outside the list", {{"channel", "slack"}, {"text", "x"}, {"bot_id", sb.ID}, {"conversation_ref", "C9"}},
       "error: invalid channel input: Slack channel \"C9\" is not in allowed_channels"},
      {"a direct message needs no list", {{"channel", "slack"}, {"text", "x"}, {"bot_id", sb.ID}, {"conversation_ref", "d42"}}, "slack slack:d42 " + ts + " bot=BOT"},
      {"home is refused", {{"channel", "slack"}, {"text", "x"}, {"bot_id", sb.ID}, {"conversation_ref", " Home "}},
       "error: invalid channel input: conversation_ref (Slack channel_id) is required"},
      {"blank is refused", {{"channel", "slack"}, {"text", "x"}, {"bot_id", sb.ID}, {"conversation_ref", "slack: "}},
       "error: invalid channel input: conversation_ref (Slack channel_id) is required"},
      {"a named bot without an adapter", {{"channel", "slack"}, {"text", "x"}, {"bot_id", idle.ID}, {"conversation_ref", "C1"}}, "error: channel not connected"},
      {"the only connected bot", {{"channel", "slack"}, {"text", "x"}, {"conversation_ref", "C1"}}, "slack slack:C1 " + ts + " bot=BOT"},
      {"a key posts once", {{"channel", "slack"}, {"text", "once"}, {"bot_id", sb.ID}, {"conversation_ref", "C1"}, {"idempotency_key", "k1"}},
       "slack slack:C1 " + ts + " bot=BOT"},
      {"its retry is a duplicate", {{"channel", "slack"}, {"text", " once "}, {"bot_id", sb.ID}, {"conversation_ref", "C1"}, {"idempotency_key", " k1 "}},
       "slack slack:C1 " + ts + " bot=BOT duplicate"},
      {"the key with another text", {{"channel", "slack"}, {"text", "other"}, {"bot_id", sb.ID}, {"conversation_ref", "C1"}, {"idempotency_key", "k1"}},
       "error: invalid channel input: idempotency_key reused with different text"},
  };
  for (const sendRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Outcome(t.e->tryNativeChannelSend(ctx, row.params)), Replace(row.want, "BOT", sb.ID));
  }
  // Four posts went out; the first is the request @slack/web-api makes for chat.postMessage.
  auto posts = slack->Lines("http");
  // The adapter makes other API calls as well, which would spoil the count.
  std::erase_if(posts, [](const json::object& o) { return S(o, "method") != "chat.postMessage"; });
  // The four are the thread post, the direct message, the send without a named bot and the first
  // use of k1. The retry answered from the ledger and the refused rows added none.
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(S(posts[0], "auth"), "Bearer xoxb-test");
  EXPECT_EQ(S(posts[3].at("fields").as_object(), "text"), "once");
  base::SpawnOptions o;
  // Slack's own client sends the same message as the first row to the same fake, giving a
  // reference for the request's shape. With -e the first extra argument is process.argv[1], here
  // the fake's address. Retries are off so that it makes a single attempt.
  o.argv = {"node", "--input-type=module", "-e",
            "import {WebClient} from '@slack/web-api';"
            "const c = new WebClient('xoxb-test', {slackApiUrl: process.argv[1], retryConfig: {retries: 0}});"
            "await c.chat.postMessage({channel: 'C1', thread_ts: '9.9', text: '*hi*', mrkdwn: true});",
            slack->APIURL()};
  // Node resolves the package from the working directory, so the command has to run in the source
  // tree.
  o.dir = MOLVEK_SOURCE_DIR;
  auto run = base::RunCommand(ctx, o, 1 << 20, "");
  ASSERT_TRUE(run && run->status.Success()) << (run ? run->err : run.error().Message());
  auto all = slack->Lines("http");
  ASSERT_FALSE(all.empty());
  // The client ran last, so its post is the last line logged.
  const json::object& theirs = all.back();
  ASSERT_EQ(S(theirs, "method"), "chat.postMessage");
  // The encodings differ (JSON here, a form there): the fields and the token are the same.
  auto fields = [](const json::object& line) {
    json::object out;
    // A form carries just strings while JSON keeps types, so mrkdwn is true on one side and "true"
    // on the other. Turning values that are not strings into their JSON text makes the two
    // comparable.
    for (const auto& [k, v] : line.at("fields").as_object()) out[k] = v.is_string() ? v : json::value(json::serialize(v));
    return out;
  };
  // The row's "**hi**" must have become "*hi*" for this to hold, so the Markdown conversion is
  // checked here too.
  EXPECT_EQ(fields(posts[0]), fields(theirs));
  EXPECT_EQ(S(posts[0], "auth"), S(theirs, "auth"));
}

// Puts a pool with fake clients in place of the engine's WhatsApp pool, so no network or pairing
// is needed. Both addresses given to the engine fixture are empty because the other platforms are
// not used.
class WhatsAppSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Marks each fake client as paired before the pool uses it, so that connecting does not stop
    // at the pairing step.
    factory.prepare = [](channels::whatsapp::testing::FakeClient& c, const channels::whatsapp::Device&) { c.paired = true; };
    channels::whatsapp::PoolOptions o;
    o.SessionRoot = t.dir.Path() + "/wa";
    o.MediaDir = t.dir.Path() + "/media";
    o.VersionResolver = channels::whatsapp::testing::OfflineResolver();
    o.ClientFactory = factory.Factory();
    o.OnStatus = log.Observer();
    t.e->BotChannelWiring()->WhatsAppPool = channels::whatsapp::Pool::NewPool(std::move(o));
  }
  // factory and log are declared after t and so are destroyed before the engine that holds the
  // pool. Closing the pool here ends its use of them while they still exist.
  void TearDown() override { (void)t.e->BotChannelWiring()->WhatsAppPool->Close(base::Background()); }
  // Connecting takes two steps: the pool creates the client, and the client's own event then
  // reports the connection. The wait on the log makes sure that the pool has handled the event
  // before a test sends anything.
  std::shared_ptr<channels::whatsapp::testing::FakeClient> Connect(const std::string& id, std::size_t n) {
    auto [snap, st] = t.e->BotChannelWiring()->WhatsAppPool->Connect(base::Background(), id, {.Enabled = true});
    EXPECT_TRUE(st);
    auto c = factory.WaitClient(n);
    c->Emit(channels::whatsapp::ConnectedEvent{});
    EXPECT_TRUE(log.WaitFor([&](const channels::whatsapp::StatusSnapshot& s) { return s.BotID == id && s.Connected; }));
    return c;
  }
  engineWithBots t{"", ""};
  channels::whatsapp::testing::FakeFactory factory;
  channels::whatsapp::testing::StatusLog log;
};

TEST_F(WhatsAppSend, TargetsBoundConversationsOnlyAndSendsAKeyOnce) {
  const auto ctx = base::Background();
  bot::Bot a = t.Make("A", {.WhatsApp = bot::WhatsAppBindingConfig{.Enabled = true}});
  bot::Bot b = t.Make("B", {.WhatsApp = bot::WhatsAppBindingConfig{.Enabled = true}});
  auto client = Connect(a.ID, 1);
  auto& hub = t.e->BotChannelWiring()->Hub->Bindings();
  // An empty agent makes this binding usable by every bot. The next one belongs to B, so A has
  // exactly one target at this point.
  ASSERT_TRUE(hub.Ensure("whatsapp", "whatsapp:111@s.whatsapp.net", "one", ""));
  ASSERT_TRUE(hub.Ensure("whatsapp", "whatsapp:222@s.whatsapp.net", "two", b.ID));  // B's only

  // Fills in the channel, and a text unless the request brings its own, so that each call below
  // shows just what it varies.
  auto send = [&](json::object p) {
    p["channel"] = "whatsapp";
    if (!p.contains("text")) p["text"] = "hello";
    return Outcome(t.e->tryNativeChannelSend(ctx, p));
  };
  // No reference is given and one conversation is open to A, so that one is chosen. The next two
  // calls name the same chat with a differently cased prefix and with none.
  EXPECT_THAT(send({{"bot_id", a.ID}}), ::testing::StartsWith("whatsapp whatsapp:111@s.whatsapp.net "));
  EXPECT_THAT(send({{"bot_id", a.ID}, {"conversation_ref", "WhatsApp:111@s.whatsapp.net"}}), ::testing::StartsWith("whatsapp whatsapp:111@"));
  EXPECT_THAT(send({{"bot_id", a.ID}, {"conversation_ref", "111@s.whatsapp.net"}}), ::testing::StartsWith("whatsapp whatsapp:111@"));
  // The refusal quotes the destination as it was given, leading blank included, although the
  // lookup itself trims it.
  EXPECT_EQ(send({{"bot_id", a.ID}, {"conversation_ref", " 222@s.whatsapp.net"}}),
            "error: invalid channel input: WhatsApp destination \" 222@s.whatsapp.net\" is not an authorized bound conversation");
  // B was created but never connected, so the send ends at the adapter, before any target is
  // considered.
  EXPECT_EQ(send({{"bot_id", b.ID}}), "error: channel not connected");
  EXPECT_EQ(send({{"bot_id", a.ID}, {"text", " "}}), "error: invalid channel input: text is required");

  const std::string first = send({{"bot_id", a.ID}, {"idempotency_key", "k"}});
  const std::string again = send({{"bot_id", a.ID}, {"idempotency_key", "k"}});
  EXPECT_EQ(again, first + " duplicate");
  // Four messages: the three sends to 111 above and the first with key "k". The second use of the
  // key reached no client.
  EXPECT_EQ(client->SentMessages().size(), 4u);

  // A second bound conversation and no default: the model has to name one.
  ASSERT_TRUE(hub.Ensure("whatsapp", "whatsapp:333@s.whatsapp.net", "three", a.ID));
  // The count is 2 and not 3: 111 and 333 are open to A, while 222 belongs to B and is left out.
  EXPECT_EQ(send({{"bot_id", a.ID}, {"conversation_ref", "default"}}),
            "error: invalid channel input: multiple WhatsApp conversations bound (2); specify conversation_ref or "
            "configure default_send_channel_ref");
  // 444 is bound nowhere else. Being the configured default is enough to make it a permitted
  // target, and it also ends the ambiguity between the other two.
  ASSERT_TRUE(t.Store().Update(ctx, a.ID, {.WhatsApp = bot::WhatsAppBindingConfig{.Enabled = true, .DefaultSendChannelRef = "444@s.whatsapp.net"}}));
  EXPECT_THAT(send({{"bot_id", a.ID}, {"conversation_ref", "HOME"}}), ::testing::StartsWith("whatsapp whatsapp:444@s.whatsapp.net "));

  // A chat the bot talks in is a destination too.
  auto* conversations = dynamic_cast<bot::ConversationStore*>(&t.Store());
  ASSERT_TRUE(conversations);
  // Resolving a session records the conversation for A in the store, which is the third source of
  // permitted targets besides the default and the hub.
  ASSERT_TRUE(conversations->ResolveChannelSession(
      ctx, {.BotID = a.ID, .Channel = "whatsapp", .ConversationID = "555@s.whatsapp.net"}, {.ChatType = "dm"}));
  EXPECT_THAT(send({{"bot_id", a.ID}, {"conversation_ref", "555@s.whatsapp.net"}}), ::testing::StartsWith("whatsapp whatsapp:555@"));
  EXPECT_THAT(send({{"bot_id", b.ID}, {"conversation_ref", "555@s.whatsapp.net"}}), ::testing::HasSubstr("not connected"));
  // The send above stops at B's missing connection and so says nothing about targets. Calling the
  // resolver directly tests the rule itself.
  auto for_b = t.e->resolveAuthorizedWhatsAppTarget(ctx, b.ID, "555@s.whatsapp.net");
  EXPECT_FALSE(for_b);  // A's chat is not B's

  // An unknown bot has no default and no conversations, and the bindings of A and B are passed
  // over. That leaves 111 as the single candidate for an empty request.
  auto none = t.e->resolveAuthorizedWhatsAppTarget(ctx, "nobody", "");
  ASSERT_TRUE(none);  // the unowned hub binding is everyone's
  EXPECT_EQ(none->first, "whatsapp:111@s.whatsapp.net");
}

TEST(NativeChannelSend, WithoutPoolsNothingIsTaken) {
  ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
  testutil::TempDir dir;
  // In this mode the engine has none of the channel pools, and the tool's slot stays empty as
  // well.
  auto e = New({.Mode = "stateless", .DataDir = dir.Path()});
  for (std::string channel : {"feishu", "wecom", "whatsapp", "slack", "other"}) {
    // The text is empty on purpose: "not taken" instead of "text is required" shows that the
    // missing pool is noticed first.
    EXPECT_EQ(Outcome(e->tryNativeChannelSend(base::Background(), {{"channel", channel}, {"text", ""}})), "not taken") << channel;
  }
  EXPECT_FALSE(e->AgentHost()->NativeChannelSend);
}

TEST(SlackSendLedger, KeepsADayAndAtMostItsBound) {
  slackSendLedger l;
  auto now = std::chrono::system_clock::now();
  // The ledger reads the time through this function, so the test can pass a whole day without
  // waiting.
  l.Now = [&] { return now; };
  const auto ctx = base::Background();
  // 1100 sends one millisecond apart stay far inside the day, so the bound alone causes evictions:
  // 1100 minus 1024 drops the 76 oldest, k0 to k75, and keeps k76 to k1099.
  for (int i = 0; i < 1100; ++i) {
    const std::string key = "k" + std::to_string(i);
    auto b = l.Begin(ctx, key, "d");
    ASSERT_TRUE(b && !*b);
    l.Finish(key, "d", slackSentMessage{"slack:C", std::to_string(i)});
    now += std::chrono::milliseconds(1);
  }
  EXPECT_EQ(l.Size(), kSlackIdempotencyEntries);
  EXPECT_FALSE(*l.Begin(ctx, "k0", "d"));  // the oldest went
  // The Begin above reserved k0, so it has to be ended. Passing no message frees the key without
  // adding a record, and nothing is evicted for it.
  l.Finish("k0", "d", std::nullopt);
  // The newest key still has its record, so Begin returns the earlier message and reserves
  // nothing. No Finish is due.
  EXPECT_TRUE(*l.Begin(ctx, "k1099", "d"));
  // k1099 was recorded one millisecond before the present time, so this step makes its age a day,
  // a second and a millisecond, just past the limit.
  now += kSlackIdempotencyTTL + std::chrono::seconds(1);
  // Finding the record expired, this call reserves k1099 for the test's own thread. The
  // reservation is left open on purpose until the Finish below.
  auto expired = l.Begin(ctx, "k1099", "d");
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  // A send under way makes a second one with the key wait for its answer.
  std::thread other([&] {
    auto w = l.Begin(ctx, "k1099", "d");
    // The answer must be the message from the Finish below. An empty one would mean that both
    // callers had been told to send.
    ASSERT_TRUE(w && *w);
    EXPECT_EQ((*w)->MessageID, "late");
  });
  // Gives the other thread time to reach its wait. If it is slower than that, it finds the
  // finished record instead and gets the same answer, so the result does not depend on the delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  l.Finish("k1099", "d", slackSentMessage{"slack:C", "late"});
  other.join();
}

}  // namespace
}  // namespace molvek::engine
