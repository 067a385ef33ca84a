// Model tools that act outside the program's own tool set: channel_send_message (the
// program's channel adapters, else the host's channel_send_message.send question) and the two
// emit_skill tools (the configured capability registry, else the host's emit_skill.write).
//
//   auto send = NewChannelSendMessageTool(services, "r1", "s1");
//   auto emit = NewCoreRegistryEmitSkillTool({.Registry = mgr, .RequestID = "r1", .SessionID = "s1",
//                                             .Facts = facts, .Emit = run_emit});
//
// Every failure is a tool_failure result; the run goes on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/json_record.h"
#include "internal/registry/emit.h"
#include "internal/tools/tool.h"

namespace molvek::registry {
class Manager;
}

namespace molvek::agenthost {

class Services;

tools::ToolPtr NewChannelSendMessageTool(std::shared_ptr<Services> services, std::string request_id,
                                         std::string session_id);
// Asks the host to write the artifact.
tools::ToolPtr NewEmitSkillTool(std::shared_ptr<Services> services, std::string request_id, std::string session_id);

struct CoreRegistryEmitSkillOptions {
  std::shared_ptr<registry::Manager> Registry;
  std::string RequestID;
  std::string SessionID;
  registry::EmitSkillRunFacts Facts;
  // The run's own stream, for emit_skill.written; none: not sent.
  std::function<void(std::string_view event, const base::RawJSON& data)> Emit;
};
// Writes the artifact into the registry's configured store.
tools::ToolPtr NewCoreRegistryEmitSkillTool(CoreRegistryEmitSkillOptions options);

}  // namespace molvek::agenthost
