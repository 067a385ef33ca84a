// The memory manager: the object every personal-memory operation runs through. One per engine
// in local mode; in stateless mode one per principal, marked hosted, whose governance lives in
// lanes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/governance.h"
#include "internal/memory/lanes.h"
#include "internal/memory/learning_governor.h"
#include "internal/memory/scope_semaphores.h"
#include "internal/protocol/envelope.h"

namespace molvek::memory {

struct ManagerOptions {
  bool Hosted = false;
  const base::Clock* Clock = nullptr;  // the system clock when null
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool hosted() const { return hosted_; }
  laneSet& lanes() { return *lanes_; }

  // The Governance a call for this lane works on: the manager's own when not hosted; else the
  // lane's, or a fresh one that is not kept when the lane is empty or unknown.
  std::shared_ptr<Governance> govFor(std::string_view lane);
  // Registers a run in one scope. Hosted: in the run's own lane (MEMORY_GOVERNANCE_CAPACITY
  // when none can be made); the release function then drops the lane once it is idle.
  base::Result<RunRegistration> RegisterActiveRun(std::string_view scope, std::string_view run_id,
                                                  std::function<void()> cancel);
  // The learning governor slot of the host's scope (see acquireGovernor in learning_governor.h).
  base::Result<governorRelease> acquireGovernor(const learningHost& host) {
    return memory::acquireGovernor(governors_, host);
  }
  scopeSemaphores& governors() { return governors_; }
  // The memory.governance.* methods of stateless mode, on the lane the request names.
  protocol::Response HandleGovernance(const base::Context& ctx, const protocol::Request& req);

 private:
  const base::Clock& clock_;
  const std::shared_ptr<Governance> governance_;
  const bool hosted_;
  // Shared with release functions, which may outlive the manager.
  const std::shared_ptr<laneSet> lanes_;
  // Learning governor slots, apart from the slots that coordinate sync writes.
  scopeSemaphores governors_;
};

}  // namespace molvek::memory
