// A WeCom bot's settings as stored and passed to Connect, and its status snapshot.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::channels::wecom {

// WeCom's published address of the AI-bot long-connection service.
inline constexpr std::string_view kDefaultWebsocketURL = "wss://openws.work.weixin.qq.com";

struct ConnectConfig {
  std::string BotID;
  std::string Secret;
  std::string WebsocketURL;
  std::string OwnerUserID;
  std::string DeviceID;
  std::string DefaultAgentID;
  std::string DefaultSendChannelRef;
  std::string BotIDCamel;
  std::string WebsocketURLCamel;
  std::string OwnerUserIDCamel;
  std::string DeviceIDCamel;
  std::string DefaultAgentIDCamel;
  std::string DefaultSendChannelRefCamel;

  // Folds each camel-case twin into its snake-case setting and trims; the address falls
  // back to the default service.
  void normalize();
  // Settings left blank (in both spellings) take the value of current; so does a blank secret.
  void fillGapsFrom(const ConnectConfig& current);
  bool configured() const;
};

// Settings from Connect's raw JSON; empty text is empty settings. Errors wrap ErrInvalidInput.
base::Result<ConnectConfig> decodeConnectConfig(std::string_view raw);

struct BotStatusSnapshot {
  std::string BotID;
  std::string Status;
  bool Connected = false;
  bool Configured = false;
  bool Enabled = false;
  std::string WeComBotID;
  std::string WebsocketURL;
  std::string OwnerUserID;
  std::string Error;
  std::string UpdatedAt;
};

// The snapshot of one bot; the secret never enters it.
BotStatusSnapshot makeBotSnapshot(std::string_view molvek_bot_id, std::string_view status, const ConnectConfig& cfg,
                                  std::string_view last_error, std::string_view updated_at);

}  // namespace molvek::channels::wecom

template <>
struct molvek::base::JsonFields<molvek::channels::wecom::ConnectConfig> {
  using T = molvek::channels::wecom::ConnectConfig;
  static constexpr std::string_view kName = "ConnectConfig";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID), JsonField("secret", &T::Secret),
      JsonField("websocket_url", &T::WebsocketURL, kOmitEmpty), JsonField("owner_user_id", &T::OwnerUserID, kOmitEmpty),
      JsonField("device_id", &T::DeviceID, kOmitEmpty), JsonField("default_agent_id", &T::DefaultAgentID, kOmitEmpty),
      JsonField("default_send_channel_ref", &T::DefaultSendChannelRef, kOmitEmpty),
      JsonField("botId", &T::BotIDCamel, kOmitEmpty), JsonField("websocketUrl", &T::WebsocketURLCamel, kOmitEmpty),
      JsonField("ownerUserId", &T::OwnerUserIDCamel, kOmitEmpty), JsonField("deviceId", &T::DeviceIDCamel, kOmitEmpty),
      JsonField("defaultAgentId", &T::DefaultAgentIDCamel, kOmitEmpty),
      JsonField("defaultSendChannelRef", &T::DefaultSendChannelRefCamel, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::wecom::BotStatusSnapshot> {
  using T = molvek::channels::wecom::BotStatusSnapshot;
  static constexpr std::string_view kName = "BotStatusSnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID), JsonField("status", &T::Status), JsonField("connected", &T::Connected),
      JsonField("configured", &T::Configured), JsonField("enabled", &T::Enabled),
      JsonField("wecom_bot_id", &T::WeComBotID, kOmitEmpty), JsonField("websocket_url", &T::WebsocketURL, kOmitEmpty),
      JsonField("owner_user_id", &T::OwnerUserID, kOmitEmpty), JsonField("error", &T::Error, kOmitEmpty),
      JsonField("updated_at", &T::UpdatedAt));
};
