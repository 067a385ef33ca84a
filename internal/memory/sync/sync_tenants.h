// The per-principal memory managers of a stateless process: the root manager keeps one hosted
// manager per principal, so that governance, lanes and slots of callers never mix.
//
//   auto root = std::make_shared<Manager>(ManagerOptions{.Tenants = std::make_shared<tenantSet>()});
//   MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<Manager> m, For(root, ctx));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::memory {

class Manager;

inline constexpr std::size_t kMaxTenants = 256;
inline constexpr std::chrono::minutes kTenantIdleAge{30};

struct tenantStats {
  std::int64_t tenants = 0;
  std::int64_t scopes = 0;      // change lanes over all tenants
  std::int64_t semaphores = 0;  // entries of the write and governor slot tables
};

class tenantSet {
 public:
  explicit tenantSet(const base::Clock& clock = base::SystemClock()) : now_(clock) {}
  tenantSet(const tenantSet&) = delete;
  tenantSet& operator=(const tenantSet&) = delete;

  // The principal's manager, made on first use. A full set first drops tenants idle for 30
  // minutes, then the least recently used tenant that holds nothing and serves no call; when
  // every tenant is busy, MEMORY_TENANT_CAPACITY. A manager handed out is always the one
  // stored for the principal, so no caller's state vanishes after its call.
  base::Result<std::shared_ptr<Manager>> get(std::string_view principal);
  std::vector<std::shared_ptr<Manager>> managers();

 private:
  struct tenantEntry {
    std::shared_ptr<Manager> m;
    std::chrono::steady_clock::time_point last;
  };
  // Holds nothing worth keeping and no call holds it (the set's reference is the only one).
  static bool idle(const tenantEntry& e);
  void sweepLocked(std::chrono::steady_clock::time_point now);

  const base::Clock& now_;
  std::mutex mu_;
  std::map<std::string, tenantEntry, std::less<>> entries_;
};

// The manager itself when it is null or has no tenant set; else the tenant of the context's
// principal (the empty principal without a HostSession).
base::Result<std::shared_ptr<Manager>> For(const std::shared_ptr<Manager>& m, const base::Context& ctx);
// All zero for a manager without a tenant set, or none.
tenantStats Stats(Manager* m);

}  // namespace molvek::memory
