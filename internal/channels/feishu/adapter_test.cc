#include "internal/channels/feishu/adapter.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/signal.h"
#include "internal/channels/feishu/fake_platform_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels::feishu {
namespace {

using namespace std::chrono_literals;
using Report = FakePlatform::Report;

// Records every status the adapter reports, and every inbound event.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<BotStatusSnapshot> statuses;
  std::vector<BotInboundEvent> events;

  BotStatusObserver Observer() {
    return [this](const std::string&, const BotStatusSnapshot& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
      cv.notify_all();
    };
  }
  BotInboundHandler Handler() {
    return [this](const base::Context&, const BotInboundEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // Waits for the nth status with this word.
  bool WaitStatus(std::string_view word, std::size_t nth = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return CountLocked(word) >= nth; });
  }
  std::size_t Count(std::string_view word) {
    std::lock_guard lock(mu);
    return CountLocked(word);
  }
  std::vector<std::string> Words() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(s.Status);
    return out;
  }
  std::size_t Events() {
    std::lock_guard lock(mu);
    return events.size();
  }

 private:
  std::size_t CountLocked(std::string_view word) {
    std::size_t n = 0;
    for (const auto& s : statuses) n += s.Status == word ? 1 : 0;
    return n;
  }
};

std::string ConfigJSON(const FakePlatform& fake) {
  return R"({"app_id":" cli_a1 ","app_secret":"sec-shh","api_base_url":")" + fake.Base() + R"("})";
}

std::string HeaderOf(const boost::json::object& frame, std::string_view key) {
  for (const auto& h : frame.at("headers").as_array()) {
    if (h.as_array()[0].as_string() == key) return std::string(h.as_array()[1].as_string());
  }
  return {};
}

bool IsFrameOfType(const Report& r, std::string_view type, std::int64_t method) {
  return r.at("ev") == "frame" && r.at("frame").at("method").to_number<std::int64_t>() == method &&
         HeaderOf(r.at("frame").as_object(), "type") == type;
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  }
  void ConnectOK() {
    adapter = NewBotAdapter(" bot-1 ", dir.Path(), rec.Handler(), rec.Observer(), clock);
    ASSERT_TRUE(adapter->Connect(base::Background(), ConfigJSON(fake)));
    ASSERT_TRUE(fake.WaitFor([](const Report& r) { return r.at("ev") == "ws_open"; }));
  }
  void TearDown() override {
    if (adapter) adapter->Disconnect(base::Background());
  }

  testutil::FakeClock clock;
  testutil::TempDir dir;
  Recorder rec;
  FakePlatform fake;
  std::shared_ptr<Adapter> adapter;
};

TEST_F(AdapterTest, ConnectsAndAnswersPings) {
  ConnectOK();
  EXPECT_EQ(rec.Words(), (std::vector<std::string>{"connecting", "connected"}));
  const BotStatusSnapshot s = adapter->BotStatus();
  EXPECT_EQ(s.BotID, "bot-1");
  EXPECT_TRUE(s.Connected);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.AppID, "cli_a1");
  EXPECT_EQ(s.BotOpenID, "ou_bot");
  EXPECT_EQ(s.BotName, "Molvek Bot");
  EXPECT_EQ(s.Domain, "feishu");
  auto json = base::ToJSON(s);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("sec-shh"), std::string::npos);

  // The endpoint request carries the app's credentials and the locale header.
  auto ep = fake.WaitFor([](const Report& r) { return FakePlatform::IsHTTP(r, "/callback/ws/endpoint"); });
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->at("body"), R"({"AppID":"cli_a1","AppSecret":"sec-shh"})");
  EXPECT_EQ(ep->at("locale"), "zh");

  fake.Send(R"({"seq_id":7,"log_id":9,"service":3,"method":0,"headers":[["type","ping"]]})");
  auto pong = fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "pong", 0); });
  ASSERT_TRUE(pong);
  const auto& f = pong->at("frame").as_object();
  EXPECT_EQ(f.at("seq_id"), "7");
  EXPECT_EQ(f.at("log_id"), "9");
  EXPECT_EQ(f.at("service").to_number<int>(), 3);
  EXPECT_EQ(f.at("headers").as_array().size(), 1u);
  EXPECT_EQ(f.at("payload"), "");

  // Own pings every 120 s (the endpoint's interval), numbered from 1.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(120s);
  auto ping = fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "ping", 0); });
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->at("frame").at("seq_id"), "1");
}

// The platform's own client, fed the same event frame, answers an ack that molvek's matches
// field by field (biz_rt is a time: only its presence at the end is compared).
TEST_F(AdapterTest, AcksLikeTheOfficialClient) {
  auto lines = RunNodeLines("sdk_ws.mjs");
  ASSERT_TRUE(lines);
  boost::json::object sdk_ack;
  bool delivered = false;
  for (const auto& obj : *lines) {
    if (obj.contains("frame") && obj.at("frame").at("method").to_number<int>() == 1) sdk_ack = obj.at("frame").as_object();
    if (obj.contains("delivered")) delivered = obj.at("delivered") == "om_1";
  }
  ASSERT_FALSE(sdk_ack.empty());
  EXPECT_TRUE(delivered);

  ConnectOK();
  fake.Command(R"({"cmd":"send_event"})");
  auto ack = fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "event", 1); });
  ASSERT_TRUE(ack);
  const auto& mine = ack->at("frame").as_object();
  for (std::string_view key : {"seq_id", "log_id", "service", "method", "payload_encoding", "payload_type", "payload",
                               "log_id_new"}) {
    EXPECT_EQ(mine.at(key), sdk_ack.at(key)) << key;
  }
  EXPECT_EQ(mine.at("payload"), R"({"code":200})");
  const auto& mh = mine.at("headers").as_array();
  const auto& sh = sdk_ack.at("headers").as_array();
  ASSERT_EQ(mh.size(), sh.size());
  for (std::size_t i = 0; i < mh.size(); ++i) {
    EXPECT_EQ(mh[i].as_array()[0], sh[i].as_array()[0]) << i;
    if (mh[i].as_array()[0] == "biz_rt") continue;
    EXPECT_EQ(mh[i].as_array()[1], sh[i].as_array()[1]) << i;
  }
  EXPECT_EQ(mh.back().as_array()[0], "biz_rt");
  EXPECT_EQ(mh.back().as_array()[1], "0");

  std::unique_lock lock(rec.mu);
  ASSERT_TRUE(rec.cv.wait_for(lock, 20s, [&] { return !rec.events.empty(); }));
  const BotInboundEvent& e = rec.events[0];
  EXPECT_EQ(e.BotID, "bot-1");
  EXPECT_EQ(e.ChatID, "oc_team");
  EXPECT_EQ(e.ChatType, "group");
  EXPECT_EQ(e.ChatName, "Team Room");
  EXPECT_EQ(e.MessageID, "om_1");
  EXPECT_EQ(e.Text, "hello there");
  EXPECT_TRUE(e.BotMentioned);
  EXPECT_EQ(e.SenderOpenID, "ou_alice");
  EXPECT_EQ(e.SenderName, "Alice");
  EXPECT_EQ(e.SenderID.UnionID, "on_alice");
}

TEST_F(AdapterTest, FragmentsAndFrameKinds) {
  ConnectOK();
  const std::string event =
      R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":{"message_id":"om_f",)"
      R"("chat_id":"oc_p","chat_type":"p2p","message_type":"text","content":"{\"text\":\"split\"}"}}})";
  const std::size_t cut = event.find("\"chat_id\"");
  const std::string p0 = event.substr(0, cut), p1 = event.substr(cut);
  auto send_part = [&](int seq, const std::string& payload, std::string_view id) {
    boost::json::object cmd{{"cmd", "send_event"}, {"payload", payload}};
    cmd["headers"] = boost::json::array{boost::json::array{"sum", "2"}, boost::json::array{"seq", std::to_string(seq)},
                                        boost::json::array{"message_id", id}};
    fake.Command(boost::json::serialize(cmd));
  };
  // Second part first: no ack for the first one to arrive, one ack and one event after both.
  send_part(1, p1, "m-a");
  send_part(0, p0, "m-a");
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "event", 1); }));
  {
    std::unique_lock lock(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(lock, 20s, [&] { return rec.events.size() == 1; }));
    EXPECT_EQ(rec.events[0].Text, "split");
    EXPECT_EQ(rec.events[0].ChatType, "p2p");
  }
  EXPECT_EQ(fake.Count([](const Report& r) { return IsFrameOfType(r, "event", 1); }), 1u);

  // A second part 31 s after its first finds the buffer swept: never an event.
  send_part(0, p0, "m-b");
  // Frames are handled in order: once this ping's pong is back, the first part is stored.
  fake.Send(R"({"seq_id":4,"method":0,"headers":[["type","ping"]]})");
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "pong", 0); }));
  clock.Advance(31s);
  send_part(1, p1, "m-b");
  // A card is acked and dropped; a frame of method 2 gets no answer.
  fake.Command(R"({"cmd":"send","frame":{"seq_id":5,"method":1,"headers":[["type","card"]],"payload":"{}"}})");
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "card", 1); }));
  fake.Command(R"({"cmd":"send","frame":{"seq_id":6,"method":2,"headers":[["type","event"]],"payload":"{}"}})");
  fake.Send(R"({"seq_id":8,"method":0,"headers":[["type","ping"]]})");
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "pong", 0); }, 2));
  EXPECT_EQ(fake.Count([](const Report& r) { return IsFrameOfType(r, "event", 1); }), 1u);
  EXPECT_EQ(rec.Events(), 1u);
}

TEST_F(AdapterTest, ReconnectsWithGrowingDelays) {
  ConnectOK();
  fake.Set(R"({"endpointFail":true})");
  fake.Drop();
  ASSERT_TRUE(rec.WaitStatus("reconnecting", 1));
  const std::vector<std::chrono::seconds> delays = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(delays[i] - 1ms);
    EXPECT_EQ(rec.Count("error"), i) << i;
    clock.Advance(1ms);
    ASSERT_TRUE(rec.WaitStatus("error", i + 1)) << i;
    ASSERT_TRUE(rec.WaitStatus("reconnecting", i + 2)) << i;
  }
  {
    std::lock_guard lock(rec.mu);
    const auto& last_error = rec.statuses[rec.statuses.size() - 2];
    EXPECT_EQ(last_error.Status, "error");
    EXPECT_EQ(last_error.Error, "feishu ws_endpoint failed (http=200 code=1000040343): endpoint refused");
  }
  // Once the platform answers again the loop reconnects.
  fake.Set(R"({"endpointFail":false})");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  ASSERT_TRUE(rec.WaitStatus("connected", 2));
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return r.at("ev") == "ws_open"; }, 2));
}

// A link on which nothing comes back for three ping intervals is ended, and pings keep
// their numbering across the reconnect.
TEST_F(AdapterTest, SilentLinkIsEnded) {
  fake.Set(R"({"silent":true,"pingInterval":30})");
  ConnectOK();
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(30s);
    ASSERT_TRUE(fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "ping", 0); }, i));
  }
  EXPECT_EQ(rec.Count("reconnecting"), 0u);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  ASSERT_TRUE(rec.WaitStatus("reconnecting"));
  EXPECT_EQ(fake.Count([](const Report& r) { return IsFrameOfType(r, "ping", 0); }), 2u);
  fake.Set(R"({"silent":false})");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(2s);
  ASSERT_TRUE(rec.WaitStatus("connected", 2));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  auto ping = fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "ping", 0); }, 3);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->at("frame").at("seq_id"), "3");
}

// A platform's PingInterval too large for a clock is held to an hour: the link stays up and
// pings hourly instead of redialling at once.
TEST_F(AdapterTest, HugePingIntervalIsClamped) {
  fake.Set(R"({"pingInterval":9223372037})");
  ConnectOK();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(3599s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(fake.Count([](const Report& r) { return IsFrameOfType(r, "ping", 0); }), 0u);
  clock.Advance(1s);
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return IsFrameOfType(r, "ping", 0); }, 1));
  EXPECT_EQ(rec.Count("reconnecting"), 0u);
  EXPECT_EQ(fake.Count([](const Report& r) { return r.at("ev") == "ws_open"; }), 1u);
}

TEST_F(AdapterTest, ConnectFailuresDisconnectAndLogout) {
  adapter = NewBotAdapter("bot-1", "", nullptr, rec.Observer(), clock);
  auto st = adapter->Connect(base::Background(), "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), channels::ErrInvalidInput()));
  EXPECT_EQ(st.error().Message(), "invalid channel input: app_id and app_secret are required");
  EXPECT_EQ(adapter->BotStatus().Status, "error");
  EXPECT_EQ(adapter->BotStatus().Error, "App ID or App Secret is empty");
  auto bad = adapter->Connect(base::Background(), "{nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("invalid channel input: invalid feishu config: ", 0), 0u);
  EXPECT_EQ(rec.statuses.size(), 1u);

  ASSERT_TRUE(adapter->Connect(base::Background(), ConfigJSON(fake)));
  fake.Set(R"({"endpointFail":true})");
  auto failed = adapter->Connect(base::Background(), ConfigJSON(fake));
  ASSERT_FALSE(failed);
  EXPECT_EQ(rec.Words().back(), "error");
  EXPECT_TRUE(adapter->APIClient());  // the earlier connect's client stays

  adapter->Disconnect(base::Background());
  EXPECT_TRUE(adapter->APIClient());
  EXPECT_FALSE(adapter->BotStatus().Enabled);
  EXPECT_TRUE(adapter->BotStatus().Configured);
  adapter->Logout(base::Background());
  auto api = adapter->APIClient();
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().Message(), "channel not connected");
  EXPECT_FALSE(adapter->BotStatus().Configured);
}

// Overlapping connects leave exactly one connection loop behind.
// A handler on the adapter's own loop that lets go of the last owner, with or without
// disconnecting first: the loop ends and the adapter is freed once the loop is done with it.
// No weak reference is kept, so the sanitizer sees the freed adapter if the loop still uses it.
TEST_F(AdapterTest, HandlerDroppingItsAdapterEndsTheLoop) {
  // Holds the signal's own state: the test's signal may be gone by the time Close returns here.
  struct Gone {
    explicit Gone(base::Signal s) : signal(std::move(s)) {}
    ~Gone() { signal.Close(); }
    base::Signal signal;
  };
  for (const bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "disconnect, then drop" : "drop only");
    const std::size_t closes = fake.Count([](const Report& r) { return r.at("ev") == "ws_close"; });
    base::Signal gone;
    std::mutex mu;
    std::shared_ptr<Adapter> held = NewBotAdapter("bot-1", dir.Path(), nullptr, rec.Observer(), clock);
    held->SetBotInboundHandler([&mu, &held, disconnect, g = std::make_shared<Gone>(gone)](
                                   const base::Context&, const BotInboundEvent&) {
      std::shared_ptr<Adapter> owner;
      {
        std::lock_guard lock(mu);
        owner.swap(held);
      }
      if (owner && disconnect) owner->Disconnect(base::Background());
    });
    ASSERT_TRUE(held->Connect(base::Background(), ConfigJSON(fake)));
    fake.Command(R"({"cmd":"send_event"})");
    ASSERT_TRUE(fake.WaitFor([](const Report& r) { return r.at("ev") == "ws_close"; }, closes + 1));
    EXPECT_TRUE(gone.WaitFor(20s));
  }
}

// An observer on the loop that disconnects while a Connect elsewhere is replacing that very
// loop: the Connect waits for the loop, so the observer must not wait for the Connect.
TEST_F(AdapterTest, ObserverDisconnectDuringConnectDoesNotHang) {
  std::mutex mu;
  std::condition_variable cv;
  bool reconnecting = false;
  std::atomic<bool> in_observer{false};
  adapter = NewBotAdapter("bot-1", "", nullptr, [&](const std::string&, const BotStatusSnapshot& s) {
    if (s.Status != "reconnecting" || in_observer.exchange(true)) return;
    {
      std::lock_guard lock(mu);
      reconnecting = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(200ms);  // stages the order: the Connect below takes the lock first
    adapter->Disconnect(base::Background());
  }, clock);
  ASSERT_TRUE(adapter->Connect(base::Background(), ConfigJSON(fake)));
  fake.Drop();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return reconnecting; }));
  }
  EXPECT_TRUE(adapter->Connect(base::Background(), ConfigJSON(fake)));
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return r.at("ev") == "ws_open"; }, 2));
}

TEST_F(AdapterTest, OverlappingConnectsKeepOneLoop) {
  adapter = NewBotAdapter("bot-1", "", nullptr, rec.Observer(), clock);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] { EXPECT_TRUE(adapter->Connect(base::Background(), ConfigJSON(fake))); });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return r.at("ev") == "ws_close"; }, 3));
  adapter->Disconnect(base::Background());
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return r.at("ev") == "ws_close"; }, 4));
  EXPECT_EQ(fake.Count([](const Report& r) { return r.at("ev") == "ws_open"; }), 4u);
}

}  // namespace
}  // namespace molvek::channels::feishu
