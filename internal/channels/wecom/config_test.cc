#include "internal/channels/wecom/config.h"

#include <gtest/gtest.h>

#include "internal/channels/channels.h"

namespace molvek::channels::wecom {
namespace {

TEST(ConfigTest, DecodeFoldsCamelCaseTwins) {
  struct Case {
    const char* raw;
    std::string bot, secret, url, owner, device, agent, ref;
  } cases[] = {
      {"", "", "", std::string(kDefaultWebsocketURL), "", "", "", ""},
      {R"({"botId":" b1 ","secret":" s ","websocketUrl":"ws://127.0.0.1:9/","ownerUserId":"o","deviceId":"d",
           "defaultAgentId":"a","defaultSendChannelRef":"wecom:dm:o"})",
       "b1", "s", "ws://127.0.0.1:9/", "o", "d", "a", "wecom:dm:o"},
      {R"({"bot_id":"snake","botId":"camel","owner_user_id":"  ","ownerUserId":" twin "})", "snake", "", std::string(kDefaultWebsocketURL), "twin", "", "", ""},
      {R"({"bot_id":"b","unknown":{"deep":[1,2]},"secret":null})", "b", "", std::string(kDefaultWebsocketURL), "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto cfg = decodeConnectConfig(c.raw);
    ASSERT_TRUE(cfg.has_value()) << c.raw << cfg.error().Message();
    cfg->normalize();
    EXPECT_EQ(cfg->BotID, c.bot) << c.raw;
    EXPECT_EQ(cfg->Secret, c.secret) << c.raw;
    EXPECT_EQ(cfg->WebsocketURL, c.url) << c.raw;
    EXPECT_EQ(cfg->OwnerUserID, c.owner) << c.raw;
    EXPECT_EQ(cfg->DeviceID, c.device) << c.raw;
    EXPECT_EQ(cfg->DefaultAgentID, c.agent) << c.raw;
    EXPECT_EQ(cfg->DefaultSendChannelRef, c.ref) << c.raw;
  }
}

TEST(ConfigTest, DecodeRefusesHostileSettingsAsInvalidInput) {
  const std::string hostile[] = {"not json", "[]", R"({"bot_id":5})", R"({"secret":{"x":1}})", R"({"bot_id":"b"} x)",
                                 std::string(100000, '[')};
  for (const std::string& raw : hostile) {
    auto cfg = decodeConnectConfig(raw);
    ASSERT_FALSE(cfg.has_value()) << raw.substr(0, 30);
    EXPECT_TRUE(base::Is(cfg.error(), ErrInvalidInput()));
    EXPECT_TRUE(cfg.error().Message().starts_with("invalid channel input: invalid wecom connect config: "))
        << cfg.error().Message();
  }
}

TEST(ConfigTest, GapsTakeCurrentSettings) {
  ConnectConfig current{.BotID = "b", .Secret = "s", .WebsocketURL = "ws://old", .OwnerUserID = "o", .DeviceID = "d"};
  ConnectConfig next = *decodeConnectConfig(R"({"ownerUserId":"new","websocket_url":" "})");
  next.fillGapsFrom(current);
  next.normalize();
  EXPECT_EQ(next.BotID, "b");
  EXPECT_EQ(next.Secret, "s");
  EXPECT_EQ(next.WebsocketURL, "ws://old");
  EXPECT_EQ(next.OwnerUserID, "new");
  EXPECT_EQ(next.DeviceID, "d");
  EXPECT_TRUE(next.configured());
  EXPECT_FALSE((ConnectConfig{.BotID = "b", .Secret = "  "}.configured()));
}

TEST(ConfigTest, SnapshotFlagsAndNoSecret) {
  ConnectConfig cfg{.BotID = " wb ", .Secret = "top-secret", .OwnerUserID = " o "};
  struct Case {
    std::string_view status;
    bool connected, enabled;
  } cases[] = {{kStatusError, false, true}, {kStatusConnected, true, true}, {kStatusDisconnected, false, false}};
  for (const Case& c : cases) {
    BotStatusSnapshot s = makeBotSnapshot("bot-1", c.status, cfg, "", "2026-01-02T03:04:05.5Z");
    EXPECT_EQ(s.Connected, c.connected) << c.status;
    EXPECT_TRUE(s.Configured);
    EXPECT_EQ(s.Enabled, c.enabled) << c.status;
  }
  auto json = base::ToJSON(makeBotSnapshot("bot-1", kStatusError, cfg, "dial failed", "t"));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"bot_id":"bot-1","status":"error","connected":false,"configured":true,"enabled":true,)"
                   R"("wecom_bot_id":"wb","websocket_url":"wss://openws.work.weixin.qq.com","owner_user_id":"o",)"
                   R"("error":"dial failed","updated_at":"t"})");
  EXPECT_EQ(json->find("top-secret"), std::string::npos);
  EXPECT_FALSE((makeBotSnapshot("b", kStatusConnected, ConnectConfig{.BotID = "x"}, "", "t").Configured));
}

}  // namespace
}  // namespace molvek::channels::wecom
