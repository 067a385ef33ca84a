// The WeCom route group: QR onboarding of a new WeCom AI bot, and one bot's WeCom binding
// (read, change, remove), its connection status, connect, disconnect and logout. The long
// connection belongs to the engine's WeCom pool; the binding to the bot store.
//
//   POST /v1/channels/wecom/onboard/begin   {"onboard_base_url":...}  -> scode, auth_url, qr_url
//   PUT  /v1/bots/{id}/wecom                {"bot_id":..,"secret":..,"enabled":true,"auto_connect":true}
//
// A stored secret never leaves the server: answers show it masked, statuses not at all. An
// endpoint other than the stored one or the default is taken only together with a new
// secret, so that a token holder cannot send the stored secret to a host of their choice.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/http_server.h"
#include "internal/channels/wecom/config.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::channels::wecom {
class Pool;
}

namespace molvek::transport::httpserver {

// The engine's WeCom pool; nullptr once 409 channels_unavailable "wecom channel service is
// unavailable in stateless mode" was answered.
channels::wecom::Pool* wecomPoolOrError(base::ResponseWriter& w, const engine::Engine& eng);

struct wecomOnboardBeginRequest {
  std::optional<std::string> onboard_base_url;
};
struct wecomOnboardPollRequest {
  std::string scode;
  std::optional<std::string> onboard_base_url;
};
struct botWeComPutRequest {
  std::optional<bool> enabled;
  std::optional<std::string> bot_id;
  std::optional<std::string> secret;
  std::optional<std::string> websocket_url;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> group_policy;
  std::optional<std::vector<std::string>> allowed_users;
  std::optional<std::vector<std::string>> blocked_users;
  std::optional<std::vector<std::string>> admins;
  std::optional<std::string> listen_scope;
  std::optional<std::map<std::string, std::string>> group_listen_scopes;
  std::optional<bool> auto_connect;
};
struct botWeComConnectRequest {
  std::optional<std::string> websocket_url;
};

}  // namespace molvek::transport::httpserver

MOLVEK_HTTP_RECORD(wecomOnboardBeginRequest, JsonField("onboard_base_url", &T::onboard_base_url));
MOLVEK_HTTP_RECORD(wecomOnboardPollRequest, JsonField("scode", &T::scode),
                   JsonField("onboard_base_url", &T::onboard_base_url));
MOLVEK_HTTP_RECORD(botWeComPutRequest, JsonField("enabled", &T::enabled), JsonField("bot_id", &T::bot_id),
                   JsonField("secret", &T::secret), JsonField("websocket_url", &T::websocket_url),
                   JsonField("owner_user_id", &T::owner_user_id), JsonField("group_policy", &T::group_policy),
                   JsonField("allowed_users", &T::allowed_users), JsonField("blocked_users", &T::blocked_users),
                   JsonField("admins", &T::admins), JsonField("listen_scope", &T::listen_scope),
                   JsonField("group_listen_scopes", &T::group_listen_scopes),
                   JsonField("auto_connect", &T::auto_connect));
MOLVEK_HTTP_RECORD(botWeComConnectRequest, JsonField("websocket_url", &T::websocket_url));
