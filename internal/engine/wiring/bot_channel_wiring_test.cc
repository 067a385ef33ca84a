#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using base::testenv::ScopedEnv;
using ::testing::HasSubstr;

constexpr const char* kMasterKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A local engine whose agent.run streams a reply and answers with it; the bot channels are
// the engine's own, the inbound events are what the Feishu pool would hand over.
TEST(BotChannelWiring, AFeishuMessageRunsThroughTheEnginesChatManager) {
  ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
  ScopedEnv key("MOLVEK_API_KEY", "sk-test");
  ScopedEnv url("MOLVEK_BASE_URL", "http://127.0.0.1:9/v1");
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  std::mutex mu;
  std::vector<std::string> prompts;
  e->Register({.Name = "agent.run",
               .Streaming = true,
               .Cancellable = true,
               .Handler = [&](const base::Context&, const protocol::Request& req, StreamSink& sink) {
                 auto params = base::ParseJSON(req.Params.view());
                 std::string message;
                 if (params && params->is_object() && params->get_object().contains("message")) {
                   message = std::string(params->at("message").as_string());
                 }
                 {
                   std::lock_guard lock(mu);
                   prompts.push_back(message);
                 }
                 (void)sink.SendEvent("text_delta", RawJSON(R"("Hi ")"));
                 (void)sink.SendEvent("text_delta", RawJSON(R"("owner")"));
                 return protocol::OKResponse(
                     req.ID, RawJSON(R"({"messages":[{"role":"user","content":"q"},)"
                                     R"({"role":"assistant","content":"Hi owner"}],"end_reason":"completed"})"));
               }});
  const std::shared_ptr<BotChannels>& bc = e->BotChannelWiring();
  ASSERT_TRUE(bc);
  ASSERT_TRUE(bc->FeishuPool && bc->WeComPool && bc->WhatsAppPool && bc->SlackPool && bc->Hub && bc->FeishuPending);
  auto b = bc->Bots->Create(base::Background(), {.Name = "Helper"});
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(bc->Bots
                  ->Update(base::Background(), b->ID,
                           {.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_app", .AppSecret = "secret",
                                                        .OwnerOpenID = "ou_owner"}})
                  .has_value());
  EventSubscription events = e->SubscribeProcessEvents(64);

  channels::feishu::BotInboundEvent ev;
  ev.BotID = b->ID;
  ev.ChatID = "oc_dm";
  ev.ChatType = "p2p";
  ev.MessageID = "om_1";
  ev.SenderOpenID = "ou_owner";
  ev.Text = "hello bot";
  bc->FeishuRunner->HandleInbound(base::Background(), ev);

  std::string started;
  std::string finished;
  for (int i = 0; i < 64 && finished.empty(); ++i) {
    auto line = events.Events->RecvFor(base::Background(), std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value());
    const std::string& text = **line;
    if (text.find("\"chat.run.started\"") != std::string::npos) started = text;
    if (text.find("\"chat.run.finished\"") != std::string::npos) finished = text;
  }
  EXPECT_THAT(started, HasSubstr(R"("source":{"channel":"feishu")"));
  EXPECT_THAT(finished, HasSubstr(R"("status":"completed")"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_THAT(prompts[0], HasSubstr("[来自飞书 · ou_owner (ou_owner) · 私聊 chat_id=oc_dm]"));
  }
  // Close waits for running turns and refuses later ones.
  ASSERT_TRUE(e->Close(base::Background()).has_value());
  bc->FeishuRunner->HandleInbound(base::Background(), ev);
  std::lock_guard lock(mu);
  EXPECT_EQ(prompts.size(), 1u);
}

TEST(BotChannelWiring, StatelessModeBuildsNoBotChannels) {
  auto e = New({.Mode = "stateless"});
  EXPECT_FALSE(e->BotChannelWiring());
}

}  // namespace
}  // namespace molvek::engine
