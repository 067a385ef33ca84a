#include "internal/channels/whatsapp/pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/json_record.h"
#include "internal/channels/whatsapp/fake_client_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels::whatsapp {
namespace {

using namespace std::chrono_literals;
using testing::FakeClient;
using testing::FakeFactory;
using testing::StatusLog;
namespace fs = std::filesystem;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory.prepare = [](FakeClient& c, const Device&) { c.paired = true; };
    PoolOptions o;
    o.SessionRoot = " " + dir.Join("sessions") + " ";
    o.MediaDir = dir.Join("media");
    o.VersionResolver = testing::OfflineResolver();
    o.ClientFactory = factory.Factory();
    o.OnStatus = log.Observer();
    o.Clock = &clock;
    pool = Pool::NewPool(std::move(o));
  }
  void TearDown() override { pool->Close(base::Background()); }

  std::shared_ptr<FakeClient> ConnectBot(std::string id, std::size_t n) {
    Config cfg;
    cfg.Enabled = true;
    auto [snap, err] = pool->Connect(base::Background(), id, cfg);
    EXPECT_TRUE(err) << err.error().Message();
    auto c = factory.WaitClient(n);
    c->Emit(ConnectedEvent{});
    return c;
  }

  testutil::TempDir dir;
  testutil::FakeClock clock;
  FakeFactory factory;
  StatusLog log;
  std::shared_ptr<Pool> pool;
};

TEST_F(PoolTest, KeyedSendsAreAnsweredFromTheirRecordFor24Hours) {
  auto b = ConnectBot("b", 1);
  auto c = ConnectBot("c", 2);
  const std::string chat = "4477@s.whatsapp.net";
  struct Row {
    std::string what, bot, chat, text, key;
    std::chrono::nanoseconds advance;
    bool fail_send;
    std::string want_err;  // empty: success
    bool want_duplicate;
    std::size_t want_b_sends, want_c_sends;
  };
  const std::string conflict =
      "idempotency key reused with different payload: idempotency_key \"k1\" reused with different payload";
  const Row rows[] = {
      {"first send", "b", chat, "hi", "k1", 0ns, false, "", false, 1, 0},
      {"same key and text, trimmed", " b ", "whatsapp:" + chat, " hi ", " k1 ", 0ns, false, "", true, 1, 0},
      {"same key, other text", "b", chat, "bye", "k1", 0ns, false, conflict, false, 1, 0},
      {"same key, other chat", "b", "5566@s.whatsapp.net", "hi", "k1", 0ns, false, "", false, 2, 0},
      {"same key, other bot", "c", chat, "hi", "k1", 0ns, false, "", false, 2, 1},
      {"exactly 24 h later", "b", chat, "hi", "k1", 24h - 0ns, false, "", true, 2, 1},
      {"older than 24 h", "b", chat, "hi", "k1", 1ns, false, "", false, 3, 1},
      {"a failed send", "b", chat, "x", "k2", 0ns, true, "network down", false, 4, 1},
      {"its retry sends", "b", chat, "x", "k2", 0ns, false, "", false, 5, 1},
      {"no key sends every time", "b", chat, "x", "", 0ns, false, "", false, 6, 1},
      {"no key sends every time", "b", chat, "x", "", 0ns, false, "", false, 7, 1},
  };
  for (const Row& r : rows) {
    clock.Advance(r.advance);
    b->onSend = nullptr;
    if (r.fail_send) {
      b->onSend = [](const base::Context&, const JID&, const Message&) -> base::Result<SendResponse> {
        return base::Unexpected("network down");
      };
    }
    auto res = pool->SendText(base::Background(), r.bot, r.chat, r.text, r.key);
    if (r.want_err.empty()) {
      ASSERT_TRUE(res) << r.what << ": " << res.error().Message();
      EXPECT_EQ(res->Duplicate, r.want_duplicate) << r.what;
      EXPECT_EQ(res->ChannelRef, ToChannelRef(r.chat)) << r.what;
    } else {
      ASSERT_FALSE(res) << r.what;
      EXPECT_EQ(res.error().Message(), r.want_err) << r.what;
    }
    EXPECT_EQ(b->SentMessages().size(), r.want_b_sends) << r.what;
    EXPECT_EQ(c->SentMessages().size(), r.want_c_sends) << r.what;
  }
  EXPECT_TRUE(base::Is(pool->SendText(base::Background(), "b", chat, "bye", "k1").error(), ErrIdempotencyConflict()));

  // A disconnected adapter still answers a repeated key from its record.
  auto first = pool->SendText(base::Background(), "b", chat, "kept", "k3");
  pool->Disconnect(base::Background(), "b");
  auto again = pool->SendText(base::Background(), "b", chat, "kept", "k3");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->MessageID, first->MessageID);
  EXPECT_TRUE(base::Is(pool->SendText(base::Background(), "b", chat, "new", "k4").error(), ErrNotConnected()));
  EXPECT_TRUE(base::Is(pool->SendText(base::Background(), "nobody", chat, "x", "").error(), ErrNotConnected()));

  pool->ConfigureSessionRoot(dir.Join("sessions"));
  EXPECT_EQ(pool->idempotencySize(), 0u) << "a new session root forgets every record";
}

TEST_F(PoolTest, TheRecordTableKeepsAtMost1024AndEvictsTheOldest) {
  auto b = ConnectBot("b", 1);
  for (int i = 0; i < 1024; ++i) {
    clock.Advance(1ms);
    ASSERT_TRUE(pool->SendText(base::Background(), "b", "4477@s.whatsapp.net", "t", "key-" + std::to_string(i)));
  }
  EXPECT_EQ(pool->idempotencySize(), 1024u);
  clock.Advance(1ms);
  ASSERT_TRUE(pool->SendText(base::Background(), "b", "4477@s.whatsapp.net", "t", "key-new"));
  EXPECT_EQ(pool->idempotencySize(), 1024u);
  EXPECT_TRUE(pool->SendText(base::Background(), "b", "4477@s.whatsapp.net", "t", "key-1")->Duplicate);
  EXPECT_FALSE(pool->SendText(base::Background(), "b", "4477@s.whatsapp.net", "t", "key-0")->Duplicate)
      << "the oldest record went";
}

TEST_F(PoolTest, ConcurrentSendsWithOneKeySendOnce) {
  auto b = ConnectBot("b", 1);
  for (bool first_fails : {false, true}) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int calls = 0;
    b->onSend = [&](const base::Context&, const JID&, const Message&) -> base::Result<SendResponse> {
      std::unique_lock lock(mu);
      const int n = ++calls;
      cv.wait(lock, [&] { return release; });
      if (first_fails && n == 1) return base::Unexpected("network down");
      return SendResponse{"ID-" + std::to_string(n), {}};
    };
    const std::string key = first_fails ? "fails" : "once";
    base::Result<SendResult> r1 = base::Unexpected("unset"), r2 = base::Unexpected("unset");
    std::jthread t1([&] { r1 = pool->SendText(base::Background(), "b", "4477@s.whatsapp.net", "same", key); });
    for (int i = 0; i < 1000; ++i) {
      std::lock_guard lock(mu);
      if (calls == 1) break;
      std::this_thread::sleep_for(1ms);
    }
    std::jthread t2([&] { r2 = pool->SendText(base::Background(), "b", "4477@s.whatsapp.net", "same", key); });
    std::this_thread::sleep_for(50ms);  // the second one is now waiting for the first
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(calls, 1) << "the second send waits while the first holds the key";
      release = true;
    }
    cv.notify_all();
    t1.join();
    t2.join();
    if (!first_fails) {
      ASSERT_TRUE(r1 && r2);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(r1->MessageID, r2->MessageID);
      EXPECT_NE(r1->Duplicate, r2->Duplicate);
    } else {
      ASSERT_FALSE(r1);
      ASSERT_TRUE(r2) << r2.error().Message();
      EXPECT_EQ(calls, 2) << "the first failed, so the second sends";
      EXPECT_FALSE(r2->Duplicate);
    }
  }
}

TEST_F(PoolTest, BotsWithoutAnAdapter) {
  {
    auto s = *Store::NewStore(dir.Join("sessions"), "idle");
    ASSERT_TRUE(s->Open(base::Background()));
    ASSERT_TRUE(s->Close());
  }
  auto st = pool->Status(" idle ");
  EXPECT_EQ(st.BotID, "idle");
  EXPECT_EQ(st.State, "disconnected");
  EXPECT_EQ(st.Diagnostics.RecoveryMode, "none");
  EXPECT_EQ(st.Diagnostics.SessionDir, dir.Join("sessions/idle"));
  EXPECT_TRUE(st.Diagnostics.SessionFilesPresent);
  EXPECT_NE(base::ToJSON(st)->find(R"("recovery_history":[])"), std::string::npos);
  auto bad = pool->Status("a/b");
  EXPECT_EQ(bad.Diagnostics.SessionDir, dir.Join("sessions/a/b"));
  EXPECT_FALSE(bad.Diagnostics.SessionFilesPresent);

  const auto emitted = log.Size();
  auto [out, err] = pool->Logout(base::Background(), "idle");
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_FALSE(out.Diagnostics.SessionFilesPresent);
  EXPECT_EQ(log.Size(), emitted + 1) << "the wipe is reported";
  EXPECT_TRUE(pool->ListStatuses().empty()) << "no adapter was made";

  auto [bs, be] = pool->Logout(base::Background(), "../x");
  ASSERT_FALSE(be);
  EXPECT_EQ(be.error().Message(), "invalid channel input: whatsapp store: invalid bot_id \"../x\"");

  {
    auto s = *Store::NewStore(dir.Join("sessions"), "gone");
    ASSERT_TRUE(s->Open(base::Background()));
    ASSERT_TRUE(s->Close());
  }
  auto removed = pool->Remove(base::Background(), "gone");
  EXPECT_FALSE(fs::exists(dir.Join("sessions/gone/session.db")));
  EXPECT_EQ(removed.State, "disconnected");

  auto [e1, err1] = pool->Connect(base::Background(), "  ", Config{});
  EXPECT_EQ(err1.error().Message(), "invalid channel input: bot_id is required");
  pool->ConfigureSessionRoot(" ");
  auto [e2, err2] = pool->Connect(base::Background(), "b", Config{});
  EXPECT_EQ(err2.error().Message(), "whatsapp store: session root is required");
}

TEST_F(PoolTest, AdaptersComeAndGo) {
  ConnectBot("zeta", 1);
  ConnectBot("alpha", 2);
  auto [m, merr] = pool->Reset(base::Background(), "mid", " FULL ");
  ASSERT_TRUE(merr) << merr.error().Message();
  EXPECT_EQ(m.Diagnostics.RecoveryMode, "full-reset");
  auto [x, xerr] = pool->Reset(base::Background(), "mid", "wipe");
  EXPECT_EQ(xerr.error().Message(), "invalid channel input: invalid reset mode \"wipe\" (expected soft or full)");
  std::vector<std::string> ids;
  for (const auto& s : pool->ListStatuses()) ids.push_back(s.BotID);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  Config off;
  auto [d, derr] = pool->SyncBot(base::Background(), "zeta", off);
  EXPECT_TRUE(derr);
  EXPECT_EQ(d.State, "disconnected");
  EXPECT_TRUE(pool->Adapter("zeta")) << "a disabled bot keeps its adapter";
  pool->SyncBot(base::Background(), "never", off);
  EXPECT_FALSE(pool->Adapter("never"));

  auto alpha = pool->Adapter("alpha");
  auto removed = pool->Remove(base::Background(), "alpha");
  EXPECT_FALSE(pool->Adapter("alpha"));
  EXPECT_EQ(removed.State, "disconnected");
  EXPECT_FALSE(removed.Diagnostics.SessionFilesPresent);

  // A connect whose context ends meanwhile leaves no adapter behind.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  factory.prepare = [&](FakeClient& c, const Device&) {
    c.paired = true;
    cancel();
  };
  Config on;
  on.Enabled = true;
  auto [cs, cerr] = pool->Connect(ctx, "late", on);
  ASSERT_FALSE(cerr);
  EXPECT_TRUE(base::Is(cerr.error(), base::ErrCanceled()));
  EXPECT_FALSE(pool->Adapter("late"));
  auto [cs2, cerr2] = pool->Connect(ctx, "later", on);
  EXPECT_TRUE(base::Is(cerr2.error(), base::ErrCanceled()));
  EXPECT_FALSE(pool->Adapter("later"));

  std::vector<InboundEvent> got;
  pool->SetInboundHandler([&](const base::Context&, const InboundEvent& e) { got.push_back(e); });
  ASSERT_TRUE(pool->Close(base::Background()));
  EXPECT_TRUE(pool->ListStatuses().empty());
  factory.prepare = [](FakeClient& c, const Device&) { c.paired = true; };
  ConnectBot("zeta", factory.Count() + 1);
  EXPECT_TRUE(pool->Adapter("zeta")) << "the pool stays usable after Close";
}

}  // namespace
}  // namespace molvek::channels::whatsapp
