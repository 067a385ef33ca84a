// The memory manager of local mode and its methods: memory.configure, memory.status and the
// memory.local.* operations on the configured store.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace molvek::memory {
class Manager;
}

namespace molvek::engine {

class Engine;

// Whether root names the memory root of one account below the accounts folder:
// <accounts>/<account>/skills-root, compared after cleaning both.
bool isAccountMemoryRoot(std::string_view accounts_root, std::string_view root);

// Builds the local manager over the engine's host-call broker, account and preferences, and
// registers its methods; none without a host-call broker.
std::shared_ptr<memory::Manager> RegisterMemoryMethods(Engine& engine);

// Stateless mode: builds the root manager with one tenant manager per principal and registers
// the memory methods, each bound per call to the caller's tenant and request stream.
std::shared_ptr<memory::Manager> RegisterStatelessMemoryMethods(Engine& engine);

struct MemoryCounts {
  std::int64_t tenants = 0;
  std::int64_t scopes = 0;
  std::int64_t semaphores = 0;
};
// The tenant set's size for the metrics page; zero for a local engine.
MemoryCounts MemoryStats(const Engine& engine);

}  // namespace molvek::engine
