// The service-wide chat-channel settings kept as JSON text in the `channels` section of
// config.toml: Feishu/Lark, WeCom and WhatsApp.
//
//   MOLVEK_ASSIGN_OR_RETURN(ChannelRecord rec, GetNormalizedChannel(store, "feishu"));
//   MOLVEK_ASSIGN_OR_RETURN(ChannelRecord saved, PatchChannel(store, "wecom", body));
//
// Stored records are read leniently (wrong types keep defaults, legacy forms are converted and
// flagged for write-back); patches from the host are strict and all-or-nothing. A refused
// patch writes nothing; a write-back normalises the stored text afresh under the write lock,
// so a patch that landed since the read is not undone.
#pragma once

#include <boost/json/fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/config/app_config.h"
#include "internal/config/prefs_values.h"

namespace molvek::config {

class Store;

struct ChannelConversationBinding {
  std::string ConversationID;
  std::string AISessionID;
  friend bool operator==(const ChannelConversationBinding&, const ChannelConversationBinding&) = default;
};

using ConversationBindings = std::map<std::string, ChannelConversationBinding>;

struct FeishuChannelConfig {
  std::string AppID;
  std::string AppSecret;
  std::string Domain = "feishu";
  ConversationBindings Conversations;
  bool Enabled = false;
  std::string DefaultAgentID;
  std::string DefaultSendChatID;
  std::string GroupPolicy = "allowlist";
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> BlockedUsers;
  std::vector<std::string> Admins;
  std::string MigratedToBotID;
  friend bool operator==(const FeishuChannelConfig&, const FeishuChannelConfig&) = default;
};

// The WeCom AI-bot long-connection endpoint used when a record names none.
inline constexpr std::string_view kDefaultWeComWebsocketURL = "wss://openws.work.weixin.qq.com";

struct WeComChannelConfig {
  std::string BotID;
  std::string Secret;
  std::string WebsocketURL = std::string(kDefaultWeComWebsocketURL);
  ConversationBindings Conversations;
  bool Enabled = false;
  std::string DefaultAgentID;
  std::string DefaultSendChannelRef;
  std::string MigratedToBotID;
  friend bool operator==(const WeComChannelConfig&, const WeComChannelConfig&) = default;
};

struct WhatsAppChannelConfig {
  std::string ConversationID;
  ConversationBindings Conversations;
  bool AutoReply = true;
  bool AllowSelfChat = false;
  bool Enabled = false;
  std::string DefaultAgentID;
  std::string DefaultSendChannelRef;
  std::string MigratedToBotID;
  friend bool operator==(const WhatsAppChannelConfig&, const WhatsAppChannelConfig&) = default;
};

using ChannelRecord = std::variant<FeishuChannelConfig, WeComChannelConfig, WhatsAppChannelConfig>;

// A normalised record and whether the stored text held a legacy or broken form to repair.
template <class T>
struct NormalizedChannel {
  T Record;
  bool NeedsPersist = false;
};

NormalizedChannel<FeishuChannelConfig> NormalizeFeishuChannel(std::string_view raw);
NormalizedChannel<WeComChannelConfig> NormalizeWeComChannel(std::string_view raw);
NormalizedChannel<WhatsAppChannelConfig> NormalizeWhatsAppChannel(std::string_view raw);

Result<FeishuChannelConfig> ApplyFeishuPatch(const FeishuChannelConfig& current, std::string_view patch);
Result<WeComChannelConfig> ApplyWeComPatch(const WeComChannelConfig& current, std::string_view patch);
Result<WhatsAppChannelConfig> ApplyWhatsAppPatch(const WhatsAppChannelConfig& current, std::string_view patch);

// The lenient reader of a stored `conversations` value (any JSON value).
NormalizedChannel<ConversationBindings> NormalizeConversationBindings(const boost::json::value& raw);
// The strict reader of a patch's `conversations` member.
Result<ConversationBindings> parseConversationBindingsPatch(std::string_view raw, std::string_view obj_err,
                                                            std::string_view binding_err);

// "feishu:<chat>[:...]" gives the chat id; other references are returned trimmed.
std::string feishuChatIDFromLegacyChannelRef(std::string_view channel_ref);

// The stored compact JSON of a record (members in record order, <>& escaped).
Result<std::string> MarshalChannelRecord(const ChannelRecord& record);

// "unknown channel: <name>" for names other than feishu, wecom and whatsapp.
Result<ChannelRecord> GetNormalizedChannel(const Store& store, std::string_view name);
Result<ChannelRecord> PatchChannel(const Store& store, std::string_view name, std::string_view patch);
// Writes one channel's record into the configuration under the write lock.
Status persistChannelRaw(const Store& store, std::string_view name, const ChannelRecord& value);

}  // namespace molvek::config

namespace molvek::base {

template <>
struct JsonFields<config::ChannelConversationBinding> {
  using T = config::ChannelConversationBinding;
  static constexpr std::string_view kName = "ChannelConversationBinding";
  static constexpr auto kFields =
      std::make_tuple(JsonField("conversationId", &T::ConversationID), JsonField("aiSessionId", &T::AISessionID));
};

template <>
struct JsonFields<config::FeishuChannelConfig> {
  using T = config::FeishuChannelConfig;
  static constexpr std::string_view kName = "FeishuChannelConfig";
  static constexpr auto kFields = std::make_tuple(
      JsonField("appId", &T::AppID), JsonField("appSecret", &T::AppSecret), JsonField("domain", &T::Domain),
      JsonField("conversations", &T::Conversations), JsonField("enabled", &T::Enabled),
      JsonField("defaultAgentId", &T::DefaultAgentID, kOmitEmpty), JsonField("defaultSendChatId", &T::DefaultSendChatID),
      JsonField("groupPolicy", &T::GroupPolicy), JsonField("allowedUsers", &T::AllowedUsers),
      JsonField("blockedUsers", &T::BlockedUsers), JsonField("admins", &T::Admins),
      JsonField("migrated_to_bot_id", &T::MigratedToBotID, kOmitEmpty));
};

template <>
struct JsonFields<config::WeComChannelConfig> {
  using T = config::WeComChannelConfig;
  static constexpr std::string_view kName = "WeComChannelConfig";
  static constexpr auto kFields = std::make_tuple(
      JsonField("botId", &T::BotID), JsonField("secret", &T::Secret), JsonField("websocketUrl", &T::WebsocketURL),
      JsonField("conversations", &T::Conversations), JsonField("enabled", &T::Enabled),
      JsonField("defaultAgentId", &T::DefaultAgentID, kOmitEmpty),
      JsonField("defaultSendChannelRef", &T::DefaultSendChannelRef, kOmitEmpty),
      JsonField("migrated_to_bot_id", &T::MigratedToBotID, kOmitEmpty));
};

template <>
struct JsonFields<config::WhatsAppChannelConfig> {
  using T = config::WhatsAppChannelConfig;
  static constexpr std::string_view kName = "WhatsAppChannelConfig";
  static constexpr auto kFields = std::make_tuple(
      JsonField("conversationId", &T::ConversationID), JsonField("conversations", &T::Conversations),
      JsonField("autoReply", &T::AutoReply), JsonField("allowSelfChat", &T::AllowSelfChat),
      JsonField("enabled", &T::Enabled), JsonField("defaultAgentId", &T::DefaultAgentID, kOmitEmpty),
      JsonField("defaultSendChannelRef", &T::DefaultSendChannelRef, kOmitEmpty),
      JsonField("migrated_to_bot_id", &T::MigratedToBotID, kOmitEmpty));
};

}  // namespace molvek::base
