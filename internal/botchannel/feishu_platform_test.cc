// The Feishu runner behind a real adapter connected to the node stand-in for the Feishu open
// platform: an event frame in, a placeholder card, patches and the final card out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/scoped_env_test_util.h"
#include "internal/botchannel/runners.h"
#include "internal/botchannel/turn_test_util.h"

// The stand-in lives with the Feishu package's tests.
#undef MOLVEK_TESTDATA_DIR
#define MOLVEK_TESTDATA_DIR MOLVEK_SOURCE_DIR "/internal/channels/feishu/testdata"
#include "internal/channels/feishu/fake_platform_test_util.h"

namespace molvek::botchannel {
namespace {

namespace feishu = channels::feishu;
using base::testenv::ScopedEnv;
using feishu::FakePlatform;
using Report = FakePlatform::Report;
using ::testing::HasSubstr;

std::string eventPayload(std::string_view chat_type, std::string_view sender, std::string_view message_id,
                         std::string_view text) {
  boost::json::object content{{"text", text}};
  boost::json::object ev{
      {"schema", "2.0"},
      {"header", {{"event_id", std::string("ev-") + std::string(message_id)}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", sender}}}, {"sender_type", "user"}}},
        {"message",
         {{"message_id", message_id},
          {"chat_id", chat_type == "p2p" ? "oc_dm" : "oc_team"},
          {"chat_type", chat_type},
          {"message_type", "text"},
          {"content", boost::json::serialize(content)}}}}}};
  return boost::json::serialize(ev);
}

void sendEvent(FakePlatform& fake, const std::string& payload, std::string_view id) {
  boost::json::object cmd{{"cmd", "send_event"}, {"payload", payload}};
  cmd["headers"] = boost::json::array{boost::json::array{"message_id", id}, boost::json::array{"sum", "1"},
                                      boost::json::array{"seq", "0"}};
  fake.Command(boost::json::serialize(cmd));
}

TEST(FeishuPlatform, OwnersMessageGetsAThinkingCardPatchedToTheReply) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  testing::TurnFixture f;
  auto b = f.MakeBot();
  f.Bind(b, {.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_app", .AppSecret = "secret",
                                          .OwnerOpenID = "ou_owner"}});
  auto pool = feishu::NewPool({.MediaDir = f.dir.Path() + "/media", .APIBaseURL = fake.Base()});
  auto runner = std::make_shared<BotFeishuRunner>(f.svc, pool, nullptr);
  // The runner holds the pool: the handler must not hold the runner.
  pool->SetInboundHandler([r = runner.get()](const base::Context& ctx, const feishu::BotInboundEvent& ev) {
    r->HandleInbound(ctx, ev);
  });
  auto [snap, err] = pool->Connect(base::Background(), b->ID,
                                   feishu::Config{.BotID = b->ID, .AppID = "cli_app", .AppSecret = "secret"});
  ASSERT_FALSE(err) << err->Message();
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return r.at("ev") == "ws_open"; }));

  f.Push({.Deltas = {"Hel", "lo"}, .Reply = "Hello from the bot"});
  sendEvent(fake, eventPayload("p2p", "ou_owner", "om_dm", "hi bot"), "m-1");
  auto reply = fake.WaitFor([](const Report& r) { return FakePlatform::IsHTTP(r, "/open-apis/im/v1/messages/om_dm/reply"); });
  ASSERT_TRUE(reply);
  EXPECT_THAT(std::string(reply->at("body").as_string()), HasSubstr("思考中…"));
  auto final_patch = fake.WaitFor([](const Report& r) {
    return r.at("ev") == "http" && r.at("method") == "PATCH" &&
           std::string(r.at("body").as_string()).find("Hello from the bot") != std::string::npos;
  });
  ASSERT_TRUE(final_patch);
  EXPECT_EQ(final_patch->at("path"), "/open-apis/im/v1/messages/om_sent_1");

  // An unmentioned group message leaves no reply.
  const auto replies_before = fake.Count([](const Report& r) { return r.at("ev") == "http" && r.at("method") == "POST" &&
                                                                   std::string(r.at("path").as_string()).ends_with("/reply"); });
  sendEvent(fake, eventPayload("group", "ou_x", "om_grp", "no mention"), "m-2");
  f.tasks.Wait();
  EXPECT_EQ(f.Params().size(), 1u);
  EXPECT_EQ(fake.Count([](const Report& r) { return r.at("ev") == "http" && r.at("method") == "POST" &&
                                                    std::string(r.at("path").as_string()).ends_with("/reply"); }),
            replies_before);
  pool->Close(base::Background());
  f.tasks.Wait();
}

}  // namespace
}  // namespace molvek::botchannel
