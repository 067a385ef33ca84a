// The session route groups' common request handling (the session stores, the session id of
// the path, the sessions folder a request names) and the session meta and turn-queue routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::session {
class Manager;
class MetaStore;
class TurnQueueStore;
}  // namespace molvek::session

namespace molvek::transport::httpserver {

struct sessionStores {
  session::Manager* manager = nullptr;
  session::MetaStore* metas = nullptr;
  session::TurnQueueStore* queues = nullptr;
};

// The session manager with its meta and turn-queue stores; nothing once 409 (stateless) or
// 503 session_meta_unavailable has been answered.
std::optional<sessionStores> sessionMetaStoresOrError(base::ResponseWriter& w, const engine::Engine& eng);

// The trimmed {sessionId}; nothing once 400 "sessionId is required" has been answered.
std::optional<std::string> requireSessionIDPath(base::ResponseWriter& w, const base::ServerRequest& r);

// A folder a client names must lie in one of the folders of this process's data (the data
// directory, the configured sessions and images roots, the legacy home folders). A blank one
// passes; otherwise false once 400 invalid_request "<key> is outside the known data folders:
// <folder>" has been answered.
bool requireKnownDataFolder(base::ResponseWriter& w, const session::Manager& mgr, std::string_view key,
                            std::string_view folder);

// The body's sessions_dir when not blank, else the query's, resolved by the manager (blank:
// the configured or default folder); nothing once a folder outside the known ones was refused.
std::optional<std::string> resolveSessionsDirFromQueryOrBody(base::ResponseWriter& w, const session::Manager& mgr,
                                                             const base::ServerRequest& r, std::string_view body_dir);

// A store call's value as the 200 reply (reply(value), or reply() for a status), or its error
// as on_error writes it.
template <class T, class OnError, class Reply>
void replyResult(base::ResponseWriter& w, const base::Result<T>& res, OnError&& on_error, Reply&& reply) {
  if (!res) {
    on_error(w, res.error());
  } else if constexpr (std::is_void_v<T>) {
    writeJSON(w, 200, reply());
  } else {
    writeJSON(w, 200, reply(*res));
  }
}
// The value itself as the reply.
inline constexpr auto kReplyAsIs = [](const auto& v) -> const auto& { return v; };

}  // namespace molvek::transport::httpserver
