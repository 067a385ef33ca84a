// The skills.generated.* methods of local mode over the engine's registry manager.
#pragma once

#include <memory>

namespace molvek::registry {
class Manager;
}

namespace molvek::engine {

class Engine;

void RegisterGeneratedSkillMethods(Engine& engine, std::shared_ptr<registry::Manager> manager);

}  // namespace molvek::engine
