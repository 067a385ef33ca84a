#include "internal/config/channels.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/config/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::config {
namespace {

using testutil::TempDir;

template <class T>
std::string CodeOf(const Result<T>& r) {
  if (r) return "";
  const ChannelError* ce = AsChannelError(r.error());
  return ce ? ce->Code : "not a ChannelError: " + r.error().Message();
}

ChannelConversationBinding B(std::string id, std::string ai = "") { return {std::move(id), std::move(ai)}; }

TEST(ChannelNormalizeTest, FeishuLenientReading) {
  struct Case {
    std::string raw;
    std::string group_policy, domain, send_chat;
    bool persist;
  } cases[] = {
      {"", "allowlist", "feishu", "", false},
      {"  null ", "allowlist", "feishu", "", false},
      {"[1]", "allowlist", "feishu", "", false},
      {R"({"appId":"cli_1"})", "open", "feishu", "", false},
      {R"({"groupPolicy":"whitelist"})", "allowlist", "feishu", "", false},
      {R"({"enabled":true,"groupPolicy":7})", "open", "feishu", "", false},
      {R"({"conversations":{"k":{"conversationId":"c","aiSessionId":""}}})", "open", "feishu", "", false},
      {R"({"groupPolicy":"blacklist","domain":"LARK"})", "blacklist", "feishu", "", false},
      {R"({"domain":"lark"})", "allowlist", "lark", "", false},
      {R"({"defaultSendChannelRef":"feishu:oc_1:thread"})", "allowlist", "feishu", "oc_1", true},
      {R"({"defaultSendChannelRef":"feishu:oc_1","defaultSendChatId":"oc_2"})", "allowlist", "feishu", "oc_2", true},
      {R"({"defaultSendChatId":" oc_3 "})", "allowlist", "feishu", "oc_3", true},
      {R"({"defaultSendChatId":"oc_3"})", "allowlist", "feishu", "oc_3", false},
      {R"({"defaultSendChatId":5})", "allowlist", "feishu", "", true},
      {R"({"conversations":{"k":"conv-1"}})", "open", "feishu", "", true},
  };
  for (const auto& c : cases) {
    auto n = NormalizeFeishuChannel(c.raw);
    EXPECT_EQ(n.Record.GroupPolicy, c.group_policy) << c.raw;
    EXPECT_EQ(n.Record.Domain, c.domain) << c.raw;
    EXPECT_EQ(n.Record.DefaultSendChatID, c.send_chat) << c.raw;
    EXPECT_EQ(n.NeedsPersist, c.persist) << c.raw;
  }
  auto lists = NormalizeFeishuChannel(
      R"({"allowedUsers":["u1",2," u2 "],"blockedUsers":"u3","admins":[null],"migrated_to_bot_id":" bot-1 ","appSecret":7})");
  EXPECT_EQ(lists.Record.AllowedUsers, (std::vector<std::string>{"u1", " u2 "}));
  EXPECT_TRUE(lists.Record.BlockedUsers.empty());
  EXPECT_TRUE(lists.Record.Admins.empty());
  EXPECT_EQ(lists.Record.MigratedToBotID, "bot-1");
  EXPECT_EQ(lists.Record.AppSecret, "");
  EXPECT_FALSE(lists.NeedsPersist);
}

TEST(ChannelNormalizeTest, LegacyChannelRef) {
  const std::pair<const char*, const char*> cases[] = {
      {" feishu: oc_9 ", "oc_9"}, {"oc_9", "oc_9"}, {"feishu:", ""}, {"Feishu:oc_9", "Feishu:oc_9"},
      {"", ""}, {"feishu:oc_1:thread:x", "oc_1"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(feishuChatIDFromLegacyChannelRef(in), want) << in;
}

TEST(ChannelNormalizeTest, BindingsLenientReading) {
  auto v = *base::ParseJSON(R"({"a":"conv-1","b":{"conversationId":"c2"},"c":{"conversationId":""},
                               "d":null,"e":{"conversationId":"c5","aiSessionId":"ai5"},"f":"","g":[1]})");
  auto n = NormalizeConversationBindings(v);
  EXPECT_TRUE(n.NeedsPersist);
  EXPECT_EQ(n.Record, (ConversationBindings{{"a", B("conv-1")}, {"b", B("c2")}, {"e", B("c5", "ai5")}, {"f", B("")}}));
  auto clean = NormalizeConversationBindings(*base::ParseJSON(R"({"e":{"conversationId":"c5","aiSessionId":""}})"));
  EXPECT_FALSE(clean.NeedsPersist);
  EXPECT_TRUE(NormalizeConversationBindings(*base::ParseJSON("[1]")).Record.empty());
  EXPECT_FALSE(NormalizeConversationBindings(*base::ParseJSON("[1]")).NeedsPersist);
}

TEST(ChannelNormalizeTest, WeComAndWhatsAppDefaults) {
  auto wecom = NormalizeWeComChannel(R"({"botId":"b","websocketUrl":3,"conversations":{"x":"y"}})");
  EXPECT_EQ(wecom.Record.WebsocketURL, kDefaultWeComWebsocketURL);
  EXPECT_EQ(wecom.Record.BotID, "b");
  EXPECT_TRUE(wecom.NeedsPersist);
  EXPECT_EQ(NormalizeWeComChannel(R"({"websocketUrl":"wss://x"})").Record.WebsocketURL, "wss://x");
  auto wa = NormalizeWhatsAppChannel(R"({"autoReply":"no","allowSelfChat":true,"defaultSendChannelRef":"r"})");
  EXPECT_TRUE(wa.Record.AutoReply);
  EXPECT_TRUE(wa.Record.AllowSelfChat);
  EXPECT_EQ(wa.Record.DefaultSendChannelRef, "r");
  EXPECT_FALSE(wa.NeedsPersist);
  EXPECT_EQ(NormalizeWhatsAppChannel("").Record, WhatsAppChannelConfig{});
}

TEST(ChannelPatchTest, FeishuCodes) {
  const FeishuChannelConfig cur = NormalizeFeishuChannel(R"({"appId":"a"})").Record;
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "FEISHU_INVALID_CONFIG"},
      {"null", "FEISHU_INVALID_CONFIG"},
      {R"({"appId":1})", "FEISHU_INVALID_APP_ID"},
      {R"({"appSecret":null})", "FEISHU_INVALID_APP_SECRET"},
      {R"({"domain":"LARK"})", "FEISHU_INVALID_DOMAIN"},
      {R"({"conversations":null})", "FEISHU_INVALID_CONVERSATIONS"},
      {R"({"conversations":{"k":{"conversationId":"c","aiSessionId":null}}})", "FEISHU_INVALID_CONVERSATION_BINDING"},
      {R"({"conversations":{"k":{"aiSessionId":"x"}}})", "FEISHU_INVALID_CONVERSATION_BINDING"},
      {R"({"conversations":{"k":null}})", "FEISHU_INVALID_CONVERSATION_BINDING"},
      {R"({"conversations":{"k":5}})", "FEISHU_INVALID_CONVERSATION_BINDING"},
      {R"({"enabled":"true"})", "FEISHU_INVALID_ENABLED"},
      {R"({"defaultAgentId":false})", "FEISHU_INVALID_DEFAULT_AGENT_ID"},
      {R"({"defaultSendChatId":[]})", "FEISHU_INVALID_DEFAULT_SEND_CHAT_ID"},
      {R"({"groupPolicy":"whitelist"})", "FEISHU_INVALID_GROUP_POLICY"},
      {R"({"allowedUsers":["u",2]})", "FEISHU_INVALID_ALLOWED_USER"},
      {R"({"blockedUsers":"u"})", "FEISHU_INVALID_BLOCKED_USER"},
      {R"({"admins":null})", "FEISHU_INVALID_ADMIN"},
      {R"({"migrated_to_bot_id":1})", "FEISHU_INVALID_MIGRATED_TO_BOT_ID"},
      {R"({"appId":"ok","domain":"x"})", "FEISHU_INVALID_DOMAIN"},
  };
  for (auto [patch, code] : cases) EXPECT_EQ(CodeOf(ApplyFeishuPatch(cur, patch)), code) << patch;
  auto ok = ApplyFeishuPatch(cur, R"({"domain":"lark","conversations":{"k":"c1","j":{"conversationId":null,"x":1}},
      "enabled":true,"defaultSendChatId":" oc ","groupPolicy":"admin_only","admins":["a1"],
      "migrated_to_bot_id":" b ","unknown":[]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->AppID, "a");
  EXPECT_EQ(ok->Domain, "lark");
  EXPECT_EQ(ok->Conversations, (ConversationBindings{{"j", B("")}, {"k", B("c1")}}));
  EXPECT_EQ(ok->DefaultSendChatID, "oc");
  EXPECT_EQ(ok->MigratedToBotID, "b");
  EXPECT_EQ(ok->Admins, std::vector<std::string>{"a1"});
}

TEST(ChannelPatchTest, WeComAndWhatsAppCodes) {
  const std::pair<const char*, const char*> wecom[] = {
      {"1", "WECOM_INVALID_CONFIG"},
      {R"({"botId":1})", "WECOM_INVALID_BOT_ID"},
      {R"({"secret":1})", "WECOM_INVALID_SECRET"},
      {R"({"websocketUrl":1})", "WECOM_INVALID_WEBSOCKET_URL"},
      {R"({"conversations":[]})", "WECOM_INVALID_CONVERSATIONS"},
      {R"({"conversations":{"a":true}})", "WECOM_INVALID_CONVERSATION_BINDING"},
      {R"({"enabled":1})", "WECOM_INVALID_ENABLED"},
      {R"({"defaultAgentId":1})", "WECOM_INVALID_DEFAULT_AGENT_ID"},
      {R"({"defaultSendChannelRef":1})", "WECOM_INVALID_DEFAULT_SEND_CHANNEL_REF"},
      {R"({"migrated_to_bot_id":1})", "WECOM_INVALID_MIGRATED_TO_BOT_ID"},
  };
  for (auto [patch, code] : wecom) EXPECT_EQ(CodeOf(ApplyWeComPatch({}, patch)), code) << patch;
  const std::pair<const char*, const char*> wa[] = {
      {"\"x\"", "WHATSAPP_INVALID_CONFIG"},
      {R"({"conversationId":1})", "WHATSAPP_INVALID_CONVERSATION_ID"},
      {R"({"conversations":"x"})", "WHATSAPP_INVALID_CONVERSATIONS"},
      {R"({"conversations":{"a":[]}})", "WHATSAPP_INVALID_CONVERSATION_BINDING"},
      {R"({"autoReply":"yes"})", "WHATSAPP_INVALID_AUTO_REPLY"},
      {R"({"allowSelfChat":0})", "WHATSAPP_INVALID_ALLOW_SELF_CHAT"},
      {R"({"enabled":null})", "WHATSAPP_INVALID_ENABLED"},
      {R"({"defaultAgentId":1})", "WHATSAPP_INVALID_DEFAULT_AGENT_ID"},
      {R"({"defaultSendChannelRef":1})", "WHATSAPP_INVALID_DEFAULT_SEND_CHANNEL_REF"},
  };
  for (auto [patch, code] : wa) EXPECT_EQ(CodeOf(ApplyWhatsAppPatch({}, patch)), code) << patch;
  WhatsAppChannelConfig cur;
  cur.MigratedToBotID = "bot-1";
  auto ok = ApplyWhatsAppPatch(cur, R"({"migrated_to_bot_id":"bot-2","autoReply":false})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->MigratedToBotID, "bot-1");
  EXPECT_FALSE(ok->AutoReply);
}

TEST(ChannelRecordTest, StoredForm) {
  FeishuChannelConfig f;
  f.AppSecret = "s<&>";
  f.Conversations = {{"z", B("c1", "a1")}, {"a", B("c0")}};
  EXPECT_EQ(*MarshalChannelRecord(f),
            R"({"appId":"","appSecret":"s\u003c\u0026\u003e","domain":"feishu","conversations":{"a":)"
            R"({"conversationId":"c0","aiSessionId":""},"z":{"conversationId":"c1","aiSessionId":"a1"}},)"
            R"("enabled":false,"defaultSendChatId":"","groupPolicy":"allowlist","allowedUsers":[],)"
            R"("blockedUsers":[],"admins":[]})");
  WeComChannelConfig w;
  w.DefaultAgentID = "ag";
  w.MigratedToBotID = "b";
  EXPECT_EQ(*MarshalChannelRecord(w),
            R"({"botId":"","secret":"","websocketUrl":"wss://openws.work.weixin.qq.com","conversations":{},)"
            R"("enabled":false,"defaultAgentId":"ag","migrated_to_bot_id":"b"})");
  EXPECT_EQ(*MarshalChannelRecord(WhatsAppChannelConfig{}),
            R"({"conversationId":"","conversations":{},"autoReply":true,"allowSelfChat":false,"enabled":false})");
}

class ChannelStoreTest : public ::testing::Test {
 protected:
  std::string Text() { return dir_.ReadFile("config.toml"); }
  bool Exists() { return *base::Exists(dir_.Join("config.toml")); }
  std::string Stored(std::string_view name) {
    auto loaded = store_.LoadIfExists();
    EXPECT_TRUE(loaded.has_value());
    if (!loaded || !loaded->Config.Channels) return "";
    const auto& c = *loaded->Config.Channels;
    return std::string(name == "feishu" ? c.Feishu.view() : name == "wecom" ? c.WeCom.view() : c.WhatsApp.view());
  }

  TempDir dir_;
  Store store_{dir_.Join("config.toml")};
};

TEST_F(ChannelStoreTest, UnknownChannelsTouchNothing) {
  auto p = PatchChannel(store_, "slack", "{}");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "unknown channel: slack");
  EXPECT_EQ(AsChannelError(p.error()), nullptr);
  EXPECT_EQ(GetNormalizedChannel(store_, "Feishu").error().Message(), "unknown channel: Feishu");
  EXPECT_FALSE(Exists());
}

TEST_F(ChannelStoreTest, MissingFileReadsDefaultsAndIsNotCreated) {
  auto rec = GetNormalizedChannel(store_, "feishu");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(std::get<FeishuChannelConfig>(*rec), FeishuChannelConfig{});
  EXPECT_FALSE(Exists());
}

TEST_F(ChannelStoreTest, PatchStoresTheRecordAndARefusedPatchWritesNothing) {
  ASSERT_TRUE(store_.Load());
  auto saved = PatchChannel(store_, "wecom", R"({"botId":"bot","secret":"sec","enabled":true})");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(std::get<WeComChannelConfig>(*saved).BotID, "bot");
  auto read = GetNormalizedChannel(store_, "wecom");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<WeComChannelConfig>(*read), std::get<WeComChannelConfig>(*saved));
  const std::string before = Text();
  auto refused = PatchChannel(store_, "wecom", R"({"secret":"new","enabled":"yes"})");
  EXPECT_EQ(CodeOf(refused), "WECOM_INVALID_ENABLED");
  EXPECT_EQ(Text(), before);
  // Patches build on what is stored, and leave the other channels alone.
  ASSERT_TRUE(PatchChannel(store_, "whatsapp", R"({"conversationId":"me"})"));
  auto second = PatchChannel(store_, "wecom", R"({"defaultAgentId":"ag"})");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<WeComChannelConfig>(*second).Secret, "sec");
  EXPECT_EQ(std::get<WhatsAppChannelConfig>(*GetNormalizedChannel(store_, "whatsapp")).ConversationID, "me");
}

TEST_F(ChannelStoreTest, LegacyFormsAreWrittenBackOnce) {
  ASSERT_TRUE(store_.Update([](AppConfig& c) {
    c.Channels.emplace();
    c.Channels->Feishu.assign(
        R"({"appId":"a","defaultSendChannelRef":"feishu:oc_1:thread","conversations":{"k":"conv-1"}})");
    c.Channels->WhatsApp.assign(R"({"conversationId":"w"})");
  }));
  auto rec = GetNormalizedChannel(store_, "feishu");
  ASSERT_TRUE(rec.has_value());
  const auto& f = std::get<FeishuChannelConfig>(*rec);
  EXPECT_EQ(f.DefaultSendChatID, "oc_1");
  EXPECT_EQ(f.Conversations, (ConversationBindings{{"k", B("conv-1")}}));
  const std::string stored = Stored("feishu");
  EXPECT_EQ(stored.find("defaultSendChannelRef"), std::string::npos) << stored;
  EXPECT_FALSE(NormalizeFeishuChannel(stored).NeedsPersist);
  EXPECT_EQ(NormalizeFeishuChannel(stored).Record, f);
  // Nothing to repair: the file is not rewritten.
  const std::string before = Text();
  ASSERT_TRUE(GetNormalizedChannel(store_, "feishu"));
  ASSERT_TRUE(GetNormalizedChannel(store_, "whatsapp"));
  EXPECT_EQ(Text(), before);
}

TEST_F(ChannelStoreTest, PersistChannelRaw) {
  FeishuChannelConfig f;
  f.AppID = "x";
  ASSERT_TRUE(persistChannelRaw(store_, "feishu", f));
  EXPECT_EQ(NormalizeFeishuChannel(Stored("feishu")).Record, f);
  ASSERT_TRUE(persistChannelRaw(store_, "slack", f));
  EXPECT_EQ(Stored("wecom"), "");
}

TEST_F(ChannelStoreTest, UnparsableConfigurationIsReportedAndKept) {
  dir_.WriteFile("config.toml", "this is = = not toml");
  EXPECT_FALSE(GetNormalizedChannel(store_, "feishu").has_value());
  EXPECT_FALSE(PatchChannel(store_, "feishu", R"({"appId":"a"})").has_value());
  EXPECT_EQ(Text(), "this is = = not toml");
}

}  // namespace
}  // namespace molvek::config
