// The tool-rule routes: whether the static rules block a call (with the result the run would
// get), and what the rules know about a call (its side-effect class, the workspace's trusted
// memory keys, the URL as audited, the egress decision, inline Python).
#include <boost/json.hpp>

#include <optional>
#include <string>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/tools/tool_policy.h"
#include "internal/transport/httpserver/routes_config.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

struct toolCallBody {
  std::string tool;
  std::string cwd;
  std::string workspace;
  std::string url;
  tools::ToolParams params;
  bool hasParams = false;
};

// The body's members; nothing when it is not a JSON object of the expected types.
std::optional<toolCallBody> decodeToolCall(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  toolCallBody out;
  // Keys are matched as a record decodes them: exactly first, then without regard to case.
  auto member = [&](std::string_view key) -> const boost::json::value* {
    if (const auto* e = v->get_object().if_contains(key)) return e;
    const boost::json::value* found = nullptr;
    for (const auto& kv : v->get_object()) {
      if (base::EqualFold(kv.key(), key)) found = &kv.value();
    }
    return found;
  };
  for (auto [key, slot] : {std::pair{"tool", &out.tool}, std::pair{"cwd", &out.cwd},
                           std::pair{"workspace", &out.workspace}, std::pair{"url", &out.url}}) {
    const auto* e = member(key);
    if (e == nullptr || e->is_null()) continue;
    if (!e->is_string()) return std::nullopt;
    *slot = std::string(e->get_string());
  }
  if (const auto* p = member("params"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return std::nullopt;
    out.hasParams = true;
    for (const auto& kv : p->get_object()) out.params[std::string(kv.key())] = boost::json::serialize(kv.value());
  }
  return out;
}

}  // namespace

void handleToolRulesEvaluate(engine::Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  auto text = readConfigBody(w, r);
  if (!text) return;
  auto call = decodeToolCall(*text);
  if (!call || base::TrimSpace(call->tool).empty()) return writeErrorJSON(w, 400, "invalid_request", "tool is required");
  auto [block, blocked] = tools::EvaluateBridgeToolPolicyGate(call->tool, call->cwd, &call->params);
  boost::json::object out;
  out["blocked"] = blocked;
  if (blocked) {
    out["rule"] = block.Rule;
    out["reason"] = block.Reason;
    out["auditResource"] = block.AuditResource ? boost::json::value(*block.AuditResource) : boost::json::value(nullptr);
    boost::json::object item{{"type", "text"}, {"text", tools::AsText(block.Result)}};
    out["result"] = boost::json::object{{"content", boost::json::array{item}}, {"is_error", true}};
  }
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

void handleToolRulesMetadata(engine::Engine&, base::ResponseWriter& w, base::ServerRequest& r) {
  auto text = readConfigBody(w, r);
  if (!text) return;
  auto call = decodeToolCall(*text);
  if (!call) return writeErrorJSON(w, 400, "invalid_request", "invalid JSON body");
  boost::json::object out;
  if (!call->tool.empty()) out["side_effect"] = tools::BridgeToolSideEffect(call->tool);
  boost::json::array keys;
  if (!call->workspace.empty()) {
    for (auto& k : tools::TrustedMemoryProjectKeysForWorkspace(call->workspace)) keys.emplace_back(k);
  }
  out["memory_project_keys"] = std::move(keys);
  if (!call->url.empty()) {
    auto [redacted, ok] = tools::RedactURLForAudit(call->url);
    out["redacted_url"] = ok ? boost::json::value(redacted) : boost::json::value(nullptr);
  }
  if (!call->tool.empty() && call->hasParams) {
    const tools::ToolEgressDecision egress = tools::EvaluateWebFetchEgress(call->tool, call->params);
    boost::json::object e{{"allow", egress.Allow}};
    if (!egress.Reason.empty()) e["reason"] = egress.Reason;
    if (egress.AuditResource) e["auditResource"] = *egress.AuditResource;
    out["egress"] = std::move(e);
    out["inline_python"] = (call->tool == "run_process" || call->tool == "run_shell") &&
                           tools::RunProcessUsesInlinePython(call->params);
  }
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

}  // namespace molvek::transport::httpserver
