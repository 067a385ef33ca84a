// The capability registry of local mode and its methods: registry.configure and
// registry.status on one manager over the engine's host-call broker.
#pragma once

#include <memory>

namespace molvek::registry {
class Manager;
}

namespace molvek::engine {

class Engine;

// The manager over the engine's host-call broker; none without one (stateless mode).
std::shared_ptr<registry::Manager> NewRegistryManager(Engine& engine);
// Registers the methods of the engine's manager (built here when it has none yet).
std::shared_ptr<registry::Manager> RegisterRegistryMethods(Engine& engine);

}  // namespace molvek::engine
