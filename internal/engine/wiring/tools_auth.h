// The engine's adapters for outside consumers: the built-in tools obtain the signed-in
// account's token through engineToolsAuthProvider, and external coding agents' approval
// questions go to the user through the permission broker (handleExtAgentApproval of Engine).
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <utility>

#include "internal/auth/manager.h"
#include "internal/extagent/types.h"
#include "internal/permission/broker.h"
#include "internal/tools/tool.h"

namespace molvek::engine {

// Gives the tools the sign-in manager's token; without a manager every call fails with the
// context-cancellation error.
class engineToolsAuthProvider : public tools::AuthTokenProvider {
 public:
  explicit engineToolsAuthProvider(std::shared_ptr<auth::Manager> mgr) : mgr_(std::move(mgr)) {}
  base::Result<tools::AuthTokenSnapshot> EnsureValidToken(const base::Context& ctx, bool force_refresh) override;

 private:
  std::shared_ptr<auth::Manager> mgr_;
};

// An external coding agent's question and its answer.
using ApprovalRequest = extagent::ApprovalRequest;
using ApprovalDecision = extagent::ApprovalDecision;

// The broker's prompt options (the grant subject names the agent, and the operation when the
// request asks for a grant per operation) and the question's parameters, whose own keys win
// over equal keys of the request's Params.
std::pair<permission::PromptOptions, boost::json::object> extAgentPrompt(const ApprovalRequest& req);

}  // namespace molvek::engine
