// The /v1/browser route group: the user's Chrome profiles, the browser tools' profile
// settings in config.toml, the browser bridge's status and restart, and the event stream of
// what the bridge publishes.
//
//   auto* bridge = browserBridgeOrError(w, eng);   // 409 browser_unavailable when missing
//   if (!bridge) return;
//   writeJSON(w, 200, browserbridge::Public(bridge->Snapshot()));
#pragma once

#include "internal/base/http_server.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::browserbridge {
class Service;
}

namespace molvek::transport::httpserver {

// The engine's browser bridge; nullptr once 409 browser_unavailable "browser service is
// unavailable in stateless mode" was answered (stateless, or no bridge).
browserbridge::Service* browserBridgeOrError(base::ResponseWriter& w, const engine::Engine& eng);

}  // namespace molvek::transport::httpserver
