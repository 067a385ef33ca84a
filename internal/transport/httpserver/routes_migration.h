// The migration route group (local mode): the desktop drives the moves of its older data
// (configuration, user-data folders, agent folders, legacy sessions) and polls their progress
// through the server's one migration service.
//
//   auto* svc = migrationServiceOrError(w, eng, service);   // 409 when stateless
//   if (!svc) return;
#pragma once

#include "internal/base/http_server.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::migration {
class Service;
}

namespace molvek::transport::httpserver {

// The server's service; nullptr once 409 migration_unavailable was answered (stateless).
migration::Service* migrationServiceOrError(base::ResponseWriter& w, const engine::Engine& eng,
                                            migration::Service* service);

}  // namespace molvek::transport::httpserver
