// The /v1/workflows route group: the durable workflow runtime's capabilities, run lists and
// views, script validation, draft preparation, cancel, permission answers and its event
// stream. The handlers hold no workflow logic: each hands its input to one operation of the
// engine's workflow manager and writes that operation's ready-made JSON.
//
//   auto mgr = workflowManagerOrError(w, eng);   // 409 workflows_unavailable when missing
//   if (!mgr) return;
//   auto out = mgr->ListViewsHTTP(state_dir, decorate);
//   if (!out) return writeWorkflowError(w, out.error());
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::workflow {
class Manager;
}

namespace molvek::transport::httpserver {

// The engine's workflow manager; nullptr once 409 workflows_unavailable was answered
// (stateless mode, or no manager).
std::shared_ptr<workflow::Manager> workflowManagerOrError(base::ResponseWriter& w, const engine::Engine& eng);

// A manager failure, its status and code decided by its text: "not found" 404
// workflow_not_found; a request fault 400 invalid_request; anything else 500 workflow_error.
void writeWorkflowError(base::ResponseWriter& w, const base::Error& err);

}  // namespace molvek::transport::httpserver
