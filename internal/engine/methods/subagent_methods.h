// The native sub-agent runner of local mode and the sub_agent.list and sub_agent.stop methods.
#pragma once

namespace molvek::engine {

class Engine;

// Installs the runner's functions and the child-history reader on the engine's agent-host
// services, wires the registry to the recovery store and the process-event bus, and registers
// the methods. Local mode only; called once the chat manager exists.
void installSubAgentRunner(Engine& e);

}  // namespace molvek::engine
