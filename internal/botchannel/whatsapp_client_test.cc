// The WhatsApp runner behind a real adapter on the scripted multi-device client: the self chat
// is trusted, the chat shows composing while the run works and paused after, and the reply is
// one plain message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/scoped_env_test_util.h"
#include "internal/botchannel/runners.h"
#include "internal/botchannel/turn_test_util.h"
#include "internal/channels/whatsapp/fake_client_test_util.h"

namespace molvek::botchannel {
namespace {

namespace whatsapp = channels::whatsapp;
using base::testenv::ScopedEnv;
using ::testing::ElementsAre;

TEST(WhatsAppClient, SelfChatIsTrustedComposingThenPausedAndOneReply) {
  // Keeps a busy mode set in the surrounding environment from changing how this turn is handled.
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  testing::TurnFixture f;
  auto b = f.MakeBot();
  f.Bind(b, {.WhatsApp = bot::WhatsAppBindingConfig{.Enabled = true, .AutoReply = true, .AllowSelfChat = true}});
  whatsapp::testing::FakeFactory factory;
  // The fake device starts out paired, so Connect can go ahead without a pairing step.
  factory.prepare = [](whatsapp::testing::FakeClient& c, const whatsapp::Device&) { c.paired = true; };
  whatsapp::PoolOptions o;
  o.SessionRoot = f.dir.Path() + "/wa";
  o.MediaDir = f.dir.Path() + "/wa-media";
  // Together with the fake client factory, this keeps the test off the network.
  o.VersionResolver = whatsapp::testing::OfflineResolver();
  o.ClientFactory = factory.Factory();
  auto pool = whatsapp::Pool::NewPool(std::move(o));
  whatsapp::Config cfg;
  cfg.Enabled = true;
  auto [snap, err] = pool->Connect(base::Background(), b->ID, cfg);
  ASSERT_TRUE(err) << err.error().Message();
  auto client = factory.WaitClient(1);
  ASSERT_TRUE(client);
  client->Emit(whatsapp::ConnectedEvent{});
  // The phone address shows up some time after the connected event, so the loop polls for up to
  // 500 × 10 ms, or 5 seconds. The account check at the end relies on it being set.
  for (int i = 0; i < 500 && pool->Adapter(b->ID)->Status().PhoneJID.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string self = client->phone;

  BotWhatsAppRunner runner(f.svc, pool);
  // The scripted answer has to be queued before the message, because the turn runs inside the next
  // call.
  f.Push({.Reply = "noted"});
  // Calls processInbound directly, skipping the flood check and background start of HandleInbound,
  // so the results can be read as soon as it returns. IsFromMe and IsSelfChat together make the
  // sender the owner.
  runner.processInbound(base::Background(), {.BotID = b->ID, .MessageID = "M1", .ChatJID = self, .ChatType = "direct",
                                             .SenderJID = self, .IsFromMe = true, .IsSelfChat = true, .Text = "remember"});
  ASSERT_EQ(f.Params().size(), 1u);
  EXPECT_EQ(f.Params()[0].at("bot").at("owner_initiated"), true);
  auto sent = client->SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Text, "noted");
  std::vector<std::string> presences = client->presences;
  // Exactly two presences: composing is sent once when the work starts, and the stop function
  // sends paused once.
  ASSERT_EQ(presences.size(), 2u);
  EXPECT_THAT(presences[0], ::testing::EndsWith("composing"));
  EXPECT_THAT(presences[1], ::testing::EndsWith("paused"));
  // The conversation's account is the adapter's phone address.
  auto entry = f.svc->botSessionConversation(base::Background(), b->ID, f.Params()[0].at("session_id").as_string());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->AccountID, pool->Adapter(b->ID)->Status().PhoneJID);
  pool->Close(base::Background());
}

}  // namespace
}  // namespace molvek::botchannel
