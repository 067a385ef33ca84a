#include "internal/engine/wiring/extagent_wiring.h"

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

void Engine::newExternalAgentManager(extagent::Drivers drivers) {
  std::string home(base::TrimSpace(data_dir_));
  if (home.empty()) home = base::Dir(config::DefaultConfigPath(""));
  ext_agents_ = extagent::NewManager(
      {.HomeDir = home,
       .PublishEvent = [this](std::string_view event, const RawJSON& data) { return PublishEventJSON(event, data); },
       .drivers = std::move(drivers)});
  extagent::SetGlobalExternalAgentManager(ext_agents_);
}

void Engine::wireExternalAgentApprovals() {
  if (!ext_agents_) return;
  ext_agents_->SetApprovalCallback([this](const base::Context& ctx, const ApprovalRequest& req) {
    return handleExtAgentApproval(ctx, req);
  });
}

void Engine::closeExternalAgentManager() {
  if (!ext_agents_) return;
  // A run still ending holds the manager; its questions are refused from here on, as nothing
  // of the engine's may be reached once it is gone.
  ext_agents_->SetApprovalCallback(nullptr);
  extagent::ClearGlobalExternalAgentManagerIf(ext_agents_);
  ext_agents_->Close();
}

}  // namespace molvek::engine
