// Readers of single run parameters and the builders of a run's caller-described tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/params.h"
#include "internal/base/http_client.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

// The value's text when it is a JSON string, else "".
std::string extractPromptString(std::string_view raw);

// The variable holds 1, on, yes or true (blanks around it and letter case aside).
bool IsTruthyEnv(const char* name);

bool hasAssembledTool(const std::vector<tools::ToolPtr>& list, std::string_view name);

// What a descriptor tool needs of its run.
struct descriptorToolEnv {
  std::shared_ptr<tools::MailboxBroker> Mailbox;
  tools::CallbackEmitFunc Emit;
  bool HostRPC = false;         // the run is not stateless: host tools are asked with tool.execute
  bool EnforceSSRF = false;     // outbound requests pass the URL guard
  base::HttpClient* HTTPClient = nullptr;
  // A hosted run with execution identity: callback tools ask with the host's execution id.
  bool Identity = false;
  tools::DispatchLookupFunc DispatchLookup;
};

// An http binding gives an HTTP tool, an mcp binding with a URL an MCP-bound tool; anything
// else a callback tool that the host runs.
tools::ToolPtr buildDescriptorTool(const tools::ToolDescriptor& d, const descriptorToolEnv& env);

// Stable sort by the first position of each name in order; unlisted tools follow.
void sortByToolOrder(std::vector<tools::ToolPtr>& list, const std::vector<std::string>& order);

// Host tools that hosted and headless runs leave out: update_plan always, the workflow tools
// unless the run has a parent or a cron, sub-agent or workflow-actor surface.
bool hostedDropsHostTool(std::string_view name, const RawParamMap& raw);

}  // namespace molvek::assembly
