/*
 * Runs the pool against a fake platform and checks what callers get back as well as what the
 * status callback sees. The fixture records each reported snapshot, and Seen filters them by bot.
 * The first test follows adapters from connect to close and reconnect; the second covers status
 * without an adapter, cancellation and a failing connect.
 */
#include "internal/channels/feishu/pool.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/channels/feishu/fake_platform_test_util.h"

namespace molvek::channels::feishu {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no test meets a null pool.
    if (!fake.Start()) GTEST_SKIP() << "node is not installed";
    pool = NewPool({.MediaDir = " ",
                    .OnStatus =
                        [this](const BotStatusSnapshot& s) {
                          // Close disconnects adapters on several threads, so reports can arrive
                          // concurrently.
                          std::lock_guard lock(mu);
                          seen.push_back(s);
                        },
                    .APIBaseURL = fake.Base()});
  }
  // BotID is deliberately different from the ids used in the tests: Connect has to overwrite it.
  Config Cfg() { return Config{.BotID = "other", .AppID = "cli", .AppSecret = "sec"}; }
  std::vector<BotStatusSnapshot> Seen(std::string_view bot) {
    std::lock_guard lock(mu);
    std::vector<BotStatusSnapshot> out;
    for (const auto& s : seen) {
      if (s.BotID == bot) out.push_back(s);
    }
    return out;
  }

  FakePlatform fake;
  std::mutex mu;
  std::vector<BotStatusSnapshot> seen;
  // Declared last and so destroyed first: the pool's destructor disconnects its adapters, which
  // still need the fake platform, the mutex and the vector.
  std::shared_ptr<Pool> pool;
};

TEST_F(PoolTest, ConnectDisconnectRemoveAndClose) {
  auto [blank, err] = pool->Connect(base::Background(), "  ", Cfg());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "invalid channel input: bot_id is required");
  // The blank id is rejected before an adapter is made.
  EXPECT_TRUE(pool->ListStatuses().empty());

  // Ids are out of order and carry a leading space, to check both the sorted listing and the
  // trimming.
  for (const char* id : {"bot-c", "bot-a", "bot-b"}) {
    auto [s, e] = pool->Connect(base::Background(), std::string(" ") + id, Cfg());
    ASSERT_FALSE(e) << e->Message();
    EXPECT_EQ(s.BotID, id);
    EXPECT_TRUE(s.Enabled);
    EXPECT_TRUE(s.Connected);
  }
  std::vector<std::string> order;
  for (const auto& s : pool->ListStatuses()) order.push_back(s.BotID);
  EXPECT_EQ(order, (std::vector<std::string>{"bot-a", "bot-b", "bot-c"}));

  // A handler set after the adapters exist reaches them.
  std::vector<std::string> events;
  std::mutex events_mu;
  pool->SetInboundHandler([&](const base::Context&, const BotInboundEvent& e) {
    std::lock_guard lock(events_mu);
    events.push_back(e.BotID + ":" + e.Text);
  });
  auto a = pool->Adapter(" bot-a ");
  ASSERT_TRUE(a);
  // Feeds an event straight into the adapter, so the handler has run by the time events is
  // compared.
  a->handleEventJSON(base::Background(), a->Config(), *a->APIClient(),
                     R"({"event":{"message":{"message_id":"m1","chat_id":"oc","chat_type":"p2p","message_type":"text","content":"{\"text\":\"yo\"}"}}})");
  EXPECT_EQ(events, (std::vector<std::string>{"bot-a:yo"}));

  // This bot never connected, so the pool itself builds the snapshot and reports it once.
  auto never = pool->Disconnect(base::Background(), "bot-zz");
  EXPECT_EQ(never.Status, "disconnected");
  EXPECT_EQ(never.Domain, "feishu");
  EXPECT_FALSE(never.Enabled);
  EXPECT_EQ(Seen("bot-zz").size(), 1u);

  auto off = pool->Disconnect(base::Background(), "bot-b");
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.Status, "disconnected");
  // Disconnect leaves the adapter in place, unlike Remove below.
  EXPECT_TRUE(pool->Adapter("bot-b"));

  const std::size_t before = Seen("bot-c").size();
  auto removed = pool->Remove(base::Background(), "bot-c");
  EXPECT_EQ(removed.Status, "disconnected");
  EXPECT_FALSE(pool->Adapter("bot-c"));
  const auto after = Seen("bot-c");
  // Two reports are expected: one from the adapter as it logs out and one from the pool after the
  // entry is gone.
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after[before].Status, "disconnected");
  EXPECT_EQ(after[before + 1].Status, "disconnected");

  pool->Close(base::Background());
  EXPECT_TRUE(pool->ListStatuses().empty());
  EXPECT_EQ(Seen("bot-a").back().Status, "disconnected");
  // Closing does not end the pool's use; the same id gets a new adapter.
  auto [again, again_err] = pool->Connect(base::Background(), "bot-a", Cfg());
  EXPECT_FALSE(again_err);
  EXPECT_TRUE(again.Connected);
}

TEST_F(PoolTest, StatusWithoutAdapterAndCancelledConnect) {
  // Padding and upper case check that Status trims the ids and normalizes the domain.
  Config lark{.AppID = " cli ", .AppSecret = "s", .Domain = "  LARK ", .OwnerOpenID = " ou_o "};
  auto s = pool->Status("bot-x", &lark, true);
  EXPECT_EQ(s.Domain, "lark");
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.AppID, "cli");
  EXPECT_EQ(s.OwnerOpenID, "ou_o");
  EXPECT_FALSE(pool->Status("bot-x", nullptr, false).Configured);
  // Reading a status must not trigger the callback.
  EXPECT_TRUE(Seen("bot-x").empty());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto [c, err] = pool->Connect(ctx, "bot-y", Cfg());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled()));
  // The context was done before the call, so Connect returns before creating anything.
  EXPECT_FALSE(pool->Adapter("bot-y"));
  // A failed connect keeps its adapter, in status error.
  fake.Set(R"({"endpointFail":true})");
  auto [f, ferr] = pool->Connect(base::Background(), "bot-f", Cfg());
  ASSERT_TRUE(ferr);
  EXPECT_EQ(f.Status, "error");
  EXPECT_TRUE(pool->Adapter("bot-f"));
}

}  // namespace
}  // namespace molvek::channels::feishu
