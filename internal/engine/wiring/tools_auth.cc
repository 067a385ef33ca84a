/*
 * Connects the sign-in manager to the tools and the permission broker to external agents. A token
 * request is passed on to the manager and its snapshot is moved field by field into the tools' own
 * type. An approval request is first checked against the broker and the session's policy, then
 * turned into a prompt, and the broker's outcome becomes the decision with a reason.
 */
#include "internal/engine/wiring/tools_auth.h"

#include "internal/base/strings.h"
#include "internal/engine/engine.h"

namespace molvek::engine {

base::Result<tools::AuthTokenSnapshot> engineToolsAuthProvider::EnsureValidToken(const base::Context& ctx,
                                                                                 bool force_refresh) {
  if (!mgr_) return base::Unexpected(base::ErrCanceled());
  MOLVEK_ASSIGN_OR_RETURN(auth::TokenSnapshot snap, mgr_->EnsureValidToken(ctx, force_refresh));
  return tools::AuthTokenSnapshot{.BaseURL = std::move(snap.base_url),
                                  .AccessToken = std::move(snap.access_token),
                                  .TenantID = std::move(snap.tenant_id),
                                  .UserID = std::move(snap.user_id)};
}

std::pair<permission::PromptOptions, boost::json::object> extAgentPrompt(const ApprovalRequest& req) {
  permission::PromptOptions opts{.RiskLevel = "standard", .ConfirmationLevel = "standard", .AllowSessionScope = true};
  opts.GrantSubject = "extagent:" + req.AgentID;
  // With the agent "divud" and the operation "  Apply_Patch " the subject is
  // "extagent:divud:apply_patch", so spacing and case do not split a grant.
  if (req.ApprovalScope == "operation") opts.GrantSubject += ":" + base::ToLower(base::TrimSpace(req.Operation));
  boost::json::object params{{"agent_id", req.AgentID},
                             {"agent_label", req.AgentLabel},
                             {"operation", req.Operation},
                             {"approval_scope", req.ApprovalScope}};
  // Set before the merge below, so a "command" in Params gets through just when Command is empty.
  if (!req.Command.empty()) params["command"] = req.Command;
  for (const auto& kv : req.Params) {
    if (!params.contains(kv.key())) params[kv.key()] = kv.value();
  }
  return {std::move(opts), std::move(params)};
}

ApprovalDecision Engine::handleExtAgentApproval(const base::Context& ctx, const ApprovalRequest& req) const {
  // Comes before the policy check, so without a broker even a session whose policy is "never" is
  // refused.
  if (!policy_ || !policy_->Broker) return {.Allow = false, .Reason = "permission broker unavailable (fail-closed)"};
  if (policy_->Policy && policy_->Policy->EffectiveApprovalPolicy(req.SessionID) == "never") {
    // The policy's answer, not the user's: the manager asks again next time, so a tightened
    // policy takes effect at once.
    return {.Allow = true, .Scope = "session", .ByPolicy = true};
  }
  auto [opts, params] = extAgentPrompt(req);
  const permission::Outcome out =
      policy_->Broker->Request(ctx, "external_agent", params, req.Reason, req.SessionID, opts);
  // Any decision other than "allow" falls through to the refusal below.
  if (out.Decision == "allow") return {.Allow = true, .Scope = out.Scope};
  // The time-out is tested first, and "denied by user" is left for an outcome that was really
  // answered.
  const char* why = out.TimedOut       ? "approval request timed out"
                    : out.Unanswered() ? (out.Asked ? "nobody answered the approval request"
                                                    : "no one could be asked for approval")
                                       : "denied by user";
  return {.Allow = false, .Scope = out.Scope, .Reason = why};
}

}  // namespace molvek::engine
