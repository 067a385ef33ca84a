// The WeCom runner behind a real adapter connected to the node WeCom AI-bot service: a direct
// message callback in, one aibot_respond_msg out that carries the callback's request id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/scoped_env_test_util.h"
#include "internal/botchannel/runners.h"
#include "internal/botchannel/turn_test_util.h"
#include "internal/channels/wecom/wecom_fake_test_util.h"

namespace molvek::botchannel {
namespace {

namespace wecom = channels::wecom;
namespace json = boost::json;
using base::testenv::ScopedEnv;
using ::testing::HasSubstr;

TEST(WeComService, ADirectMessageIsAnsweredWithItsRequestID) {
  auto fake = wecom::testing::WeComFake::Start();
  if (!fake) GTEST_SKIP() << "node wecom fake did not start";
  ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  testing::TurnFixture f;
  auto b = f.MakeBot();
  f.Bind(b, {.WeCom = bot::WeComBindingConfig{.Enabled = true, .BotID = "wb1", .Secret = "s", .OwnerUserID = "boss"}});
  auto pool = std::shared_ptr<wecom::Pool>(wecom::NewPool({.MediaDir = f.dir.Path() + "/media"}));
  BotWeComRunner runner(f.svc, pool);
  pool->SetInboundHandler([r = &runner](const base::Context& ctx, const wecom::BotInboundEvent& ev) {
    r->HandleInbound(ctx, ev);
  });
  auto [snap, err] = pool->Connect(base::Background(), b->ID,
                                   wecom::ConnectConfig{.BotID = "wb1", .Secret = "s", .WebsocketURL = fake->WsURL()});
  ASSERT_TRUE(err.has_value()) << err.error().Message();

  f.Push({.Reply = "收到"});
  fake->Push({{"cmd", "aibot_msg_callback"},
              {"headers", {{"req_id", "req-77"}}},
              {"body", json::parse(R"({"msgid":"m1","chattype":"single","from":{"userid":"boss"},"text":{"content":"hi"}})")}});
  auto respond = fake->WaitFrame("aibot_respond_msg", 1);
  ASSERT_TRUE(respond);
  EXPECT_EQ(respond->at("headers").at("req_id"), "req-77");
  EXPECT_THAT(json::serialize(respond->at("body")), HasSubstr("收到"));
  f.tasks.Wait();
  ASSERT_EQ(f.Params().size(), 1u);
  EXPECT_EQ(f.Params()[0].at("bot").at("owner_initiated"), true);
  EXPECT_THAT(std::string(f.Params()[0].at("message").as_string()), HasSubstr("[来自企业微信 · boss (boss) · 私聊"));
  (void)pool->Close(base::Background());
}

}  // namespace
}  // namespace molvek::botchannel
