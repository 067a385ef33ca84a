// The workflow family of a local engine with a host-call broker: one workflow manager and the
// workflow methods. Names of the family that the table lacks stay with the engine's
// "workflow." fall-through, which answers them as the manager would.
#pragma once

#include <memory>

namespace molvek::workflow {
class Manager;
}

namespace molvek::engine {

class Engine;

void RegisterWorkflowMethods(Engine& e);

// The workflow manager the engine's workflow methods use; none where they were not registered
// (stateless mode, no host-call broker) or once the engine is gone.
std::shared_ptr<workflow::Manager> WorkflowManager(const Engine& e);

}  // namespace molvek::engine
