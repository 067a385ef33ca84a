// The desktop host's side of the policy engine: permission classes, the records of the host
// evaluation and of the policy snapshot, and the functions that map a tool call to a class.
// The engine operations themselves are members of Engine (policy_engine.h).
//
//   Engine e(settings);
//   e.SetAuthScope({"u1", ""});                       // tenant "personal"; desktop flag on
//   e.GrantClass({}, "s1", kClassNetworkAccess);
//   HostEvaluateResult r = e.EvaluateHostSideEffect({.Tool = "web_fetch", .SessionID = "s1"});
//   r.Decision == "allow", r.AutoSource == "class_grant"
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/json_record.h"
#include "internal/permission/auth_scope.h"
#include "internal/permission/policy_engine.h"
#include "internal/permission/vocabulary.h"

namespace molvek::permission {

// Permission classes; the empty text is no class.
using PermissionClass = std::string;
inline constexpr std::string_view kClassFileRead = "file_read";
inline constexpr std::string_view kClassFileWrite = "file_write";
inline constexpr std::string_view kClassRunProcess = "run_process";
inline constexpr std::string_view kClassNetworkAccess = "network_access";
inline constexpr std::string_view kClassComputerControl = "computer_control";

// Why a host evaluation allowed a call unasked.
inline constexpr std::string_view kAutoPolicyNever = "policy_never";
inline constexpr std::string_view kAutoWorkspaceWrite = "workspace_write";
inline constexpr std::string_view kAutoTrustedBuiltin = "trusted_builtin";
inline constexpr std::string_view kAutoReadOnly = "read_only";
inline constexpr std::string_view kAutoScopedGrant = "scoped_grant";
inline constexpr std::string_view kAutoClassGrant = "class_grant";

inline constexpr std::string_view kLevelStandard = "standard";
inline constexpr std::string_view kLevelHigh = "high";

// Built-in tools whose side effects never need a confirmation. Creating a scheduled job is
// not among them: the job later runs unattended. A run's call is exempt only when the tool
// object is the program's own (tools::Tool::Builtin): a plugin's, an MCP server's or the
// request's tool of one of these names asks. The host's evaluation routes name the host's own
// tools, which it runs itself.
inline constexpr auto trustedBuiltinPermissionTools = MakeWordSet(
    "preview_ui", "show_widget", "canvas", "preview_file", "preview_media", "tool_search", "update_plan",
    "plan__update", "plan__show", "request_document", "cron_list", "cron_delete", "external_agent", "findings_note",
    "findings_list", "findings_handle", "findings_resolve", "board_list", "board_create", "board_upsert_card",
    "board_move_card", "board_delete_card", "board_add_comment");

// The low-risk grant an approval would record, as offered to the host.
struct ScopedPermissionWire {
  std::string Risk;  // always "low"
  std::string Kind;
  std::string Scope;
  friend bool operator==(const ScopedPermissionWire&, const ScopedPermissionWire&) = default;
};

struct HostEvaluateInput {
  std::string Tool;
  std::optional<boost::json::object> Params;  // absent or null: empty
  std::string SessionID;
  std::string WorkspaceRoot;
  std::string SideEffect;
  std::string RiskLevel;          // empty: "standard"
  std::string ConfirmationLevel;  // empty: "standard"
  bool RequireExplicitConfirmation = false;
  std::optional<permission::AuthScope> AuthScope;  // replaces the engine's scope for this call
};

struct HostEvaluateResult {
  std::string Decision;  // "allow" or "ask"
  std::string AutoSource;
  bool AllowSessionScope = false;
  std::string SessionScopeWithheld;
  std::string AlwaysConfirm;
  std::string PermissionClass;
  std::string GrantSubject;
  PermissionRisk Risk;
  std::optional<ScopedPermissionWire> ScopedPermission;
};

struct PolicySnapshot {
  permission::Settings Settings;
  permission::AuthScope AuthScope;
  std::string SessionID;
  std::string SessionApproval;
  std::string HostApproval;
  std::optional<Binding> SessionBinding;
  int SessionGrantCount = 0;
  int ScopedGrantCount = 0;
  int ClassGrantCount = 0;
};

// The class a call's approval may be remembered under, or empty.
PermissionClass ResolvePermissionClass(std::string_view tool, std::string_view grant_subject,
                                       std::string_view side_effect);
bool IsTrustedBuiltinPermissionTool(std::string_view tool);
// A command tool asking about its execution directory.
bool IsExecutionDirectoryPermission(std::string_view tool, std::string_view grant_subject);
// False for trusted built-in tools and for calls of the class "file_read".
bool ShouldConfirmSideEffectTool(std::string_view tool, const ToolInput& input, std::string_view side_effect);

}  // namespace molvek::permission

template <>
struct molvek::base::JsonFields<molvek::permission::ScopedPermissionWire> {
  using T = molvek::permission::ScopedPermissionWire;
  static constexpr std::string_view kName = "ScopedPermissionWire";
  static constexpr auto kFields =
      std::make_tuple(JsonField("risk", &T::Risk), JsonField("kind", &T::Kind), JsonField("scope", &T::Scope));
};

template <>
struct molvek::base::JsonFields<molvek::permission::HostEvaluateInput> {
  using T = molvek::permission::HostEvaluateInput;
  static constexpr std::string_view kName = "HostEvaluateInput";
  static constexpr auto kFields = std::make_tuple(
      JsonField("tool", &T::Tool), JsonField("params", &T::Params), JsonField("session_id", &T::SessionID),
      JsonField("workspace_root", &T::WorkspaceRoot), JsonField("side_effect", &T::SideEffect),
      JsonField("risk_level", &T::RiskLevel), JsonField("confirmation_level", &T::ConfirmationLevel),
      JsonField("require_explicit_confirmation", &T::RequireExplicitConfirmation),
      JsonField("auth_scope", &T::AuthScope, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::permission::HostEvaluateResult> {
  using T = molvek::permission::HostEvaluateResult;
  static constexpr std::string_view kName = "HostEvaluateResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("decision", &T::Decision), JsonField("auto_source", &T::AutoSource, kOmitEmpty),
      JsonField("allow_session_scope", &T::AllowSessionScope),
      JsonField("session_scope_withheld", &T::SessionScopeWithheld, kOmitEmpty),
      JsonField("always_confirm", &T::AlwaysConfirm, kOmitEmpty),
      JsonField("permission_class", &T::PermissionClass, kOmitEmpty), JsonField("grant_subject", &T::GrantSubject),
      JsonField("risk", &T::Risk), JsonField("scoped_permission", &T::ScopedPermission, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::permission::PolicySnapshot> {
  using T = molvek::permission::PolicySnapshot;
  static constexpr std::string_view kName = "PolicySnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("settings", &T::Settings), JsonField("auth_scope", &T::AuthScope),
      JsonField("session_id", &T::SessionID, kOmitEmpty),
      JsonField("session_approval_policy", &T::SessionApproval, kOmitEmpty),
      JsonField("host_approval_policy", &T::HostApproval, kOmitEmpty),
      JsonField("session_binding", &T::SessionBinding, kOmitEmpty),
      JsonField("session_grant_count", &T::SessionGrantCount), JsonField("scoped_grant_count", &T::ScopedGrantCount),
      JsonField("class_grant_count", &T::ClassGrantCount));
};
