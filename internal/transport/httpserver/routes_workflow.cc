#include "internal/transport/httpserver/routes_workflow.h"

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/engine/methods/workflow_methods.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/server.h"
#include "internal/transport/httpserver/sse.h"
#include "internal/workflow/manager.h"

namespace molvek::transport::httpserver {
namespace {

constexpr std::size_t kWorkflowBodyLimit = std::size_t{4} << 20;
constexpr int kWorkflowEventQueue = 128;

bool decorateFlag(const base::ServerRequest& r) { return r.Query().Get("decorate") != "false"; }

std::string runIdOf(const base::ServerRequest& r) { return std::string(base::TrimSpace(r.PathValue("runId"))); }

// Who asks: another token's workflow runs read as not found.
std::string callerOf(base::ServerRequest& r) { return engine::CallbackScopeFrom(r.Ctx()).Principal; }

void writeResult(base::ResponseWriter& w, const base::Result<std::string>& out) {
  if (!out) return writeWorkflowError(w, out.error());
  writeJSONBody(w, 200, *out);
}

void handleWorkflowCapabilities(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto mgr = workflowManagerOrError(w, eng);
  if (!mgr) return;
  writeJSONBody(w, 200, mgr->CapabilitiesHTTP());
}

void handleWorkflowList(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto mgr = workflowManagerOrError(w, eng);
  if (!mgr) return;
  writeResult(w, mgr->ListViewsHTTP(queryValue(r, "state_dir"), decorateFlag(r), callerOf(r)));
}

void handleWorkflowGet(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto mgr = workflowManagerOrError(w, eng);
  if (!mgr) return;
  writeResult(w, mgr->GetViewHTTP(queryValue(r, "state_dir"), runIdOf(r), decorateFlag(r), callerOf(r)));
}

void handleWorkflowValidate(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto mgr = workflowManagerOrError(w, eng);
  if (!mgr) return;
  auto body = readCutBody(w, r, kWorkflowBodyLimit);
  if (!body) return;
  writeResult(w, mgr->ValidateHTTP(r.Ctx(), *body));
}

void handleWorkflowPrepare(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto mgr = workflowManagerOrError(w, eng);
  if (!mgr) return;
  auto body = readCutBody(w, r, kWorkflowBodyLimit);
  if (!body) return;
  writeResult(w, mgr->PrepareHTTP(r.Ctx(), *body));
}

// A member of the cancel body: absent, null or a string; anything else does not decode.
bool cancelMember(const workflow::Value& body, std::string_view key, std::string& out, std::string& err) {
  const workflow::Value& v = workflow::get(body, key);
  if (v.isNull()) return true;
  if (!v.isString()) {
    err = base::Sprintf("%s must be a string", key);
    return false;
  }
  out = std::string(base::TrimSpace(v.string()));
  return true;
}

void handleWorkflowCancel(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto mgr = workflowManagerOrError(w, eng);
  if (!mgr) return;
  std::string state_dir(queryValue(r, "state_dir"));
  std::string reason(queryValue(r, "reason"));
  auto body = readCutBody(w, r, kWorkflowBodyLimit);
  if (!body) return;
  if (!body->empty()) {
    auto parsed = workflow::parseValue(*body);
    std::string err;
    std::string body_dir, body_reason;
    if (!parsed) {
      err = parsed.error().Message();
    } else if (!parsed->isNull() && !parsed->isObject()) {
      err = "the body is not an object";
    } else if (cancelMember(*parsed, "state_dir", body_dir, err) &&
               cancelMember(*parsed, "reason", body_reason, err)) {
      if (!body_dir.empty()) state_dir = body_dir;
      if (!body_reason.empty()) reason = body_reason;
    }
    if (!err.empty()) return writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: " + err);
  }
  auto out = mgr->CancelHTTP(state_dir, runIdOf(r), reason, callerOf(r));
  if (!out) return writeWorkflowError(w, out.error());
  writeJSONBody(w, 200, std::string(R"({"cancelled":)") + *out + R"(,"ok":true})");
}

// The body object of a run's decision route with the path's run id: the run the path names is
// the one decided, whatever run_id the body carries; nullopt once the error reply is written.
std::optional<std::string> decisionBody(base::ResponseWriter& w, base::ServerRequest& r) {
  const std::string run_id = runIdOf(r);
  auto body = readCutBody(w, r, kWorkflowBodyLimit);
  if (!body) return std::nullopt;
  auto parsed = workflow::parseValue(*body);
  if (!parsed) {
    writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: " + parsed.error().Message());
    return std::nullopt;
  }
  workflow::Value obj = parsed->isNull() ? workflow::Value(workflow::Object{}) : std::move(*parsed);
  if (!obj.isObject()) {
    writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: the body is not an object");
    return std::nullopt;
  }
  if (!run_id.empty()) workflow::set(obj, "run_id", run_id);
  return workflow::toJSON(obj);
}

void handleWorkflowPermission(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto mgr = workflowManagerOrError(w, eng);
  if (!mgr) return;
  auto body = decisionBody(w, r);
  if (!body) return;
  writeResult(w, mgr->PermissionHTTP(*body, callerOf(r)));
}

void handleWorkflowEffects(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto mgr = workflowManagerOrError(w, eng);
  if (!mgr) return;
  writeResult(w, mgr->EffectsHTTP(queryValue(r, "state_dir"), runIdOf(r), callerOf(r)));
}

void handleWorkflowResolveEffect(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto mgr = workflowManagerOrError(w, eng);
  if (!mgr) return;
  auto body = decisionBody(w, r);
  if (!body) return;
  writeResult(w, mgr->ResolveEffectHTTP(*body, callerOf(r)));
}

}  // namespace

std::shared_ptr<workflow::Manager> workflowManagerOrError(base::ResponseWriter& w, const engine::Engine& eng) {
  std::shared_ptr<workflow::Manager> mgr;
  if (eng.Mode() != "stateless") mgr = engine::WorkflowManager(eng);
  if (!mgr) {
    writeErrorJSON(w, 409, "workflows_unavailable", "workflows service is unavailable in stateless mode");
  }
  return mgr;
}

void writeWorkflowError(base::ResponseWriter& w, const base::Error& err) {
  const std::string& text = err.Message();
  auto contains = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (contains("not found")) return writeErrorJSON(w, 404, "workflow_not_found", text);
  for (std::string_view s : {"required", "invalid", "missing field", "unknown field", "WORKFLOW_DELIVERY_",
                             "WORKFLOW_SCOPE_", "WORKFLOW_PREVIEW_", "WORKFLOW_PERMISSION_STALE", "WORKFLOW_EFFECT_"}) {
    if (contains(s)) return writeErrorJSON(w, 400, "invalid_request", text);
  }
  writeErrorJSON(w, 500, "workflow_error", text);
}

void Server::registerWorkflowRoutes() {
  mount("GET /v1/workflows/capabilities", handleWorkflowCapabilities);
  handle(
      "GET /v1/workflows/events",
      [this](base::ResponseWriter& w, base::ServerRequest& r) {
        auto mgr = workflowManagerOrError(w, *eng_);
        if (!mgr) return;
        setStreamHeaders(w);
        w.WriteHeader(200);
        auto [events, cancel] = mgr->SubscribeEvents(kWorkflowEventQueue);
        auto frames = std::make_shared<numberedFrames>();
        std::string first;
        frames->append(first, "ready", R"({"ok":true,"ts":")" + nowRFC3339() + R"("})");
        serveEventStream(
            w, r.Ctx(), first, heartbeatInterval_,
            eventStream<workflow::Event>{
                .events = std::move(events),
                .release = std::move(cancel),
                .format =
                    [frames](const workflow::Event& ev, std::string& out) {
                      frames->append(out, ev.Name.empty() ? "workflow.event" : ev.Name, ev.Payload);
                      return true;
                    },
                .beat = [frames](std::string& out) { frames->append(out, "heartbeat", heartbeatPayload()); },
            });
      });
  mount("GET /v1/workflows", handleWorkflowList);
  mount("GET /v1/workflows/{runId}", handleWorkflowGet);
  mount("POST /v1/workflows/validate", handleWorkflowValidate);
  mount("POST /v1/workflows/prepare", handleWorkflowPrepare);
  mount("POST /v1/workflows/{runId}/cancel", handleWorkflowCancel);
  mount("POST /v1/workflows/{runId}/permission", handleWorkflowPermission);
  mount("GET /v1/workflows/{runId}/effects", handleWorkflowEffects);
  mount("POST /v1/workflows/{runId}/effects/resolve", handleWorkflowResolveEffect);
}

}  // namespace molvek::transport::httpserver
