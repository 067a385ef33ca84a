// Memory governance: per scope, an authorization generation that moves whenever the scope's
// memory is invalidated or changed under governance, the runs admitted under it, and the
// governed change (correct, forget, clear) that begin_change opens and finish_change closes.
// Also the planner of governed changes (memory.governance.plan).
//
//   auto gov = NewGovernance();
//   auto reg = gov->RegisterActiveRun("scope", "run-1", [&] { cancelRun(); });
//   ...                                  // the run works under stamp reg->generation
//   reg->release();
//
// Lock order: a lane set's mutex before a Governance mutex; cancel functions of runs are
// called only after the Governance mutex is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/memory/sync_codec.h"
#include "internal/protocol/envelope.h"

namespace molvek::memory {

// ---- Wire records ----------------------------------------------------------------------

struct GovernanceStatus {
  std::uint32_t SchemaVersion = 1;
  std::string ScopeBinding;
  std::uint64_t AuthorizationGeneration = 0;
  bool Changing = false;
  std::int64_t ActiveRuns = 0;
};

struct GovernanceTicket {
  std::uint32_t SchemaVersion = 1;
  std::string ScopeBinding;
  std::uint64_t InvalidationGeneration = 0;
  std::string RunLane;  // left out when empty
};

struct governanceStatusRequest {
  std::uint32_t SchemaVersion = 0;
  std::string ScopeBinding;
};

struct governanceBeginRequest {
  std::uint32_t SchemaVersion = 0;
  std::string ScopeBinding;
  std::uint64_t AuthorizationGeneration = 0;
  std::optional<std::string> OriginRunID;
};

struct governanceFinishRequest {
  std::uint32_t SchemaVersion = 0;
  GovernanceTicket Ticket;
  std::optional<std::string> ControlID;
};

struct governanceObject {
  std::string ObjectID;
  std::string Version;
  std::string Content;
};

struct governanceReference {
  std::string ObjectID;
  std::string Version;
  std::uint32_t LineStart = 0;
  std::uint32_t LineEnd = 0;
};

struct governanceChange {
  governanceReference Reference;
  std::optional<std::string> Replacement;
  std::optional<std::string> Remove;
};

struct governancePlanRequest {
  std::uint32_t SchemaVersion = 0;
  std::string ScopeBinding;
  std::uint64_t AuthorizationGeneration = 0;
  std::string SourceRevision;
  std::string Operation;
  std::vector<governanceObject> Objects;
  std::vector<governanceChange> Changes;
};

struct governanceMutation {
  std::string ObjectID;
  std::string ExpectedVersion;
  std::optional<std::string> Content;  // null removes the object
};

struct governancePreview {
  std::string ObjectID;
  std::uint32_t LineStart = 0;
  std::uint32_t LineEnd = 0;
  std::string Before;
  std::string After;
};

struct governancePlan {
  std::uint32_t SchemaVersion = 1;
  std::string ScopeBinding;
  std::uint64_t AuthorizationGeneration = 0;
  std::string SourceRevision;
  std::string Operation;
  std::vector<governanceMutation> Mutations;
  std::vector<governancePreview> Preview;
};

struct plannedChange {
  governanceReference Reference;
  std::string Before;
  std::string After;
};

}  // namespace molvek::memory

namespace molvek::base {

MOLVEK_MEMORY_RECORD(GovernanceStatus, JsonField("schema_version", &R::SchemaVersion),
                         JsonField("scope_binding", &R::ScopeBinding),
                         JsonField("authorization_generation", &R::AuthorizationGeneration),
                         JsonField("changing", &R::Changing), JsonField("active_runs", &R::ActiveRuns));
MOLVEK_MEMORY_RECORD(GovernanceTicket, JsonField("schema_version", &R::SchemaVersion),
                         JsonField("scope_binding", &R::ScopeBinding),
                         JsonField("invalidation_generation", &R::InvalidationGeneration),
                         JsonField("run_lane", &R::RunLane, kOmitEmpty));
MOLVEK_MEMORY_RECORD(governanceStatusRequest, JsonField("schema_version", &R::SchemaVersion),
                         JsonField("scope_binding", &R::ScopeBinding));
MOLVEK_MEMORY_RECORD(governanceBeginRequest, JsonField("schema_version", &R::SchemaVersion),
                         JsonField("scope_binding", &R::ScopeBinding),
                         JsonField("authorization_generation", &R::AuthorizationGeneration),
                         JsonField("origin_run_id", &R::OriginRunID));
MOLVEK_MEMORY_RECORD(governanceFinishRequest, JsonField("schema_version", &R::SchemaVersion),
                         JsonField("ticket", &R::Ticket), JsonField("control_id", &R::ControlID));
MOLVEK_MEMORY_RECORD(governanceObject, JsonField("object_id", &R::ObjectID), JsonField("version", &R::Version),
                         JsonField("content", &R::Content));
MOLVEK_MEMORY_RECORD(governanceReference, JsonField("object_id", &R::ObjectID), JsonField("version", &R::Version),
                         JsonField("line_start", &R::LineStart), JsonField("line_end", &R::LineEnd));
MOLVEK_MEMORY_RECORD(governanceChange, JsonField("reference", &R::Reference),
                         JsonField("replacement", &R::Replacement), JsonField("remove", &R::Remove));
MOLVEK_MEMORY_RECORD(governancePlanRequest, JsonField("schema_version", &R::SchemaVersion),
                         JsonField("scope_binding", &R::ScopeBinding),
                         JsonField("authorization_generation", &R::AuthorizationGeneration),
                         JsonField("source_revision", &R::SourceRevision), JsonField("operation", &R::Operation),
                         JsonField("objects", &R::Objects), JsonField("changes", &R::Changes));
MOLVEK_MEMORY_RECORD(governanceMutation, JsonField("object_id", &R::ObjectID),
                         JsonField("expected_version", &R::ExpectedVersion), JsonField("content", &R::Content));
MOLVEK_MEMORY_RECORD(governancePreview, JsonField("object_id", &R::ObjectID),
                         JsonField("line_start", &R::LineStart), JsonField("line_end", &R::LineEnd),
                         JsonField("before", &R::Before), JsonField("after", &R::After));
MOLVEK_MEMORY_RECORD(governancePlan, JsonField("schema_version", &R::SchemaVersion),
                         JsonField("scope_binding", &R::ScopeBinding),
                         JsonField("authorization_generation", &R::AuthorizationGeneration),
                         JsonField("source_revision", &R::SourceRevision), JsonField("operation", &R::Operation),
                         JsonField("mutations", &R::Mutations), JsonField("preview", &R::Preview));

}  // namespace molvek::base

namespace molvek::memory {

// ---- Request functions shared by the memory method handlers ----------------------------

// An error response with the request's id, the code and the error's message (a bare code for
// memory errors).
protocol::Response errResp(const std::optional<std::string>& id, std::int64_t code, const base::Error& err);

// Decodes the request's parameters strictly into target; an error response, or none.
template <class T>
std::optional<protocol::Response> parseGovernanceParams(const protocol::Request& req, std::string_view short_name,
                                                        T& target, std::initializer_list<std::string_view> required) {
  std::string_view params = req.Params.view();
  if (params.empty() || params == "null") {
    return protocol::ErrorResponse(req.ID, -2, base::Sprintf("memory.governance.%s requires params", short_name));
  }
  if (auto st = decodeStrict(params, target, required); !st) {
    return protocol::ErrorResponse(req.ID, -2,
                                   base::Sprintf("invalid memory.governance.%s params: %v", short_name, st.error()));
  }
  return std::nullopt;
}

// ---- Governance ------------------------------------------------------------------------

// Scopes one Governance keeps; beyond it, requests for new scopes are refused with
// MEMORY_GOVERNANCE_CAPACITY, so a caller naming ever new scopes cannot grow it without end.
inline constexpr std::size_t kMaxScopeEntries = 4096;

// An open change older than this is abandoned: the scope opens again to new runs.
inline constexpr std::chrono::minutes kOpenChangeMaxAge{15};

// Binds into a request context the lifetime of the connection the request came over. A change
// begun by such a request ends when that connection does, so a client that went away after
// begin_change does not keep the scope closed.
base::Context WithChangeConnection(const base::Context& request, const base::Context& connection);

struct RunRegistration {
  std::uint64_t generation = 0;
  // Removes the registration once; later calls, or calls after the run id registered anew, do
  // nothing. Safe to call after the Governance is gone.
  std::function<void()> release;
};

class Governance : public std::enable_shared_from_this<Governance> {
 public:
  // Use NewGovernance: release functions hold the record weakly.
  Governance(std::string lane, const base::Clock& clock);
  Governance(const Governance&) = delete;
  Governance& operator=(const Governance&) = delete;

  const std::string& lane() const { return lane_; }

  base::Result<RunRegistration> RegisterActiveRun(std::string_view scope, std::string_view run_id,
                                                  std::function<void()> cancel);
  base::Status validateChangeTicket(const GovernanceTicket& ticket);
  // Opens a governed change of the scope at this generation: the scope starts changing under a
  // new generation and every registered run but the origin is cancelled (after the lock).
  base::Result<GovernanceTicket> beginChangeDirect(const base::Context& ctx, std::string_view scope,
                                                   std::uint64_t generation,
                                                   const std::optional<std::string>& origin_run_id);
  // A new generation for the scope, its open change dropped and its runs cancelled (after
  // the lock).
  base::Result<GovernanceStatus> invalidateScope(std::string_view scope);
  std::uint64_t currentGeneration(std::string_view scope);
  std::optional<std::uint64_t> runGeneration(std::string_view scope, std::string_view run_id);
  // Whether run_id is still the active origin run of the scope at its current generation:
  // MEMORY_SCOPE_CHANGED, MEMORY_ORIGIN_RUN_NOT_ACTIVE or MEMORY_CONTEXT_CHANGED otherwise.
  base::Status validateLearningRun(std::string_view scope, std::string_view run_id);
  bool scopeChanging(std::string_view scope);
  base::Status observeRemoteControl(std::string_view scope, const std::optional<std::string>& control_id);
  base::Result<GovernanceStatus> finishChangeTicket(const GovernanceTicket& ticket,
                                                    const std::optional<std::string>& control_id);
  // No scope has a registered run and none is changing.
  bool idle();
  // No scope has a registered run (open changes do not count).
  bool noRuns();

  // The memory.governance.* methods on this record.
  protocol::Response HandleSchema(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleStatus(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleInvalidate(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleBeginChange(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleFinishChange(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandlePlan(const base::Context& ctx, const protocol::Request& req);

  // Test seam: puts a scope's generation where no test could count to.
  void testSetGeneration(std::string_view scope, std::uint64_t generation);

 private:
  struct activeRun {
    std::uint64_t registration = 0;
    std::uint64_t generation = 0;
    std::function<void()> cancel;
  };
  struct scopeEntry {
    std::string binding;
    std::uint64_t generation = 0;
    bool changing = false;
    std::map<std::string, activeRun, std::less<>> runs;
    std::optional<std::string> lastControlID;
    std::optional<std::string> openChangeRun;
    // When the open change began, and the connection that began it (when known).
    std::chrono::steady_clock::time_point openedAt;
    std::optional<base::Context> openConnection;
  };

  // Under mu_. Get-or-create and find both close a change that was abandoned first.
  // Get-or-create answers none when kMaxScopeEntries scopes hold state worth keeping.
  scopeEntry* entryLocked(std::string_view scope);
  scopeEntry* findLocked(std::string_view scope);
  void expireAbandonedLocked(scopeEntry& e);
  static GovernanceStatus snapshot(const scopeEntry& e);
  void releaseRun(const std::string& scope, const std::string& run_id, std::uint64_t registration);

  const std::string lane_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, scopeEntry, std::less<>> scopes_;
  std::uint64_t nextID_ = 0;
};

std::shared_ptr<Governance> NewGovernance(std::string lane = "", const base::Clock& clock = base::SystemClock());

// ---- Planning --------------------------------------------------------------------------

// The first envelope error code, or none.
std::optional<std::string> validateEnvelope(const governancePlanRequest& req);
// Pure: the plan, or the refusal's code.
base::Result<governancePlan> planGovernanceChange(const governancePlanRequest& req);
base::Result<plannedChange> planOneChange(std::string_view operation,
                                          const std::map<std::string, const governanceObject*, std::less<>>& objects,
                                          const governanceChange& change);

// The JSON Schema (2020-12) document of the governance records, answered as it stands.
std::string_view governanceSchemaJSON();

}  // namespace molvek::memory
