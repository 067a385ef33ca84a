/*
 * Builds a callback that turns a workspace, the paths to show and the network destinations into a
 * confinement, by making a shell tool over that workspace on each call and asking it for its
 * command sandbox.
 */
#include "internal/extagent/agent_sandbox.h"

#include <utility>
#include <vector>

namespace molvek::extagent {

AgentSandbox CommandAgentSandbox(std::shared_ptr<tools::CommandSandbox> sandbox, tools::HiddenFilesFinder hidden,
                                 std::string profile) {
  if (profile.empty()) profile = std::string(tools::kProfileLinuxSandbox);
  return [sandbox = std::move(sandbox), hidden = std::move(hidden), profile = std::move(profile)](
             const std::string& workspace, std::vector<std::string> shown,
             std::vector<std::string> destinations) -> base::Result<std::shared_ptr<const base::Confinement>> {
    // The captured sandbox and finder are copied here, not moved, because the same callback may be
    // called again for another agent.
    auto shell = tools::NewRunShellTool({.CWD = workspace, .Workspace = workspace},
                                        {.sandbox = sandbox, .hiddenFiles = hidden});
    return shell->OwnCommandSandbox({profile,
                                     {std::string(tools::kSandboxWorkspaceWrite), std::string(tools::kNetworkProxy),
                                      std::move(destinations)}},
                                    std::move(shown), "");
  };
}

}  // namespace molvek::extagent
