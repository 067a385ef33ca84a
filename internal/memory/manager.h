// The memory manager: the object every personal-memory operation runs through. One per engine
// in local mode; in stateless mode one per principal, marked hosted, whose governance lives in
// lanes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/memory/confirm_broker.h"
#include "internal/memory/governance.h"
#include "internal/memory/host_session.h"
#include "internal/memory/lanes.h"
#include "internal/memory/learning_governor.h"
#include "internal/memory/scope_semaphores.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_lease.h"
#include "internal/protocol/envelope.h"

namespace molvek::memory {

class CloudSyncClient;
class CloudKnowledgeClient;
class tenantSet;

// Where the memory document lives: the desktop host, or a local directory bound to one scope.
struct backendConfig {
  bool host = false;
  std::shared_ptr<const LocalDirStore> local;
};

// What the engine hands a local-mode manager; an absent option clears its field.
struct LocalRuntimeOptions {
  std::shared_ptr<CloudSyncClient> CloudSync;
  std::shared_ptr<CloudKnowledgeClient> CloudKnowledge;
  std::shared_ptr<memory::ConfirmBroker> ConfirmBroker;
  std::function<bool(std::string_view)> MemoryEnabled;
  std::function<std::string(std::string_view)> MemoryLearningMode;
  std::function<void(std::string_view)> OnGovernanceChanged;
  // Whether a memory root named in a request belongs to an account the engine knows; without
  // it only the configured store's root is accepted.
  std::function<bool(std::string_view)> KnownRoot;
};

// The result of memory.status; keys in ascending order.
struct statusRecord {
  std::optional<std::string> backend;
  bool configured = false;
  std::optional<std::string> root;
  std::optional<std::string> scope_binding;
};

struct ManagerOptions {
  bool Hosted = false;
  // The default host caller: the engine's host-call broker in local mode, none when hosted.
  std::shared_ptr<HostCaller> Caller;
  const base::Clock* Clock = nullptr;  // the system clock when null
  // The per-principal managers of a stateless root manager (sync_tenants.h); none otherwise.
  std::shared_ptr<tenantSet> Tenants;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The static operations tolerate a missing manager.
  // Nothing on a missing or hosted manager; otherwise replaces every option.
  static void ConfigureLocalRuntime(Manager* m, LocalRuntimeOptions options);
  // "confirm" only when the scope's resolver says exactly that, blanks aside; else "auto".
  static std::string LearningMode(Manager* m, std::string_view scope);
  static std::shared_ptr<memory::ConfirmBroker> ConfirmBroker(Manager* m);
  static std::shared_ptr<CloudSyncClient> CloudSync(Manager* m);
  static std::shared_ptr<CloudKnowledgeClient> CloudKnowledge(Manager* m);
  // True when memory is enabled for the scope; false without a manager or resolver.
  static bool LocalEnabled(Manager* m, std::string_view scope);
  // Binds the manager to a local directory; the same root and binding keep the same store.
  static base::Status ConfigureLocalDir(Manager* m, std::string_view root, std::string_view scope_binding);
  static bool IsConfigured(Manager* m);
  static std::string ActiveLocalScope(Manager* m);
  // Cancels every pending confirmation, then waits for running governance notifications.
  static void Close(Manager* m);

  // The host caller of the request's HostSession when it carries one (even a null one),
  // else the manager's own.
  std::shared_ptr<HostCaller> callerFor(const base::Context& ctx) const;
  // The local store bound to exactly this scope; null without a local backend;
  // MEMORY_SYNC_SCOPE_CHANGED when the store is bound to another scope.
  base::Result<std::shared_ptr<const LocalDirStore>> localStore(std::string_view scope);
  // Announces a governance change of the scope: the local callback, or a host call on the
  // request's caller that runs beside the request and whose outcome is ignored.
  void notifyGovernanceChanged(const base::Context& ctx, std::string_view scope);
  statusRecord status();
  // Whether a root named in a request may be used: the configured store's, or a known one.
  bool rootAllowed(std::string_view root);
  protocol::Response HandleStatus(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleConfigure(const base::Context& ctx, const protocol::Request& req);

  bool hosted() const { return hosted_; }
  const base::Clock& clock() const { return clock_; }
  const std::shared_ptr<tenantSet>& tenants() const { return tenants_; }
  // The backend configuration now, and the local memory switch (null when none), each read
  // under the lock for use after it.
  std::optional<backendConfig> backendSnapshot();
  std::function<bool(std::string_view)> localSwitch();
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
  // Slots that coordinate sync writes, one holder per scope.
  scopeSemaphores& coords() { return coords_; }
  // The scopes whose writes wait for a busy sync lease now.
  leaseWaits& leaseWaiters() { return leaseWaits_; }
  // The memory.governance.* methods of stateless mode, on the lane the request names.
  protocol::Response HandleGovernance(const base::Context& ctx, const protocol::Request& req);

 private:
  const base::Clock& clock_;
  const std::shared_ptr<Governance> governance_;
  const bool hosted_;
  const std::shared_ptr<HostCaller> caller_;
  std::mutex mu_;  // guards the options and the backend; no callback runs under it
  LocalRuntimeOptions options_;
  std::optional<backendConfig> backend_;
  // Shared with release functions, which may outlive the manager.
  const std::shared_ptr<laneSet> lanes_;
  // Learning governor slots, apart from the slots that coordinate sync writes.
  scopeSemaphores governors_;
  scopeSemaphores coords_;
  leaseWaits leaseWaits_;
  base::TaskGroup notify_;
  const std::shared_ptr<tenantSet> tenants_;
};

}  // namespace molvek::memory

namespace molvek::base {

MOLVEK_MEMORY_RECORD(statusRecord, JsonField("backend", &R::backend, kOmitEmpty),
                     JsonField("configured", &R::configured), JsonField("root", &R::root, kOmitEmpty),
                     JsonField("scope_binding", &R::scope_binding, kOmitEmpty));

}  // namespace molvek::base
