// The account's cloud connector servers as tools of a run, and the prompt section naming them.
//
//   cloudConnectorTools c = mountCloudConnectorTools(ctx, opts.ResolveCloudConnectorSpecs);
//   for (tools::ToolPtr& t : c.Tools) list.Add(std::move(t));
//   appendCloudConnectorsSection(system_prompt, list.Names(), c.Names);
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/mcp/spec.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

// The connected connectors of the signed-in account as remote MCP servers.
using CloudConnectorSpecsFunc = std::function<std::vector<mcp::ServerSpec>(const base::Context&)>;

struct cloudConnectorTools {
  std::vector<tools::ToolPtr> Tools;
  std::set<std::string> Names;
};

// Every server listed at once; one that fails is a warning line and brings no tools.
cloudConnectorTools mountCloudConnectorTools(const base::Context& ctx, const CloudConnectorSpecsFunc& resolve);
// Appends the section when connector tools are mounted and the prompt has none yet.
void appendCloudConnectorsSection(std::string& prompt, const std::vector<std::string>& tool_names,
                                  const std::set<std::string>& connector_tools);

}  // namespace molvek::assembly
