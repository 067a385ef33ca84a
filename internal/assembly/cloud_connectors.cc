#include "internal/assembly/cloud_connectors.h"

#include "internal/assembly/prompt_sections.h"
#include "internal/connector/manager.h"
#include "internal/logging/logger.h"
#include "internal/mcp/plugin_servers.h"

namespace molvek::assembly {

cloudConnectorTools mountCloudConnectorTools(const base::Context& ctx, const CloudConnectorSpecsFunc& resolve) {
  cloudConnectorTools out;
  if (!resolve) return out;
  std::vector<mcp::ServerSpec> specs = resolve(ctx);
  if (specs.empty()) return out;
  auto [found, failures] = mcp::DiscoverRemoteServerTools(ctx, specs);
  for (const mcp::RemoteDiscoveryFailure& f : failures) {
    logging::Default().Warn("connector.mcp_discovery.failed", "component", "assembly", "server_id", f.ServerID, "url",
                            f.URL, "error", f.Err.Message());
  }
  out.Tools.reserve(found.size());
  for (tools::ToolPtr& t : found) {
    out.Names.insert(t->Spec().Name);
    out.Tools.push_back(std::move(t));
  }
  return out;
}

void appendCloudConnectorsSection(std::string& prompt, const std::vector<std::string>& tool_names,
                                  const std::set<std::string>& connector_tools) {
  if (connector_tools.empty() || prompt.find("<cloud_connectors>") != std::string::npos) return;
  appendPromptSection(prompt, connector::formatCloudConnectorsPromptSection(tool_names, connector_tools));
}

}  // namespace molvek::assembly
