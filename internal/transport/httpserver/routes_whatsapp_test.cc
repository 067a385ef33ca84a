#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/bot/conversations.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/whatsapp/fake_client_test_util.h"
#include "internal/channels/whatsapp/pool.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::Running;
namespace json = boost::json;
namespace whatsapp = channels::whatsapp;

Options noAuth() {
  Options o;
  o.DisableAuth = true;
  return o;
}

// A local server whose WhatsApp pool runs on the scripted multi-device client, publishing its
// statuses and QR codes as the engine does.
class WhatsAppRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_.prepare = [](whatsapp::testing::FakeClient& c, const whatsapp::Device&) { c.paired = false; };
    root_ = s_.dir().Join("wa");
    engine::Engine* eng = &s_.eng();
    s_.eng().BotChannelWiring()->WhatsAppPool = whatsapp::Pool::NewPool(
        {.SessionRoot = root_,
         .MediaDir = s_.dir().Join("wa-media"),
         .VersionResolver = whatsapp::testing::OfflineResolver(),
         .ClientFactory = factory_.Factory(),
         .OnStatus = [eng](const whatsapp::StatusSnapshot& st) { (void)eng->PublishEvent("whatsapp.status.changed", st); },
         .OnQR = [eng](const whatsapp::QREvent& q) { (void)eng->PublishEvent("whatsapp.qr", q); }});
    bot::CreateInput in;
    in.ID = "a1";
    in.Name = "A";
    ASSERT_TRUE(store().Create(base::Background(), in));
  }
  bot::Store& store() { return *s_.eng().BotManager()->Store(); }
  bot::ConversationStore& index() { return *dynamic_cast<bot::ConversationStore*>(&store()); }
  base::HttpResponse Do(std::string method, std::string_view path, std::string body = {}) {
    base::HttpHeaders h;
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto res = s_.Do(std::move(method), path, std::move(h), std::move(body));
    EXPECT_TRUE(!res.body.empty() && res.body.back() == '\n') << path << ": " << res.body;
    return res;
  }
  json::object Obj(const base::HttpResponse& res) { return json::parse(res.body).as_object(); }
  std::string ErrorText(const base::HttpResponse& res) {
    const auto body = Obj(res);
    const auto& e = body.at("error");
    return std::to_string(res.status) + " " + std::string(e.at("code").as_string()) + " " +
           std::string(e.at("message").as_string());
  }
  bot::WhatsAppBindingConfig Stored() {
    auto b = store().Get(base::Background(), "a1");
    EXPECT_TRUE(b && b->WhatsApp);
    return b && b->WhatsApp ? *b->WhatsApp : bot::WhatsAppBindingConfig{};
  }
  void AddConversation(std::string channel, std::string chat, std::string title) {
    bot::ChannelConversationKey key{.BotID = "a1", .Channel = channel, .AccountID = "me", .ConversationID = chat};
    ASSERT_TRUE(index().ResolveChannelSession(base::Background(), key, {.ChatType = "direct", .Title = title}));
  }

  Running s_{noAuth()};
  whatsapp::testing::FakeFactory factory_;
  std::string root_;
};

TEST_F(WhatsAppRoutes, GetAndPutShowTheDefaultBindingNormaliseTheReferenceAndListOnlyWhatsAppChats) {
  auto res = Do("GET", "/v1/bots/a1/whatsapp");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body.find(R"({"bot_id":"a1","config":{"enabled":false,"auto_reply":true,"allow_self_chat":false},"conversations":[],"status":{"bot_id":"a1","state":"disconnected")"),
            0u)
      << res.body;

  res = Do("PUT", "/v1/bots/a1/whatsapp", "  ");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Stored(), (bot::WhatsAppBindingConfig{.AutoReply = true}));
  EXPECT_EQ(factory_.Count(), 0u);

  struct Row {
    std::string body;
    std::string ref;  // stored afterwards
  };
  const Row rows[] = {
      {R"({"default_send_channel_ref":"  WhatsApp:15551234:12@S.WhatsApp.NET "})", "whatsapp:15551234@s.whatsapp.net"},
      {R"({"auto_reply":false,"default_send_channel_ref":null})", "whatsapp:15551234@s.whatsapp.net"},
      {R"({"default_send_channel_ref":"  "})", ""},
  };
  for (const auto& row : rows) {
    res = Do("PUT", "/v1/bots/a1/whatsapp", row.body);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Stored().DefaultSendChannelRef, row.ref) << row.body;
  }
  EXPECT_FALSE(Stored().AutoReply);
  res = Do("PUT", "/v1/bots/a1/whatsapp", R"({"enabled":1})");
  EXPECT_EQ(ErrorText(res).substr(0, 34), "400 invalid_request invalid JSON b") << res.body;

  AddConversation("whatsapp", "15550002:3@S.WhatsApp.net", "Ann");
  AddConversation("WhatsApp", "15550003@s.whatsapp.net", "");
  AddConversation("feishu", "oc_1", "Feishu chat");
  ASSERT_TRUE(index().ResolveScheduledSession(base::Background(), "a1", "job-1", "Job"));
  res = Do("GET", "/v1/bots/a1/whatsapp");
  auto convs = Obj(res).at("conversations").as_array();
  ASSERT_EQ(convs.size(), 2u) << res.body;
  for (const auto& c : convs) {
    const auto& o = c.as_object();
    EXPECT_EQ(o.at("channel_ref").as_string(), "whatsapp:" + std::string(o.at("chat_id").as_string()));
    EXPECT_FALSE(o.at("updated_at").as_string().empty());  // from created_at: never active
    EXPECT_EQ(o.at("chat_type"), "direct");
    if (o.at("chat_id") == "15550002@s.whatsapp.net") {
      EXPECT_EQ(o.at("title"), "Ann");
    } else {
      EXPECT_EQ(o.at("chat_id"), "15550003@s.whatsapp.net");
      EXPECT_FALSE(o.contains("title"));
    }
  }
}

TEST_F(WhatsAppRoutes, ConnectPairsByQRWhileTheCodeIsPublishedThenDisconnectAndResetModes) {
  auto events = s_.eng().SubscribeProcessEvents(256);
  auto res = Do("POST", "/v1/bots/a1/whatsapp/connect");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string state(Obj(res).at("status").at("state").as_string());
  EXPECT_TRUE(state == "connecting" || state == "qr") << res.body;
  EXPECT_TRUE(Stored().Enabled);

  auto client = factory_.WaitClient(1);
  ASSERT_TRUE(client);
  for (int i = 0; i < 1000 && !client->qr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(client->qr);
  ASSERT_TRUE(client->qr->TrySend({"code", "QR-PAIR-1", std::nullopt}));
  std::string qrLine;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  while (auto line = events.Events->Recv(ctx)) {
    if ((*line)->find("whatsapp.qr") != std::string::npos) {
      qrLine = **line;
      break;
    }
  }
  cancel();
  EXPECT_NE(qrLine.find(R"("bot_id":"a1")"), std::string::npos) << qrLine;
  EXPECT_NE(qrLine.find(R"("qr_code":"QR-PAIR-1")"), std::string::npos) << qrLine;
  res = Do("GET", "/v1/bots/a1/whatsapp/status");
  EXPECT_EQ(Obj(res).at("status").at("state"), "qr") << res.body;
  EXPECT_EQ(Obj(res).at("status").at("qr_code"), "QR-PAIR-1");

  // A connect while pairing goes on answers the current snapshot and makes no second client.
  res = Do("POST", "/v1/bots/a1/whatsapp/connect");
  EXPECT_EQ(Obj(res).at("status").at("state"), "qr");
  EXPECT_EQ(factory_.Count(), 1u);

  res = Do("POST", "/v1/bots/a1/whatsapp/disconnect");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Obj(res).at("status").at("state"), "disconnected");
  EXPECT_FALSE(Obj(res).at("status").as_object().contains("qr_code"));
  EXPECT_FALSE(Stored().Enabled);

  struct Row {
    std::string body;
    std::string want;  // recovery mode, or the error
  };
  const Row rows[] = {
      {"", "400 invalid_request invalid JSON body: "},
      {R"({"mode":"hard"})", "400 invalid_request mode must be 'soft' or 'full'"},
      {R"({"mode":7})", "400 invalid_request invalid JSON body: "},
      {R"({"mode":" FULL "})", "full-reset"},
      {R"({"mode":"soft"})", "soft-reset"},
  };
  for (const auto& row : rows) {
    res = Do("POST", "/v1/bots/a1/whatsapp/reset", row.body);
    if (row.want.starts_with("4")) {
      EXPECT_EQ(ErrorText(res).substr(0, row.want.size()), row.want) << res.body;
      continue;
    }
    ASSERT_EQ(res.status, 200) << res.body;
    const auto body = Obj(res);
    const auto& st = body.at("status");
    EXPECT_EQ(st.at("state"), "disconnected") << res.body;
    EXPECT_EQ(st.at("diagnostics").at("recovery_mode"), json::value(row.want));
    EXPECT_EQ(st.at("diagnostics").at("recovery_history").as_array().back().at("reason"), "manual_reset");
  }
  EXPECT_FALSE(Stored().Enabled);  // reset neither reconnects nor changes the binding

  // A session store that cannot be removed fails the reset with the store's own text.
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "a1/session.db/held")));
  res = Do("POST", "/v1/bots/a1/whatsapp/reset", R"({"mode":"full"})");
  EXPECT_EQ(ErrorText(res).rfind("500 internal_error whatsapp store: remove session.db: ", 0), 0u) << res.body;
  EXPECT_EQ(Obj(Do("GET", "/v1/bots/a1/whatsapp/status")).at("status").at("state"), "error");
}

TEST_F(WhatsAppRoutes, LogoutClearsTheChatsAndDisablesTheBindingBeforeItsFailureAnswers500) {
  ASSERT_EQ(Do("PUT", "/v1/bots/a1/whatsapp", R"({"default_send_channel_ref":"15550002@s.whatsapp.net"})").status, 200);
  AddConversation("whatsapp", "15550002@s.whatsapp.net", "Ann");
  AddConversation("feishu", "oc_1", "Feishu chat");
  // The session database cannot be deleted: a directory with content stands in its place.
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "a1", "session.db", "keep"), 0700));
  bot::UpdateInput in;
  in.WhatsApp = bot::WhatsAppBindingConfig{.Enabled = true, .AutoReply = true,
                                           .DefaultSendChannelRef = "whatsapp:15550002@s.whatsapp.net"};
  ASSERT_TRUE(store().Update(base::Background(), "a1", in));

  auto res = Do("POST", "/v1/bots/a1/whatsapp/logout");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(Obj(res).at("error").at("code"), "whatsapp_logout_failed");
  EXPECT_NE(std::string(Obj(res).at("error").at("message").as_string()).find("session.db"), std::string::npos);
  res = Do("GET", "/v1/bots/a1/whatsapp");
  EXPECT_EQ(Obj(res).at("config"), json::parse(R"({"enabled":false,"auto_reply":true,"allow_self_chat":false})"));
  EXPECT_EQ(Obj(res).at("conversations").as_array().size(), 0u);
  auto left = index().ListConversations(base::Background(), "a1");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Channel, "feishu");

  // Once the database can go, logout answers the pool's snapshot.
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "a1", "session.db")));
  res = Do("POST", "/v1/bots/a1/whatsapp/logout");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Obj(res).at("status").at("state"), "disconnected");
}

TEST(WhatsAppRoutesStateless, EveryRouteAnswers501WhileOtherBotRoutesAre404) {
  Running s(noAuth(), "stateless");
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/v1/bots/a1/whatsapp"},          {"PUT", "/v1/bots/a1/whatsapp"},
      {"GET", "/v1/bots/a1/whatsapp/status"},   {"POST", "/v1/bots/a1/whatsapp/connect"},
      {"POST", "/v1/bots/a1/whatsapp/disconnect"}, {"POST", "/v1/bots/a1/whatsapp/logout"},
      {"POST", "/v1/bots/%20/whatsapp/reset"},
  };
  for (const auto& [method, path] : routes) {
    auto res = s.Do(method, path);
    EXPECT_EQ(res.status, 501) << method << " " << path;
    EXPECT_EQ(res.body,
              R"({"error":{"code":"channels_unavailable","message":"whatsapp channel service is unavailable in stateless mode"}})"
              "\n");
  }
  for (std::string_view path : {"/v1/bots", "/v1/bots/a1/wecom"}) EXPECT_EQ(s.Do("GET", path).status, 404) << path;
}

}  // namespace
}  // namespace molvek::transport::httpserver
