/*
 * Turns JSON parameters into calls on the permission runtime and the runtime's results back into
 * protocol responses. The wrapper built by handler trims and decodes the parameters, then runs a
 * method body that reads its fields in a fixed order, validates them, calls the broker or the
 * policy and answers with key-sorted JSON. Errors travel two ways: a decoding error is returned as
 * an Error and gets the method's prefix, while a failed validation is returned as a finished
 * response and goes out unprefixed. The bodies share one runtime, which their captured pointers
 * keep alive. A separate function at the end judges a tool call by itself, without that runtime.
 */
#include "internal/permission/methods.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/permission/vocabulary.h"
#include "internal/tools/mailbox.h"

namespace molvek::permission {
namespace {

using Members = boost::json::object;
using base::Error;

// The word for a value's kind in error texts. The default branch gathers int64, uint64 and double,
// so 5 and 5.5 are both reported as "number".
std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
    default: return "number";
  }
}

// Builds texts such as "invalid type: number, expected a string", to which handler adds the
// method's prefix.
Error invalidType(const boost::json::value& v, std::string_view expected) {
  return Error("invalid type: " + std::string(kindName(v)) + ", expected " + std::string(expected));
}

Error missingField(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }

// Looks the keys up in the order given, so an earlier spelling wins when both are present.
// Presence is what counts, not content: with {"approval_policy": null, "approvalPolicy": "x"} the
// null is returned and the second spelling is not looked at. The pointer refers into m and is
// valid while m lives unchanged.
const boost::json::value* first(const Members& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const boost::json::value* v = m.if_contains(k)) return v;
  }
  return nullptr;
}

// keys must not be empty, because its first entry names the field in the missing-field error
// whichever spelling the client would have used. A null value counts as present here and gives an
// invalid type error, unlike in optionalString.
base::Result<std::string> requiredString(const Members& m, std::initializer_list<std::string_view> keys) {
  const boost::json::value* v = first(m, keys);
  if (!v) return std::unexpected(missingField(*keys.begin()));
  if (!v->is_string()) return std::unexpected(invalidType(*v, "a string"));
  return std::string(v->get_string());
}

// Absent and null both give an empty optional, so callers cannot tell them apart. Another
// non-string kind is still an error, and an empty string stays a set value.
base::Result<std::optional<std::string>> optionalString(const Members& m, std::initializer_list<std::string_view> keys) {
  const boost::json::value* v = first(m, keys);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalidType(*v, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

// No conversion is made: 1 or "true" is an invalid type, and null is an invalid type rather than a
// missing field.
base::Result<bool> requiredBool(const Members& m, std::string_view key) {
  const boost::json::value* v = m.if_contains(key);
  if (!v) return std::unexpected(missingField(key));
  if (!v->is_bool()) return std::unexpected(invalidType(*v, "a boolean"));
  return v->get_bool();
}

struct Failure {
  std::string message;
  bool prefixed = true;
};

// The parameters as an object, or the failure of reading them.
base::Result<Members> decodeObject(std::string_view params) {
  auto parsed = base::ParseJSON(params);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) return std::unexpected(Error("invalid type: null, expected a map"));
  if (!parsed->is_object()) return std::unexpected(invalidType(*parsed, "a map"));
  return std::move(parsed->get_object());
}

// Reads the three settings and stops at the first error, so the order here decides which one a
// client sees: approval policy, sandbox mode, then network policy. camel admits the camelCase
// spellings as a second choice. Kinds are checked here, while the values themselves are left to
// validateSettings.
base::Result<Settings> decodeSettings(const Members& m, bool camel) {
  Settings s;
  MOLVEK_ASSIGN_OR_RETURN(s.ApprovalPolicy,
                          camel ? requiredString(m, {"approval_policy", "approvalPolicy"})
                                : requiredString(m, {"approval_policy"}));
  MOLVEK_ASSIGN_OR_RETURN(s.SandboxMode, camel ? requiredString(m, {"sandbox_mode", "sandboxMode"})
                                               : requiredString(m, {"sandbox_mode"}));
  const boost::json::value* net = camel ? first(m, {"network_policy", "networkPolicy"}) : first(m, {"network_policy"});
  if (!net) return std::unexpected(missingField("network_policy"));
  if (net->is_null()) return std::unexpected(Error("invalid type: null, expected struct NetworkPolicyParam"));
  if (!net->is_object()) return std::unexpected(invalidType(*net, "struct NetworkPolicyParam"));
  // The mode is read from the nested object, so {"network_policy": {}} reports a missing field
  // `mode`, not network_policy.
  MOLVEK_ASSIGN_OR_RETURN(s.NetworkPolicy, requiredString(net->get_object(), {"mode"}));
  return s;
}

bool validApproval(std::string_view p) { return p == kApprovalUntrusted || p == kApprovalOnRequest || p == kApprovalNever; }

// The message of the first invalid value, or empty.
std::string validateSettings(const Settings& s) {
  // Checks run in the order the fields are decoded, and an empty result is the sign of success
  // that callers test with bad.empty().
  if (!validApproval(s.ApprovalPolicy)) return "invalid approval_policy";
  const std::string& m = s.SandboxMode;
  if (m != kSandboxReadOnly && m != kSandboxWorkspaceContained && m != kSandboxWorkspaceWrite &&
      m != kSandboxDangerFullAccess) {
    return "invalid sandbox_mode";
  }
  const std::string& n = s.NetworkPolicy;
  if (n != "disabled" && n != "proxy" && n != "direct") return "invalid network_policy.mode";
  return {};
}

// The wire form of the settings, with the network mode wrapped in an object again so that a reply
// has the same shape as the request. The bind method uses it as the base of a larger reply.
boost::json::object settingsObject(const Settings& s) {
  boost::json::object o;
  o["approval_policy"] = s.ApprovalPolicy;
  o["network_policy"] = boost::json::object{{"mode", s.NetworkPolicy}};
  o["sandbox_mode"] = s.SandboxMode;
  return o;
}

// Sorting the keys makes the text independent of the order in which a body fills its object, so
// fields can be added to a reply anywhere.
protocol::Response sortedOK(const protocol::Request& req, const boost::json::object& result) {
  auto text = base::MarshalJSONValue(result, {.escape_html = true, .sort_keys = true});
  return protocol::detail::OKResponseFromJSON(req.ID, std::move(text));
}

using Body = std::function<base::Result<protocol::Response>(const base::Context&, const protocol::Request&,
                                                             const Members&)>;

// Runs body on the decoded parameters; a failure of decoding or of body is answered -2 behind
// the prefix.
std::function<protocol::Response(const base::Context&, const protocol::Request&)> handler(std::string_view prefix,
                                                                                          Body body) {
  // The prefix and body are owned by the closure, since it is called long after handler has
  // returned and a view of the prefix could dangle by then.
  return [prefix = std::string(prefix), body = std::move(body)](const base::Context& ctx, const protocol::Request& req) {
    const std::string_view params = base::TrimSpace(req.Params.view());
    // Absent, blank and null parameters get one common answer without the method's prefix, before
    // the JSON is parsed.
    if (params.empty() || params == "null") return protocol::ErrorResponse(req.ID, -2, "missing params");
    auto members = decodeObject(params);
    if (!members) return protocol::ErrorResponse(req.ID, -2, prefix + members.error().Message());
    auto out = body(ctx, req, *members);
    // This branch sees errors that a body returned as unexpected. An ErrorResponse built inside a
    // body counts as a successful result and passes through the line below unchanged.
    if (!out) return protocol::ErrorResponse(req.ID, -2, prefix + out.error().Message());
    return std::move(*out);
  };
}

}  // namespace

// Each closure copies rt, so the runtime lives as long as any of the returned methods does, even
// if the caller drops its own pointer.
std::vector<PermissionMethod> PermissionMethods(std::shared_ptr<const Runtime> rt) {
  std::vector<PermissionMethod> out;
  out.push_back({"permission.respond", handler("invalid permission response: ", [rt](const base::Context& ctx, const protocol::Request& req,
                                                                                     const Members& m)
                                                                                      -> base::Result<protocol::Response> {
    MOLVEK_ASSIGN_OR_RETURN(std::string id, requiredString(m, {"request_id"}));
    MOLVEK_ASSIGN_OR_RETURN(std::string decision, requiredString(m, {"decision"}));
    MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> scope, optionalString(m, {"scope"}));
    // Anything but an exact allow becomes a deny instead of an error, so a misspelt decision still
    // answers the question, and never by approving it.
    if (decision != kDecisionAllow) decision = kDecisionDeny;
    std::string sc = scope.value_or("");
    // An unknown scope string is cleared, the same as leaving scope out, while a scope of the
    // wrong kind has already failed in optionalString.
    if (sc != kScopeOnce && sc != kScopeSession) sc.clear();
    // The principal comes from the call's context and not from the parameters, so a client cannot
    // state it in the request. The strings are moved from and must not be used after this call.
    const bool resolved = rt->Broker->Resolve(
        {std::move(id), std::move(decision), std::move(sc), tools::CallbackScopeFrom(ctx).Principal});
    return sortedOK(req, {{"resolved", resolved}});
  })});
  out.push_back({"permission.set_hold", handler("invalid permission hold params: ", [rt](const base::Context& ctx, const protocol::Request& req,
                                                                                        const Members& m)
                                                                                         -> base::Result<protocol::Response> {
    MOLVEK_ASSIGN_OR_RETURN(std::string id, requiredString(m, {"request_id"}));
    MOLVEK_ASSIGN_OR_RETURN(bool held, requiredBool(m, "held"));
    // As in permission.respond, the principal is read from the context. What SetHold returns is
    // passed on as "updated", so a hold that was not applied is still an OK response.
    return sortedOK(req, {{"updated", rt->Broker->SetHold(id, held, tools::CallbackScopeFrom(ctx).Principal)}});
  })});
  out.push_back({"permission.set_session_approval_policy",
                 handler("invalid params: ", [rt](const base::Context&, const protocol::Request& req,
                                                  const Members& m) -> base::Result<protocol::Response> {
                   MOLVEK_ASSIGN_OR_RETURN(std::string session, requiredString(m, {"session_id"}));
                   MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> policy,
                                           optionalString(m, {"approval_policy", "approvalPolicy"}));
                   // A policy that was given must be one of the known values, and the check stands
                   // before the store so that a bad request changes nothing.
                   if (policy && !validApproval(*policy)) {
                     return protocol::ErrorResponse(req.ID, -2, "invalid approval_policy");
                   }
                   // Absent or null is handed to the policy as an empty string, and the reply
                   // below then shows null for approval_policy rather than that empty string.
                   rt->Policy->SetSessionApprovalPolicy(session, policy.value_or(""));
                   boost::json::object r;
                   if (policy) {
                     r["approval_policy"] = *policy;
                   } else {
                     r["approval_policy"] = nullptr;
                   }
                   r["session_id"] = session;
                   return sortedOK(req, r);
                 })});
  out.push_back({"permission.set_sandbox_settings",
                 handler("invalid sandbox settings params: ", [rt](const base::Context&, const protocol::Request& req,
                                                                   const Members& m) -> base::Result<protocol::Response> {
                   // With camel false, a request that spells the key approvalPolicy fails here
                   // with a missing field `approval_policy`.
                   MOLVEK_ASSIGN_OR_RETURN(Settings s, decodeSettings(m, false));
                   if (std::string bad = validateSettings(s); !bad.empty()) {
                     return protocol::ErrorResponse(req.ID, -2, std::move(bad));
                   }
                   // Reached after both decoding and validation have passed, so settings are
                   // handed over whole or not at all.
                   rt->Policy->SetSandboxSettings(s);
                   return sortedOK(req, settingsObject(s));
                 })});
  out.push_back({"permission.bind_session_policy",
                 handler("invalid session policy params: ", [rt](const base::Context&, const protocol::Request& req,
                                                                 const Members& m) -> base::Result<protocol::Response> {
                   MOLVEK_ASSIGN_OR_RETURN(std::string session, requiredString(m, {"session_id", "sessionId"}));
                   const boost::json::value* ver = first(m, {"policy_schema_version", "policySchemaVersion"});
                   if (!ver) return std::unexpected(missingField("policy_schema_version"));
                   // Both integer kinds pass here and a number such as 2.5 does not. The range is
                   // left for later, because a wrong kind is reported before the other fields are
                   // read and a wrong range after them.
                   if (!ver->is_int64() && !ver->is_uint64()) return std::unexpected(invalidType(*ver, "u32"));
                   // Every field is read before the version's range is checked, so a later
                   // field's decoding error comes first.
                   MOLVEK_ASSIGN_OR_RETURN(Settings s, decodeSettings(m, true));
                   MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> workspace,
                                           optionalString(m, {"canonical_workspace", "canonicalWorkspace"}));
                   bool requires_approval = false;
                   // Absent and null both leave the flag false. Another kind is an error, so the
                   // string "true" is not taken as consent or refusal.
                   if (const boost::json::value* f =
                           first(m, {"workspace_write_requires_approval", "workspaceWriteRequiresApproval"});
                       f && !f->is_null()) {
                     if (!f->is_bool()) return std::unexpected(invalidType(*f, "a boolean"));
                     requires_approval = f->get_bool();
                   }
                   // The uint64 test must come first, since get_int64 requires a value that holds
                   // an int64. A version of -1 gives "invalid value: integer `-1`, expected u32",
                   // and 4294967296 is refused the same way, being one above the largest u32.
                   if (ver->is_uint64() || ver->get_int64() < 0 || ver->get_int64() > 4294967295LL) {
                     const std::string text = ver->is_uint64() ? std::to_string(ver->get_uint64())
                                                               : std::to_string(ver->get_int64());
                     return std::unexpected(Error("invalid value: integer `" + text + "`, expected u32"));
                   }
                   const std::int64_t version = ver->get_int64();
                   if (std::string bad = validateSettings(s); !bad.empty()) {
                     return protocol::ErrorResponse(req.ID, -2, std::move(bad));
                   }
                   auto bound = rt->Policy->BindSessionPolicy(session, static_cast<int>(version), s,
                                                              workspace.value_or(""), requires_approval);
                   // A refusal by the policy itself keeps its own message and gets no prefix,
                   // unlike the decoding errors above.
                   if (!bound) return protocol::ErrorResponse(req.ID, -2, bound.error().Message());
                   boost::json::object r = settingsObject(s);
                   // Replaces the requested mode set by settingsObject with the one the binding
                   // reports, so the client learns what is in force. Approval and network policy
                   // are echoed from the request.
                   r["sandbox_mode"] = bound->SandboxMode;
                   if (bound->CanonicalWorkspace) {
                     r["canonical_workspace"] = *bound->CanonicalWorkspace;
                   } else {
                     r["canonical_workspace"] = nullptr;
                   }
                   r["capability"] = "session-policy-v2";
                   r["policy_schema_version"] = bound->PolicySchemaVersion;
                   r["session_boundary_fingerprint"] = bound->SessionBoundaryFingerprint;
                   r["session_id"] = session;
                   r["workspace_write_requires_approval"] = bound->WorkspaceWriteRequiresApproval;
                   return sortedOK(req, r);
                 })});
  out.push_back({"permission.grant_session",
                 handler("invalid params: ", [rt](const base::Context&, const protocol::Request& req,
                                                  const Members& m) -> base::Result<protocol::Response> {
                   MOLVEK_ASSIGN_OR_RETURN(std::string session, requiredString(m, {"session_id"}));
                   MOLVEK_ASSIGN_OR_RETURN(std::string subject, requiredString(m, {"subject"}));
                   MOLVEK_ASSIGN_OR_RETURN(std::string pattern, requiredString(m, {"pattern"}));
                   // The three strings are passed on as received, with no check of their values,
                   // and nothing is read back, so "granted" is true whenever decoding succeeded.
                   rt->Policy->GrantSessionForCurrentPolicy(session, subject, pattern);
                   return sortedOK(req, {{"granted", true}});
                 })});
  return out;
}

// Tools other than run_shell are decided by name alone: a listed one is allowed, any other is
// denied, and command and destructive keep their defaults. A shell call is never denied here, but
// either allowed or sent for confirmation.
EvaluationCheckResult CheckEvaluationPermission(std::string_view tool, const ToolInput& input) {
  if (tool != "run_shell") {
    return {.decision = safeNonShellEvaluationTools.contains(tool) ? "allow" : "deny"};
  }
  std::string command;
  // A missing command or one that is not a string leaves command empty, which the next test treats
  // like a destructive one. For example {"command": 5} gives confirm_destructive with destructive
  // true, so an unreadable call is not allowed by default.
  if (const boost::json::value* v = input.if_contains("command"); v && v->is_string()) {
    command = std::string(base::TrimSpace(std::string_view(v->get_string())));
  }
  if (command.empty() || IsDestructiveShellCommand(command)) {
    return {.decision = "confirm_destructive", .command = command, .destructive = true};
  }
  return {.decision = "allow", .command = command, .destructive = false};
}

}  // namespace molvek::permission
