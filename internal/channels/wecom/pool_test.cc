/*
 * Runs the pool against a local fake of the WeCom service, and checks the group policy with plain
 * tables. The PoolTest fixture builds a pool with a fake clock and a status callback that records
 * snapshots, so tests can check both what a call returns and what it reports. The lifecycle tests
 * share that pool, while the onboarding checks mostly build further pools that differ in base URL,
 * environment variable or HTTP client. The fake's event count shows whether a refused request was
 * sent at all.
 */
#include "internal/channels/wecom/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/scoped_env_test_util.h"
#include "internal/channels/wecom/wecom_fake_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels::wecom {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::WeComFake;

TEST(GroupPolicyTest, NormalizeAndAllow) {
  struct Norm {
    const char* in;
    const char* want;
  } norms[] = {{" AllowList ", "allowlist"}, {"BLACKLIST", "blacklist"}, {"admin_only", "admin_only"},
               {"Disabled\t", "disabled"},   {"", "open"},               {"whitelist", "open"},
               {"OPEN", "open"}};
  for (const Norm& n : norms) EXPECT_EQ(NormalizeGroupPolicy(n.in), n.want) << n.in;

  // The padded entries show that list values are trimmed; "U2" against the sender "u2" below shows
  // that case matters.
  const std::vector<std::string> allowed{" u1 ", "U2"}, blocked{"bad"}, admins{" boss "};
  // The rows pin the order of the checks: "boss" is refused when disabled but passes an allowlist
  // that does not name him, and an empty sender is refused by a blacklist although it is not on
  // it.
  struct Case {
    const char* policy;
    const char* sender;
    bool want;
  } cases[] = {
      {"open", "", true},           {"anything", "x", true},     {"disabled", "boss", false},
      {"admin_only", "boss", true}, {"admin_only", "u1", false}, {"allowlist", " u1 ", true},
      {"allowlist", "u2", false},   {"allowlist", "boss", true}, {"allowlist", "", false},
      {"blacklist", "bad", false},  {"blacklist", "good", true}, {"blacklist", "", false},
      {"blacklist", " boss", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowGroupMessage(c.policy, c.sender, allowed, blocked, admins), c.want) << c.policy << "/" << c.sender;
  }
  // With empty lists an allowlist admits nobody and a blacklist admits any sender with an id.
  EXPECT_FALSE(AllowGroupMessage("allowlist", "u1", {}, {}, {}));
  EXPECT_TRUE(AllowGroupMessage("blacklist", "u1", {}, {}, {}));
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = WeComFake::Start();
    ASSERT_NE(fake_, nullptr) << "node wecom fake did not start (scripts/setup installs ws)";
    // The padded MediaDir has to be trimmed by the pool. The onboarding base is a port where no
    // answer is expected, so a call that uses it fails visibly. The long heartbeat interval keeps
    // heartbeats out of the tests.
    pool_ = NewPool({.MediaDir = " " + dir_.Path() + " ",
                     .OnStatus =
                         [this](const BotStatusSnapshot& s) {
                           // Guards seen_ against a report made on a thread other than the test's.
                           std::lock_guard lock(mu_);
                           seen_.push_back(s);
                         },
                     .OnboardBaseURL = "http://127.0.0.1:1",
                     .HeartbeatInterval = 1h,
                     .Clock = &clock_});
  }
  ConnectConfig Cfg(std::string bot) {
    return ConnectConfig{.BotID = std::move(bot), .Secret = "s", .WebsocketURL = fake_->WsURL()};
  }
  // Returns a copy, so the caller can read it without holding the lock.
  std::vector<BotStatusSnapshot> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testutil::TempDir dir_;
  // Declared before pool_, which keeps a pointer to it, so the clock outlives the pool.
  testutil::FakeClock clock_;
  std::unique_ptr<WeComFake> fake_;
  std::unique_ptr<Pool> pool_;
  std::mutex mu_;
  std::vector<BotStatusSnapshot> seen_;
};

TEST_F(PoolTest, ConnectListDisconnectRemoveAndClose) {
  auto [snap, st] = pool_->Connect(base::Background(), "  ", Cfg("w"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid channel input: bot_id is required");
  {
    // Cancelled before the call, so Connect must stop before it makes an adapter.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    auto [s2, st2] = pool_->Connect(ctx, "b1", Cfg("w"));
    EXPECT_TRUE(base::Is(st2.error(), base::ErrCanceled()));
    EXPECT_EQ(pool_->Adapter("b1"), nullptr);
  }
  // The key for " b1 " is "b1", but Cfg gets the untrimmed "w- b1 ". Trimming takes off only the
  // ends, which is why "w- b1" with its inner blank is expected below.
  for (std::string id : {"b2", " b1 "}) {
    auto [s, ok] = pool_->Connect(base::Background(), id, Cfg("w-" + id));
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_TRUE(s.Enabled && s.Connected);
  }
  ASSERT_NE(pool_->Adapter("b1"), nullptr);
  // "b2" was connected first, so finding "b1" in front shows the list is ordered by id.
  auto list = pool_->ListStatuses();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].BotID, "b1");
  EXPECT_EQ(list[1].BotID, "b2");
  EXPECT_EQ(list[0].WeComBotID, "w- b1");

  BotStatusSnapshot d = pool_->Disconnect(base::Background(), "b2");
  EXPECT_EQ(d.Status, "disconnected");
  EXPECT_FALSE(d.Enabled);
  EXPECT_NE(pool_->Adapter("b2"), nullptr);  // kept

  // Disconnecting a bot without an adapter must still report exactly one snapshot, under the
  // trimmed id.
  const std::size_t before = Seen().size();
  d = pool_->Disconnect(base::Background(), " ghost ");
  EXPECT_EQ(d.BotID, "ghost");
  EXPECT_EQ(d.Status, "disconnected");
  EXPECT_EQ(d.WebsocketURL, kDefaultWebsocketURL);
  // The time comes from clock_, which this test never moves, so the exact text can be compared.
  EXPECT_EQ(d.UpdatedAt, "2026-01-02T03:04:05Z");
  ASSERT_EQ(Seen().size(), before + 1);
  EXPECT_EQ(Seen().back().BotID, "ghost");

  // There is no secret, so the snapshot is not configured, yet the ids and the URL are still
  // filled in and trimmed.
  ConnectConfig partial{.BotID = " wb9 ", .WebsocketURL = " wss://other ", .OwnerUserID = "o"};
  BotStatusSnapshot s = pool_->Status("nobody", &partial, true);
  EXPECT_FALSE(s.Configured);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.WeComBotID, "wb9");
  EXPECT_EQ(s.OwnerUserID, "o");
  EXPECT_EQ(s.WebsocketURL, "wss://other");
  // For a bot with an adapter the live id "w- b1" stays and "wb9" is ignored, while the enabled
  // argument wins although the bot is connected.
  s = pool_->Status("b1", &partial, false);
  EXPECT_EQ(s.Status, "connected");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.WeComBotID, "w- b1");

  s = pool_->Remove(base::Background(), "b1");
  EXPECT_EQ(s.Status, "disconnected");
  EXPECT_EQ(pool_->Adapter("b1"), nullptr);
  EXPECT_EQ(Seen().back().BotID, "b1");
  EXPECT_EQ(Seen().back().Status, "disconnected");

  // This also drops "b2", whose adapter was kept after its disconnect.
  ASSERT_TRUE(pool_->Close(base::Background()).has_value());
  EXPECT_TRUE(pool_->ListStatuses().empty());
  auto [again, ok] = pool_->Connect(base::Background(), "b3", Cfg("w3"));  // usable after Close
  EXPECT_TRUE(ok.has_value());
}

TEST_F(PoolTest, AConnectCancelledDuringTheHandshakeLeavesNoAdapter) {
  // The fake leaves the subscribe request unanswered, which holds Connect in the handshake until
  // it is cancelled.
  fake_->Mode("subscribe", "silent");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::pair<BotStatusSnapshot, base::Status> got;
  std::jthread t([&, c = ctx] { got = pool_->Connect(c, "b1", Cfg("w")); });
  // Without this wait the cancel could come before Connect starts and meet only its early context
  // check, not the clean-up after the handshake.
  ASSERT_TRUE(fake_->WaitFrame("aibot_subscribe"));
  cancel();
  // The join must come before got is read, as the thread writes it.
  t.join();
  ASSERT_FALSE(got.second.has_value());
  EXPECT_TRUE(base::Is(got.second.error(), base::ErrCanceled())) << got.second.error().Message();
  EXPECT_EQ(pool_->Adapter("b1"), nullptr);
  EXPECT_EQ(got.first.Status, "disconnected");
}

TEST_F(PoolTest, InboundHandlerReachesEveryAdapterAndOnboardingPicksItsBase) {
  ASSERT_TRUE(pool_->Connect(base::Background(), "b1", Cfg("w")).second.has_value());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  // Set after the connect on purpose: the handler has to reach an adapter that already exists.
  pool_->SetInboundHandler([&](const base::Context&, const BotInboundEvent& ev) {
    std::lock_guard lock(mu);
    texts.push_back(ev.BotID + ":" + ev.Text);
    cv.notify_all();
  });
  fake_->Push({{"cmd", "aibot_msg_callback"},
               {"headers", {{"req_id", "r1"}}},
               {"body", {{"msgid", "m1"}, {"from", {{"userid", "u1"}}}, {"text", {{"content", "hi"}}}}}});
  {
    std::unique_lock lock(mu);
    // The predicate covers a message that arrived before the wait began; the limit keeps a lost
    // one from hanging the test.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !texts.empty(); }));
    // The event carries the pool's id "b1", not the WeCom bot id "w" from the configuration.
    EXPECT_EQ(texts[0], "b1:hi");
  }

  fake_->Do({{"op", "onboard"}, {"path", "/ai/qc/generate"}, {"body", R"({"data":{"scode":"sc","auth_url":"a"}})"}});
  fake_->Do({{"op", "onboard"}, {"path", "/ai/qc/query_result"}, {"body", R"({"data":{"status":"waiting"}})"}});
  base::testenv::ScopedEnv env("MOLVEK_WECOM_ONBOARD_BASE_URL", "http://127.0.0.1:2");
  EXPECT_FALSE(pool_->StartOnboard(base::Background(), "").has_value());  // the pool's own base refuses
  auto configured = NewPool({.OnboardBaseURL = fake_->HTTPBase()});
  // Blanks and the trailing slash are ignored in the comparison, so this override equals the
  // configured base and is accepted although it is plain http on loopback.
  auto start = configured->StartOnboard(base::Background(), " " + fake_->HTTPBase() + "/ ");
  ASSERT_TRUE(start.has_value()) << start.error().Message();
  EXPECT_EQ(start->QRURL, fake_->HTTPBase() + "/ai/qc/gen?source=molvek&scode=sc");
  auto poll = configured->PollOnboard(base::Background(), "sc", fake_->HTTPBase());
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->Status, "waiting");

  auto env_pool = NewPool({});
  // Set after env_pool was made, which shows that the variable is read at the call and not at
  // construction.
  base::testenv::ScopedEnv env2("MOLVEK_WECOM_ONBOARD_BASE_URL", (fake_->HTTPBase() + "/").c_str());
  auto via_env = env_pool->StartOnboard(base::Background(), "");
  ASSERT_TRUE(via_env.has_value()) << via_env.error().Message();
  EXPECT_EQ(via_env->SCode, "sc");
}

// A base URL only the request names may not turn onboarding onto this machine or its networks:
// not as written, and not through a name that resolves there (checked on every address the
// name has, on the connection itself); the configured one may be on loopback.
TEST_F(PoolTest, OnboardingToABaseOnlyTheRequestNamesStaysOffThisMachine) {
  // A valid answer is in place, so a request that slipped through would succeed and be counted by
  // served().
  fake_->Do({{"op", "onboard"}, {"path", "/ai/qc/generate"}, {"body", R"({"data":{"scode":"sc","auth_url":"a"}})"}});
  auto served = [&] { return fake_->Events("onboard"); };
  const std::string port = std::to_string(fake_->Port());
  // Both are IPv4 addresses in the 16-byte IPv4-mapped form, with the address in the last four
  // bytes.
  const tools::IPAddr loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const tools::IPAddr private_net{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9};
  // Every name resolves to the given answers, and every dial goes to the fake whatever address was
  // picked, so a connection let through would show up in its events.
  auto resolving_to = [&](std::vector<tools::IPAddr> answers) {
    return tools::NewSSRFSafeHTTPClient(
        {.LookupIPAddr = [answers](const base::Context&, std::string_view) -> base::Result<std::vector<tools::IPAddr>> {
           return answers;
         },
         .DialContext = [port](std::string_view) -> base::Result<std::string> { return "127.0.0.1:" + port; }});
  };
  struct Row {
    std::string url;
    std::vector<tools::IPAddr> answers;  // what every name resolves to
    std::string want;
  } rows[] = {
      {fake_->HTTPBase(), {}, "names this machine"},
      {"https://127.0.0.1:" + port, {}, "names this machine"},
      {"http://localhost:" + port, {}, "names this machine"},
      {"https://[::1]:" + port, {}, "names this machine"},
      {"https://[::ffff:127.0.0.1]:" + port, {}, "names this machine"},
      {"https://0.0.0.0:" + port, {}, "SSRF blocked"},
      {"https://127.1:" + port, {}, "SSRF blocked"},
      {"https://169.254.169.254", {}, "SSRF blocked"},
      {"https://192.168.1.1", {}, "SSRF blocked"},
      {"http://u:p@127.0.0.1:" + port, {}, "names this machine"},
      {"https://u:p@onboard.example", {}, "must not carry credentials"},
      {"http://127.0.0.1.evil.example:" + port, {}, "must use https"},
      {"https://onboard.example", {loopback}, "SSRF blocked"},
      {"https://onboard.example", {tools::IPAddr(testing::PublicIP()), private_net}, "SSRF blocked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto pool = NewPool({.HTTPClient = row.answers.empty() ? nullptr : resolving_to(row.answers)});
    auto start = pool->StartOnboard(base::Background(), row.url);
    ASSERT_FALSE(start.has_value());
    EXPECT_NE(start.error().Message().find(row.want), std::string::npos) << start.error().Message();
    // The password in the rows with credentials must not be echoed in the error.
    EXPECT_EQ(start.error().Message().find(":p@"), std::string::npos) << start.error().Message();
    // Polling takes the override separately, so it has to refuse the same URLs by itself.
    EXPECT_FALSE(pool->PollOnboard(base::Background(), "sc", row.url).has_value());
  }
  // No refused call, start or poll, sent a request to the fake.
  EXPECT_EQ(served(), 0);

  // The configured base, from the pool or the environment, is the operator's choice.
  base::testenv::ScopedEnv env("MOLVEK_WECOM_ONBOARD_BASE_URL", (" " + fake_->HTTPBase() + "// ").c_str());
  // The variable ends in two slashes and a blank, the override below in one slash; both reduce to
  // the same base, so the loopback address is allowed here.
  auto pool = NewPool({});
  auto start = pool->StartOnboard(base::Background(), fake_->HTTPBase() + "/");
  ASSERT_TRUE(start.has_value()) << start.error().Message();
  EXPECT_EQ(start->SCode, "sc");
  // Only the last start reached the fake.
  EXPECT_EQ(served(), 1);
}

}  // namespace
}  // namespace molvek::channels::wecom
