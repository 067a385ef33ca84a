// The agent-host methods. Both modes: hosted.run (streaming, cancellable) and the capability
// answers hosted.capabilities and agent.run.capabilities. Local mode adds agent.compact and
// agent.steer (sub_agent.list and sub_agent.stop join with the sub-agent runner).
#pragma once

namespace molvek::engine {

class Engine;

void RegisterAgentHostMethods(Engine& engine);

}  // namespace molvek::engine
