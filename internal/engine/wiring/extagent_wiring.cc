#include "internal/engine/wiring/extagent_wiring.h"

#include <shared_mutex>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/extagent/manager.h"
#include "internal/extagent/tool.h"

namespace molvek::engine {

std::function<tools::ToolPtr(const std::string&, const std::string&, const std::string&)> ExternalAgentToolProvider() {
  return [](const std::string& cwd, const std::string& session_id, const std::string& bot_id) {
    return extagent::NewExternalAgentTool(nullptr, cwd, session_id, bot_id);
  };
}

// A run's hooks may fire after the engine closed (a program slow to stop): they reach the
// engine only while this holds it.
struct Engine::extAgentLink {
  std::shared_mutex mu;
  Engine* engine = nullptr;
};

void Engine::newExternalAgentManager(extagent::Drivers drivers) {
  std::string home(base::TrimSpace(data_dir_));
  if (home.empty()) home = base::Dir(config::DefaultConfigPath(""));
  ext_agents_link_ = std::make_shared<extAgentLink>();
  ext_agents_link_->engine = this;
  ext_agents_ = extagent::NewManager(
      {.HomeDir = home,
       // A run's activity reaches only the clients of the principal whose run it is.
       .PublishEvent = [link = ext_agents_link_](std::string_view event, std::string_view principal,
                                                 const RawJSON& data) -> base::Status {
         std::shared_lock lock(link->mu);
         if (link->engine == nullptr) return {};
         return link->engine->PublishEventJSONTo(principal, event, data);
       },
       .drivers = std::move(drivers)});
  extagent::SetGlobalExternalAgentManager(ext_agents_);
}

void Engine::wireExternalAgentApprovals() {
  if (!ext_agents_) return;
  ext_agents_->SetApprovalCallback([link = ext_agents_link_](const base::Context& ctx, const ApprovalRequest& req) {
    std::shared_lock lock(link->mu);
    if (link->engine == nullptr) return ApprovalDecision{.Reason = "permission broker unavailable (fail-closed)"};
    return link->engine->handleExtAgentApproval(ctx, req);
  });
}

void Engine::closeExternalAgentManager() {
  if (!ext_agents_) return;
  // A run still ending holds the manager; its questions are refused from here on, as nothing
  // of the engine's may be reached once it is gone.
  ext_agents_->SetApprovalCallback(nullptr);
  extagent::ClearGlobalExternalAgentManagerIf(ext_agents_);
  ext_agents_->Close();
  // Waits for a question or publication in flight; the runs' contexts have ended, so a
  // question to the broker returns at once.
  std::unique_lock lock(ext_agents_link_->mu);
  ext_agents_link_->engine = nullptr;
}

}  // namespace molvek::engine
