/*
 * Keeps one hosted manager per principal and bounds how many are held. For takes the principal
 * from the context's session and calls get, which returns the stored manager or, under the same
 * lock, sweeps, makes room and inserts a new one. Stats copies the pointers out under the lock and
 * counts their tables after releasing it.
 */
#include "internal/memory/sync/sync_tenants.h"

#include "internal/memory/host_session.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

bool tenantSet::idle(const tenantEntry& e) {
  // The set copies m out only under mu_, so a count of 1 seen here cannot grow before the erase.
  // While Stats holds its copies, the tenants it counts are not idle.
  return e.m.use_count() == 1 && e.m->lanes().len() == 0 && e.m->coords().len() == 0 && e.m->governors().len() == 0;
}

void tenantSet::sweepLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last >= kTenantIdleAge && idle(it->second)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<std::shared_ptr<Manager>> tenantSet::get(std::string_view principal) {
  std::lock_guard lock(mu_);
  const auto now = now_.SteadyNow();
  if (auto it = entries_.find(principal); it != entries_.end()) {
    it->second.last = now;
    return it->second.m;
  }
  // A hit has returned above, so a principal that comes back after hours still gets its stored
  // manager.
  sweepLocked(now);
  if (entries_.size() >= kMaxTenants) {
    auto lru = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (idle(it->second) && (lru == entries_.end() || it->second.last < lru->second.last)) lru = it;
    }
    if (lru == entries_.end()) return base::Unexpected(codeErr("MEMORY_TENANT_CAPACITY"));
    // One of 256 goes, and the insert below makes it 256 again.
    entries_.erase(lru);
  }
  auto m = std::make_shared<Manager>(ManagerOptions{.Hosted = true, .Caller = nullptr, .Clock = &now_, .Tenants = nullptr});
  entries_.emplace(std::string(principal), tenantEntry{.m = m, .last = now});
  return m;
}

std::vector<std::shared_ptr<Manager>> tenantSet::managers() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Manager>> out;
  out.reserve(entries_.size());
  for (const auto& [_, e] : entries_) out.push_back(e.m);
  return out;
}

base::Result<std::shared_ptr<Manager>> For(const std::shared_ptr<Manager>& m, const base::Context& ctx) {
  if (!m || !m->tenants()) return m;
  const HostSession* hs = HostSessionFrom(ctx);
  return m->tenants()->get(hs ? std::string_view(hs->Principal) : std::string_view());
}

tenantStats Stats(Manager* m) {
  tenantStats s;
  if (!m || !m->tenants()) return s;
  const auto managers = m->tenants()->managers();
  s.tenants = static_cast<std::int64_t>(managers.size());
  for (const auto& t : managers) {
    s.scopes += static_cast<std::int64_t>(t->lanes().len());
    s.semaphores += static_cast<std::int64_t>(t->coords().len() + t->governors().len());
  }
  return s;
}

}  // namespace molvek::memory
