// The Feishu bot route group: onboarding a new Feishu or Lark app by QR code, a bot's Feishu
// binding (read, merge, remove), its long connection (status, connect, disconnect, log out)
// and the chats and chat members the app's bot can see. The app secret never leaves the
// server but in the onboarding poll that hands a new app's secret to its registrant.
#pragma once

#include "internal/base/http_server.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::channels::feishu {
class Pool;
}

namespace molvek::transport::httpserver {

// The engine's Feishu pool; nullptr once 409 channels_unavailable "feishu channel service is
// unavailable in stateless mode" was answered.
channels::feishu::Pool* feishuPoolOrError(base::ResponseWriter& w, const engine::Engine& eng);

}  // namespace molvek::transport::httpserver
