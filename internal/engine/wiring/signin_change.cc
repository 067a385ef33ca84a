/*
 * Two factories return closures: one runs the account-change steps in a fixed order, the other
 * looks up the current vault for the MCP credential store.
 */
#include "internal/engine/wiring/signin_change.h"

namespace molvek::engine {

std::function<void(const auth::ChangeEvent&)> NewSignInChangeHandler(SignInChangeSteps steps) {
  // Filled in once here, so the handler calls this step without the emptiness test the others
  // need.
  if (!steps.ResetMCPOAuthState) steps.ResetMCPOAuthState = [] { mcp::ResetAllOAuthState(); };
  return [steps = std::move(steps)](const auth::ChangeEvent& e) {
    if (e.reason == "refresh") return;
    if (steps.CancelMCPLogins) steps.CancelMCPLogins();
    steps.ResetMCPOAuthState();
    if (steps.Jobs) steps.Jobs(e);
    if (steps.Bots) steps.Bots(e);
    if (steps.Memory) steps.Memory(e);
  };
}

std::shared_ptr<mcp::CredentialStore> NewAccountCredentialStore(std::weak_ptr<auth::Manager> auth_mgr) {
  return mcp::NewVaultCredentialStore([auth_mgr]() -> mcp::VaultResolution {
    // The weak pointer does not prolong the manager's life; once it has gone, the resolution is
    // empty.
    std::shared_ptr<auth::Manager> m = auth_mgr.lock();
    if (!m) return {};
    const auth::ScopeInfo scope = m->GetScopeInfo();
    if (!scope.IsAuthenticated) return {nullptr, scope.ScopeKey, false};
    return {m->AccountCredentialsVault(), scope.ScopeKey, true};
  });
}

}  // namespace molvek::engine
