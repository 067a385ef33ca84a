// The /v1/findings route group: the findings of one scope or of all, noting, handling and
// resolving findings, and the session in which one finding is investigated.
//
//   auto* store = findingsStoreOrError(w, eng);  // 404 not_found without a findings store
//   if (!store) return;
//   auto res = store->List(r.Ctx(), workspace, bot_id);
//   if (!res) return writeFindingsError(w, res.error());
#pragma once

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::findings {
class Store;
}

namespace molvek::transport::httpserver {

// The engine's findings store; nullptr once 404 not_found "findings endpoints are unavailable
// in stateless mode" was answered.
findings::Store* findingsStoreOrError(base::ResponseWriter& w, const engine::Engine& eng);

// A findings store error as its answer: invalid file name 400 invalid_file, invalid input 400
// invalid_input, not found 404 not_found, else 500 findings_error; the message is the error's
// whole text.
void writeFindingsError(base::ResponseWriter& w, const base::Error& err);

}  // namespace molvek::transport::httpserver
