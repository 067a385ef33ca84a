// The /v1/library/items route group: the deliverables that runs produced, listed with filters
// and read one at a time, from the server's own library index over a sessions folder.
//
//   auto* index = libraryIndexerOrError(w, eng, idx);   // 404 when stateless or missing
//   if (!index) return;
//   auto dir = resolveLibrarySessionsDir(w, eng, r);    // only folders the sessions know
//   if (!dir) return;
//   auto list = index->List(r.Ctx(), *dir, query);
//   if (!list) return writeLibraryError(w, list.error());
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::library {
class Indexer;
}

namespace molvek::transport::httpserver {

// The index; nullptr once 404 not_found "library endpoints are unavailable in stateless mode"
// was answered (stateless engine, or no index).
library::Indexer* libraryIndexerOrError(base::ResponseWriter& w, const engine::Engine& eng, library::Indexer* index);

// The sessions folder of the trimmed sessions_dir query: blank means the configured (else
// default) folder; anything else must name a folder the session manager knows, else nothing
// once 400 invalid_request "sessions_dir is not a known sessions folder: <folder>" was
// answered.
std::optional<std::string> resolveLibrarySessionsDir(base::ResponseWriter& w, const engine::Engine& eng,
                                                     const base::ServerRequest& r);

// An index error: invalid item id 400 invalid_item_id, invalid query parameter 400
// invalid_request, not found 404 not_found, else 500 library_error; the message is the error's
// whole text.
void writeLibraryError(base::ResponseWriter& w, const base::Error& err);

}  // namespace molvek::transport::httpserver
