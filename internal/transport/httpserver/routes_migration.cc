/*
 * Serves the routes through which a client starts data migrations and polls their state. One
 * migration service is created at registration and shared by the handlers, so a status request
 * sees what an earlier run left in its snapshot. Most handlers pass the same gate first, which
 * answers 409 for a stateless engine, then read a size-limited body, call the migration code and
 * turn its result into JSON or an error. The session backfill is the exception: it works on the
 * engine's session stores and leaves the shared service alone.
 */
#include "internal/transport/httpserver/routes_migration.h"

#include <memory>
#include <string>

#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/migration/backfill.h"
#include "internal/migration/backfill_json.h"
#include "internal/migration/pipeline.h"
#include "internal/migration/user_data.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/routes_session_meta.h"

namespace molvek::transport::httpserver {
namespace {

struct forceUnifyBody {
  std::string configDir;
  std::string fallbackModel;
};
struct userDataDirBody {
  std::string action;
  std::string appDataPath;
  std::string userDataDir;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

MOLVEK_HTTP_RECORD(forceUnifyBody, JsonField("configDir", &T::configDir), JsonField("fallbackModel", &T::fallbackModel));
MOLVEK_HTTP_RECORD(userDataDirBody, JsonField("action", &T::action), JsonField("appDataPath", &T::appDataPath),
                   JsonField("userDataDir", &T::userDataDir));

namespace molvek::transport::httpserver {

using engine::Engine;

// Hands back the same pointer when the service may be used. The caller does not own it.
migration::Service* migrationServiceOrError(base::ResponseWriter& w, const Engine& eng, migration::Service* service) {
  if (eng.Mode() == engine::kModeStateless || service == nullptr) {
    writeErrorJSON(w, 409, "migration_unavailable", "migration service is unavailable in stateless mode");
    return nullptr;
  }
  return service;
}

namespace {

void handleMigrationStatus(migration::Service* s, Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* svc = migrationServiceOrError(w, eng, s);
  if (!svc) return;
  writeJSON(w, 200, svc->Snapshot());
}

void handleMigrationRun(migration::Service* s, Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* svc = migrationServiceOrError(w, eng, s);
  if (!svc) return;
  migration::RunDesktopMigrationRequest req;
  // On failure the reader has already answered, so the handler just returns.
  if (!readLimitedJSONBody(w, r, req)) return;
  auto res = migration::RunDesktopMigration(*svc, req);
  if (!res) {
    // A configuration that cannot be parsed gets its own status, 422, so the client can tell it
    // from a failed run. The code is repeated as the message, which keeps the parser's own text
    // out of the reply.
    if (base::Is(res.error(), migration::ErrConfigParseFailed())) {
      return writeErrorJSON(w, 422, "MIGRATION_CONFIG_PARSE_FAILED", "MIGRATION_CONFIG_PARSE_FAILED");
    }
    return writeErrorJSON(w, 500, "migration_run_failed", res.error().Message());
  }
  writeJSON(w, 200, *res);
}

void handleMigrationForceUnify(migration::Service* s, Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // The service serves just as a gate here: the unification is a free function that is not given
  // the service.
  if (!migrationServiceOrError(w, eng, s)) return;
  forceUnifyBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  auto res = migration::ForceUnifyToGorvane(body.configDir, body.fallbackModel);
  if (!res) return writeErrorJSON(w, 500, "migration_force_unify_failed", res.error().Message());
  writeJSON(w, 200, *res);
}

void handleMigrationUserDataDir(migration::Service* s, Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* svc = migrationServiceOrError(w, eng, s);
  if (!svc) return;
  userDataDirBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  // Filled by exactly one branch below. The last branch returns, so the check after the chain
  // never sees a result that no migration has set.
  base::Result<migration::UserDataDirOutcome> res;
  // Actions are compared exactly, including case: "Wembra-To-Molvek" ends in the 400 and moves
  // nothing.
  if (body.action == "wembra-to-molvek") {
    res = svc->MigrateWembraToMolvek(body.appDataPath, body.userDataDir);
  } else if (body.action == "recover-wembra") {
    res = svc->RecoverMissedWembraMigration(body.appDataPath, body.userDataDir);
  } else if (body.action == "molvek-to-current") {
    res = svc->MigrateMolvekToCurrentProductName(body.appDataPath, body.userDataDir);
  } else {
    return writeErrorJSON(w, 400, "invalid_request",
                          "action must be wembra-to-molvek, recover-wembra, or molvek-to-current");
  }
  if (!res) return writeErrorJSON(w, 500, "migration_user_data_failed", res.error().Message());
  writeJSON(w, 200, *res);
}

// The service parameter is unnamed and unused; it is there so that the function fits the same
// handler type as the others. What this route needs is the session stores, and it stops if they
// cannot be had.
void handleMigrationSessionBackfill(migration::Service*, Engine& eng, base::ResponseWriter& w,
                                    base::ServerRequest& r) {
  auto stores = sessionMetaStoresOrError(w, eng);
  if (!stores) return;
  auto text = readLimitedBodyText(w, r);
  if (!text) return;
  migration::SessionBackfillRequest req;
  // An empty body is allowed and leaves the request at its defaults.
  if (!text->empty()) {
    if (auto st = migration::DecodeSessionBackfillRequest(*text, req); !st) {
      return writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: " + st.error().Message());
    }
  }
  // The import writes into the folder the request names: only one this process's data knows.
  if (!requireKnownDataFolder(w, *stores->manager, "sessions_dir", req.SessionsDir)) return;
  auto res = migration::RunSessionBackfill(r.Ctx(), *stores->manager, req);
  if (!res) return writeErrorJSON(w, 500, "migration_session_backfill_failed", res.error().Message());
  writeJSON(w, 200, *res);
}

}  // namespace

void Server::registerMigrationRoutes() {
  // One service for the server's whole life: its snapshot is what the desktop polls.
  std::shared_ptr<migration::Service> service = std::make_shared<migration::Service>();
  using serviceHandler = void (*)(migration::Service*, Engine&, base::ResponseWriter&, base::ServerRequest&);
  // Each handler stored by the server gets its own copy of the shared pointer, which keeps the
  // service alive after this function has returned. Capturing it by reference would leave the
  // handlers pointing at a local that is gone.
  auto route = [&](std::string_view pattern, serviceHandler fn) {
    handle(
        pattern,
        [service, eng = eng_, fn](base::ResponseWriter& w, base::ServerRequest& r) { fn(service.get(), *eng, w, r); });
  };
  route("GET /v1/migration/status", handleMigrationStatus);
  route("POST /v1/migration/run", handleMigrationRun);
  route("POST /v1/migration/force-unify-gorvane", handleMigrationForceUnify);
  route("POST /v1/migration/user-data-dir", handleMigrationUserDataDir);
  route("POST /v1/migration/session-backfill", handleMigrationSessionBackfill);
}

}  // namespace molvek::transport::httpserver
