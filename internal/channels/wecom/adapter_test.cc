/*
 * Drives a real adapter against a node-run fake of the WeCom server, with time under a fake clock,
 * and checks what each side saw. The fixture records statuses and inbound events under one lock.
 * Tests send in frames through the fake, wait until the adapter has reported a result, and then
 * compare it with the frames the fake logged. Waiting comes before each clock step or exact
 * comparison, because the adapter works on its own tasks. Network waits run in real time, while
 * pings, the callback watch and reconnect pauses move when a test advances the clock.
 */
#include "internal/channels/wecom/adapter.h"

#include <gtest/gtest.h>

#include <filesystem>


#include <boost/json/serialize.hpp>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <re2/re2.h>
#include <thread>

#include "internal/base/utf8.h"
#include "internal/channels/wecom/wecom_fake_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/seal.h"

namespace molvek::channels::wecom {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::WeComFake;

// The body is parsed here, so a malformed literal in a test throws at this point and never reaches
// the adapter as a bad frame.
json::object Callback(std::string_view cmd, std::string_view req_id, std::string_view body) {
  return {{"cmd", cmd}, {"headers", {{"req_id", req_id}}}, {"body", json::parse(body)}};
}

// Adapters are locals of the test bodies, so they are destroyed, with their tasks joined, before
// the members that their callbacks write to.
class AdapterTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
  // fake_.
  void SetUp() override {
    fake_ = WeComFake::Start();
    ASSERT_NE(fake_, nullptr) << "node wecom fake did not start (scripts/setup installs ws)";
  }

  // Pings far apart unless a test wants them: time jumps of the fake clock stay single ticks.
  std::shared_ptr<Adapter> Make(Options o = {}, bool with_media_dir = true) {
    // Set for each adapter, whatever the options say: one left on the system clock would sleep in
    // real time and Advance would not move it.
    o.Clock = &clock_;
    // Zero is the unset value, so a test that names 30s keeps it. WatchdogInterval is left alone,
    // which is why some tests below look for a 30s sleeper: that is the callback watch at its
    // default.
    if (o.HeartbeatInterval == 0ns) o.HeartbeatInterval = 1h;
    if (!o.HTTPClient) o.HTTPClient = testing::GuardedClientTo(fake_->Port());
    auto record = [this](const base::Context&, const BotInboundEvent& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
    // An empty media folder stands for an adapter that cannot store attachments.
    auto a = newAdapterInternal("bot-1", with_media_dir ? dir_.Path() : "", std::move(o), record,
                                [this](const std::string& id, const BotStatusSnapshot& s) {
                                  // Connect reports statuses before it returns, so a test that
                                  // held mu_ across a call into the adapter would block here.
                                  std::lock_guard lock(mu_);
                                  EXPECT_EQ(id, "bot-1");
                                  statuses_.push_back(s);
                                  cv_.notify_all();
                                });
    // answers_ is read once, here: a test has to set it before Make, as a later assignment does
    // not reach the adapter. The same recorder is passed again because the call sets handler and
    // test together.
    if (answers_) a->SetBotInboundHandler(record, answers_);
    return a;
  }
  // The extra text goes straight before the closing brace, so it must begin with its own comma, as
  // in ,"owner_user_id":"boss".
  std::string Settings(std::string_view extra = "") {
    return R"({"bot_id":"wb1","secret":"s1","websocket_url":")" + fake_->WsURL() + "\"" + std::string(extra) + "}";
  }
  // Waits until the observer has seen the status word `n` times; answers the last snapshot of it.
  BotStatusSnapshot WaitStatus(std::string_view word, int n = 1) {
    // Counts run from the start of the test and cover every adapter made in it, so a second
    // connection is awaited with n = 2, not 1. On a timeout the failure is recorded but not fatal,
    // and a default snapshot comes back.
    std::unique_lock lock(mu_);
    BotStatusSnapshot last;
    // These 30s are real time, a limit for a hung test; the fake clock has no part in them.
    const bool ok = cv_.wait_for(lock, 30s, [&] {
      int seen = 0;
      for (const auto& s : statuses_) {
        // The counter moves only on a matching word, and the snapshot is taken at exactly the nth
        // match. With connected, reconnecting, connected, connected and n = 2, the result is the
        // third entry, although a later match exists.
        if (s.Status == word && ++seen == n) last = s;
      }
      return seen >= n;
    });
    EXPECT_TRUE(ok) << "status " << word << " not seen " << n << " times";
    return last;
  }
  std::vector<std::string> StatusWords() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : statuses_) out.push_back(s.Status);
    return out;
  }
  // The count covers the whole test, not the events since the last call. The result is a copy made
  // under the lock, so callers can walk it while further events arrive; after a timeout it is
  // shorter than n.
  std::vector<BotInboundEvent> WaitEvents(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return events_.size() >= n; })) << "events: " << events_.size();
    return events_;
  }
  // The pause of the pending reconnect timer (the only sleeper shorter than a minute).
  std::chrono::nanoseconds ReconnectPause() { return clock_.WaitForSleep([](auto d) { return d <= 60s; }).value_or(0ns); }

  testutil::TempDir dir_;
  testutil::FakeClock clock_;
  std::unique_ptr<WeComFake> fake_;
  // Guards statuses_ and events_, which the adapter's tasks write while the test thread reads
  // them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BotStatusSnapshot> statuses_;
  std::vector<BotInboundEvent> events_;
  BotInboundTest answers_;  // the bot's answer that adapters made by Make ask
};

// Covers the life of the settings: refused when incomplete, accepted in camel case, merged with a
// later partial set, and gone after Logout.
TEST_F(AdapterTest, CamelCaseSettingsSubscribeAndMergeWithTheStoredOnes) {
  auto a = Make();
  auto st = a->Connect(base::Background(), "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidInput()));
  EXPECT_EQ(st.error().Message(), "invalid channel input: bot_id and secret are required");
  EXPECT_EQ(a->BotStatus().Status, "disconnected");
  // Valid JSON that is not an object is refused too.
  EXPECT_FALSE(a->Connect(base::Background(), "[1]").has_value());

  // The blanks around wb1 are deliberate: the status and the subscribe frame below both show the
  // id trimmed.
  st = a->Connect(base::Background(), R"({"botId":" wb1 ","secret":"top-secret","websocketUrl":")" + fake_->WsURL() +
                                          R"(","ownerUserId":"o1","defaultSendChannelRef":"wecom:group:g1"})");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  BotStatusSnapshot s = a->BotStatus();
  EXPECT_EQ(s.Status, "connected");
  EXPECT_TRUE(s.Connected && s.Configured && s.Enabled);
  EXPECT_EQ(s.WeComBotID, "wb1");
  EXPECT_EQ(s.WebsocketURL, fake_->WsURL());
  EXPECT_EQ(s.OwnerUserID, "o1");
  EXPECT_EQ(base::ToJSON(s)->find("top-secret"), std::string::npos);
  // The exact list also proves that the two refused calls above reported no status at all.
  EXPECT_EQ(StatusWords(), (std::vector<std::string>{"connecting", "connected"}));

  auto sub = fake_->WaitFrame("aibot_subscribe");
  ASSERT_TRUE(sub);
  const json::object& body = sub->at("body").as_object();
  EXPECT_EQ(body.at("bot_id"), "wb1");
  EXPECT_EQ(body.at("secret"), "top-secret");
  // The device id belongs to the adapter and not to the connection: the same value is expected
  // again in the second subscribe below.
  EXPECT_TRUE(RE2::FullMatch(std::string(body.at("device_id").as_string()), "molvek-wecom-[0-9a-f]{12}"))
      << body.at("device_id");
  EXPECT_EQ(body.at("device_id").as_string(), a->defaultDeviceID());

  // Only a new secret: everything else stays, on a new connection.
  ASSERT_TRUE(a->Connect(base::Background(), R"({"secret":"s2"})").has_value());
  auto sub2 = fake_->WaitFrame("aibot_subscribe", 2);
  ASSERT_TRUE(sub2);
  // The fake numbers connections from 1, so 2 shows that the new secret went out on a fresh socket
  // and not on the open one.
  EXPECT_EQ(sub2->at("conn"), 2);
  EXPECT_EQ(sub2->at("body").at("bot_id"), "wb1");
  EXPECT_EQ(sub2->at("body").at("secret"), "s2");
  EXPECT_EQ(sub2->at("body").at("device_id").as_string(), a->defaultDeviceID());
  // The connection that was replaced has to be closed, otherwise the bot would hold two links at
  // once.
  EXPECT_TRUE(fake_->WaitEvent("closed", 1));
  ConnectConfig cfg = a->Config();
  EXPECT_EQ(cfg.OwnerUserID, "o1");
  EXPECT_EQ(cfg.DefaultSendChannelRef, "wecom:group:g1");
  EXPECT_EQ(cfg.WebsocketURL, fake_->WsURL());

  ASSERT_TRUE(a->Logout(base::Background()).has_value());
  s = a->BotStatus();
  EXPECT_EQ(s.Status, "disconnected");
  EXPECT_FALSE(s.Configured || s.Enabled || s.Connected);
  // Empty settings are filled from the stored ones, so this call would succeed before Logout. It
  // fails now because nothing is left to fill the gaps.
  st = a->Connect(base::Background(), "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid channel input: bot_id and secret are required");
}

// The secret rides the first frame: a link that could carry it in clear across a network is
// refused before anything is dialled, kept or retried; the forms that name the fake itself
// (127.1, 2130706433) would reach it if only a resolver judged them.
TEST_F(AdapterTest, APlainLinkOffLoopbackIsRefusedBeforeTheSecretLeaves) {
  const std::string port = std::to_string(fake_->Port());
  struct Row {
    std::string url;
    std::string want;  // empty: the link connects
  } rows[] = {
      {"ws://127.1:" + port + "/", "host \"127.1\" refused"},
      {"ws://2130706433:" + port + "/", "host \"2130706433\" refused"},
      {"ws://0x7f000001:" + port + "/", "host \"0x7f000001\" refused"},
      {"ws://127.0.0.1.evil.example:" + port + "/", "malformed host"},
      {"ws://localhost.evil:" + port + "/", "host \"localhost.evil\" refused"},
      {"ws://127.0.0.1@evil.example:" + port + "/", "host \"evil.example\" refused"},
      {"ws://10.0.0.7:" + port + "/", "host \"10.0.0.7\" refused"},
      {"http://127.0.0.1:" + port + "/", "unsupported scheme \"http\""},
      {"https://127.0.0.1:" + port + "/", "unsupported scheme \"https\""},
      {"WS://127.0.0.1:" + port + "/", ""},
      {"ws://[::ffff:127.0.0.1]:" + port + "/", ""},
  };
  // Counts the rows that connect, so the final check can tell that the refused rows sent no
  // subscribe: two rows are accepted, so the fake must have seen exactly two.
  int subscribed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    // Each row gets a new adapter, because settings kept from an accepted row would fill gaps in
    // the next one.
    auto a = Make();
    auto st = a->Connect(base::Background(),
                         R"({"bot_id":"wb1","secret":"clear-secret-42","websocket_url":")" + row.url + "\"}");
    if (row.want.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      ASSERT_TRUE(fake_->WaitFrame("aibot_subscribe", ++subscribed));
      ASSERT_TRUE(a->Disconnect(base::Background()).has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidInput()));
    EXPECT_NE(st.error().Message().find(row.want), std::string::npos) << st.error().Message();
    // The refusal quotes the host, so it is checked that the secret from the same settings is not
    // quoted with it.
    EXPECT_EQ(st.error().Message().find("clear-secret-42"), std::string::npos);
    EXPECT_EQ(a->BotStatus().Status, "disconnected");
    EXPECT_EQ(a->Config().Secret, "");  // not kept: no reconnect dials it later
    // No sleeper means that no reconnect timer was set, unlike after a failed dial or a refused
    // subscribe.
    EXPECT_EQ(clock_.Sleepers(), 0u);
  }
  EXPECT_EQ(fake_->Frames("aibot_subscribe"), subscribed);
}

TEST_F(AdapterTest, RefusedSubscribeReconnectsAfterAPause) {
  fake_->Mode("subscribe", "refuse");
  auto a = Make();
  auto st = a->Connect(base::Background(), Settings());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "subscribe failed: invalid bot secret");
  BotStatusSnapshot s = a->BotStatus();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, "subscribe failed: invalid bot secret");
  // The failure leaves the bot configured and enabled, since the adapter goes on trying until
  // Disconnect.
  EXPECT_TRUE(s.Configured && s.Enabled && !s.Connected);

  const auto pause = ReconnectPause();
  // The pause is drawn from the upper half of the current delay: the first delay is 2s, so it lies
  // from 1s up to, but not including, 2s.
  EXPECT_GE(pause, 1s);
  EXPECT_LT(pause, 2s);
  // The mode has to change before the clock moves, or the retry would be refused again.
  fake_->Mode("subscribe", "accept");
  clock_.Advance(pause);
  WaitStatus("connected");
  // The retry passes through reconnecting and not through a second connecting, which marks a
  // connection asked for by the caller.
  EXPECT_EQ(StatusWords(), (std::vector<std::string>{"connecting", "error", "reconnecting", "connected"}));
  EXPECT_EQ(fake_->WaitFrame("aibot_subscribe", 2)->at("conn"), 2);
}

TEST_F(AdapterTest, AClosedPortBacksOffUntilDisconnect) {
  const std::string url = "ws://127.0.0.1:1/";  // nothing listens on port 1
  auto a = Make();
  auto st = a->Connect(base::Background(), R"({"bot_id":"wb1","secret":"s1","websocket_url":")" + url + "\"}");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("wecom dial " + url + ": ")) << st.error().Message();
  EXPECT_EQ(a->BotStatus().Status, "error");
  // A link's password stays out of the error and the status.
  {
    // This adapter lives in its own block so that it is destroyed, and its reconnect timer is
    // gone, before ReconnectPause measures the pauses of the first one.
    auto b = Make();
    auto failed = b->Connect(base::Background(), R"({"bot_id":"wb2","secret":"s1","websocket_url":"ws://relay:PW-SECRET@127.0.0.1:1/?key=K-SECRET"})");
    ASSERT_FALSE(failed.has_value());
    // The password and the query key both contain the word SECRET, so one search covers both.
    EXPECT_EQ(failed.error().Message().find("SECRET"), std::string::npos) << failed.error().Message();
    EXPECT_EQ(b->BotStatus().Error.find("SECRET"), std::string::npos) << b->BotStatus().Error;
    (void)b->Disconnect(base::Background());
  }
  // The delay doubles from 2s: 2, 4, 8, 16, 32, and then 64 is cut to the 60s maximum. Each pause
  // falls in the upper half of its delay, so 32 gives 16s to 32s, and the capped delay gives 30s
  // to 60s from then on.
  const std::pair<std::chrono::seconds, std::chrono::seconds> ranges[] = {
      {1s, 2s}, {2s, 4s}, {4s, 8s}, {8s, 16s}, {16s, 32s}, {30s, 60s}, {30s, 60s}};
  for (const auto& [lo, hi] : ranges) {
    const auto pause = ReconnectPause();
    EXPECT_GE(pause, lo);
    EXPECT_LT(pause, hi);
    // Advancing by the exact pause wakes the timer. The dial fails again, and the next round waits
    // for the longer timer that follows.
    clock_.Advance(pause);
  }
  // Called for its wait alone: a timer must be pending when Disconnect comes, or the check below
  // would not show that it gets cancelled.
  ReconnectPause();
  ASSERT_TRUE(a->Disconnect(base::Background()).has_value());
  EXPECT_EQ(a->BotStatus().Status, "disconnected");
  EXPECT_FALSE(a->BotStatus().Enabled);
  // The cancelled timer ends on its own task, so the count is polled for up to 5s of real time
  // (500 times 10ms).
  for (int i = 0; i < 500 && clock_.Sleepers() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock_.Sleepers(), 0u);  // the timer stopped: nothing waits to dial again
  EXPECT_EQ(a->BotStatus().Status, "disconnected");
}

// Follows one adapter through three connections: closed by the server, given up for lack of
// callbacks, and then kept alive by a message.
TEST_F(AdapterTest, ServerCloseReconnectsAndSilenceAfterReconnectDegrades) {
  auto a = Make();
  ASSERT_TRUE(a->Connect(base::Background(), Settings()).has_value());
  fake_->Do({{"op", "close"}, {"code", 4000}, {"reason", "going away"}});
  BotStatusSnapshot s = WaitStatus("reconnecting");
  EXPECT_EQ(s.Error, "wsclient: close 4000 (going away)");
  clock_.Advance(ReconnectPause());
  WaitStatus("connected", 2);
  // A successful reconnect clears the error text of the connection before.
  EXPECT_EQ(a->BotStatus().Error, "");

  // Connected again, but no message callback for 300 s: degraded, and a new connection.
  clock_.WaitForSleep([](auto d) { return d == 30s; });  // the callback watch
  for (int i = 0; i < 10; ++i) {
    // The watch must be asleep again before each step, since time that passes while it is not
    // sleeping wakes nobody. Ten steps of 30s make up the 300s stale limit.
    clock_.WaitForSleep([](auto d) { return d == 30s; });
    clock_.Advance(30s);
  }
  s = WaitStatus("degraded");
  EXPECT_EQ(s.Error, "no callback messages after reconnect");
  // The first close was the server's; this second one is the adapter dropping a link that still
  // looked open.
  EXPECT_TRUE(fake_->WaitEvent("closed", 2));
  clock_.Advance(ReconnectPause());
  WaitStatus("connected", 3);
  EXPECT_EQ(fake_->WaitFrame("aibot_subscribe", 3)->at("conn"), 3);

  // A message callback ends the watch: later ticks change nothing.
  fake_->Push(Callback("aibot_msg_callback", "r1", R"({"msgid":"m1","from":{"userid":"u1"},"text":{"content":"hi"}})"));
  // The event has to arrive before time jumps, or the watch could still find the link stale.
  WaitEvents(1);
  clock_.WaitForSleep([](auto d) { return d == 30s; });
  // One jump as long as the whole stale limit would degrade the link if the watch were still
  // waiting for a message.
  clock_.Advance(300s);
  // A full round trip shows that the link itself survived the jump, not just the status word.
  ASSERT_TRUE(a->SendText(base::Background(), "u1", "still here").has_value());
  EXPECT_EQ(a->BotStatus().Status, "connected");
  const auto words = StatusWords();
  EXPECT_EQ(std::count(words.begin(), words.end(), "degraded"), 1);
}

// The callback watch is moved to 1h here so that the 30s sleeper the loops wait for can only be
// the heartbeat.
TEST_F(AdapterTest, ASilentLinkIsEnded) {
  fake_->Mode("ping", "silent");
  auto a = Make({.HeartbeatInterval = 30s, .WatchdogInterval = 1h});
  ASSERT_TRUE(a->Connect(base::Background(), Settings()).has_value());
  // The first two ticks each send a ping. At the third, nothing has been received for 3 * 30s =
  // 90s, which reaches the limit of kSilentHeartbeats, so the link is ended with no third ping.
  for (int i = 0; i < 3; ++i) {
    clock_.WaitForSleep([](auto d) { return d == 30s; });
    clock_.Advance(30s);
  }
  BotStatusSnapshot s = WaitStatus("reconnecting");
  EXPECT_EQ(s.Error, "WeCom websocket silent: nothing received for 1m30s");
  ASSERT_TRUE(fake_->WaitFrame("ping", 2));
  EXPECT_EQ(fake_->Frames("ping"), 2);  // two pings went unanswered
  EXPECT_TRUE(fake_->WaitEvent("closed", 1));

  // A link that answers keeps being pinged and stays up.
  fake_->Mode("ping", "answer");
  clock_.Advance(ReconnectPause());
  WaitStatus("connected", 2);
  // Six ticks are 180s, twice the silence limit, so the link stays up only if what it receives
  // keeps resetting the count.
  for (int i = 0; i < 6; ++i) {
    clock_.WaitForSleep([](auto d) { return d == 30s; });
    clock_.Advance(30s);
    // Two pings were sent on the first link, so round i waits for ping number 3 + i.
    ASSERT_TRUE(fake_->WaitFrame("ping", 3 + i)) << i;
    // The answer's round trip also proves the ping's answer, sent before it, was read.
    ASSERT_TRUE(a->SendText(base::Background(), "u1", "tick").has_value()) << i;
  }
  EXPECT_EQ(a->BotStatus().Status, "connected") << a->BotStatus().Error;
}

// Eight frames go in and four events come out. Dropped are the event callback, the repeat of m1
// under another command, the text of blanks, and the message that names neither sender nor chat.
TEST_F(AdapterTest, CallbacksReachTheHandlerOnceAndEventsNever) {
  auto a = Make();
  ASSERT_TRUE(a->Connect(base::Background(), Settings()).has_value());
  fake_->Push(Callback("aibot_event_callback", "e1", R"({"msgid":"ev","from":{"userid":"u1"},"text":{"content":"event"}})"));
  fake_->Push(Callback("aibot_msg_callback", "r1", R"({"msgid":"m1","from":{"userid":" u1 ","name":"Ann"},"text":{"content":"hello"}})"));
  fake_->Push(Callback("aibot_callback", "r1b", R"({"msgid":"m1","from":{"userid":"u1"},"text":{"content":"again"}})"));
  fake_->Push(Callback("aibot_msg_callback", "r2",
                       R"({"chattype":"GROUP","chatid":"g1","chatname":"Team","from":{"userid":"u2"},"text":{"content":"group hi"}})"));
  fake_->Push(Callback("aibot_msg_callback", "r3", R"({"from":{"userid":"u3"},"msgtype":"voice","voice":{"content":"spoken"}})"));
  fake_->Push(Callback("aibot_msg_callback", "r4", R"({"from":{"userid":"u4"},"msgtype":"text","text":{"content":"  "}})"));
  fake_->Push(Callback("aibot_msg_callback", "r5", R"({"msgid":"m5","text":{"content":"no chat"}})"));
  fake_->Push(Callback("aibot_msg_callback", "r6", R"({"msgid":"last","from":{"userid":"u6"},"text":{"content":"last"}})"));
  WaitEvents(4);
  a.reset();  // waits for every callback task: a repeat would have been delivered by now
  // Reading events_ without the lock is fine here, because the reset above has joined each task
  // that could write to it.
  ASSERT_EQ(events_.size(), 4u);
  std::map<std::string, BotInboundEvent> by_msg;
  // Looked up by message id, as callbacks run on tasks of their own and may finish in another
  // order than they were pushed.
  for (const auto& ev : events_) by_msg[ev.MessageID] = ev;
  const BotInboundEvent& d = by_msg.at("m1");
  EXPECT_EQ(d.Text, "hello");
  // A direct message carries no chat id, so the sender's id, trimmed, serves as chat, conversation
  // key and channel ref.
  EXPECT_EQ(d.ChatID, "u1");
  EXPECT_EQ(d.ConversationKey, "u1");
  EXPECT_EQ(d.SenderID, "u1");
  EXPECT_EQ(d.SenderName, "Ann");
  EXPECT_EQ(d.ChatType, "direct");
  EXPECT_EQ(d.ChannelRef, "wecom:u1");
  EXPECT_EQ(d.ReqID, "r1");
  EXPECT_EQ(d.BotID, "bot-1");
  EXPECT_EQ(d.WeComBotID, "wb1");
  EXPECT_EQ(d.ReceivedAt, clock_.Now());
  EXPECT_TRUE(d.Media.empty());
  const BotInboundEvent& g = by_msg.at("r2");  // no msgid: the request id names it
  // The chat type arrives as GROUP and is compared in lower case; for a group, the chat id and not
  // the sender names the conversation.
  EXPECT_EQ(g.ChatType, "group");
  EXPECT_EQ(g.ChatID, "g1");
  EXPECT_EQ(g.ConversationKey, "g1");
  EXPECT_EQ(g.ChannelRef, "wecom:g1");
  EXPECT_EQ(g.SenderID, "u2");
  EXPECT_EQ(g.ChatName, "Team");
  EXPECT_EQ(by_msg.at("r3").Text, "spoken");
  EXPECT_EQ(by_msg.count("ev"), 0u);
}

// Follows how a reply picks its request id: one given by the caller, the one remembered for a
// message, or the latest of the chat. Without any, a direct chat gets a plain send and a group is
// refused.
TEST_F(AdapterTest, RepliesAnswerTheirCallbackInChunksAndDirectChatsFallBack) {
  auto a = Make();
  ASSERT_TRUE(a->Connect(base::Background(), Settings(R"(,"owner_user_id":"boss")")).has_value());
  fake_->Push(Callback("aibot_msg_callback", "r1", R"({"msgid":"m1","from":{"userid":"u1"},"text":{"content":"first"}})"));
  // Waiting between the two pushes fixes their order, so r2 is surely the chat's latest request
  // id.
  WaitEvents(1);
  fake_->Push(Callback("aibot_msg_callback", "r2", R"({"msgid":"m2","from":{"userid":"u1"},"text":{"content":"second"}})"));
  WaitEvents(2);
  // A frame that does not come gives an empty object, on which at() throws and so fails the test.
  auto respond = [&](std::int64_t n) { return fake_->WaitFrame("aibot_respond_msg", n).value_or(json::object{}); };

  auto r = a->Reply(base::Background(), {.ChatID = "u1", .Text = "latest"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(respond(1).at("headers").at("req_id"), "r2");
  EXPECT_EQ(json::serialize(respond(1).at("body")), R"({"markdown":{"content":"latest"},"msgtype":"markdown"})");
  EXPECT_EQ(r->Channel, "wecom");
  EXPECT_EQ(r->ChannelRef, "wecom:u1");
  r = a->Reply(base::Background(), {.ChatID = "u1", .MessageID = "m1", .Text = "older"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(respond(2).at("headers").at("req_id"), "r1");

  std::string text;
  // Every third character takes three bytes in UTF-8, so the 9,000 characters are 3,000 * 3 +
  // 6,000 = 15,000 bytes, and a cut in the wrong place would break a character.
  for (int i = 0; i < 9000; ++i) text += (i % 3 == 0) ? "文" : "a";
  r = a->Reply(base::Background(), {.ChannelRef = "wecom:u1", .ReqID = " r2 ", .Text = text});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::string joined;
  // Two replies were sent before, so the three chunks are frames 3 to 5. They all carry the same
  // request id, and joining them must give back the text unchanged.
  for (int n = 3; n <= 5; ++n) {
    json::object f = respond(n);
    EXPECT_EQ(f.at("headers").at("req_id"), "r2");
    joined += f.at("body").at("markdown").at("content").as_string();
  }
  EXPECT_EQ(joined, text);
  // A reply in chunks returns the message id of its last chunk.
  EXPECT_EQ(r->MessageID, "m-5");
  EXPECT_EQ(r->ChannelRef, "wecom:u1");

  r = a->Reply(base::Background(), {.ChatID = "g9", .ChatType = " Group ", .Text = "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid channel input: missing WeCom reply req_id for group message");
  r = a->Reply(base::Background(), {.ChatID = "u7", .Text = "direct"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ChannelRef, "wecom:u7");
  EXPECT_EQ(r->MessageID, "m-6");
  auto sent = fake_->WaitFrame("aibot_send_msg", 1);
  ASSERT_TRUE(sent);
  EXPECT_EQ(json::serialize(sent->at("body")), R"({"chatid":"u7","markdown":{"content":"direct"},"msgtype":"markdown"})");
  // One frame each for the first two replies and three for the long one make 5.
  EXPECT_EQ(fake_->Frames("aibot_respond_msg"), 5);  // the refused group reply wrote nothing

  r = a->SendText(base::Background(), "home", "to the owner");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ChannelRef, "wecom:boss");
  EXPECT_EQ(fake_->WaitFrame("aibot_send_msg", 2)->at("body").at("chatid"), "boss");
  // Only the bare g1 goes on the wire, while the returned ref keeps the full form without the
  // outer blanks.
  r = a->SendText(base::Background(), " wecom:group:g1 ", "to a group");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ChannelRef, "wecom:group:g1");
  EXPECT_EQ(fake_->WaitFrame("aibot_send_msg", 3)->at("body").at("chatid"), "g1");

  struct Bad {
    std::function<base::Result<SendResult>()> call;
    const char* want;
  } bad[] = {
      {[&] { return a->Reply(base::Background(), {.ChatID = "u1", .Text = " \n "}); }, "invalid channel input: reply text is empty"},
      {[&] { return a->Reply(base::Background(), {.Text = "x"}); }, "invalid channel input: chat_id or channel_ref is required"},
      {[&] { return a->SendText(base::Background(), "wecom:", "x"); }, "invalid channel input: invalid WeCom destination \"wecom:\""},
      {[&] { return a->SendText(base::Background(), "u1", "  "); }, "invalid channel input: message text is empty"},
  };
  for (const Bad& b : bad) {
    auto got = b.call();
    ASSERT_FALSE(got.has_value()) << b.want;
    EXPECT_EQ(got.error().Message(), b.want);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidInput()));
  }
  fake_->Mode("reply", "refuse");
  r = a->SendText(base::Background(), "u1", "x");
  EXPECT_EQ(r.error().Message(), "send markdown failed: chat not found");
  // This chat still has a remembered request id, so the call takes the reply path; the different
  // error prefix tells it from the plain send above.
  r = a->Reply(base::Background(), {.ChatID = "u1", .Text = "x"});
  EXPECT_EQ(r.error().Message(), "reply markdown failed: chat not found");

  // Logout forgets the remembered request ids; without settings there is no owner either.
  ASSERT_TRUE(a->Logout(base::Background()).has_value());
  // The link is closed by now as well, yet the missing id is what gets reported: the request is
  // checked before the connection.
  r = a->Reply(base::Background(), {.ChatID = "g1", .ChatType = "group", .Text = "x"});
  EXPECT_EQ(r.error().Message(), "invalid channel input: missing WeCom reply req_id for group message");
  r = a->SendText(base::Background(), "home", "x");
  EXPECT_EQ(r.error().Message(), "invalid channel input: no authorized WeCom conversation available");
}

TEST_F(AdapterTest, LateAnswersAreDroppedAndAReplacedConnectionFailsItsWaiters) {
  auto a = Make();
  ASSERT_TRUE(a->Connect(base::Background(), Settings()).has_value());
  fake_->Mode("reply", "hold");
  {
    // A real-time deadline, passed through the context, so it runs out without any step of the
    // fake clock.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
    auto r = a->SendText(ctx, "u1", "late");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "timed out waiting for aibot_send_msg response: context deadline exceeded");
  }
  fake_->Do({{"op", "release"}});  // its answer arrives after all and finds nobody
  fake_->Mode("reply", "answer");
  auto r = a->SendText(base::Background(), "u1", "now");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The timed-out send had used up the first number, so m-2 proves that this result belongs to the
  // second send and not to the late answer.
  EXPECT_EQ(r->MessageID, "m-2");

  fake_->Mode("reply", "hold");
  // Written by the sender thread and read only after join(), so it needs no lock.
  std::optional<base::Result<SendResult>> waiting;
  std::jthread sender([&] { waiting = a->SendText(base::Background(), "u1", "waiting"); });
  // The third send must have reached the fake before the connection is replaced; otherwise it
  // could go out on the new link or find none at all.
  ASSERT_TRUE(fake_->WaitFrame("aibot_send_msg", 3));
  // Empty settings reuse the stored ones, and the new connection fails whoever still waits on the
  // old one.
  ASSERT_TRUE(a->Connect(base::Background(), "").has_value());
  sender.join();
  ASSERT_FALSE(waiting->has_value());
  EXPECT_EQ(waiting->error().Message(), "WeCom websocket replaced");

  ASSERT_TRUE(a->Disconnect(base::Background()).has_value());
  r = a->SendText(base::Background(), "u1", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNotConnected()));
  EXPECT_EQ(r.error().Message(), "channel not connected: WeCom websocket is not connected");
}

TEST_F(AdapterTest, CallbackMediaAreStoredOrSkippedInOrder) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // Only /img.png is registered, so the quoted file at /gone below gets a 404 from the fake.
  fake_->Do({{"op", "media"}, {"path", "/img.png"}, {"b64", vault::Base64Encode(png)}});
  const std::string host = "http://media.example.com:" + std::to_string(fake_->Port());
  auto a = Make();
  ASSERT_TRUE(a->Connect(base::Background(), Settings()).has_value());
  fake_->Push(Callback("aibot_msg_callback", "r1",
                       R"({"msgid":"m1","from":{"userid":"u1"},"msgtype":"image","image":{"url":")" + host +
                           R"(/img.png"},"quote":{"msgtype":"file","file":{"url":")" + host +
                           R"(/gone","filename":"q.pdf"}}})"));
  fake_->Push(Callback("aibot_msg_callback", "r2",
                       R"({"msgid":"m2","from":{"userid":"u1"},"msgtype":"image","image":{"url":"http://127.0.0.1:)" +
                           std::to_string(fake_->Port()) + R"(/img.png"}})"));
  // Names from the platform never leave the media folder.
  fake_->Push(Callback("aibot_msg_callback", "r5",
                       R"({"msgid":"m5","from":{"userid":"../../up"},"file":{"base64":"aGk=","filename":"../../../etc/x.txt"}})"));
  auto events = WaitEvents(3);
  std::map<std::string, BotInboundEvent> by_msg;
  for (const auto& ev : events) by_msg[ev.MessageID] = ev;
  // The message's own image comes first and the quoted file second. A failed download keeps its
  // place as a skipped entry with a reason.
  const auto& m1 = by_msg.at("m1").Media;
  ASSERT_EQ(m1.size(), 2u);
  EXPECT_EQ(by_msg.at("m1").Text, "");
  EXPECT_EQ(m1[0].Kind, "image");
  EXPECT_FALSE(m1[0].Skipped);
  EXPECT_EQ(m1[0].MimeType, "image/png");
  EXPECT_EQ(m1[0].Path.find(dir_.Path() + "/wecom/bot-1-u1/"), 0u) << m1[0].Path;
  // The +1 drops the slash too, leaving a path relative to the temporary folder.
  EXPECT_EQ(dir_.ReadFile(m1[0].Path.substr(dir_.Path().size() + 1)), png);
  EXPECT_EQ(m1[1].Kind, "file");
  EXPECT_EQ(m1[1].Name, "q.pdf");
  EXPECT_TRUE(m1[1].Skipped);
  EXPECT_EQ(m1[1].SkipReason, "download media HTTP 404");
  const auto& m2 = by_msg.at("m2").Media;
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_TRUE(m2[0].Skipped);
  // Without a file name the attachment is named after its kind.
  EXPECT_EQ(m2[0].Name, "image");
  EXPECT_TRUE(m2[0].SkipReason.starts_with("SSRF blocked (private or restricted IP)")) << m2[0].SkipReason;

  const auto& m5 = by_msg.at("m5").Media;
  ASSERT_EQ(m5.size(), 1u);
  // Slashes in the sender id become underscores, so ../../up turns into .._.._up, a single folder
  // name. Of the file name just the last part is kept: ../../../etc/x.txt gives x.txt.
  EXPECT_EQ(m5[0].Path.find(dir_.Path() + "/wecom/bot-1-.._.._up/"), 0u) << m5[0].Path;
  EXPECT_EQ(m5[0].Name, "x.txt");

  // Without a media folder a media-only message never reaches the handler.
  a.reset();
  auto b = Make({}, false);
  ASSERT_TRUE(b->Connect(base::Background(), Settings()).has_value());
  fake_->Push(Callback("aibot_msg_callback", "r3",
                       R"({"msgid":"m3","from":{"userid":"u1"},"image":{"url":")" + host + R"(/img.png"}})"));
  fake_->Push(Callback("aibot_msg_callback", "r4", R"({"msgid":"m4","from":{"userid":"u1"},"text":{"content":"t"}})"));
  // The text message is pushed after the one with media and makes the fourth event of the test.
  // The reset then joins every task, so a delivered m3 would show up as a fifth.
  WaitEvents(4);
  b.reset();
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_.back().MessageID, "m4");
}

// The bot's answer is asked before any media is fetched: a message it does not answer requests
// nothing and saves nothing, and still reaches the handler as before.
TEST_F(AdapterTest, MediaOfACallbackTheBotDoesNotAnswerAreNeverFetched) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // Both paths are registered, so a wrong fetch of /blocked.png would succeed and be logged, not
  // hide behind a 404.
  for (const char* path : {"/img.png", "/blocked.png"}) {
    fake_->Do({{"op", "media"}, {"path", path}, {"b64", vault::Base64Encode(png)}});
  }
  const std::string host = "http://media.example.com:" + std::to_string(fake_->Port());
  // Declared before the adapter, so it outlives the callback tasks that append to it.
  std::vector<BotInboundEvent> asked;
  answers_ = [&](const base::Context&, const BotInboundEvent& ev) {
    // Callbacks run side by side, so the list is guarded by the fixture's lock.
    std::lock_guard lock(mu_);
    asked.push_back(ev);
    return ev.SenderID != "blocked";
  };
  auto a = Make();
  ASSERT_TRUE(a->Connect(base::Background(), Settings()).has_value());
  struct Case {
    const char* name;
    std::string sender, body;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"blocked image link", "blocked", R"("msgtype":"image","image":{"url":")" + host + R"(/blocked.png"})", false},
      {"blocked inline file", "blocked", R"("file":{"base64":"aGk=","filename":"x.txt"})", false},
      {"blocked quote of an image", "blocked",
       R"("text":{"content":"see"},"quote":{"msgtype":"image","image":{"url":")" + host + R"(/blocked.png"}})",
       false},
      {"allowed image link", "u1", R"("msgtype":"image","image":{"url":")" + host + R"(/img.png"})", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each message needs an id of its own, or the duplicate check would drop all but the first.
    const std::string id = "m" + std::to_string(i);
    fake_->Push(Callback("aibot_msg_callback", "r" + std::to_string(i),
                         R"({"msgid":")" + id + R"(","from":{"userid":")" + cases[i].sender + R"("},)" +
                             cases[i].body + "}"));
  }
  std::map<std::string, BotInboundEvent> by_msg;
  for (const auto& ev : WaitEvents(cases.size())) by_msg[ev.MessageID] = ev;
  ASSERT_EQ(by_msg.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const BotInboundEvent& ev = by_msg["m" + std::to_string(i)];
    EXPECT_EQ(ev.BotID, "bot-1") << c.name;
    ASSERT_EQ(ev.Media.size(), 1u) << c.name;
    const MediaAttachment& m = ev.Media[0];
    EXPECT_EQ(m.Skipped, !c.fetched) << c.name;
    EXPECT_EQ(m.Path.empty(), !c.fetched) << c.name;
    if (!c.fetched) {
      // The attachment is still listed, so the handler can see that there was one and why it has
      // no path.
      EXPECT_EQ(m.SkipReason, "not fetched: the bot does not answer this message") << c.name;
    }
  }
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(asked.size(), cases.size());
    for (const BotInboundEvent& ev : asked) {
      EXPECT_EQ(ev.BotID, "bot-1");
      EXPECT_FALSE(ev.SenderID.empty());
      // The question comes before the media are handled, so the event it is given has none yet.
      EXPECT_TRUE(ev.Media.empty());
    }
  }
  // The fake logs requests in order: the first it saw was the allowed one's.
  auto first = fake_->WaitEvent("media");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("path").as_string(), "/img.png");
  EXPECT_EQ(fake_->Events("media"), 1);
  // Not even the sender's folder is made, which also covers the inline file: that one needs no
  // request, so the fake's log could not show it.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/wecom/bot-1-blocked"));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/wecom/bot-1-u1"));
}

// One stranger's frame of 5,000 inline images saves a message's share and names the rest as
// skipped; the owner's saved image stays.
TEST_F(AdapterTest, AFrameOfManyAttachmentsSavesAShareAndEvictsNobodysElse) {
  const std::string png = vault::Base64Encode(std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  auto a = Make();
  ASSERT_TRUE(a->Connect(base::Background(), Settings()).has_value());
  fake_->Push(Callback("aibot_msg_callback", "r1",
                       R"({"msgid":"m1","from":{"userid":"owner"},"msgtype":"image","image":{"base64":")" + png + R"("}})"));
  auto first = WaitEvents(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].Media.size(), 1u);
  // Kept to check at the end that the flood from another sender did not push this file out.
  const std::string owners = first[0].Media[0].Path;
  ASSERT_FALSE(owners.empty());
  std::string items;
  for (int i = 0; i < 5000; ++i) {
    items += std::string(i == 0 ? "" : ",") + R"({"msgtype":"image","image":{"base64":")" + png + R"("}})";
  }
  fake_->Push(Callback("aibot_msg_callback", "r2",
                       R"({"msgid":"m2","from":{"userid":"stranger"},"msgtype":"mixed","mixed":{"msg_item":[)" + items +
                           "]}}"));
  auto events = WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  const auto& media = events[1].Media;
  // The limit is 20 saved files per message: 20 entries plus one that sums up the rest make 21,
  // and 5,000 - 20 gives the 4980 in its name.
  ASSERT_EQ(media.size(), kMaxSavedAttachmentsPerMessage + 1);
  for (std::size_t i = 0; i < kMaxSavedAttachmentsPerMessage; ++i) EXPECT_FALSE(media[i].Skipped) << i;
  EXPECT_TRUE(media.back().Skipped);
  EXPECT_EQ(media.back().Name, "4980 more attachments");
  EXPECT_TRUE(std::filesystem::exists(owners));
  std::size_t saved = 0;
  // Counts the files on disk in the stranger's folder, as the list alone would not show files that
  // were saved and left out of it.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(media[0].Path).parent_path())) {
    saved += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(saved, kMaxSavedAttachmentsPerMessage);
}

TEST_F(AdapterTest, SlowHandlersNeverHoldUpReadingOrReplies) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::size_t started = 0;
  auto a = Make();
  // Replaces the fixture's recorder, so events_ stays empty here. Each handler blocks until the
  // test opens the gate, and the wait releases mu so that the others can get in.
  a->SetBotInboundHandler([&](const base::Context&, const BotInboundEvent&) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  ASSERT_TRUE(a->Connect(base::Background(), Settings()).has_value());
  const std::size_t n = 80;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    fake_->Push(Callback("aibot_msg_callback", "r" + id,
                         R"({"msgid":"m)" + id + R"(","from":{"userid":"u1"},"text":{"content":"x"}})"));
  }
  {
    std::unique_lock lock(mu);
    // All 80 handlers must be inside at the same moment, so they cannot be sharing a smaller fixed
    // set of threads or running on the read task.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started == n; })) << started;
  }
  // The reply needs its answer to be read from the socket, which shows that reading goes on while
  // every handler is stuck.
  auto r = a->Reply(base::Background(), {.ChatID = "u1", .Text = "while they wait"});
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // The guard is declared after the adapter, so it is released first at the end of the test. The
  // adapter's destructor waits for the handlers, and they need mu to wake up and return.
  std::lock_guard lock(mu);
  open = true;
  cv.notify_all();
}

}  // namespace
}  // namespace molvek::channels::wecom
