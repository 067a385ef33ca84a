// What a change of the signed-in account sets off in the engine: pending MCP sign-ins of the
// old account are cancelled and the in-memory MCP OAuth state is reset, then the account-bound
// stores (jobs, bots, memory) follow the new account through their own steps. A token refresh
// changes nothing.
//
//   auto off = auth_mgr->OnChange(NewSignInChangeHandler({.CancelMCPLogins = [m] { m->Cancel("", ""); }}));
#pragma once

#include <functional>
#include <memory>

#include "internal/auth/manager.h"
#include "internal/mcp/oauth_store.h"

namespace molvek::engine {

struct SignInChangeSteps {
  // Cancels every pending MCP sign-in; absent without a sign-in manager.
  std::function<void()> CancelMCPLogins;
  // Absent: mcp::ResetAllOAuthState.
  std::function<void()> ResetMCPOAuthState;
  // The account-bound stores, each absent until its manager is in the engine.
  std::function<void(const auth::ChangeEvent&)> Jobs;
  std::function<void(const auth::ChangeEvent&)> Bots;
  std::function<void(const auth::ChangeEvent&)> Memory;
};

std::function<void(const auth::ChangeEvent&)> NewSignInChangeHandler(SignInChangeSteps steps);

// The process's MCP credential store: on every call the signed-in account's credentials vault,
// the account scope's key and whether someone is signed in.
std::shared_ptr<mcp::CredentialStore> NewAccountCredentialStore(std::weak_ptr<auth::Manager> auth_mgr);

}  // namespace molvek::engine
