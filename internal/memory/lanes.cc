/*
 * Gives a hosted Manager a separate Governance record for a run or a change, and routes governance
 * requests to the right one. laneSet holds the records by name, with a second index by creation
 * time for sweeping, both under one mutex. RegisterActiveRun creates a run's lane and wraps the
 * release so that it also drops the lane once idle. HandleGovernance takes the lane name from the
 * request's parameters, calls the record and then drops the lane if nothing is left in it. A
 * manager that is not hosted uses one record throughout.
 */
#include "internal/memory/lanes.h"

#include <algorithm>
#include <vector>

#include "internal/base/ids.h"
#include "internal/memory/js.h"
#include "internal/memory/manager.h"

namespace molvek::memory {

// ---- laneSet ---------------------------------------------------------------------------

std::shared_ptr<Governance> laneSet::get(std::string_view lane) {
  std::lock_guard lock(mu_);
  auto it = m_.find(lane);
  // The caller gets shared ownership, so the record stays valid even if its lane is dropped right
  // after the lock is released.
  return it == m_.end() ? nullptr : it->second.gov;
}

std::size_t laneSet::len() {
  std::lock_guard lock(mu_);
  return m_.size();
}

void laneSet::eraseLocked(std::map<std::string, entry, std::less<>>::iterator it) {
  // The age index goes first because its key is read through the iterator, which erasing from m_
  // invalidates. The caller holds mu_.
  byAge_.erase({it->second.created, it->first});
  m_.erase(it);
}

void laneSet::sweepLocked(stamp now) {
  // Lanes come oldest first, so the loop can stop at the first one that is young enough. A lane
  // exactly kLaneSweepAge old stays.
  for (auto it = byAge_.begin(); it != byAge_.end() && now - it->first > kLaneSweepAge;) {
    auto lane = m_.find(it->second);
    // Step on before erasing, since eraseLocked removes the byAge_ node the iterator stands on.
    // The lookup above is used unchecked, which relies on both indexes holding the same lanes.
    ++it;
    // An open change alone does not keep an old lane.
    if (lane->second.gov->noRuns()) eraseLocked(lane);
  }
}

std::shared_ptr<Governance> laneSet::getOrCreate(std::string_view lane) {
  std::lock_guard lock(mu_);
  // An existing lane keeps its creation time; using it does not make it younger for the sweep.
  if (auto it = m_.find(lane); it != m_.end()) return it->second.gov;
  const stamp now = clock_.SteadyNow();
  // At the ceiling the interval is ignored, so a new name triggers a sweep even if the last one
  // was a moment ago. If that frees nothing, the caller gets nullptr.
  if (!lastSweep_ || now - *lastSweep_ > kLaneSweepInterval || m_.size() >= kLaneCeiling) {
    lastSweep_ = now;
    sweepLocked(now);
    if (m_.size() >= kLaneCeiling) return nullptr;
  }
  auto gov = NewGovernance(std::string(lane), clock_);
  auto [it, inserted] = m_.emplace(std::string(lane), entry{gov, now});
  byAge_.emplace(now, it->first);
  return gov;
}

void laneSet::dropIfIdle(std::string_view lane) {
  std::lock_guard lock(mu_);
  auto it = m_.find(lane);
  // The idle check and the removal share one lock, so no lookup can fetch the lane in between.
  // Because mu_ is held here, idle() must not call back into this laneSet: the mutex is not
  // recursive.
  if (it != m_.end() && it->second.gov->idle()) eraseLocked(it);
}

// ---- Manager ---------------------------------------------------------------------------

Manager::Manager(ManagerOptions options)
    : clock_(options.Clock ? *options.Clock : base::SystemClock()),
      governance_(NewGovernance("", clock_)),
      hosted_(options.Hosted),
      caller_(std::move(options.Caller)),
      lanes_(std::make_shared<laneSet>(clock_)),
      tenants_(std::move(options.Tenants)) {}

std::shared_ptr<Governance> Manager::govFor(std::string_view lane) {
  if (!hosted_) return governance_;
  if (!lane.empty()) {
    if (auto gov = lanes_->get(lane)) return gov;
  }
  // An unknown or empty lane gets a fresh record that is not stored, so whatever the request
  // changes there is gone once the caller lets go of it.
  return NewGovernance("", clock_);
}

base::Result<RunRegistration> Manager::RegisterActiveRun(std::string_view scope, std::string_view run_id,
                                                         std::function<void()> cancel) {
  if (!hosted_) return governance_->RegisterActiveRun(scope, run_id, std::move(cancel));
  // Refused before a lane is made for it.
  if (scope.empty() || scope.size() > 256) return base::Unexpected(codeErr("MEMORY_GOVERNANCE_INVALID_SCOPE"));
  if (run_id.empty() || run_id.size() > 256) return base::Unexpected(codeErr("MEMORY_GOVERNANCE_INVALID_RUN"));
  for (;;) {
    auto gov = lanes_->getOrCreate(run_id);
    if (!gov) return base::Unexpected(codeErr("MEMORY_GOVERNANCE_CAPACITY"));
    // cancel is copied and not moved, because another pass of the loop may need it again.
    auto reg = gov->RegisterActiveRun(scope, run_id, cancel);
    if (!reg) {
      // This removes a lane made just now for nothing. If the run was already active, its lane is
      // not idle and stays.
      lanes_->dropIfIdle(run_id);
      return reg;
    }
    // A lane that went idle between its lookup and the registration may have been dropped;
    // a registration there would be invisible to every later call for the run.
    if (lanes_->get(run_id) != gov) {
      reg->release();
      continue;
    }
    // A weak pointer lets a release outlive the manager: it then skips the lane and does not keep
    // the set alive.
    std::weak_ptr<laneSet> lanes = lanes_;
    reg->release = [inner = std::move(reg->release), lanes, lane = std::string(run_id)] {
      // The run must leave the record first, or the lane would still look busy and be kept. The
      // name is copied into the closure because run_id is only a view.
      inner();
      if (auto set = lanes.lock()) set->dropIfIdle(lane);
    };
    return reg;
  }
}

namespace {

constexpr std::string_view kGovernancePrefix = "memory.governance.";

using rawMembers = std::vector<std::pair<std::string, std::string>>;

// The last member with the key, as a JSON object of raw values keeps it.
const std::string* member(const rawMembers& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::string stringMember(const rawMembers& members, std::string_view key) {
  const std::string* raw = member(members, key);
  if (raw == nullptr) return {};
  auto text = base::FromJSON<std::string>(*raw);
  // A value that is not a string counts as no value, so an origin_run_id of 7 selects no lane.
  return text ? *text : std::string();
}

// The members without key, one per name (the last), in byte order of their names.
std::string withoutMember(const rawMembers& members, std::string_view key) {
  // The map holds views into members, which must outlive it. For example
  // {"b":1,"origin_run_id":"r","a":2} without origin_run_id becomes {"a":2,"b":1}, with the raw
  // values copied unchanged.
  std::map<std::string_view, std::string_view> kept;
  for (const auto& [name, raw] : members) {
    if (name != key) kept.insert_or_assign(name, raw);
  }
  std::string out = "{";
  for (const auto& [name, raw] : kept) {
    if (out.size() > 1) out += ',';
    writeJSString(out, name);
    out += ':';
    out.append(raw);
  }
  out += '}';
  return out;
}

}  // namespace

protocol::Response Manager::HandleGovernance(const base::Context& ctx, const protocol::Request& req) {
  std::string_view name = req.Method;
  if (name.size() > kGovernancePrefix.size() - 1 && name.starts_with(kGovernancePrefix)) {
    name.remove_prefix(kGovernancePrefix.size());
  }
  rawMembers members;
  // Parameters that do not decode leave members empty. The request then goes on without a lane,
  // and its handler judges the original text.
  if (auto decoded = strict_detail::rawMembers(req.Params.view())) members = std::move(*decoded);

  protocol::Request call = req;
  std::string lane;
  std::shared_ptr<Governance> created;
  if (name == "plan" || name == "status" || name == "invalidate") {
    lane = stringMember(members, "origin_run_id");
    // Their strict decoders refuse the key.
    if (member(members, "origin_run_id") != nullptr) call.Params = base::RawJSON(withoutMember(members, "origin_run_id"));
  } else if (name == "begin_change") {
    // Here the key stays in the parameters, unlike for the three methods above.
    lane = stringMember(members, "origin_run_id");
    // A manager that is not hosted keeps its changes in its own record.
    if (lane.empty() && hosted_) {
      lane = base::NewID("change", 16);
      // At the ceiling this is null, and govFor below then supplies a record that is not kept.
      created = lanes_->getOrCreate(lane);
    }
  } else if (name == "finish_change") {
    if (const std::string* raw = member(members, "ticket")) {
      // The ticket carries the name of the lane its change began in, which leads the finish back
      // to the same record.
      if (auto ticket = base::FromJSON<GovernanceTicket>(*raw)) lane = ticket->RunLane;
    }
  }
  std::shared_ptr<Governance> gov = created ? created : govFor(lane);

  protocol::Response resp;
  if (name == "plan") {
    resp = gov->HandlePlan(ctx, call);
  } else if (name == "schema") {
    resp = gov->HandleSchema(ctx, call);
  } else if (name == "status") {
    resp = gov->HandleStatus(ctx, call);
  } else if (name == "invalidate") {
    resp = gov->HandleInvalidate(ctx, call);
  } else if (name == "begin_change") {
    resp = gov->HandleBeginChange(ctx, call);
  } else if (name == "finish_change") {
    resp = gov->HandleFinishChange(ctx, call);
  } else {
    resp = protocol::ErrorResponse(req.ID, -1, "unknown memory governance method: " + req.Method);
  }
  // This runs after failures too. It removes the lane of a finished change, while a run still
  // registered keeps its own.
  if (!lane.empty()) lanes_->dropIfIdle(lane);
  return resp;
}

}  // namespace molvek::memory
