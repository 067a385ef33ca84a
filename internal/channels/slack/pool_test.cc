/*
 * Runs the pool against a fake Slack server, so connects, reports and errors go through the real
 * adapter. The fixture starts the fake first and builds the pool on its URL; Reports records each
 * snapshot with the thread that delivered it, and the fake's counters show whether a connection
 * was really made. A base::Status is true on success, so ASSERT_FALSE(r.Err) expects a failure.
 */
#include "internal/channels/slack/pool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/channels/slack/fake_slack_test_util.h"

namespace molvek::channels::slack {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::EventsEnvelope;
using testing::FakeSlack;
using testing::Message;
namespace json = boost::json;

// Every snapshot the pool reports, with the thread that reported it.
class Reports : public testing::Log<std::pair<BotStatusSnapshot, std::thread::id>> {
 public:
  std::function<void(const BotStatusSnapshot&)> Callback() {
    // Captures this, so a Reports must outlive the pool that was given its callback.
    return [this](const BotStatusSnapshot& s) { Add({s, std::this_thread::get_id()}); };
  }
  void SetStatusHook(std::function<void(const BotStatusSnapshot&)> h) {
    // The wrapper is installed even for a null h and then does nothing, so SetStatusHook(nullptr)
    // switches the hook off.
    SetHook([h = std::move(h)](const auto& entry) {
      if (h) h(entry.first);
    });
  }
  // "bot status" per report.
  std::vector<std::string> Words() {
    std::vector<std::string> out;
    for (const auto& [s, t] : All()) out.push_back(s.BotID + " " + s.Status);
    return out;
  }
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeSlack::Start();
    ASSERT_TRUE(fake_);
    PoolOptions o;
    o.OnStatus = reports_.Callback();
    // The leading blank makes the tests cover the trimming in the pool's constructor too; StartBot
    // compares the adapter's root with the unpadded URL.
    o.APIBaseURL = " " + fake_->APIURL();
    o.ConnectTimeout = 5s;
    pool_ = NewPool(std::move(o));
  }

  static Config Tokens(std::string owner = "") {
    Config c;
    c.AppToken = "xapp-test";
    c.BotToken = "xoxb-test";
    c.OwnerUserID = owner;
    return c;
  }

  // Members are destroyed in reverse order: pool_ has to be declared after the fake, the reports
  // and the events, because its adapters may still call into them while they shut down.
  std::unique_ptr<FakeSlack> fake_;
  Reports reports_;
  EventLog events_;
  std::unique_ptr<Pool> pool_;
  const base::Context ctx_ = base::Background();
};

TEST_F(PoolTest, StartBot) {
  auto r = pool_->StartBot(ctx_, "  ", Tokens());
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(base::Is(r.Err.error(), ErrInvalidInput()));
  EXPECT_EQ(r.Err.error().Message(), "invalid channel input: bot_id is required");
  EXPECT_EQ(r.Snapshot.Status, "");

  auto [done, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the adapter is not even created; the rollback of a running
  // connect has its own test below.
  cancel();
  r = pool_->StartBot(done, "bot-a", Tokens());
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(base::Is(r.Err.error(), base::ErrCanceled()));
  EXPECT_EQ(pool_->Adapter("bot-a"), nullptr);

  r = pool_->StartBot(ctx_, " bot-a ", Tokens(" UO "));
  ASSERT_TRUE(r.Err) << r.Err.error().Message();
  EXPECT_TRUE(r.Snapshot.Connected && r.Snapshot.Enabled);
  EXPECT_EQ(r.Snapshot.BotID, "bot-a");
  EXPECT_EQ(r.Snapshot.OwnerUserID, "UO");
  auto a = pool_->Adapter("bot-a ");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Config().APIBaseURL, fake_->APIURL());  // the pool's root
  // Exactly two entries also prove that the two refused starts above reported nothing.
  EXPECT_EQ(reports_.Words(), (std::vector<std::string>{"bot-a connecting", "bot-a connected"}));

  // A failed connect keeps the adapter, in "error".
  Config wrong = Tokens();
  wrong.BotToken = "xoxb-wrong";
  r = pool_->StartBot(ctx_, "bot-b", wrong);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Snapshot.Status, "error");
  // Slack answers a failed Web API call with HTTP 200 and names the error in the body, hence the
  // 200 next to invalid_auth.
  EXPECT_EQ(r.Snapshot.Error, "slack api auth.test failed: invalid_auth (http 200)");
  EXPECT_NE(pool_->Adapter("bot-b"), nullptr);
}

// A start whose context ends during the connect leaves nothing behind.
TEST_F(PoolTest, CancelledStartIsRolledBack) {
  // The acknowledgement of an envelope before "hello" shows the start is waiting for it.
  fake_->Set({{"hello", false}, {"preHello", json::parse(R"([{"envelope_id":"P1","type":"slash_commands"}])")}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  BotResult r;
  std::jthread start([&, c = ctx] { r = pool_->StartBot(c, "bot-a", Tokens()); });
  ASSERT_TRUE(fake_->WaitEvent("ack", "envelope_id", "P1"));
  cancel();
  // r is written by the thread, so it may be read only after the join.
  start.join();
  ASSERT_FALSE(r.Err);
  // The connect itself failed here, so its error is returned in place of the bare context error.
  EXPECT_EQ(r.Err.error().Message(), "slack socket wait hello: context canceled");
  EXPECT_EQ(r.Snapshot.Status, "disconnected");
  EXPECT_EQ(pool_->Adapter("bot-a"), nullptr);

  // Connected just before the context ended: the context's own error.
  fake_->Set({{"hello", true}, {"preHello", json::array()}});
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  // The context is cancelled from inside the "connected" report, when the connect has succeeded
  // but Connect has not yet returned. That reaches the branch where StartBot swaps in the
  // context's error.
  reports_.SetStatusHook([c = cancel2](const BotStatusSnapshot& s) {
    if (s.Status == "connected") c();
  });
  r = pool_->StartBot(ctx2, "bot-a", Tokens());
  reports_.SetStatusHook(nullptr);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(base::Is(r.Err.error(), base::ErrCanceled()));
  EXPECT_EQ(r.Snapshot.Status, "disconnected");
  EXPECT_EQ(pool_->Adapter("bot-a"), nullptr);
  // The aborted first attempt used connection 1; this shows that the rollback closed the second
  // socket as well.
  ASSERT_TRUE(fake_->WaitEvent("ws-closed", "conn", 2));
}

TEST_F(PoolTest, SyncBot) {
  ASSERT_TRUE(pool_->StartBot(ctx_, "bot-a", Tokens()).Err);
  // A connect calls apps.connections.open once, so the difference around a sync tells a reconnect
  // (1) from a kept adapter (0).
  auto opens = [&] { return fake_->Count("http", "method", "apps.connections.open"); };
  struct Case {
    const char* name;
    std::function<Config()> cfg;
    bool reconnects;
  };
  // The cases run in order on one adapter, each against the settings the earlier ones left. The
  // last has no root, which matches the slashed root of the case before, so only the token can
  // cause its reconnect.
  const std::vector<Case> cases = {
      {"same tokens", [] { return Tokens(); }, false},
      {"same tokens with blanks and no root",
       [] {
         Config c = Tokens();
         c.BotToken = " xoxb-test ";
         return c;
       },
       false},
      {"same root", [&] { Config c = Tokens(); c.APIBaseURL = " " + fake_->APIURL(); return c; }, false},
      {"new API root", [&] { Config c = Tokens(); c.APIBaseURL = fake_->APIURL() + "/"; return c; }, true},
      {"new bot token", [] { Config c = Tokens(); c.BotToken = "xoxb-new"; return c; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config cfg = c.cfg();
    // The fake must accept the case's token before the sync, or the reconnect with "xoxb-new"
    // would fail auth.test.
    fake_->Set({{"botToken", std::string(base::TrimSpace(cfg.BotToken))}});
    const auto before = opens();
    auto r = pool_->SyncBot(ctx_, "bot-a", &cfg, true);
    ASSERT_TRUE(r.Err) << r.Err.error().Message();
    EXPECT_TRUE(r.Snapshot.Connected);
    EXPECT_EQ(opens() - before, c.reconnects ? 1u : 0u);
  }

  // Disabled: stopped and kept; no config: removed.
  const Config cfg = pool_->Adapter("bot-a")->Config();
  auto r = pool_->SyncBot(ctx_, "bot-a", &cfg, false);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Snapshot.Status, "disconnected");
  EXPECT_FALSE(r.Snapshot.Enabled);
  EXPECT_NE(pool_->Adapter("bot-a"), nullptr);
  Config half = cfg;
  half.AppToken = "";
  // With one token missing HasCredentials() is false, so enabled = true still leads to StopBot.
  EXPECT_EQ(pool_->SyncBot(ctx_, "bot-a", &half, true).Snapshot.Status, "disconnected");
  r = pool_->SyncBot(ctx_, "bot-a", nullptr, true);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(pool_->Adapter("bot-a"), nullptr);
  EXPECT_FALSE(pool_->SyncBot(ctx_, " ", &cfg, true).Err);
}

TEST_F(PoolTest, StopRemoveStatusAndList) {
  EXPECT_EQ(pool_->StopBot(ctx_, " ghost ").Status, "disconnected");
  EXPECT_EQ(reports_.Words(), (std::vector<std::string>{"ghost disconnected"}));
  reports_.Clear();
  EXPECT_EQ(pool_->Remove(ctx_, "ghost").Status, "disconnected");
  EXPECT_EQ(reports_.Words(), (std::vector<std::string>{"ghost disconnected"}));

  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(pool_->StartBot(ctx_, id, Tokens()).Err);
  std::vector<std::string> order;
  for (const auto& s : pool_->ListStatuses()) order.push_back(s.BotID);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

  auto stopped = pool_->StopBot(ctx_, "a");
  EXPECT_EQ(stopped.Status, "disconnected");
  EXPECT_FALSE(stopped.Enabled);
  EXPECT_NE(pool_->Adapter("a"), nullptr);

  // A bot with an adapter is reported twice: by its logout and by the pool.
  reports_.Clear();
  EXPECT_EQ(pool_->Remove(ctx_, "b").Status, "disconnected");
  EXPECT_EQ(reports_.Words(), (std::vector<std::string>{"b disconnected", "b disconnected"}));
  EXPECT_EQ(pool_->Adapter("b"), nullptr);

  const Config configured = Tokens(" UOWN ");
  auto s = pool_->Status("nobody", &configured, true);
  EXPECT_EQ(s.Status, "disconnected");
  EXPECT_TRUE(s.Configured && s.Enabled);
  EXPECT_EQ(s.OwnerUserID, "UOWN");
  s = pool_->Status("nobody", nullptr, false);
  EXPECT_FALSE(s.Configured || s.Enabled);
  s = pool_->Status("c", &configured, false);
  EXPECT_TRUE(s.Connected && s.Configured);
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.OwnerUserID, "UOWN");
  // Without saved settings the false argument is ignored and the adapter's own Enabled shows.
  EXPECT_TRUE(pool_->Status("c", nullptr, false).Enabled);
}

TEST_F(PoolTest, TestCredentials) {
  const auto opens = fake_->Count("ws-open");
  struct Case {
    const char* name;
    std::string bot, app, root;
    std::string want_error;
    bool socket_mode;
    bool identified;
  };
  // A blank app token stops after auth.test, and with a wrong app token the bot is still
  // identified. The last case points at a loopback port where the request fails, which proves that
  // a given root replaces the pool's; errors are compared by their start because the rest of that
  // one depends on the transport.
  const std::vector<Case> cases = {
      {"bot token only", "xoxb-test", " ", "", "", false, true},
      {"both", "xoxb-test", "xapp-test", "", "", true, true},
      {"wrong app token", "xoxb-test", "xapp-wrong", "", "slack api apps.connections.open failed: invalid_auth (http 200)",
       false, true},
      {"wrong bot token", "xoxb-wrong", "xapp-test", "", "slack api auth.test failed: invalid_auth (http 200)", false,
       false},
      {"override root", "xoxb-test", "", "http://127.0.0.1:1/api", "slack request auth.test: ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pool_->TestCredentials(ctx_, c.bot, c.app, c.root);
    EXPECT_EQ(r.SocketMode, c.socket_mode);
    EXPECT_EQ(r.Auth.UserID, c.identified ? "UBOT" : "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.Err) << r.Err.error().Message();
    } else {
      ASSERT_FALSE(r.Err);
      EXPECT_TRUE(r.Err.error().Message().starts_with(c.want_error)) << r.Err.error().Message();
    }
  }
  EXPECT_EQ(fake_->Count("ws-open"), opens);
}

TEST_F(PoolTest, InboundHandlerAndReset) {
  ASSERT_TRUE(pool_->StartBot(ctx_, "x", Tokens()).Err);
  // Set after the start, so the message arrives only if the pool passes the handler on to adapters
  // it already holds.
  pool_->SetInboundHandler(events_.Handler());
  fake_->Send(EventsEnvelope("E1", Message("C1", "1.1", "U1", "hi")));
  EXPECT_EQ(events_.Wait(1)[0].BotID, "x");

  for (const char* id : {"y", "z"}) ASSERT_TRUE(pool_->StartBot(ctx_, id, Tokens()).Err);
  reports_.Clear();
  ASSERT_TRUE(pool_->Reset(ctx_));
  const auto all = reports_.All();
  // One report per bot: unlike Remove, Reset adds none of its own to those of the logouts.
  ASSERT_EQ(all.size(), 3u);
  std::set<std::thread::id> threads;
  std::set<std::string> bots;
  for (const auto& [s, t] : all) {
    EXPECT_EQ(s.Status, "disconnected");
    threads.insert(t);
    bots.insert(s.BotID);
  }
  EXPECT_EQ(bots, (std::set<std::string>{"x", "y", "z"}));
  // A thread id may be reused once its thread is joined; the three ids are distinct because Reset
  // joins none before all have been started.
  EXPECT_EQ(threads.size(), 3u);  // one task per logout
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  for (const char* id : {"x", "y", "z"}) EXPECT_EQ(pool_->Adapter(id), nullptr);
  EXPECT_TRUE(pool_->ListStatuses().empty());
  EXPECT_TRUE(pool_->StartBot(ctx_, "x", Tokens()).Err);  // still usable
}

}  // namespace
}  // namespace molvek::channels::slack
