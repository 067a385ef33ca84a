/*
 * Answers the /v1/permissions requests by decoding a JSON body or a session_id query value,
 * passing it to the permission code and writing the result as JSON.
 * Server::registerPermissionRoutes mounts the handlers behind one wrapper, which looks up the
 * runtime for each request and answers 503 when it or its policy engine is absent. A handler with
 * a body returns as soon as decodePermissionBody gives false, because the error reply is then
 * already written. Handlers keep no state of their own: they work on the runtime's Policy, Broker
 * and Denials, of which the last two may be null.
 */
#include "internal/transport/httpserver/http_permission.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/permission/classify.h"
#include "internal/permission/denials.h"
#include "internal/permission/grants.h"
#include "internal/permission/methods.h"
#include "internal/permission/runtime.h"
#include "internal/permission/subject.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

// Nested so that the mode travels as an object, for example "network_policy": {"mode": "proxy"}.
struct networkPolicyWire {
  std::string mode;
};
struct sandboxBody {
  std::string approval_policy;
  std::string sandbox_mode;
  networkPolicyWire network_policy;
};
struct sandboxReply {
  std::string approval_policy;
  networkPolicyWire network_policy;
  std::string sandbox_mode;
};
// The optional fields tell an absent policy, which is left as it is, from an empty one, which is
// handed to the setter.
struct sessionPolicyBody {
  std::string session_id;
  std::optional<std::string> approval_policy;
  std::optional<std::string> host_approval_policy;
};
struct authScopeReply {
  permission::AuthScope auth_scope;
  bool grants_cleared = false;
};
// A non-empty grant_subject replaces the one otherwise derived from tool and params.
struct classifyBody {
  std::string tool;
  std::optional<boost::json::object> params;
  std::string workspace_root;
  std::string risk_level;
  std::string confirmation_level;
  std::string side_effect;
  std::string grant_subject;
};
struct classifyReply {
  std::string always_confirm_category;
  std::string grant_subject;
  bool must_confirm_every_time = false;
  std::string permission_class;
  permission::PermissionRisk risk;
  bool trusted_builtin = false;
};
struct scopedGrantBody {
  std::string session_id;
  permission::AuthScope auth_scope;
  permission::PermissionRisk risk;
};
struct classGrantBody {
  std::string session_id;
  permission::AuthScope auth_scope;
  std::string permission_class;
};
struct grantedReply {
  bool granted = false;
};
// An empty session_id in the reply means that the request named no session and all grants of the
// kind were cleared.
struct revokedReply {
  bool ok = true;
  std::string session_id;
};
struct respondBody {
  std::string request_id;
  std::string decision;
  std::string scope;
};
struct resolvedReply {
  bool resolved = false;
};
struct holdBody {
  std::string request_id;
  bool held = false;
};
struct updatedReply {
  bool updated = false;
};
// Shared by three routes: remembering a denial uses all the fields, while the stop and turn routes
// read session_id alone.
struct denialBody {
  std::string session_id;
  std::string source;
  std::string action;
};
struct denialReply {
  std::optional<permission::RememberedDenial> denial;
  bool stopped = false;
};
struct okReply {
  bool ok = true;
};
// Shared by the payload and evaluation check routes; the latter does not read source.
struct toolBody {
  std::string source;
  std::string tool;
  std::optional<boost::json::object> params;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

// The wire names are the string literals in these records, so renaming a member leaves the JSON
// unchanged, while editing a literal changes what clients must send or will receive.
MOLVEK_HTTP_RECORD(networkPolicyWire, JsonField("mode", &T::mode));
MOLVEK_HTTP_RECORD(sandboxBody, JsonField("approval_policy", &T::approval_policy),
                   JsonField("sandbox_mode", &T::sandbox_mode), JsonField("network_policy", &T::network_policy));
MOLVEK_HTTP_RECORD(sandboxReply, JsonField("approval_policy", &T::approval_policy),
                   JsonField("network_policy", &T::network_policy), JsonField("sandbox_mode", &T::sandbox_mode));
MOLVEK_HTTP_RECORD(sessionPolicyBody, JsonField("session_id", &T::session_id),
                   JsonField("approval_policy", &T::approval_policy),
                   JsonField("host_approval_policy", &T::host_approval_policy));
MOLVEK_HTTP_RECORD(authScopeReply, JsonField("auth_scope", &T::auth_scope),
                   JsonField("grants_cleared", &T::grants_cleared));
MOLVEK_HTTP_RECORD(classifyBody, JsonField("tool", &T::tool), JsonField("params", &T::params),
                   JsonField("workspace_root", &T::workspace_root), JsonField("risk_level", &T::risk_level),
                   JsonField("confirmation_level", &T::confirmation_level), JsonField("side_effect", &T::side_effect),
                   JsonField("grant_subject", &T::grant_subject));
MOLVEK_HTTP_RECORD(classifyReply, JsonField("always_confirm_category", &T::always_confirm_category),
                   JsonField("grant_subject", &T::grant_subject),
                   JsonField("must_confirm_every_time", &T::must_confirm_every_time),
                   JsonField("permission_class", &T::permission_class), JsonField("risk", &T::risk),
                   JsonField("trusted_builtin", &T::trusted_builtin));
MOLVEK_HTTP_RECORD(scopedGrantBody, JsonField("session_id", &T::session_id), JsonField("auth_scope", &T::auth_scope),
                   JsonField("risk", &T::risk));
MOLVEK_HTTP_RECORD(classGrantBody, JsonField("session_id", &T::session_id), JsonField("auth_scope", &T::auth_scope),
                   JsonField("permission_class", &T::permission_class));
MOLVEK_HTTP_RECORD(grantedReply, JsonField("granted", &T::granted));
MOLVEK_HTTP_RECORD(revokedReply, JsonField("ok", &T::ok), JsonField("session_id", &T::session_id));
MOLVEK_HTTP_RECORD(respondBody, JsonField("request_id", &T::request_id), JsonField("decision", &T::decision),
                   JsonField("scope", &T::scope));
MOLVEK_HTTP_RECORD(resolvedReply, JsonField("resolved", &T::resolved));
MOLVEK_HTTP_RECORD(holdBody, JsonField("request_id", &T::request_id), JsonField("held", &T::held));
MOLVEK_HTTP_RECORD(updatedReply, JsonField("updated", &T::updated));
MOLVEK_HTTP_RECORD(denialBody, JsonField("session_id", &T::session_id), JsonField("source", &T::source),
                   JsonField("action", &T::action));
MOLVEK_HTTP_RECORD(denialReply, JsonField("denial", &T::denial), JsonField("stopped", &T::stopped));
MOLVEK_HTTP_RECORD(okReply, JsonField("ok", &T::ok));
MOLVEK_HTTP_RECORD(toolBody, JsonField("source", &T::source), JsonField("tool", &T::tool),
                   JsonField("params", &T::params));

namespace molvek::transport::httpserver {

// Only the first value is taken and the text after it is not examined, so {"a":1} followed by
// other text still yields the object. The result is a view, so the caller keeps the text alive
// while using it, as decodePermissionBody does.
base::Result<std::string_view> firstJSONValue(std::string_view text) {
  base::JsonReader reader(text);
  return reader.SkipValue();
}

namespace {

using permission::Runtime;

// The shared empty object is static so that the returned reference stays valid after the call.
// Otherwise the reference points into the argument, which has to outlive its use.
const boost::json::object& paramsOrEmpty(const std::optional<boost::json::object>& params) {
  static const boost::json::object empty;
  return params ? *params : empty;
}

// Compares exactly, without trimming. The session handler trims before it asks and the sandbox
// handler does not, so a value with a leading space passes in the first and is refused in the
// second.
bool isApprovalPolicy(std::string_view v) {
  return v == permission::kApprovalUntrusted || v == permission::kApprovalOnRequest || v == permission::kApprovalNever;
}
bool isSandboxMode(std::string_view v) {
  return v == permission::kSandboxReadOnly || v == permission::kSandboxWorkspaceContained ||
         v == permission::kSandboxWorkspaceWrite || v == permission::kSandboxDangerFullAccess;
}
bool isNetworkMode(std::string_view v) { return v == "disabled" || v == "proxy" || v == "direct"; }

// The runtime with its policy engine, or the 503 answered.
const Runtime* permissionRuntime(const engine::Engine& eng, base::ResponseWriter& w) {
  const auto& rt = eng.Policy();
  if (!rt || !rt->Policy) {
    writeErrorJSON(w, 503, "permission_unavailable", "permission runtime unavailable");
    return nullptr;
  }
  // The pointer is borrowed; ownership stays with the engine's smart pointer, so handlers must not
  // delete it.
  return rt.get();
}

// The first JSON value of the bounded body into target; false once an error was answered.
template <class T>
bool decodePermissionBody(base::ResponseWriter& w, base::ServerRequest& r, T& target) {
  auto text = readLimitedBodyText(w, r);
  // The reader has already answered the error, so nothing more may be written here.
  if (!text) return false;
  auto value = firstJSONValue(*text);
  // A failure to find a value and a failure to decode it end in one status, and so in the same 400
  // invalid_json reply with the underlying message.
  base::Status st = value ? base::FromJSON(*value, target) : base::Status(base::Unexpected(value.error()));
  if (!st) {
    writeErrorJSON(w, 400, "invalid_json", st.error().Message());
    return false;
  }
  return true;
}

using Handler = void (*)(const Runtime&, base::ResponseWriter&, base::ServerRequest&);

// Passes the query value on as given, whereas the session policy route trims its id first.
void handlePermissionPolicyGet(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  writeJSON(w, 200, rt.Policy->SnapshotForQuery(queryValue(r, "session_id")));
}

// All three values are checked before the single setter call, so a refused request leaves the
// settings untouched. An empty value matches none of the accepted ones and is refused as well.
void handlePermissionSandboxSettingsPut(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  sandboxBody b;
  if (!decodePermissionBody(w, r, b)) return;
  if (!isApprovalPolicy(b.approval_policy)) {
    writeErrorJSON(w, 400, "invalid_approval_policy", "invalid approval_policy");
    return;
  }
  if (!isSandboxMode(b.sandbox_mode)) {
    writeErrorJSON(w, 400, "invalid_sandbox_mode", "invalid sandbox_mode");
    return;
  }
  if (!isNetworkMode(b.network_policy.mode)) {
    writeErrorJSON(w, 400, "invalid_network_policy", "invalid network_policy.mode");
    return;
  }
  // The values are matched by position: approval policy, sandbox mode, network mode. All three are
  // strings, so the compiler would not notice a swap. The reply below has another order, with the
  // network policy second, and repeats the request's values.
  rt.Policy->SetSandboxSettings({b.approval_policy, b.sandbox_mode, b.network_policy.mode});
  writeJSON(w, 200, sandboxReply{b.approval_policy, b.network_policy, b.sandbox_mode});
}

void handlePermissionSessionPolicyPut(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  sessionPolicyBody b;
  if (!decodePermissionBody(w, r, b)) return;
  // The trimmed id is used from here on, for the setters and the snapshot alike; an id of blanks
  // alone counts as missing.
  const std::string session_id(base::TrimSpace(b.session_id));
  if (session_id.empty()) {
    writeErrorJSON(w, 400, "invalid_session_id", "session_id is required");
    return;
  }
  // Both values are checked before either applies: a refused request changes nothing.
  std::optional<std::string> approval, host;
  // Each value has three outcomes. Absent stays nullopt and its setter is not called; blank, such
  // as "  ", becomes "" and passes the check below into the setter; other text must be a known
  // policy.
  if (b.approval_policy) approval = std::string(base::TrimSpace(*b.approval_policy));
  if (b.host_approval_policy) host = std::string(base::TrimSpace(*b.host_approval_policy));
  if (approval && !approval->empty() && !isApprovalPolicy(*approval)) {
    writeErrorJSON(w, 400, "invalid_approval_policy", "invalid approval_policy");
    return;
  }
  if (host && !host->empty() && !isApprovalPolicy(*host)) {
    writeErrorJSON(w, 400, "invalid_host_approval_policy", "invalid host_approval_policy");
    return;
  }
  if (approval) rt.Policy->SetSessionApprovalPolicy(session_id, *approval);
  if (host) rt.Policy->SetHostSessionApprovalPolicy(session_id, *host);
  // Taken after both setters, so the answer reflects what they did.
  writeJSON(w, 200, rt.Policy->SnapshotForQuery(session_id));
}

void handlePermissionAuthScopePut(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  permission::AuthScope scope;
  if (!decodePermissionBody(w, r, scope)) return;
  // Set first and kept in a variable, so that the scope in the reply is read back from the engine
  // after the change.
  const bool cleared = rt.Policy->SetAuthScope(scope);
  writeJSON(w, 200, authScopeReply{rt.Policy->AuthScope(), cleared});
}

// Does not use the runtime, yet still answers 503 without one, because the wrapper checks before
// calling. The order of the steps matters: the confirmation fields are computed from reply.risk,
// and the permission class from reply.grant_subject.
void handlePermissionClassify(const Runtime&, base::ResponseWriter& w, base::ServerRequest& r) {
  classifyBody b;
  if (!decodePermissionBody(w, r, b)) return;
  classifyReply reply;
  reply.risk = permission::ClassifyPermissionRisk({.Tool = b.tool,
                                                   .Params = b.params,
                                                   .WorkspaceRoot = b.workspace_root,
                                                   .RiskLevel = b.risk_level,
                                                   .ConfirmationLevel = b.confirmation_level,
                                                   .SideEffect = b.side_effect});
  // A subject in the request wins; otherwise it is derived from the tool and its parameters, with
  // absent parameters taken as an empty object.
  reply.grant_subject =
      b.grant_subject.empty() ? permission::PolicySubject(b.tool, paramsOrEmpty(b.params)) : b.grant_subject;
  reply.must_confirm_every_time = permission::MustConfirmEveryTime(reply.risk);
  reply.always_confirm_category = permission::AlwaysConfirmCategory(reply.risk);
  reply.permission_class = permission::ResolvePermissionClass(b.tool, reply.grant_subject, b.side_effect);
  reply.trusted_builtin = permission::IsTrustedBuiltinPermissionTool(b.tool);
  writeJSON(w, 200, reply);
}

// The body decodes straight into the engine's own input type, so that type's JSON record defines
// what this route accepts.
void handlePermissionEvaluate(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  permission::HostEvaluateInput in;
  if (!decodePermissionBody(w, r, in)) return;
  writeJSON(w, 200, rt.Policy->EvaluateHostSideEffect(in));
}

void handlePermissionScopedGrantPost(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  scopedGrantBody b;
  if (!decodePermissionBody(w, r, b)) return;
  // The status is 200 whether or not the grant was made; callers have to read the granted field.
  writeJSON(w, 200, grantedReply{rt.Policy->GrantScoped(b.auth_scope, b.session_id, b.risk)});
}

// With a session id, that session's grants of the kind go; without, every grant of the kind.
void revokeGrants(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r,
                  void (permission::Engine::*revoke_session)(std::string_view), void (permission::Engine::*clear)()) {
  // The two member pointers let scoped and class grants share this code. Only a truly empty value
  // selects the clearing of all grants; the value is not trimmed.
  const std::string_view session_id = queryValue(r, "session_id");
  if (session_id.empty()) {
    (*rt.Policy.*clear)();
  } else {
    (*rt.Policy.*revoke_session)(session_id);
  }
  writeJSON(w, 200, revokedReply{true, std::string(session_id)});
}

void handlePermissionScopedGrantDelete(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  // Revoking for one session comes first and clearing comes second. The parameter types differ, so
  // exchanging them does not compile.
  revokeGrants(rt, w, r, &permission::Engine::RevokeScopedSession, &permission::Engine::ClearScoped);
}

void handlePermissionClassGrantPost(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  classGrantBody b;
  if (!decodePermissionBody(w, r, b)) return;
  writeJSON(w, 200, grantedReply{rt.Policy->GrantClass(b.auth_scope, b.session_id, b.permission_class)});
}

void handlePermissionClassGrantDelete(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  revokeGrants(rt, w, r, &permission::Engine::RevokeClassSession, &permission::Engine::ClearClass);
}

// False means that the 400 is already written and the caller must just return. Blanks are ignored
// for this test only: an id like " 7 " passes and goes on to the broker with its spaces.
bool requireRequestID(base::ResponseWriter& w, std::string_view request_id) {
  if (!base::TrimSpace(request_id).empty()) return true;
  writeErrorJSON(w, 400, "invalid_request_id", "request_id is required");
  return false;
}

void handlePermissionRespond(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  respondBody b;
  if (!decodePermissionBody(w, r, b)) return;
  if (!requireRequestID(w, b.request_id)) return;
  permission::Response answer;
  answer.RequestID = b.request_id;
  // Anything but the exact allow value, including an empty or misspelt decision, becomes a denial
  // and not an error.
  answer.Decision = b.decision == permission::kDecisionAllow ? permission::kDecisionAllow : permission::kDecisionDeny;
  // An unknown or empty scope is not refused; answer.Scope then keeps its default value.
  if (b.scope == permission::kScopeOnce || b.scope == permission::kScopeSession) answer.Scope = b.scope;
  // Only the token whose run asked may answer it.
  answer.Principal = engine::CallbackScopeFrom(r.Ctx()).Principal;
  // Without a broker the short circuit gives resolved false, still with status 200, and so does an
  // answer that the broker does not accept.
  writeJSON(w, 200, resolvedReply{rt.Broker && rt.Broker->Resolve(answer)});
}

void handlePermissionHold(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  holdBody b;
  if (!decodePermissionBody(w, r, b)) return;
  if (!requireRequestID(w, b.request_id)) return;
  // A missing broker gives updated false, as in the respond route. The caller's principal goes
  // along here as well.
  writeJSON(w, 200, updatedReply{rt.Broker && rt.Broker->SetHold(b.request_id, b.held, engine::CallbackScopeFrom(r.Ctx()).Principal)});
}

void handlePermissionDenialGet(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  const std::string_view session_id = queryValue(r, "session_id");
  denialReply reply;
  // Without a denial store the reply keeps its defaults: no denial and not stopped. This route
  // uses Peek, while the DELETE route calls Consume.
  if (rt.Denials) {
    reply.denial = rt.Denials->Peek(session_id);
    reply.stopped = rt.Denials->IsStopped(session_id);
  }
  writeJSON(w, 200, reply);
}

void handlePermissionDenialPost(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  denialBody b;
  if (!decodePermissionBody(w, r, b)) return;
  // Checked whether or not a denial store exists, so a bad source gets 400 in either case. The
  // payload route is lenient instead and maps unknown sources to a fixed one.
  if (b.source != permission::kDenialTimeout && b.source != permission::kDenialExplicitHumanDeny) {
    writeErrorJSON(w, 400, "invalid_source", "source must be timeout or explicit_human_deny");
    return;
  }
  if (rt.Denials) rt.Denials->Remember(b.session_id, b.source, b.action);
  writeJSON(w, 200, okReply{});
}

void handlePermissionDenialDelete(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  // Answers ok even when there is no denial store.
  if (rt.Denials) rt.Denials->Consume(queryValue(r, "session_id"));
  writeJSON(w, 200, okReply{});
}

void handlePermissionDenialStop(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  denialBody b;
  if (!decodePermissionBody(w, r, b)) return;
  if (rt.Denials) rt.Denials->MarkStopped(b.session_id);
  // Runs even without a denial store, so a stop request still withdraws the session's scoped
  // grants. The handler itself makes no call that revokes class grants.
  rt.Policy->RevokeScopedSession(b.session_id);
  writeJSON(w, 200, okReply{});
}

// Only session_id matters here; the source is not checked as it is when a denial is posted.
void handlePermissionDenialTurn(const Runtime& rt, base::ResponseWriter& w, base::ServerRequest& r) {
  denialBody b;
  if (!decodePermissionBody(w, r, b)) return;
  if (rt.Denials) rt.Denials->BeginTurn(b.session_id);
  writeJSON(w, 200, okReply{});
}

void handlePermissionDenialPayload(const Runtime&, base::ResponseWriter& w, base::ServerRequest& r) {
  toolBody b;
  if (!decodePermissionBody(w, r, b)) return;
  // Every source other than timeout, even an empty one, is reported as an explicit human denial.
  const std::string_view source =
      b.source == permission::kDenialTimeout ? permission::kDenialTimeout : permission::kDenialExplicitHumanDeny;
  // Absent params go in as a null pointer, so the builder can tell them from an empty object. The
  // pointer refers to b, which lives until the reply is written.
  writeJSON(w, 200, permission::BuildHostPermissionDeniedPayload(source, b.tool, b.params ? &*b.params : nullptr));
}

void handlePermissionEvaluationCheck(const Runtime&, base::ResponseWriter& w, base::ServerRequest& r) {
  toolBody b;
  if (!decodePermissionBody(w, r, b)) return;
  // Here absent params become an empty object, so the check sees no difference between the two.
  writeJSON(w, 200, permission::CheckEvaluationPermission(b.tool, paramsOrEmpty(b.params)));
}

}  // namespace

// The switch is set only if the policy engine exists when this runs. The routes are mounted in
// either case and look for the runtime at each request, answering 503 while it is absent.
void Server::registerPermissionRoutes() {
  // The host manages permission classes and grants through these routes: tool calls consult
  // them from now on.
  if (const auto& rt = eng_->Policy(); rt && rt->Policy) rt->Policy->SetDesktopPolicyEnabled(true);
  // The engine handle is copied into the closure, so a request does not go through this. Adding a
  // route takes a function with the Handler signature and one mount line below.
  auto mount = [this](std::string_view pattern, Handler fn) {
    handle(
        pattern,
        [eng = eng_, fn](base::ResponseWriter& w, base::ServerRequest& r) {
          // A null runtime skips the handler, since permissionRuntime has then written the reply.
          if (const Runtime* rt = permissionRuntime(*eng, w)) fn(*rt, w, r);
        });
  };
  // The method is part of the pattern, so one path can serve several handlers:
  // /v1/permissions/denials has separate ones for GET, POST and DELETE.
  mount("GET /v1/permissions/policy", handlePermissionPolicyGet);
  mount("PUT /v1/permissions/policy/sandbox", handlePermissionSandboxSettingsPut);
  mount("PUT /v1/permissions/policy/session", handlePermissionSessionPolicyPut);
  mount("PUT /v1/permissions/auth-scope", handlePermissionAuthScopePut);
  mount("POST /v1/permissions/classify", handlePermissionClassify);
  mount("POST /v1/permissions/evaluate", handlePermissionEvaluate);
  mount("POST /v1/permissions/grants/scoped", handlePermissionScopedGrantPost);
  mount("DELETE /v1/permissions/grants/scoped", handlePermissionScopedGrantDelete);
  mount("POST /v1/permissions/grants/class", handlePermissionClassGrantPost);
  mount("DELETE /v1/permissions/grants/class", handlePermissionClassGrantDelete);
  mount("POST /v1/permissions/respond", handlePermissionRespond);
  mount("POST /v1/permissions/hold", handlePermissionHold);
  mount("GET /v1/permissions/denials", handlePermissionDenialGet);
  mount("POST /v1/permissions/denials", handlePermissionDenialPost);
  mount("DELETE /v1/permissions/denials", handlePermissionDenialDelete);
  mount("POST /v1/permissions/denials/stop", handlePermissionDenialStop);
  mount("POST /v1/permissions/denials/turn", handlePermissionDenialTurn);
  mount("POST /v1/permissions/denials/payload", handlePermissionDenialPayload);
  mount("POST /v1/permissions/evaluation/check", handlePermissionEvaluationCheck);
}

}  // namespace molvek::transport::httpserver
