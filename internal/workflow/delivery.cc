// Delivery recovery: a run that failed to publish its primary artifact hands its results to
// a new run of the same chain, at most twice, and the chain lock makes their publications take
// turns across processes.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/path.h"
#include "internal/lockfile/lockfile.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/store.h"

namespace molvek::workflow {
namespace {

// Upper limit in bytes for the serialised arguments of a recovery run, wrapper included. A text of
// exactly 524288 bytes still passes.
constexpr std::size_t kMaxDeliveryArgs = 524288;

std::unexpected<base::Error> fail(std::string text) { return base::Unexpected(std::move(text)); }

// A missing or non-array field gives an empty list, so deliveryPacket can append to the result
// without checking.
Value listOrEmpty(const Value& v) { return v.isArray() ? clone(v) : Value(Array{}); }

// The packet sits under "delivery", which is where deliveryPacket looks for it when the recovery
// run fails in turn. deliveryDescribe and deliveryBind both measure this wrapped form, so an offer
// and a binding apply the same size limit.
Value deliveryArgs(const Value& packet) {
  Value args(Object{});
  set(args, "delivery", clone(packet));
  return args;
}

}  // namespace

// The common gate of deliveryDescribe and deliveryBind: it fails unless the run ended in a
// publication failure. Only the last component of dir is used, as the run id. A returned source
// has an array under "nodes", which deliveryPacket relies on.
base::Result<Value> deliverySource(store& st, const std::string& dir) {
  Value id(Object{});
  set(id, "run_id", base::Base(dir));
  MOLVEK_ASSIGN_OR_RETURN(Value src, st.call("delivery_source", id));
  const Value& nodes = get(src, "nodes");
  if (!nodes.isArray()) return fail("workflow results missing");
  const Value& view = get(src, "view");
  const Value& err = get(view, "error");
  // Either the error code says so outright, or the error names an artifact instance that the
  // journal holds as failed. With a failed artifact node art/0, an instance art/0 is recoverable
  // and art/1 is not.
  bool recoverable = isText(get(err, "code"), "MissingPrimaryArtifact");
  if (!recoverable) {
    const Value& inst = get(err, "artifactInstance");
    for (const Value& n : nodes.array()) {
      if (isText(get(n, "kind"), "artifact") && isText(get(n, "status"), "failed") &&
          equal(get(n, "siteId"), get(inst, "siteId")) && equal(get(n, "ordinal"), get(inst, "ordinal"))) {
        recoverable = true;
        break;
      }
    }
  }
  // The status must agree as well: a completed or stopped run is refused even if its error carries
  // the right code.
  if (!isText(get(view, "status"), "errored") || !recoverable) {
    return fail("WORKFLOW_DELIVERY_NOT_RECOVERABLE: only a settled delivery failure can be repaired");
  }
  return src;
}

Value deliveryPacket(const Value& source) {
  const Value& config = get(source, "config");
  const Value* earlier = nullptr;
  // A string in delivery_from marks the source as a recovery run itself, whose arguments hold the
  // packet it was given. The pointer refers into source and copies nothing.
  if (get(config, "delivery_from").isString()) earlier = &get(config, {"args", "delivery"});
  // Entries of the earlier packet come first and those of this run are appended, so results gather
  // along the chain in order.
  Value completed = earlier ? listOrEmpty(get(*earlier, "completed")) : Value(Array{});
  Value publications = earlier ? listOrEmpty(get(*earlier, "publications")) : Value(Array{});
  const Value& actors = get(source, "actors");
  for (const Value& n : get(source, "nodes").array()) {
    // Artifact nodes are listed whatever their status, and the continue keeps them out of the
    // completed list.
    if (isText(get(n, "kind"), "artifact")) {
      Value p(Object{});
      set(p, "request", clone(get(n, "artifactRequest")));
      set(p, "result", clone(get(n, "result")));
      set(p, "error", clone(get(n, "error")));
      publications.array().push_back(std::move(p));
      continue;
    }
    if (!isText(get(n, "status"), "completed")) continue;
    // Stays null if no actor matches both siteId and ordinal; the step is kept all the same.
    Value actor;
    if (actors.isArray()) {
      for (const Value& a : actors.array()) {
        if (equal(get(a, "siteId"), get(n, "actorSiteId")) && equal(get(a, "ordinal"), get(n, "actorOrdinal"))) {
          actor = clone(get(a, "name"));
          break;
        }
      }
    }
    Value c(Object{});
    set(c, "siteId", clone(get(n, "siteId")));
    set(c, "ordinal", clone(get(n, "ordinal")));
    set(c, "kind", clone(get(n, "kind")));
    set(c, "actor", std::move(actor));
    set(c, "result", clone(get(n, "result")));
    completed.array().push_back(std::move(c));
  }
  const Value& run = get(source, "run");
  Value packet(Object{});
  set(packet, "runId", clone(get(source, {"view", "runId"})));
  set(packet, "error", clone(get(source, {"view", "error"})));
  // A recovery run that recorded no result of its own passes on the one it received.
  if (has(run, "result")) {
    set(packet, "result", clone(get(run, "result")));
  } else {
    set(packet, "result", earlier ? clone(get(*earlier, "result")) : Value());
  }
  // The arguments of a recovery run are the delivery wrapper, so the original inputs come from the
  // earlier packet; otherwise packets would nest.
  if (earlier && has(*earlier, "inputs")) {
    set(packet, "inputs", clone(get(*earlier, "inputs")));
  } else {
    set(packet, "inputs", clone(get(config, "args")));
  }
  set(packet, "completed", std::move(completed));
  set(packet, "publications", std::move(publications));
  return packet;
}

// A count that cannot be read is taken as used up, so a broken record grants no further attempt.
std::uint64_t usedOr2(const Value& source) {
  std::uint64_t used = 0;
  return asU64(get(source, "used"), used) ? used : 2;
}

// Builds the offer shown with a failed run. An error from deliverySource, whatever its cause,
// gives no offer.
std::optional<Value> deliveryDescribe(store& st, const std::string& dir) {
  auto src = deliverySource(st, dir);
  if (!src) return std::nullopt;
  const Value& source_id = get(*src, {"view", "runId"});
  Value offer(Object{});
  set(offer, "sourceRunId", clone(source_id));
  Value preserved(Object{});
  set(preserved, "resultsPreserved", true);
  // Checked before the budget: once a run of the chain has published, no attempt is left, however
  // few were used.
  const Value& completed = get(*src, "completedRunId");
  if (completed.isString()) {
    set(offer, "available", false);
    set(offer, "attemptsRemaining", num(0));
    set(offer, "reason", "WORKFLOW_DELIVERY_ALREADY_COMPLETED");
    set(offer, "completedRunId", clone(completed));
    set(offer, "data", std::move(preserved));
    return offer;
  }
  const std::uint64_t used = usedOr2(*src);
  Value packet = deliveryPacket(*src);
  const std::size_t size = toJSON(deliveryArgs(packet)).size();
  set(offer, "attemptsRemaining", num(used >= 2 ? 0 : static_cast<std::int64_t>(2 - used)));
  // With the budget spent, the packet is still handed out and no reason is set; an oversized one
  // is replaced by the short marker.
  if (size <= kMaxDeliveryArgs) {
    set(offer, "available", used < 2);
    set(offer, "data", std::move(packet));
  } else {
    set(offer, "available", false);
    set(offer, "reason", "WORKFLOW_DELIVERY_SOURCE_TOO_LARGE");
    set(offer, "data", std::move(preserved));
  }
  return offer;
}

// Checks that the new run may take over the source's results, then puts the packet into p.Args.
// Arguments change only after the last check has passed. The result is the root run of the chain,
// or empty for a run that recovers nothing.
base::Result<std::optional<std::string>> deliveryBind(store& st, execParams& p) {
  if (!p.DeliveryFrom) return std::optional<std::string>();
  if (p.CompletionPolicy != "require_primary_artifact") {
    return fail("WORKFLOW_DELIVERY_POLICY_REQUIRED: recovery requires a published primary artifact");
  }
  if (p.Resume || p.RunID == *p.DeliveryFrom) {
    return fail("WORKFLOW_DELIVERY_INVALID: delivery recovery creates a new run");
  }
  Value scope(Object{});
  set(scope, "state_dir", p.StateDir);
  set(scope, "run_id", *p.DeliveryFrom);
  MOLVEK_ASSIGN_OR_RETURN(std::string src_dir, runDir(scope));
  MOLVEK_ASSIGN_OR_RETURN(Value src, deliverySource(st, src_dir));
  const Value& config = get(src, "config");
  const Value& session = get(p.AgentParams, "session_id");
  const Value& src_cwd = get(config, "cwd");
  const Value& src_scope = get(get(config, "capability_snapshot"), "scope_id");
  const Value& new_scope = get(p.Snapshot, "scope_id");
  // Both ids must be strings, so two absent ones do not count as a match.
  const bool same_scope = src_scope.isString() && new_scope.isString() && src_scope.string() == new_scope.string();
  const Value& src_delivery_scope = get(config, "delivery_scope_id");
  // A differing capability scope is tolerated if a non-empty delivery scope id equals the one in
  // the source's configuration.
  const bool scope_ok =
      same_scope || (p.DeliveryScopeID && !p.DeliveryScopeID->empty() && src_delivery_scope.isString() &&
                     src_delivery_scope.string() == *p.DeliveryScopeID);
  const bool ok = session.isString() && !session.string().empty() &&
                  equal(session, get(config, "origin_session_id")) &&
                  equal(get(config, "origin_context"), get(p.AgentParams, "workflow_origin")) &&
                  src_cwd.isString() && src_cwd.string() == p.Cwd && scope_ok;
  if (!ok) {
    return fail(
        "WORKFLOW_DELIVERY_SCOPE_CHANGED: account, origin session, workspace and capability scope must match");
  }
  const Value& completed = get(src, "completedRunId");
  if (completed.isString()) {
    return fail("WORKFLOW_DELIVERY_ALREADY_COMPLETED: delivery succeeded in " + completed.string() +
                "; use the published artifact");
  }
  // A run already prepared as a draft from this source is part of the used count. Without this
  // exception the second draft would see used = 2 and be refused because of its own place.
  bool holds_place = false;
  {
    Value id(Object{});
    set(id, "run_id", p.RunID);
    MOLVEK_ASSIGN_OR_RETURN(Value own, st.call("view", id));
    holds_place = isText(get(own, "status"), "draft") && isText(get(own, "deliveryFrom"), *p.DeliveryFrom);
  }
  if (usedOr2(src) >= 2 && !holds_place) {
    return fail("WORKFLOW_DELIVERY_BUDGET_EXHAUSTED: results are preserved; inspect the delivery failure");
  }
  Value args = deliveryArgs(deliveryPacket(src));
  if (toJSON(args).size() > kMaxDeliveryArgs) {
    return fail("WORKFLOW_DELIVERY_SOURCE_TOO_LARGE: results remain in the journal");
  }
  p.Args = std::move(args);
  const Value& root = get(src, "root");
  if (root.isString()) return std::optional<std::string>(root.string());
  return std::optional<std::string>();
}

// Waits for the chain's turn and returns the locked file; the turn lasts as long as the caller
// keeps that file. The lock file belongs to the root run, so all runs with the same deliveryRoot
// compete for one lock.
base::Result<base::File> deliveryGuard(const base::Context& ctx, store& st, const std::string& dir) {
  std::string root;
  {
    Value id(Object{});
    set(id, "run_id", base::Base(dir));
    MOLVEK_ASSIGN_OR_RETURN(Value view, st.call("view", id));
    const Value& r = get(view, "deliveryRoot");
    if (!r.isString()) return fail("workflow delivery root missing");
    root = r.string();
  }
  Value scope(Object{});
  set(scope, "state_dir", base::Dir(dir));
  set(scope, "run_id", root);
  // Called only for its error; the directory it yields is not used.
  MOLVEK_RETURN_IF_ERROR(runDir(scope));
  MOLVEK_ASSIGN_OR_RETURN(base::File f, openRunFile(st, root, "delivery.lock", true));
  // Polls every 10 ms, so that a cancelled context can end the wait.
  while (!lockfile::TryLockExclusive(f)) {
    if (ctx.SleepFor(std::chrono::milliseconds(10))) return fail("workflow delivery cancelled");
  }
  // Asked only with the lock held: an earlier answer could be outdated by whichever run had the
  // turn in the meantime.
  Value id(Object{});
  set(id, "run_id", base::Base(dir));
  MOLVEK_RETURN_IF_ERROR(st.call("delivery_check", id));
  return f;
}

}  // namespace molvek::workflow
