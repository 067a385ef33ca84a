// The workflow family of a local engine with a host-call broker: one workflow manager and the
// thirteen workflow methods. Names of the family that the table lacks stay with the engine's
// "workflow." fall-through, which answers them as the manager would.
#pragma once

namespace molvek::engine {

class Engine;

void RegisterWorkflowMethods(Engine& e);

}  // namespace molvek::engine
