#include "internal/channels/wecom/config.h"

#include <array>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/channels/channels.h"

namespace molvek::channels::wecom {
namespace {

using Twin = std::pair<std::string ConnectConfig::*, std::string ConnectConfig::*>;
constexpr std::array<Twin, 6> kTwins{{
    {&ConnectConfig::BotID, &ConnectConfig::BotIDCamel},
    {&ConnectConfig::WebsocketURL, &ConnectConfig::WebsocketURLCamel},
    {&ConnectConfig::OwnerUserID, &ConnectConfig::OwnerUserIDCamel},
    {&ConnectConfig::DeviceID, &ConnectConfig::DeviceIDCamel},
    {&ConnectConfig::DefaultAgentID, &ConnectConfig::DefaultAgentIDCamel},
    {&ConnectConfig::DefaultSendChannelRef, &ConnectConfig::DefaultSendChannelRefCamel},
}};

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

void ConnectConfig::normalize() {
  for (const auto& [snake, camel] : kTwins) {
    this->*snake = Trimmed(Blank(this->*snake) ? this->*camel : this->*snake);
  }
  if (WebsocketURL.empty()) WebsocketURL = std::string(kDefaultWebsocketURL);
  Secret = Trimmed(Secret);
}

void ConnectConfig::fillGapsFrom(const ConnectConfig& current) {
  for (const auto& [snake, camel] : kTwins) {
    if (Blank(this->*snake) && Blank(this->*camel)) this->*snake = current.*snake;
  }
  if (Blank(Secret)) Secret = current.Secret;
}

bool ConnectConfig::configured() const { return !Blank(BotID) && !Blank(Secret); }

base::Result<ConnectConfig> decodeConnectConfig(std::string_view raw) {
  ConnectConfig cfg;
  if (raw.empty()) return cfg;
  if (auto st = base::FromJSON(raw, cfg); !st) {
    return base::Unexpected(base::Errorf("%w: invalid wecom connect config: %v", ErrInvalidInput(), st.error().Message()));
  }
  return cfg;
}

BotStatusSnapshot makeBotSnapshot(std::string_view molvek_bot_id, std::string_view status, const ConnectConfig& cfg,
                                  std::string_view last_error, std::string_view updated_at) {
  BotStatusSnapshot s;
  s.BotID = std::string(molvek_bot_id);
  s.Status = std::string(status);
  s.Connected = status == kStatusConnected;
  s.Configured = cfg.configured();
  s.Enabled = s.Configured && status != kStatusDisconnected;
  s.WeComBotID = Trimmed(cfg.BotID);
  s.WebsocketURL = Blank(cfg.WebsocketURL) ? std::string(kDefaultWebsocketURL) : Trimmed(cfg.WebsocketURL);
  s.OwnerUserID = Trimmed(cfg.OwnerUserID);
  s.Error = std::string(last_error);
  s.UpdatedAt = std::string(updated_at);
  return s;
}

}  // namespace molvek::channels::wecom
