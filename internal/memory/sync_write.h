// Synchronisation and writes of a scope: the exclusive steps run under the manager's write
// slot of the scope, the lease and the durable pending operation of sync_lease.h.
//
//   auto status = SynchronizeScope(m, ctx, scope);
//   auto result = SyncWrite(m, ctx, scope, {.AllowPaused = true}, build);
//
// Lock order: a caller that also holds the scope's learning governor slot takes it before the
// write slot; nothing here takes the governor.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/governance.h"
#include "internal/memory/sync_records.h"
#include "internal/memory/sync_transport.h"

namespace molvek::memory {

class Manager;

struct writeOptions {
  bool allowPaused = false;
  std::optional<std::string> expectedSourceRevision;
};

struct SyncWriteOptions {
  bool AllowPaused = false;
  std::optional<std::string> ExpectedSourceRevision;
  std::optional<memory::GovernanceTicket> GovernanceTicket;
  bool PreservePreviousVersion = false;
};

// Turns the peer's snapshot into a plan; none when there is nothing to write.
using buildStep = std::function<base::Result<std::optional<SyncWritePlan>>(const SyncSnapshot&)>;

base::Result<SyncStatus> synchronize(Manager& m, SyncTransport& t);
base::Result<std::optional<SyncCommitResult>> write(Manager& m, SyncTransport& t, const writeOptions& opts,
                                                    const buildStep& build);
base::Result<SyncStatus> SynchronizeScope(Manager& m, const base::Context& ctx, std::string_view scope);
// Every error is a code error.
base::Result<std::optional<SyncCommitResult>> SyncWrite(Manager& m, const base::Context& ctx, std::string_view scope,
                                                        const SyncWriteOptions& opts, const buildStep& build);

SyncStatus syncStatus(const SyncLocalState& state, bool enabled, std::string_view override_state);
base::Status recordError(SyncTransport& t, std::string_view code);
// Whether a failure is stored as the scope's last error.
bool recordedError(std::string_view code);
// A scope binding of 1 to 256 bytes.
bool validScopeBinding(std::string_view scope);

// The control id of the local state's governance marker, when the raw load succeeds: noted
// (an outer value) as the marker's id or none.
using notedControl = std::optional<std::optional<std::string>>;
notedControl noteControl(SyncTransport& t);

// Drops the lane from a hosted manager's lane set once it is idle, when it goes.
struct laneDrop {
  Manager& m;
  std::string lane;
  ~laneDrop();
};

// The write's checks of a governed change, shared by SyncWrite and memory.sync.write.
struct governedWrite {
  Manager& m;
  std::string scope;
  std::optional<GovernanceTicket> ticket;
  std::shared_ptr<Governance> gov;
  // Before the write: the ticket's admission, or that no change is in progress (-4 codes
  // come back as errors with their codes; a ticket for another scope as MEMORY_SCOPE_CHANGED).
  base::Status admit();
  // The build step around `inner`: reports a changed control id, tests the ticket again and
  // refuses plan kinds the ticket does not allow.
  buildStep wrap(notedControl before, buildStep inner);
  // After the write with a ticket: finishes it whatever the outcome. `invalid_control` is set
  // when a result broke the control-id rule.
  base::Status finish(const base::Result<std::optional<SyncCommitResult>>& outcome, bool* invalid_control);
};

}  // namespace molvek::memory
