// The WeCom runner behind a real adapter connected to the node WeCom AI-bot service: a message
// callback in, one aibot_respond_msg out that carries its request id, and the plain send that
// stands in for a refused reply in a direct chat.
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

// A bot bound to the service, its adapter connected and the runner as the pool's handler.
struct WeComWorld {
  ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
  ScopedEnv mode{"MOLVEK_CHANNEL_BUSY_MODE", nullptr};
  std::unique_ptr<wecom::testing::WeComFake> fake = wecom::testing::WeComFake::Start();
  testing::TurnFixture f;
  std::shared_ptr<bot::Bot> b = f.MakeBot();
  std::shared_ptr<wecom::Pool> pool;
  std::unique_ptr<BotWeComRunner> runner;

  bool Start() {
    f.Bind(b, {.WeCom = bot::WeComBindingConfig{.Enabled = true, .BotID = "wb1", .Secret = "s", .OwnerUserID = "boss"}});
    pool = std::shared_ptr<wecom::Pool>(wecom::NewPool({.MediaDir = f.dir.Path() + "/media"}));
    runner = std::make_unique<BotWeComRunner>(f.svc, pool);
    pool->SetInboundHandler([r = runner.get()](const base::Context& ctx, const wecom::BotInboundEvent& ev) {
      r->HandleInbound(ctx, ev);
    });
    auto [snap, err] = pool->Connect(base::Background(), b->ID,
                                     wecom::ConnectConfig{.BotID = "wb1", .Secret = "s", .WebsocketURL = fake->WsURL()});
    EXPECT_TRUE(err.has_value()) << err.error().Message();
    return err.has_value();
  }
  ~WeComWorld() {
    if (pool) (void)pool->Close(base::Background());
    f.tasks.Wait();
  }
};

class WeComService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!w.fake) GTEST_SKIP() << "node wecom fake did not start";
    ASSERT_TRUE(w.Start());
  }
  WeComWorld w;
  std::unique_ptr<wecom::testing::WeComFake>& fake = w.fake;
  testing::TurnFixture& f = w.f;
};

TEST_F(WeComService, ADirectMessageIsAnsweredWithItsRequestID) {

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
}

// The messageId of the outbound source of the last finished run.
std::string LastReplyID(const testing::TurnFixture& f) {
  std::string id = "<none>";
  for (const std::string& line : f.Events()) {
    auto ev = base::ParseJSON(line);
    if (!ev || !ev->is_object() || ev->get_object().at("event") != "chat.run.finished") continue;
    const json::value& src = ev->get_object().at("data").at("source");
    const json::value* m = src.is_object() ? src.get_object().if_contains("messageId") : nullptr;
    id = m != nullptr && m->is_string() ? std::string(m->get_string()) : "";
  }
  return id;
}

// A reply to the callback that the service refuses is sent again as a plain message, only in
// a direct chat; its id becomes the reply's.
TEST_F(WeComService, ARefusedDirectReplyFallsBackToAPlainSend) {
  f.Push({.Reply = "好的"});

  struct Case {
    std::string name, respond, send, chat;
    std::int64_t sends;  // plain sends so far
    std::string reply_id;
  };
  const std::vector<Case> cases = {
      {"direct, reply refused", "refuse", "answer", "single", 1, "m-1"},
      {"group, reply refused: no plain send", "refuse", "answer", "group", 1, ""},
      {"direct, both refused", "refuse", "refuse", "single", 2, ""},
      {"direct, reply answered", "answer", "answer", "single", 2, "m-2"},
  };
  std::int64_t n = 0;
  for (const Case& c : cases) {
    ++n;
    fake->Mode("respond", c.respond);
    fake->Mode("reply", c.send);
    json::object body{{"msgid", "m" + std::to_string(n)},
                      {"chattype", c.chat},
                      {"from", {{"userid", "boss"}}},
                      {"text", {{"content", "hi " + std::to_string(n)}}}};
    if (c.chat == "group") body["chatid"] = "grp1";
    fake->Push({{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", "req-" + std::to_string(n)}}}, {"body", body}});
    auto respond = fake->WaitFrame("aibot_respond_msg", n);
    ASSERT_TRUE(respond) << c.name;
    EXPECT_EQ(respond->at("headers").at("req_id").as_string(), "req-" + std::to_string(n)) << c.name;
    f.tasks.Wait();
    EXPECT_EQ(fake->Frames("aibot_send_msg"), c.sends) << c.name;
    EXPECT_EQ(LastReplyID(f), c.reply_id) << c.name;
  }
  auto send = fake->WaitFrame("aibot_send_msg", 1);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->at("body").at("chatid"), "boss");
  EXPECT_THAT(json::serialize(send->at("body")), HasSubstr("好的"));
}

}  // namespace
}  // namespace molvek::botchannel
