// The capability registry of local mode and its methods: registry.configure and
// registry.status on one manager over the engine's host-call broker.
#pragma once

#include <memory>

namespace molvek::registry {
class Manager;
}

namespace molvek::engine {

class Engine;

// Builds the manager over the engine's host-call broker and registers its methods; none
// without a host-call broker (stateless mode).
std::shared_ptr<registry::Manager> RegisterRegistryMethods(Engine& engine);

}  // namespace molvek::engine
