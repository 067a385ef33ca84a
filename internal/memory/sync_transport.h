// The peer of one synchronisation call, and the host transport that reaches the desktop host
// (or, in stateless mode, the hosting service) through "__memory_sync_*" host calls.
//
//   auto t = newSyncTransport(m, ctx, scope, request_id, /*preserve_previous=*/false);
//   auto state = loadLocalChecked(*t);
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

class Manager;

using commitOutcome = std::expected<SyncCommitResult, commitError>;

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual base::Result<syncAcquireResult> Acquire() = 0;
  // Only the host peer builds plans.
  virtual base::Result<std::optional<SyncWritePlan>> BuildPlan(const SyncSnapshot& snapshot,
                                                               const base::RawJSON& build_request) = 0;
  virtual bool Cancelled() = 0;
  virtual commitOutcome Commit(const SyncPendingOperation& op) = 0;
  virtual const base::Context& Ctx() = 0;
  virtual base::Result<bool> Enabled() = 0;
  virtual base::Result<SyncLocalState> LoadLocal() = 0;
  // None when the peer holds no copy.
  virtual base::Result<std::optional<SyncSnapshot>> Pull() = 0;
  virtual base::Status Release(std::string_view token) = 0;
  // None when the lease was not renewed.
  virtual base::Result<std::optional<SyncLease>> Renew(std::string_view token) = 0;
  virtual std::string Scope() = 0;
  virtual base::Result<SyncLocalState> StoreLocal(std::string_view expected_local_revision,
                                                  const SyncLocalUpdate& next) = 0;
};

// Largest host answer read; a longer one is an invalid answer rather than a memory sink.
inline constexpr std::size_t kMaxHostAnswerBytes = 16u << 20;

// The host transport: holds no mutable state, so the renewal task may call Renew while the
// write's own task makes other calls.
class rpcHost final : public SyncTransport {
 public:
  rpcHost(Manager& m, std::string scope, std::string request_id, base::Context ctx, bool preserve_previous);

  base::Result<syncAcquireResult> Acquire() override;
  base::Result<std::optional<SyncWritePlan>> BuildPlan(const SyncSnapshot& snapshot,
                                                       const base::RawJSON& build_request) override;
  bool Cancelled() override { return ctx_.Cancelled(); }
  commitOutcome Commit(const SyncPendingOperation& op) override;
  const base::Context& Ctx() override { return ctx_; }
  base::Result<bool> Enabled() override;
  base::Result<SyncLocalState> LoadLocal() override;
  base::Result<std::optional<SyncSnapshot>> Pull() override;
  base::Status Release(std::string_view token) override;
  base::Result<std::optional<SyncLease>> Renew(std::string_view token) override;
  std::string Scope() override { return scope_; }
  base::Result<SyncLocalState> StoreLocal(std::string_view expected_local_revision,
                                          const SyncLocalUpdate& next) override;

  // The answer text of one host call, or its error.
  base::Result<std::string> callText(std::string_view method, const std::string& params, bool cancellable);

 private:
  Manager& m_;
  const std::string scope_;
  const std::string requestID_;
  const base::Context ctx_;
  const bool preservePrevious_;
};

// The cloud transport of the manager's signed-in account for the scope, or null when the
// manager is hosted, has no cloud client or no local store.
std::unique_ptr<SyncTransport> newCloudTransportFor(Manager& m, const base::Context& ctx, std::string_view scope,
                                                    bool preserve_previous);

// The transport of a synchronisation: the cloud transport when the manager is not hosted, a
// cloud client is set and a local store is configured; otherwise the host transport.
std::unique_ptr<SyncTransport> newSyncTransport(Manager& m, const base::Context& ctx, std::string_view scope,
                                                std::string_view request_id, bool preserve_previous);

// The error's reportedCode as a coded error; the fallback where it has none.
base::Error normalizeHostError(const base::Error& err, std::string_view fallback);

// The validated access every synchronisation step uses instead of the raw operations.
base::Result<SyncLocalState> loadLocalChecked(SyncTransport& t);
base::Result<SyncLocalState> storeLocalChecked(SyncTransport& t, const SyncLocalState& previous,
                                               const SyncLocalUpdate& next);
base::Result<bool> enabledChecked(SyncTransport& t);

// The update that writes `state` back unchanged; steps change the members they name.
SyncLocalUpdate updateFrom(const SyncLocalState& state);

}  // namespace molvek::memory
