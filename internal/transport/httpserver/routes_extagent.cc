// The external-agent routes: the two coding agents with their detected state, detection,
// settings, and the invocations with their stop. The engine's manager holds all state.
#include <boost/json.hpp>

#include <optional>
#include <string>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/extagent/manager.h"
#include "internal/transport/httpserver/routes_config.h"
#include "internal/transport/httpserver/routes_extagent.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

struct detectBody {
  std::string agentId;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

MOLVEK_HTTP_RECORD(detectBody, JsonField("agentId", &T::agentId));

namespace molvek::transport::httpserver {

using engine::Engine;

void writeExternalAgentError(base::ResponseWriter& w, const base::Error& err) {
  const std::string code = extagent::ErrorCode(err);
  int status = 500;
  if (code == extagent::kCodeInvalidAgentID || code == extagent::kCodeInvalidSettings ||
      code == extagent::kCodeTosAckRequired || code == extagent::kCodeProjectSettingsGuard) {
    status = 400;
  } else if (code == extagent::kCodeAgentUnavailable) {
    status = 409;
  } else if (code == extagent::kCodeInvocationNotFound) {
    status = 404;
  }
  writeErrorJSON(w, status, status == 500 ? std::string("external_agent_error") : code, err.Message());
}

std::optional<std::string> readFirstJSONValue(base::ResponseWriter& w, base::ServerRequest& r,
                                              std::string_view prefix) {
  auto body = r.Body(kAutomationBodyLimit);
  if (!body) {
    writeErrorJSON(w, 400, "invalid_json", std::string(prefix) + body.error().Message());
    return std::nullopt;
  }
  if (base::TrimSpace(*body).empty()) return std::string();
  base::JsonReader reader(*body);
  auto first = reader.SkipValue();
  if (!first) {
    writeErrorJSON(w, 400, "invalid_json", std::string(prefix) + first.error().Message());
    return std::nullopt;
  }
  return std::string(*first);
}

namespace {

extagent::Manager* externalAgentManager(base::ResponseWriter& w, const Engine& eng) {
  extagent::Manager* m = eng.Mode() == engine::kModeStateless ? nullptr : eng.ExternalAgents().get();
  if (m == nullptr) {
    writeErrorJSON(w, 503, "external_agents_unavailable", "external agents are unavailable in stateless mode");
  }
  return m;
}

template <class T>
void writeExternalAgentJSON(base::ResponseWriter& w, int status, std::string_view member, const T& value) {
  writeJSON(w, status, boost::json::value(boost::json::object{{member, jsonValue(value)}}));
}

void handleExternalAgentsList(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* m = externalAgentManager(w, eng);
  if (!m) return;
  writeExternalAgentJSON(w, 200, "agents", m->ListStatus());
}

void handleExternalAgentsDetect(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = externalAgentManager(w, eng);
  if (!m) return;
  auto text = readFirstJSONValue(w, r, "invalid request body: ");
  if (!text) return;
  detectBody body;
  if (!text->empty()) {
    if (auto st = base::FromJSON(*text, body); !st) {
      return writeErrorJSON(w, 400, "invalid_json", "invalid request body: " + st.error().Message());
    }
  }
  auto agents = m->Detect(r.Ctx(), base::TrimSpace(body.agentId));
  if (!agents) return writeExternalAgentError(w, agents.error());
  writeExternalAgentJSON(w, 200, "agents", *agents);
}

constexpr std::string_view kSettingsPatchMembers[] = {"enabled",        "executable", "sandboxMode",    "permissionMode",
                                                      "approvalScope", "preference", "tosAcknowledged"};

void handleExternalAgentSettingsPatch(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = externalAgentManager(w, eng);
  if (!m) return;
  constexpr std::string_view kPrefix = "invalid settings payload: ";
  auto text = readFirstJSONValue(w, r, kPrefix);
  if (!text) return;
  if (text->empty()) return writeErrorJSON(w, 400, "invalid_json", std::string(kPrefix) + "empty body");
  // Strict: every member must be one the patch names (matched as the record decodes keys).
  auto parsed = base::ParseJSON(*text, base::MessageParseBound(text->size()));
  if (!parsed || !parsed->is_object()) {
    return writeErrorJSON(w, 400, "invalid_json",
                          std::string(kPrefix) + (parsed ? "expected a JSON object" : parsed.error().Message()));
  }
  for (const auto& kv : parsed->get_object()) {
    bool known = false;
    for (std::string_view name : kSettingsPatchMembers) known = known || base::EqualFold(kv.key(), name);
    if (!known) {
      return writeErrorJSON(w, 400, "invalid_json",
                            std::string(kPrefix) + "unknown field " + base::QuoteJSON(std::string_view(kv.key())));
    }
  }
  extagent::SettingsPatch patch;
  if (auto st = base::FromJSON(*text, patch); !st) {
    return writeErrorJSON(w, 400, "invalid_json", std::string(kPrefix) + st.error().Message());
  }
  auto view = m->PatchSettings(base::TrimSpace(r.PathValue("id")), patch);
  if (!view) return writeExternalAgentError(w, view.error());
  writeExternalAgentJSON(w, 200, "agent", *view);
}

void handleExternalAgentInvocationsList(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = externalAgentManager(w, eng);
  if (!m) return;
  // A token sees only the runs made for it.
  writeExternalAgentJSON(w, 200, "invocations",
                         m->ListInvocations(queryValue(r, "sessionId"), queryValue(r, "botId"),
                                            engine::CallbackScopeFrom(r.Ctx()).Principal));
}

void handleExternalAgentInvocationStop(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* m = externalAgentManager(w, eng);
  if (!m) return;
  auto inv = m->StopInvocation(base::TrimSpace(r.PathValue("invocationId")), engine::CallbackScopeFrom(r.Ctx()).Principal);
  if (!inv) return writeExternalAgentError(w, inv.error());
  writeJSON(w, 200, boost::json::value(boost::json::object{{"invocation", jsonValue(*inv)}, {"stopped", true}}));
}

}  // namespace

void Server::registerExternalAgentRoutes() {
  mount("GET /v1/external-agents", handleExternalAgentsList);
  mount("POST /v1/external-agents/detect", handleExternalAgentsDetect);
  mount("PATCH /v1/external-agents/{id}/settings", handleExternalAgentSettingsPatch);
  mount("GET /v1/external-agents/invocations", handleExternalAgentInvocationsList);
  mount("POST /v1/external-agents/invocations/{invocationId}/stop", handleExternalAgentInvocationStop);
}

}  // namespace molvek::transport::httpserver
