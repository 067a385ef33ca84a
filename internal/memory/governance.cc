/*
 * Keeps, for each memory scope, a generation number, the runs registered under it and at most one
 * open change, and answers the protocol requests that read or move that state. Handlers that work
 * on a scope check the request's form first, then act on the scope's entry under one shared mutex.
 * A change goes from beginChangeDirect, which hands out a ticket, to finishChangeTicket, which
 * takes it only while that change is still open. Both steps raise the generation, as do an
 * invalidation and a remote control, so work stamped earlier can be recognised as stale.
 */
#include "internal/memory/governance.h"

#include <limits>
#include <utility>

namespace molvek::memory {

namespace {

// The generation stops here and never wraps to 0, where it would match stamps and tickets from
// long ago. Requests that would pass the limit are refused with MEMORY_GENERATION_EXHAUSTED.
constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();

const base::ContextKey<base::Context> kChangeConnectionKey;

// Scopes and run ids share this bound of 1 to 256, counted in bytes and not characters. Both
// become map keys, so it also limits the size of a key that a request can store.
bool validBinding(std::string_view s) { return !s.empty() && s.size() <= 256; }

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// Must be called without mu_ held: a cancel function may call its run's release, which locks the
// same non-recursive mutex. A run may be registered with an empty function, and calling that would
// throw, so it is skipped.
void callAll(const std::vector<std::function<void()>>& cancels) {
  for (const auto& cancel : cancels) {
    if (cancel) cancel();
  }
}

}  // namespace

protocol::Response errResp(const std::optional<std::string>& id, std::int64_t code, const base::Error& err) {
  return protocol::ErrorResponse(id, code, err.Message());
}

base::Context WithChangeConnection(const base::Context& request, const base::Context& connection) {
  return base::WithValue(request, kChangeConnectionKey, connection);
}

Governance::Governance(std::string lane, const base::Clock& clock) : lane_(std::move(lane)), clock_(clock) {}

std::shared_ptr<Governance> NewGovernance(std::string lane, const base::Clock& clock) {
  return std::make_shared<Governance>(std::move(lane), clock);
}

// No timer closes an abandoned change. entryLocked, findLocked and idle call this, so the change
// ends at the next look at its scope. Runs need no cancelling here, as beginning the change
// cancelled all but its origin.
void Governance::expireAbandonedLocked(scopeEntry& e) {
  if (!e.changing) return;
  // Steady time, so setting the wall clock neither ends a change early nor prolongs it. A change
  // of exactly 15 minutes is already too old.
  const bool too_old = clock_.SteadyNow() - e.openedAt >= kOpenChangeMaxAge;
  const bool gone = e.openConnection && e.openConnection->Cancelled();
  if (!too_old && !gone) return;
  // As an invalidation: whatever was captured under the abandoned change is stale, and its
  // ticket is superseded. Begin left room for this step.
  e.changing = false;
  e.openChangeRun.reset();
  e.openConnection.reset();
  // A change begun at 4 runs at 5, and its expiry gives 6. The ticket for 5 then stays invalid
  // even when a later change sets changing again, since that one runs at 7.
  if (e.generation < kMaxGeneration) ++e.generation;
}

// Looks the scope up and adds an entry at generation 0 if there is none. The pointer may be used
// only while mu_ stays held and no other scope is added, because adding one can erase entries to
// make room.
Governance::scopeEntry* Governance::entryLocked(std::string_view scope) {
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) {
    // Reached only for a scope without an entry, so a full table still serves the scopes it holds.
    // A swept scope that comes back starts at generation 0, which is where it was.
    if (scopes_.size() >= kMaxScopeEntries) {
      // Entries in their first state say nothing an absent entry would not; the others keep
      // generations that must never go back.
      std::erase_if(scopes_, [](const auto& kv) {
        const scopeEntry& e = kv.second;
        return e.generation == 0 && !e.changing && e.runs.empty() && !e.lastControlID;
      });
      if (scopes_.size() >= kMaxScopeEntries) return nullptr;
    }
    it = scopes_.emplace(std::string(scope), scopeEntry{}).first;
    it->second.binding = it->first;
  }
  expireAbandonedLocked(it->second);
  return &it->second;
}

// Never adds an entry, so asking about unknown scopes takes no room in the table. It may still
// raise the generation by closing an abandoned change, so the generation has to be read after this
// call.
Governance::scopeEntry* Governance::findLocked(std::string_view scope) {
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return nullptr;
  expireAbandonedLocked(it->second);
  return &it->second;
}

// Copies the fields out under the caller's lock, so the result can be encoded after mu_ is
// released.
GovernanceStatus Governance::snapshot(const scopeEntry& e) {
  return GovernanceStatus{.SchemaVersion = 1,
                          .ScopeBinding = e.binding,
                          .AuthorizationGeneration = e.generation,
                          .Changing = e.changing,
                          .ActiveRuns = static_cast<std::int64_t>(e.runs.size())};
}

// The present generation is stamped on the run. beginChangeDirect and validateLearningRun later
// compare that stamp to tell whether the run still works on current memory.
base::Result<RunRegistration> Governance::RegisterActiveRun(std::string_view scope, std::string_view run_id,
                                                            std::function<void()> cancel) {
  if (!validBinding(scope)) return fail("MEMORY_GOVERNANCE_INVALID_SCOPE");
  if (!validBinding(run_id)) return fail("MEMORY_GOVERNANCE_INVALID_RUN");
  std::lock_guard lock(mu_);
  scopeEntry* entry = entryLocked(scope);
  if (entry == nullptr) return fail("MEMORY_GOVERNANCE_CAPACITY");
  scopeEntry& e = *entry;
  if (e.runs.contains(run_id)) return fail("MEMORY_RUN_ALREADY_ACTIVE");
  if (e.changing) return fail("MEMORY_CHANGE_IN_PROGRESS");
  // Numbers registrations across all scopes. If run-1 registers as 7, is released and registers
  // again as 8, the first release function still carries 7 and finds no match in releaseRun.
  const std::uint64_t registration = ++nextID_;
  e.runs.emplace(std::string(run_id), activeRun{registration, e.generation, std::move(cancel)});
  std::weak_ptr<Governance> self = weak_from_this();
  // The lambda owns copies of both strings, because scope and run_id are views that may not
  // outlive this call.
  return RunRegistration{
      .generation = e.generation,
      .release = [self, scope = std::string(scope), run = std::string(run_id), registration] {
        if (auto gov = self.lock()) gov->releaseRun(scope, run, registration);
      }};
}

// Only the run goes; the scope's entry stays, since its generation must remain known after the
// last run has left.
void Governance::releaseRun(const std::string& scope, const std::string& run_id, std::uint64_t registration) {
  std::function<void()> dropped;  // destroyed after the mutex is released
  std::lock_guard lock(mu_);
  auto e = scopes_.find(scope);
  if (e == scopes_.end()) return;
  auto run = e->second.runs.find(run_id);
  if (run == e->second.runs.end() || run->second.registration != registration) return;
  // Moved out so that destructors of whatever the function captured do not run under mu_, where
  // one that called back into this object would block.
  dropped = std::move(run->second.cancel);
  e->second.runs.erase(run);
}

// Both the open change and the generation have to match, so a ticket is refused after a finish, an
// expiry or an invalidation. The ticket's RunLane is not compared.
base::Status Governance::validateChangeTicket(const GovernanceTicket& ticket) {
  std::lock_guard lock(mu_);
  scopeEntry* e = findLocked(ticket.ScopeBinding);
  if (e == nullptr) return fail("MEMORY_SCOPE_CHANGED");
  if (e->changing && e->generation == ticket.InvalidationGeneration) return {};
  return fail("MEMORY_CHANGE_SUPERSEDED");
}

// An unknown scope answers 0, the same as a new entry, so a change can be planned for a scope that
// has no entry yet.
std::uint64_t Governance::currentGeneration(std::string_view scope) {
  std::lock_guard lock(mu_);
  scopeEntry* e = findLocked(scope);
  return e ? e->generation : 0;
}

// The optional keeps an unregistered run apart from one stamped with generation 0, which is a real
// stamp.
std::optional<std::uint64_t> Governance::runGeneration(std::string_view scope, std::string_view run_id) {
  std::lock_guard lock(mu_);
  scopeEntry* e = findLocked(scope);
  if (e == nullptr) return std::nullopt;
  auto run = e->runs.find(run_id);
  if (run == e->runs.end()) return std::nullopt;
  return run->second.generation;
}

base::Status Governance::validateLearningRun(std::string_view scope, std::string_view run_id) {
  std::lock_guard lock(mu_);
  scopeEntry* e = findLocked(scope);
  if (e == nullptr) return fail("MEMORY_SCOPE_CHANGED");
  auto run = e->runs.find(run_id);
  if (run == e->runs.end()) return fail("MEMORY_ORIGIN_RUN_NOT_ACTIVE");
  if (e->binding != scope) return fail("MEMORY_SCOPE_CHANGED");
  // While a change is open no run passes, not even its origin. After the finish the origin passes
  // again, because finishChangeTicket restamped it, while the other runs keep their older stamp
  // and fail.
  if (e->changing || run->second.generation != e->generation) return fail("MEMORY_CONTEXT_CHANGED");
  return {};
}

bool Governance::scopeChanging(std::string_view scope) {
  std::lock_guard lock(mu_);
  scopeEntry* e = findLocked(scope);
  return e != nullptr && e->changing;
}

// Acts like invalidateScope but remembers the control id, so that the same control seen twice in a
// row counts once. Without an id there is nothing to compare, and each accepted call raises the
// generation and cancels the runs.
base::Status Governance::observeRemoteControl(std::string_view scope, const std::optional<std::string>& control_id) {
  if (!validBinding(scope)) return fail("MEMORY_GOVERNANCE_INVALID_SCOPE");
  if (control_id && !validUUID(*control_id)) return fail("MEMORY_GOVERNANCE_INVALID_CONTROL_ID");
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    scopeEntry* entry = entryLocked(scope);
    if (entry == nullptr) return fail("MEMORY_GOVERNANCE_CAPACITY");
    scopeEntry& e = *entry;
    // finishChangeTicket stores its id here too, so meeting a change that was finished in this
    // object does not cancel the runs again. Only the last id is kept: after A and then B, A
    // counts as new.
    if (control_id && e.lastControlID == control_id) return {};
    if (e.generation == kMaxGeneration) return fail("MEMORY_GENERATION_EXHAUSTED");
    e.changing = false;
    ++e.generation;
    e.openChangeRun.reset();
    e.openConnection.reset();
    e.lastControlID = control_id;
    // Copied, because once the mutex is released a run may leave the map together with its
    // function.
    for (const auto& [id, run] : e.runs) cancels.push_back(run.cancel);
  }
  callAll(cancels);
  return {};
}

// Moves the generation a second time: begun at 4, the ticket holds 5 and the scope ends at 6.
// Whatever was read at 5, while the change was under way, is thereby stale as well.
base::Result<GovernanceStatus> Governance::finishChangeTicket(const GovernanceTicket& ticket,
                                                              const std::optional<std::string>& control_id) {
  if (control_id && !validUUID(*control_id)) return fail("MEMORY_GOVERNANCE_INVALID_CONTROL_ID");
  std::lock_guard lock(mu_);
  scopeEntry* e = findLocked(ticket.ScopeBinding);
  if (e == nullptr) return fail("MEMORY_SCOPE_CHANGED");
  if (!e->changing || e->generation != ticket.InvalidationGeneration) return fail("MEMORY_CHANGE_SUPERSEDED");
  if (e->generation == kMaxGeneration) return fail("MEMORY_GENERATION_EXHAUSTED");
  e->changing = false;
  ++e->generation;
  // The origin run is carried over to the new generation, so it can go on and begin another
  // change. It may have been released since the begin, hence the lookup.
  if (e->openChangeRun) {
    if (auto run = e->runs.find(*e->openChangeRun); run != e->runs.end()) run->second.generation = e->generation;
  }
  e->openChangeRun.reset();
  e->openConnection.reset();
  if (control_id) e->lastControlID = control_id;
  return snapshot(*e);
}

// Closes abandoned changes as it goes, so a forgotten one does not keep the answer false for good.
bool Governance::idle() {
  std::lock_guard lock(mu_);
  for (auto& [binding, e] : scopes_) {
    expireAbandonedLocked(e);
    if (!e.runs.empty() || e.changing) return false;
  }
  return true;
}

bool Governance::noRuns() {
  std::lock_guard lock(mu_);
  for (const auto& [binding, e] : scopes_) {
    if (!e.runs.empty()) return false;
  }
  return true;
}

void Governance::testSetGeneration(std::string_view scope, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (scopeEntry* e = entryLocked(scope)) e->generation = generation;
}

// ---- Methods ---------------------------------------------------------------------------

protocol::Response Governance::HandleSchema(const base::Context&, const protocol::Request& req) {
  protocol::Response r;
  r.ID = req.ID;
  r.Result = base::RawJSON(governanceSchemaJSON());
  return r;
}

namespace {

// The checks that status, invalidate and begin share; an error response or none.
std::optional<protocol::Response> checkScopeRequest(const protocol::Request& req, std::uint32_t version,
                                                    std::string_view scope) {
  if (version != 1) return errResp(req.ID, -2, codeErr("MEMORY_GOVERNANCE_PROTOCOL_MISMATCH"));
  if (!validBinding(scope)) return errResp(req.ID, -2, codeErr("MEMORY_GOVERNANCE_INVALID_SCOPE"));
  return std::nullopt;
}

}  // namespace

// Asking about an unknown scope adds its entry, which is why even this read can fail for lack of
// capacity.
protocol::Response Governance::HandleStatus(const base::Context&, const protocol::Request& req) {
  governanceStatusRequest p;
  if (auto bad = parseGovernanceParams(req, "status", p, {"schema_version", "scope_binding"})) return *bad;
  if (auto bad = checkScopeRequest(req, p.SchemaVersion, p.ScopeBinding)) return *bad;
  GovernanceStatus status;
  {
    std::lock_guard lock(mu_);
    scopeEntry* e = entryLocked(p.ScopeBinding);
    if (e == nullptr) return errResp(req.ID, -4, codeErr("MEMORY_GOVERNANCE_CAPACITY"));
    status = snapshot(*e);
  }
  return protocol::OKResponse(req.ID, status);
}

// Faults in the request itself answer -2, while refusals that depend on the scope's state answer
// -4.
protocol::Response Governance::HandleInvalidate(const base::Context&, const protocol::Request& req) {
  governanceStatusRequest p;
  if (auto bad = parseGovernanceParams(req, "invalidate", p, {"schema_version", "scope_binding"})) return *bad;
  if (auto bad = checkScopeRequest(req, p.SchemaVersion, p.ScopeBinding)) return *bad;
  auto status = invalidateScope(p.ScopeBinding);
  if (!status) return errResp(req.ID, -4, status.error());
  return protocol::OKResponse(req.ID, *status);
}

base::Result<GovernanceStatus> Governance::invalidateScope(std::string_view scope) {
  GovernanceStatus status;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    scopeEntry* entry = entryLocked(scope);
    if (entry == nullptr) return fail("MEMORY_GOVERNANCE_CAPACITY");
    scopeEntry& e = *entry;
    if (e.generation == kMaxGeneration) return fail("MEMORY_GENERATION_EXHAUSTED");
    e.changing = false;
    e.openConnection.reset();
    ++e.generation;
    // Taken before the cancel functions run, so ActiveRuns still counts the runs about to be
    // cancelled. Cancelling does not unregister a run; only its release does.
    status = snapshot(e);
    for (const auto& [id, run] : e.runs) cancels.push_back(run.cancel);
  }
  callAll(cancels);
  return status;
}

base::Result<GovernanceTicket> Governance::beginChangeDirect(const base::Context& ctx, std::string_view scope,
                                                            std::uint64_t generation,
                                                            const std::optional<std::string>& origin_run_id) {
  if (!validBinding(scope)) return fail("MEMORY_GOVERNANCE_INVALID_SCOPE");
  if (origin_run_id && !validBinding(*origin_run_id)) return fail("MEMORY_GOVERNANCE_INVALID_RUN");
  GovernanceTicket ticket;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    scopeEntry* entry = entryLocked(scope);
    if (entry == nullptr) return fail("MEMORY_GOVERNANCE_CAPACITY");
    scopeEntry& e = *entry;
    if (origin_run_id) {
      auto run = e.runs.find(*origin_run_id);
      if (run == e.runs.end()) return fail("MEMORY_ORIGIN_RUN_NOT_ACTIVE");
      // Checks the run's own stamp and not just the caller's number, so a run admitted before an
      // invalidation cannot begin a change by passing the current generation.
      if (run->second.generation != generation) return fail("MEMORY_CONTEXT_CHANGED");
    }
    if (e.binding != scope) return fail("MEMORY_SCOPE_CHANGED");
    if (e.changing || e.generation != generation) return fail("MEMORY_CONTEXT_CHANGED");
    // Room for this step and the finish's.
    if (e.generation >= kMaxGeneration - 1) return fail("MEMORY_GENERATION_EXHAUSTED");
    e.changing = true;
    ++e.generation;
    e.openChangeRun = origin_run_id;
    e.openedAt = clock_.SteadyNow();
    // Copied into the entry because the change outlives this request; expireAbandonedLocked asks
    // it later whether the connection is gone. Without one, only age can mark the change as
    // abandoned.
    if (const base::Context* conn = ctx.Value(kChangeConnectionKey)) {
      e.openConnection = *conn;
    } else {
      e.openConnection.reset();
    }
    for (const auto& [id, run] : e.runs) {
      if (!origin_run_id || id != *origin_run_id) cancels.push_back(run.cancel);
    }
    ticket = GovernanceTicket{.SchemaVersion = 1,
                              .ScopeBinding = e.binding,
                              .InvalidationGeneration = e.generation,
                              .RunLane = lane_};
  }
  callAll(cancels);
  return ticket;
}

protocol::Response Governance::HandleBeginChange(const base::Context& ctx, const protocol::Request& req) {
  governanceBeginRequest p;
  if (auto bad = parseGovernanceParams(req, "begin_change", p,
                                       {"schema_version", "scope_binding", "authorization_generation"})) {
    return *bad;
  }
  if (auto bad = checkScopeRequest(req, p.SchemaVersion, p.ScopeBinding)) return *bad;
  // The run id is optional and so not among the required names. A malformed one is caught here to
  // answer -2, where beginChangeDirect's refusals answer -4.
  if (p.OriginRunID && !validBinding(*p.OriginRunID)) {
    return errResp(req.ID, -2, codeErr("MEMORY_GOVERNANCE_INVALID_RUN"));
  }
  auto ticket = beginChangeDirect(ctx, p.ScopeBinding, p.AuthorizationGeneration, p.OriginRunID);
  if (!ticket) return errResp(req.ID, -4, ticket.error());
  return protocol::OKResponse(req.ID, *ticket);
}

protocol::Response Governance::HandleFinishChange(const base::Context&, const protocol::Request& req) {
  governanceFinishRequest p;
  if (auto bad = parseGovernanceParams(req, "finish_change", p, {"schema_version", "ticket"})) return *bad;
  // The request and the ticket inside it carry separate versions, and both must be 1.
  if (p.SchemaVersion != 1 || p.Ticket.SchemaVersion != 1) {
    return errResp(req.ID, -2, codeErr("MEMORY_GOVERNANCE_PROTOCOL_MISMATCH"));
  }
  if (!validBinding(p.Ticket.ScopeBinding)) return errResp(req.ID, -2, codeErr("MEMORY_GOVERNANCE_INVALID_SCOPE"));
  if (p.ControlID && !validUUID(*p.ControlID)) {
    return errResp(req.ID, -2, codeErr("MEMORY_GOVERNANCE_INVALID_CONTROL_ID"));
  }
  auto status = finishChangeTicket(p.Ticket, p.ControlID);
  if (!status) return errResp(req.ID, -4, status.error());
  return protocol::OKResponse(req.ID, *status);
}

// Opens no change and reserves nothing. The generation check turns away requests that are already
// out of date, and beginChangeDirect has to compare the generation again later.
protocol::Response Governance::HandlePlan(const base::Context&, const protocol::Request& req) {
  governancePlanRequest p;
  if (auto bad = parseGovernanceParams(req, "plan", p,
                                       {"schema_version", "scope_binding", "authorization_generation",
                                        "source_revision", "operation", "objects"})) {
    return *bad;
  }
  if (p.Operation != "correct" && p.Operation != "forget" && p.Operation != "clear") {
    return protocol::ErrorResponse(
        req.ID, -2,
        base::Sprintf("invalid memory.governance.plan params: unknown variant `%s`, expected one of `correct`, "
                      "`forget`, `clear`",
                      p.Operation));
  }
  if (auto code = validateEnvelope(p)) return errResp(req.ID, -2, codeErr(*code));
  {
    std::lock_guard lock(mu_);
    scopeEntry* entry = entryLocked(p.ScopeBinding);
    if (entry == nullptr) return errResp(req.ID, -4, codeErr("MEMORY_GOVERNANCE_CAPACITY"));
    scopeEntry& e = *entry;
    if (e.changing || e.generation != p.AuthorizationGeneration) {
      return errResp(req.ID, -4, codeErr("MEMORY_CONTEXT_CHANGED"));
    }
  }
  // Runs after the mutex is released, as planning works on the request alone and need not hold up
  // other scopes.
  auto plan = planGovernanceChange(p);
  if (!plan) return errResp(req.ID, -2, plan.error());
  return protocol::OKResponse(req.ID, *plan);
}

}  // namespace molvek::memory
