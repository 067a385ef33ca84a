// The memory manager of local mode and its methods: memory.configure, memory.status and the
// memory.local.* operations on the configured store.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/memory/context_knowledge.h"

namespace molvek::auth {
class Manager;
}

namespace molvek::memory {
class Manager;
}

namespace molvek::engine {

class Engine;

// Whether root names the memory root of one account below the accounts folder:
// <accounts>/<account>/skills-root, compared after cleaning both.
bool isAccountMemoryRoot(std::string_view accounts_root, std::string_view root);

// The signed-in account as memory's cloud clients see it, read from the sign-in manager at
// each call; without a manager nobody is signed in.
class engineMemoryAuthProvider : public memory::CloudAuthProvider {
 public:
  explicit engineMemoryAuthProvider(std::shared_ptr<auth::Manager> mgr) : mgr_(std::move(mgr)) {}
  // Never refreshes and never fails.
  memory::CloudAuthSnapshot CurrentAuth() override;
  base::Result<memory::CloudAuthSnapshot> EnsureValidToken(const base::Context& ctx, bool forceRefresh) override;

 private:
  // The account's scope, root and channel fields.
  void fillAccount(memory::CloudAuthSnapshot& snap) const;
  std::shared_ptr<auth::Manager> mgr_;
};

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
