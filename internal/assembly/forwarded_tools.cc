#include "internal/assembly/forwarded_tools.h"

#include <algorithm>

#include "internal/agenthost/forwarded_tools.h"
#include "internal/assembly/assemble.h"
#include "internal/registry/manager.h"

namespace molvek::assembly {

std::vector<tools::ToolPtr> hostForwardedTools(const AssembleOptions& opts, const forwardedToolsInput& in) {
  std::vector<tools::ToolPtr> out;
  if (!opts.AgentHost || in.ChildRun || opts.Stateless || in.SessionID.empty() || opts.RequestID.empty() ||
      in.NativeTools == nullptr) {
    return out;
  }
  auto named = [&](std::string_view name) {
    return std::find(in.NativeTools->begin(), in.NativeTools->end(), name) != in.NativeTools->end();
  };
  if (named("channel_send_message")) {
    out.push_back(agenthost::NewChannelSendMessageTool(opts.AgentHost, opts.RequestID, in.SessionID));
  }
  if (named("emit_skill")) {
    const bool registry_store = opts.Registry && opts.Registry->Store().value_or(nullptr) != nullptr;
    if (in.Facts && registry_store) {
      out.push_back(agenthost::NewCoreRegistryEmitSkillTool(
          {.Registry = opts.Registry, .RequestID = opts.RequestID, .SessionID = in.SessionID, .Facts = *in.Facts,
           .Emit = in.Emit}));
    } else {
      out.push_back(agenthost::NewEmitSkillTool(opts.AgentHost, opts.RequestID, in.SessionID));
    }
  }
  return out;
}

}  // namespace molvek::assembly
