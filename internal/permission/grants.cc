/*
 * Decides whether a tool call of the desktop host may run unasked, and keeps the approvals that
 * let later calls through. Tool, subject and side effect are mapped to a permission class, and the
 * call is classified for risk; the evaluation then tries session policy, workspace rule, exempt
 * tools, scoped grants and class grants in that order, and the first match allows the call. Grants
 * are found by strings built from account, session and class or risk, so storing, looking up and
 * revoking must share the same key helpers. The engine's state is guarded by mu_, and a change of
 * account empties both grant stores.
 */
#include "internal/permission/grants.h"

#include <mutex>

#include "internal/permission/classify.h"
#include "internal/permission/subject.h"
#include "internal/permission/text.h"

namespace molvek::permission {

namespace {

constexpr auto kCommandSubjects = MakeWordSet("run_shell", "run_process_direct", "run_process_python");
constexpr auto kNetworkSubjects = MakeWordSet("web_fetch", "web_search", "network_access");

// Empty when the risk is not low or there is no account.
std::string ScopedGrantKey(const AuthScope& scope, const PermissionRisk& risk) {
  // An empty key doubles as a refusal: GrantScoped stores nothing for it and HasScoped answers
  // false. The risk's reason is not part of the key, so two risks of the same kind and scope share
  // one grant.
  if (risk.Risk != kRiskLow || !scope.HasUser()) return {};
  using namespace std::string_view_literals;
  // The sv suffix keeps both NUL bytes. Without it the literal would be read as a C string of
  // length 0, and user "ab" with tenant "c" would get the same key as user "a" with tenant "bc".
  constexpr std::string_view kSep = "\0\0"sv;
  std::string key;
  key.reserve(scope.UserID.size() + scope.TenantID.size() + risk.Kind.size() + risk.Scope.size() + 3 * kSep.size());
  key.append(scope.UserID).append(kSep).append(scope.TenantID).append(kSep).append(risk.Kind).append(kSep).append(
      risk.Scope);
  return key;
}

// The closing NUL ends the session name, so a prefix search stays within one session: "s1" plus
// NUL does not match a key that starts with "s10". The caller must pass a trimmed session, as the
// stored keys hold trimmed ones.
std::string ClassGrantPrefix(std::string_view trimmed_session) {
  std::string prefix(trimmed_session);
  prefix.push_back('\0');
  return prefix;
}

// Empty unless session, user and class are all given.
std::string ClassGrantKey(const AuthScope& scope, std::string_view session_id, std::string_view permission_class) {
  const std::string_view session = TrimSpace(session_id);
  if (session.empty() || !scope.HasUser() || permission_class.empty()) return {};
  // The session comes first because RevokeClassSession and SnapshotForQuery search by prefix.
  // Session " s1 ", user "u1", tenant "t1" and class "run_process" give s1, u1, t1 and
  // run_process, joined by single NULs.
  std::string key = ClassGrantPrefix(session);
  key.append(scope.UserID).push_back('\0');
  key.append(scope.TenantID).push_back('\0');
  key.append(permission_class);
  return key;
}

}  // namespace

// Makes different spellings of one account compare equal: {" u1 ", " "} and {"u1", "personal"}
// both become user "u1" in the tenant "personal". A blank user gets no default tenant.
AuthScope NormalizeAuthScope(const AuthScope& scope) {
  AuthScope out{std::string(TrimSpace(scope.UserID)), std::string(TrimSpace(scope.TenantID))};
  if (out.TenantID.empty() && !out.UserID.empty()) out.TenantID = kPersonalTenant;
  return out;
}

// The first matching rule wins, so the order of the checks is part of the result. All three inputs
// are trimmed and lower-cased before they are compared.
PermissionClass ResolvePermissionClass(std::string_view tool, std::string_view grant_subject,
                                       std::string_view side_effect) {
  const std::string t = ToLower(TrimSpace(tool));
  const std::string subject = ToLower(TrimSpace(grant_subject));
  const std::string effect = ToLower(TrimSpace(side_effect));
  // Must precede the command rule below, which would otherwise return "run_process" for the same
  // tool and let a remembered process grant cover a change of directory.
  if (classCommandTools.contains(t) && subject == "execution_directory") return {};
  if (classFileWriteTools.contains(t)) return std::string(kClassFileWrite);
  if (classCommandTools.contains(t) || kCommandSubjects.contains(subject)) return std::string(kClassRunProcess);
  if (classNetworkTools.contains(t) || kNetworkSubjects.contains(subject)) return std::string(kClassNetworkAccess);
  // Must precede the next rule: the tool "computer" with the subject "computer_read" is a file
  // read, while the same tool with any other unmatched subject is computer control.
  if (subject == "computer_read") return std::string(kClassFileRead);
  if (subject == "computer_act" || t == "computer") return std::string(kClassComputerControl);
  // Reached only by calls that no rule above has classed, so it withholds "file_read" from a
  // reading tool that declares a write: "read" with "write" has no class, but "write" with
  // "execute" is already "file_write".
  if (effect == "write" || effect == "execute") return {};
  if (classFileReadTools.contains(t)) return std::string(kClassFileRead);
  return {};
}

bool IsExecutionDirectoryPermission(std::string_view tool, std::string_view grant_subject) {
  return classCommandTools.contains(ToLower(TrimSpace(tool))) &&
         ToLower(TrimSpace(grant_subject)) == "execution_directory";
}

bool IsTrustedBuiltinPermissionTool(std::string_view tool) {
  return trustedBuiltinPermissionTools.contains(ToLower(TrimSpace(tool)));
}

bool ShouldConfirmSideEffectTool(std::string_view tool, const ToolInput& input, std::string_view side_effect) {
  if (IsTrustedBuiltinPermissionTool(tool)) return false;
  // A call without a class is confirmed too, since the empty text differs from "file_read".
  return ResolvePermissionClass(tool, PolicySubject(tool, input), side_effect) != kClassFileRead;
}

void Engine::SetDesktopPolicyEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  desktopPolicyEnabled_ = enabled;
}

bool Engine::DesktopPolicyEnabled() const {
  std::shared_lock lock(mu_);
  return desktopPolicyEnabled_;
}

bool Engine::SetAuthScope(const permission::AuthScope& scope) {
  permission::AuthScope next = NormalizeAuthScope(scope);
  std::unique_lock lock(mu_);
  // Runs before the equality check, so naming the current account again turns the flag back on
  // even though the method returns false. Signing out leaves the flag as it was.
  if (next.HasUser()) desktopPolicyEnabled_ = true;
  if (next == authScope_) return false;
  authScope_ = std::move(next);
  // Cleared under the same lock that changes the account, so no reader sees the new account beside
  // old grants. Grants stored for other accounts through an override are dropped as well.
  scopedGrants_ = {};
  classGrants_ = {};
  return true;
}

permission::AuthScope Engine::AuthScope() const {
  std::shared_lock lock(mu_);
  return authScope_;
}

// Takes no lock itself but may read authScope_, so the caller must hold mu_. An override with a
// blank user is ignored as a whole, its tenant included.
permission::AuthScope Engine::effectiveScope(const permission::AuthScope& override_scope) const {
  if (!TrimSpace(override_scope.UserID).empty()) return NormalizeAuthScope(override_scope);
  return authScope_;
}

bool Engine::GrantScoped(const permission::AuthScope& override_scope, std::string_view session_id,
                         const PermissionRisk& risk) {
  const std::string session(TrimSpace(session_id));
  if (session.empty()) return false;
  // Locked before the key is built: if the account changed between the two steps, a grant for the
  // old account would land in the freshly emptied store.
  std::unique_lock lock(mu_);
  std::string key = ScopedGrantKey(effectiveScope(override_scope), risk);
  if (key.empty()) return false;
  scopedGrants_[session].insert(std::move(key));
  return true;
}

bool Engine::HasScoped(const permission::AuthScope& override_scope, std::string_view session_id,
                       const PermissionRisk& risk) const {
  const std::string session(TrimSpace(session_id));
  if (session.empty()) return false;
  std::shared_lock lock(mu_);
  const std::string key = ScopedGrantKey(effectiveScope(override_scope), risk);
  if (key.empty()) return false;
  auto it = scopedGrants_.find(session);
  return it != scopedGrants_.end() && it->second.contains(key);
}

void Engine::RevokeScopedSession(std::string_view session_id) {
  const std::string session(TrimSpace(session_id));
  if (session.empty()) return;
  std::unique_lock lock(mu_);
  scopedGrants_.erase(session);
}

void Engine::ClearScoped() {
  std::unique_lock lock(mu_);
  scopedGrants_ = {};
}

bool Engine::GrantClass(const permission::AuthScope& override_scope, std::string_view session_id,
                        std::string_view permission_class) {
  std::unique_lock lock(mu_);
  // ClassGrantKey trims and checks the session itself, so a blank session, a missing account and
  // an empty class all end in the same false.
  std::string key = ClassGrantKey(effectiveScope(override_scope), session_id, permission_class);
  if (key.empty()) return false;
  classGrants_.insert(std::move(key));
  return true;
}

bool Engine::HasClass(const permission::AuthScope& override_scope, std::string_view session_id,
                      std::string_view permission_class) const {
  std::shared_lock lock(mu_);
  const std::string key = ClassGrantKey(effectiveScope(override_scope), session_id, permission_class);
  return !key.empty() && classGrants_.contains(key);
}

void Engine::RevokeClassSession(std::string_view session_id) {
  const std::string_view session = TrimSpace(session_id);
  if (session.empty()) return;
  const std::string prefix = ClassGrantPrefix(session);
  std::unique_lock lock(mu_);
  // Class grants lie in one flat store, so this visits every key and removes the session's grants
  // for all accounts, not just the current one.
  std::erase_if(classGrants_, [&](const std::string& key) { return key.starts_with(prefix); });
}

void Engine::ClearClass() {
  std::unique_lock lock(mu_);
  classGrants_ = {};
}

void Engine::SetHostSessionApprovalPolicy(std::string_view session_id, const std::string& policy) {
  const std::string session(TrimSpace(session_id));
  if (session.empty()) return;
  std::unique_lock lock(mu_);
  // An empty policy removes the entry instead of storing it; a stored empty text would still be
  // found first and hide the policies behind it.
  if (policy.empty()) {
    hostPolicies_.erase(session);
  } else {
    hostPolicies_[session] = policy;
  }
}

// Host policy, session override and bound policy are tried in this order, and the first one
// present decides alone: a host "on-request" hides an override of "never". With none of them the
// session asks; the global settings are not consulted.
bool Engine::SessionAsksForSideEffects(std::string_view session_id) const {
  const std::string session(TrimSpace(session_id));
  if (session.empty()) return true;
  std::shared_lock lock(mu_);
  if (auto it = hostPolicies_.find(session); it != hostPolicies_.end()) return it->second != kApprovalNever;
  if (auto it = overrides_.find(session); it != overrides_.end()) return it->second != kApprovalNever;
  if (auto it = states_.find(session); it != states_.end()) return it->second.approvalPolicy != kApprovalNever;
  return true;
}

HostEvaluateResult Engine::EvaluateHostSideEffect(const HostEvaluateInput& input) const {
  static const ToolInput kNoParams;
  const ToolInput& params = input.Params ? *input.Params : kNoParams;
  const std::string risk_level = input.RiskLevel.empty() ? std::string(kLevelStandard) : input.RiskLevel;
  const std::string confirmation_level =
      input.ConfirmationLevel.empty() ? std::string(kLevelStandard) : input.ConfirmationLevel;
  const bool explicit_confirmation = input.RequireExplicitConfirmation;
  const std::string session(TrimSpace(input.SessionID));

  HostEvaluateResult out;
  out.GrantSubject = PolicySubject(input.Tool, params);
  out.PermissionClass = ResolvePermissionClass(input.Tool, out.GrantSubject, input.SideEffect);
  // Taken before classification, which prefers the session's bound workspace to the root named in
  // the input.
  const permission::snapshot snap = snapshot(input.SessionID);

  // Classification may touch the file system: no lock is held here.
  out.Risk = ClassifyPermissionRisk(ClassifyRiskInput{
      input.Tool, params,
      snap.canonicalWorkspace.empty() ? std::string(TrimSpace(input.WorkspaceRoot)) : snap.canonicalWorkspace,
      risk_level, confirmation_level, input.SideEffect, {}});
  const bool must_confirm = MustConfirmEveryTime(out.Risk);
  const std::string category = AlwaysConfirmCategory(out.Risk);
  // Inside this class AuthScope() calls the member function, so without a scope in the input the
  // engine's stored account is used, not an empty one.
  const permission::AuthScope scope = input.AuthScope ? NormalizeAuthScope(*input.AuthScope) : AuthScope();

  if (!explicit_confirmation && !session.empty() && scope.HasUser() && out.Risk.Risk == kRiskLow) {
    out.ScopedPermission = ScopedPermissionWire{std::string(kRiskLow), out.Risk.Kind, out.Risk.Scope};
  }
  const bool has_class = !out.PermissionClass.empty();
  // Offered only at standard levels and for a risk outside the always-confirm categories. The
  // caller's raised level therefore withdraws the session option without filling
  // SessionScopeWithheld.
  out.AllowSessionScope = has_class && !explicit_confirmation && category.empty() && risk_level == kLevelStandard &&
                          confirmation_level == kLevelStandard;
  out.AlwaysConfirm = explicit_confirmation ? std::string(kCategoryNetwork) : category;
  if (has_class) out.SessionScopeWithheld = out.AlwaysConfirm;

  const auto allow = [&](std::string_view source) {
    out.Decision = kDecisionAllow;
    out.AutoSource = source;
    return out;
  };
  // SessionAsksForSideEffects and HasScoped and HasClass below lock mu_ themselves, so this method
  // must not hold it here. must_confirm is not consulted: "never" allows a network call as well.
  if (!explicit_confirmation && !SessionAsksForSideEffects(input.SessionID)) return allow(kAutoPolicyNever);
  // Needs a bound session, because an unbound one has no canonical workspace even when the input
  // names a root. The on-request policy and the workspace-write sandbox must both be in force.
  if (input.Tool == "write" && !explicit_confirmation && out.Risk.Kind == kKindFileWrite &&
      !snap.canonicalWorkspace.empty() && !snap.workspaceWriteRequiresApproval &&
      snap.settings.ApprovalPolicy == kApprovalOnRequest && snap.settings.SandboxMode == kSandboxWorkspaceWrite) {
    return allow(kAutoWorkspaceWrite);
  }
  if (!explicit_confirmation && !ShouldConfirmSideEffectTool(input.Tool, params, input.SideEffect)) {
    return allow(IsTrustedBuiltinPermissionTool(input.Tool) ? kAutoTrustedBuiltin : kAutoReadOnly);
  }
  if (out.ScopedPermission && HasScoped(scope, input.SessionID, out.Risk)) return allow(kAutoScopedGrant);
  // The check on the user matters: HasClass would replace a blank account with the engine's stored
  // one and find grants the input's scope does not cover.
  if (!explicit_confirmation && !must_confirm && !session.empty() && has_class && scope.HasUser() &&
      HasClass(scope, input.SessionID, out.PermissionClass)) {
    return allow(kAutoClassGrant);
  }
  out.Decision = kDecisionAsk;
  return out;
}

PolicySnapshot Engine::SnapshotForQuery(std::string_view session_id) const {
  const std::string session(TrimSpace(session_id));
  PolicySnapshot out;
  std::shared_lock lock(mu_);
  out.Settings = settings_;
  out.AuthScope = authScope_;
  out.SessionID = session;
  // A named session gets its own policies, binding and counts; a blank one skips this block and
  // gets totals over all sessions, with the per-session fields left empty.
  if (!session.empty()) {
    if (auto it = overrides_.find(session); it != overrides_.end()) out.SessionApproval = it->second;
    if (auto it = hostPolicies_.find(session); it != hostPolicies_.end()) out.HostApproval = it->second;
    if (auto it = states_.find(session); it != states_.end()) out.SessionBinding = it->second.binding;
    if (auto it = grants_.find(session); it != grants_.end()) out.SessionGrantCount = static_cast<int>(it->second.size());
    if (auto it = scopedGrants_.find(session); it != scopedGrants_.end()) {
      out.ScopedGrantCount = static_cast<int>(it->second.size());
    }
    const std::string prefix = ClassGrantPrefix(session);
    for (const std::string& key : classGrants_) {
      if (key.starts_with(prefix)) ++out.ClassGrantCount;
    }
    return out;
  }
  for (const auto& [id, list] : grants_) out.SessionGrantCount += static_cast<int>(list.size());
  for (const auto& [id, keys] : scopedGrants_) out.ScopedGrantCount += static_cast<int>(keys.size());
  out.ClassGrantCount = static_cast<int>(classGrants_.size());
  return out;
}

}  // namespace molvek::permission
