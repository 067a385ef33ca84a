// A run's only way out of context assembly: memory state, the memory switch, the governance
// generation, knowledge, governed changes and the coordinator's own files. Each call goes the
// local way (local store, memory switch, cloud knowledge client) or to the desktop host,
// decided when it is made from the manager's configuration at that moment.
//
//   auto backend = NewContextBackendWithOptions(mgr, ctx, scope, true, std::nullopt, reqID, {});
//   auto lineage = (*backend)->ReadContext("sessions/" + hash + ".json");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/context_knowledge.h"
#include "internal/memory/js.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

class ContextBackend {
 public:
  virtual ~ContextBackend() = default;
  virtual base::Result<jsValue> ApplyManage(const base::Context& ctx, jsObj request) = 0;
  virtual std::uint64_t AuthorizationGeneration() = 0;
  // The scope binding, or nothing when the manager has no backend now.
  virtual std::optional<std::string> CurrentScope() = 0;
  virtual base::Result<std::string> KnowledgeRequest(const base::Context& ctx, const jsValue& request) = 0;
  virtual base::Result<SyncLocalState> LoadLocal(const base::Context& ctx) = 0;
  virtual base::Result<bool> MemoryEnabled(const base::Context& ctx) = 0;
  // The file's text, or nothing when there is none.
  virtual base::Result<std::optional<std::string>> ReadContext(std::string_view key) = 0;
  virtual base::Status WriteContext(std::string_view key, std::string_view text) = 0;
};

// memoryScope: the run's memory scope binding when one was given. The run context carries the
// request's host session, if any, for the host calls.
base::Result<std::shared_ptr<ContextBackend>> NewContextBackendWithOptions(
    Manager& m, const base::Context& runCtx, std::string_view contextScope, bool localMemory,
    const std::optional<std::string>& memoryScope, std::string_view requestID, KnowledgeFetchOptions knowledge);
// In a hosted manager, ties the backend's governance reads to the run's lane.
void BindRunLane(Manager& m, ContextBackend& backend, std::string_view runID);

}  // namespace molvek::memory
