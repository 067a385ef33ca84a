// The agent package route group (/v1/agents/*, local mode): list, read, change and delete the
// agents of a folder, read and write package metadata, scan and inspect folders, copy and
// prepare imports, open import reviews from a folder or a zip archive, and plan and install
// scenario packages; the six store routes under /v1/agents/store/ come with it.
//
//   writeAgentsError(w, err);   // agents codes by table, import review codes by theirs
//
// Folders these routes write into or remove must lie inside the agents folders of the store
// roots (the system temporary folder too for import staging); read-only routes take any folder.
#pragma once

#include <cstddef>

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::transport::httpserver {

// The scenario package install route's own body limit: 64 MiB.
inline constexpr std::size_t kScenarioBundleLimit = std::size_t{64} << 20;

// An agents or import review failure as its answer (see the route group).
void writeAgentsError(base::ResponseWriter& w, const base::Error& err);

// The one route whose body may be a raw zip archive rather than JSON: the scenario package
// install, with a zip or octet-stream content type (neither is a type a page can send
// without a preflight).
bool takesRawArchive(const base::ServerRequest& r);

}  // namespace molvek::transport::httpserver
