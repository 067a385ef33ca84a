// The sub_agent. methods of local mode and the wiring of the engine's native sub-agent runner
// (subagent_runner.h) into the agent-host services.
#include "internal/engine/methods/subagent_methods.h"

#include "internal/agenthost/services.h"
#include "internal/agenthost/subagent_registry.h"
#include "internal/engine/engine.h"
#include "internal/engine/methods/subagent_runner.h"

namespace molvek::engine {

void installSubAgentRunner(Engine& e) {
  const std::shared_ptr<agenthost::Services>& services = e.AgentHost();
  if (!services || !e.IsLocal()) return;
  auto runner = std::make_shared<SubAgentRunner>(&e);
  if (const std::shared_ptr<session::Manager>& sessions = e.SessionManager()) {
    services->SubAgentHistory = [&e, sessions](const base::Context& ctx, const std::string& dir, const std::string& parent)
        -> base::Result<std::vector<agenthost::SubAgentHistoryEntry>> {
      MOLVEK_ASSIGN_OR_RETURN(auto entries, sessions->ListSubAgentHistory(ctx, dir, parent, e.ProcessEpoch()));
      std::vector<agenthost::SubAgentHistoryEntry> out;
      out.reserve(entries.size());
      for (auto& x : entries) {
        out.push_back({.ID = std::move(x.ID), .SessionID = std::move(x.SessionID), .Title = std::move(x.Title),
                       .Status = std::move(x.Status)});
      }
      return out;
    };
  }
  services->NativeSubAgentSync = [runner](const base::Context& ctx, const agenthost::NativeSubAgentSyncRequest& r) {
    return runner->RunSync(ctx, r);
  };
  services->NativeSubAgentAsync = [runner](const base::Context& ctx, const std::string& key,
                                           const agenthost::SubAgentStartRequest& r) {
    return runner->StartAsync(ctx, key, r);
  };
  if (const auto& reg = services->SubAgentRegistry) {
    reg->SetRecoveryStore(e.RecoveryStore());
    reg->SetProcessEventObserver([&e](std::string_view event, const RawJSON& payload) {
      (void)e.PublishEventJSON(event, payload);
    });
  }
  std::weak_ptr<agenthost::Services> weak = services;
  // A caller sees and stops only the children of its own principal's runs.
  auto handler = [weak](protocol::Response (*fn)(agenthost::SubAgentRegistry*, const protocol::Request&,
                                                 std::optional<std::string_view>)) {
    return [weak, fn](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
      auto s = weak.lock();
      const std::string principal = CallbackScopeFrom(ctx).Principal;
      return fn(s ? s->SubAgentRegistry.get() : nullptr, req, std::string_view(principal));
    };
  };
  e.Register({.Name = "sub_agent.list", .Handler = handler(&agenthost::HandleList)});
  e.Register({.Name = "sub_agent.stop", .Handler = handler(&agenthost::HandleStop)});
}

}  // namespace molvek::engine
