/*
 * Runs the two flows of a scope, synchronising and writing, while holding the scope's slot in the
 * manager. Both settle an operation left pending before they look at the peer's copy; a write then
 * takes a lease, brings local state and peer in line, lets the caller build a plan and commits it.
 * SynchronizeScope and SyncWrite are the outer entries: they check the scope, note the governance
 * control beforehand and tell governance when it has changed. Failures travel as codes, and
 * recordedError decides which of them stay in the durable state, where syncStatus turns them into
 * a visible state.
 */
#include "internal/memory/sync_write.h"

#include <utility>

#include "internal/memory/manager.h"
#include "internal/memory/scope_semaphores.h"
#include "internal/memory/sync_lease.h"

namespace molvek::memory {

namespace {

constexpr std::string_view kCancelled = "MEMORY_SYNC_CANCELLED";
constexpr std::string_view kBusy = "MEMORY_SYNC_BUSY";

base::Error err(std::string_view code) { return codeErr(code); }

// The manager's write slot of one scope, held until destruction. Taking it does not heed the
// request's cancellation: the holder always returns soon after a cancellation anyway.
class scopeSlot {
 public:
  scopeSlot(scopeSemaphores& sems, std::string_view scope) {
    // This yields the channel and a release function; the slot itself is taken by the Send below,
    // which may block.
    auto [ch, release] = sems.acquire(scope);
    ch_ = std::move(ch);
    release_ = std::move(release);
    (void)ch_->Send(base::Background(), semToken{});
  }
  ~scopeSlot() {
    (void)ch_->TryRecv();
    // Comes after the slot has been given up; `ch_` still keeps the channel alive at this point.
    release_();
  }
  // A copy would give up the same slot twice.
  scopeSlot(const scopeSlot&) = delete;
  scopeSlot& operator=(const scopeSlot&) = delete;

 private:
  std::shared_ptr<semSlot> ch_;
  std::function<void()> release_;
};

// True for an unfinished governance or reset operation. Such an operation is carried on even while
// synchronisation is switched off.
bool pendingControl(const SyncLocalState& s) { return s.Sync.Pending && s.Sync.Pending->Kind != "replace"; }

base::Result<std::optional<SyncSnapshot>> pullChecked(SyncTransport& t) {
  auto snapshot = t.Pull();
  // Normalises the error and nothing else; checking the snapshot is left to the caller.
  if (!snapshot) return base::Unexpected(normalizeHostError(snapshot.error(), "MEMORY_SYNC_UNAVAILABLE"));
  return snapshot;
}

base::Result<SyncStatus> synchronizeExclusive(Manager& m, SyncTransport& t) {
  if (t.Cancelled()) return base::Unexpected(err(kCancelled));
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, loadLocalChecked(t));
  // Taken once, before recovery. A round that began with a pending control thus runs to its end
  // while switched off, although recovery may have cleared the operation.
  const bool control_pending = pendingControl(local);
  MOLVEK_ASSIGN_OR_RETURN(bool enabled, enabledChecked(t));
  if (!enabled && !control_pending) return syncStatus(local, false, "");
  if (local.Sync.Pending) {
    base::Status recovered = recoverPending(t, false, m.clock());
    if (!recovered) {
      const std::string code = codeOf(recovered.error());
      // A lease held elsewhere is no failure of this round: it shows as "waiting" and leaves no
      // error behind.
      if (code == kBusy) return syncStatus(local, enabled, "waiting");
      // Returned before anything is recorded, so that no error is written into the state of a
      // scope that has changed.
      if (code == "MEMORY_SYNC_SCOPE_CHANGED") return base::Unexpected(recovered.error());
      MOLVEK_RETURN_IF_ERROR(recordError(t, code));
      // `local` predates the stored error, so it is read again. With the operation still pending,
      // the status becomes "unavailable" with a pending count of 1.
      MOLVEK_ASSIGN_OR_RETURN(local, loadLocalChecked(t));
      return syncStatus(local, enabled, "");
    }
    // Recovery may have rewritten the local state, and a store based on the old revision would be
    // out of date.
    MOLVEK_ASSIGN_OR_RETURN(local, loadLocalChecked(t));
  }
  // Asked again because the setting may have changed while recovery ran.
  MOLVEK_ASSIGN_OR_RETURN(enabled, enabledChecked(t));
  if (!enabled && !control_pending) return syncStatus(local, false, "");
  // An operation that is still pending has to be settled first, so the round stops before
  // installing anything.
  if (local.Sync.Pending) return syncStatus(local, enabled, "");
  if (t.Cancelled()) return base::Unexpected(err(kCancelled));
  MOLVEK_ASSIGN_OR_RETURN(std::optional<SyncSnapshot> snapshot, pullChecked(t));
  if (snapshot) MOLVEK_RETURN_IF_ERROR(validate(*snapshot));
  // The peer has a copy that is empty and was never initialised while objects exist here. The
  // local objects then seed the peer, instead of the empty copy being installed over them.
  if (snapshot && !snapshot->Initialized && snapshot->Objects.empty() && !local.Objects.empty()) {
    auto held = acquireLease(t, false, m.clock());
    if (!held) {
      if (codeOf(held.error()) == kBusy) return syncStatus(local, enabled, "waiting");
      return base::Unexpected(held.error());
    }
    // Seeding starts from the snapshot that came with the lease, not from the earlier pull, which
    // may be out of date by now.
    auto seeded = bootstrapLocalSource(t, local, held->snapshot, *held->lease);
    // Closed before the result is looked at, so the lease ends on success and failure alike.
    held->lease->close();
    if (!seeded) return base::Unexpected(seeded.error());
    // Pulled again so that the step below installs the seeded copy and not the empty one.
    MOLVEK_ASSIGN_OR_RETURN(snapshot, pullChecked(t));
  }
  if (t.Cancelled()) return base::Unexpected(err(kCancelled));
  if (snapshot) {
    MOLVEK_RETURN_IF_ERROR(installRemote(t, *snapshot, ""));
  } else if (local.Sync.LastError && !local.Sync.RetryRequired) {
    // The peer answered that it holds no copy, so the recorded error no longer applies. With a
    // retry required it is left in place.
    SyncLocalUpdate next = updateFrom(local);
    next.Sync.LastError.reset();
    MOLVEK_RETURN_IF_ERROR(storeLocalChecked(t, local, next));
  }
  MOLVEK_ASSIGN_OR_RETURN(local, loadLocalChecked(t));
  return syncStatus(local, enabled, "");
}

base::Result<std::optional<SyncCommitResult>> writeExclusive(Manager& m, SyncTransport& t, const writeOptions& opts,
                                                             const buildStep& build) {
  using out = std::optional<SyncCommitResult>;
  if (t.Cancelled()) return base::Unexpected(err(kCancelled));
  // A write allowed while paused does not even ask whether synchronisation is on.
  if (!opts.allowPaused) {
    MOLVEK_ASSIGN_OR_RETURN(bool enabled, enabledChecked(t));
    if (!enabled) return base::Unexpected(err("MEMORY_SYNC_PAUSED"));
  }
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, loadLocalChecked(t));
  if (t.Cancelled()) return base::Unexpected(err(kCancelled));
  // One bound for the whole wait, recovery and acquisition together.
  const leaseWait bound{.deadline = addMillis(m.clock().SteadyNow(), kLeaseWaitMS), .waiters = &m.leaseWaiters()};
  MOLVEK_RETURN_IF_ERROR(recoverPending(t, true, m.clock(), &bound));
  MOLVEK_ASSIGN_OR_RETURN(heldLease held, acquireLease(t, true, m.clock(), &bound));
  activeLease& lease = *held.lease;
  // Read again under the lease, since recovery may have changed the state loaded above.
  MOLVEK_ASSIGN_OR_RETURN(local, loadLocalChecked(t));
  // Compared after recovery and with the lease in hand, so a caller's revision that recovery has
  // made obsolete is caught here.
  if (opts.expectedSourceRevision && *opts.expectedSourceRevision != local.SourceRevision) {
    return base::Unexpected(err("MEMORY_STALE_REFERENCE"));
  }
  SyncSnapshot snapshot = std::move(held.snapshot);
  // Seeding needs all of these: a write not allowed while paused, local objects, and a peer copy
  // both uninitialised and empty. In the other cases the peer's copy is installed.
  if (opts.allowPaused || local.Objects.empty() || snapshot.Initialized || !snapshot.Objects.empty()) {
    MOLVEK_RETURN_IF_ERROR(installRemote(t, snapshot, ""));
  } else {
    // The seeded snapshot replaces the old one, so the plan and the generation below rest on what
    // the peer holds now.
    MOLVEK_ASSIGN_OR_RETURN(snapshot, bootstrapLocalSource(t, local, snapshot, lease));
  }
  // Installing or seeding takes time in which the lease may have been lost, so it is checked
  // before the caller's step runs.
  MOLVEK_RETURN_IF_ERROR(lease.assertValid());
  if (t.Cancelled()) return base::Unexpected(err(kCancelled));
  MOLVEK_ASSIGN_OR_RETURN(std::optional<SyncWritePlan> plan, build(snapshot));
  // The build step is the caller's code and may take long, hence the second check of lease and
  // cancellation before anything is committed.
  MOLVEK_RETURN_IF_ERROR(lease.assertValid());
  if (t.Cancelled()) return base::Unexpected(err(kCancelled));
  if (!plan) return out();
  MOLVEK_RETURN_IF_ERROR(validate(*plan));
  // An initialised copy that already has these objects, apart from order and line breaks, needs no
  // commit. An uninitialised one is still committed, even with equal objects.
  if (plan->Kind == "replace" && snapshot.Initialized && sameObjects(snapshot.Objects, plan->Objects)) return out();
  // Bound to the generation the plan was built on, not to a later one.
  MOLVEK_ASSIGN_OR_RETURN(SyncPendingOperation op,
                          newPendingOperation(lease, snapshot.Generation, plan->Kind, plan->Objects, plan->Control));
  MOLVEK_RETURN_IF_ERROR(validate(op));
  MOLVEK_ASSIGN_OR_RETURN(SyncCommitResult committed, commitFresh(t, op, lease));
  return out(std::move(committed));
}

std::optional<std::string> controlOf(const SyncLocalState& s) {
  // None means that no control is known; noteControl wraps this once more to tell it from a state
  // that could not be read.
  if (!s.Governance) return std::nullopt;
  return s.Governance->ControlID;
}

}  // namespace

laneDrop::~laneDrop() {
  // Does nothing unless the manager is hosted.
  if (m.hosted()) m.lanes().dropIfIdle(lane);
}

bool validScopeBinding(std::string_view scope) { return !scope.empty() && scope.size() <= 256; }

bool recordedError(std::string_view code) {
  // Leaves out conditions that pass or come from the request itself, because a recorded error
  // makes the scope show as "unavailable". Codes without this prefix, such as
  // MEMORY_STALE_REFERENCE, are not recorded either.
  return code.starts_with("MEMORY_SYNC_") && code != kBusy && code != "MEMORY_SYNC_FENCED" &&
         code != "MEMORY_SYNC_PAUSED" && code != kCancelled && code != "MEMORY_SYNC_SCOPE_CHANGED";
}

SyncStatus syncStatus(const SyncLocalState& state, bool enabled, std::string_view override_state) {
  SyncStatus s;
  const SyncDurableState& d = state.Sync;
  // The first match wins. A state with both an error and a pending operation is "unavailable" with
  // a count of 1, and a pending control keeps a switched-off scope from showing as "paused".
  if (!override_state.empty()) {
    s.State = std::string(override_state);
  } else if (state.Governance && state.Governance->CleanupPending) {
    s.State = "cleanup_pending";
  } else if (d.RetryRequired) {
    s.State = "retry_required";
  } else if (!enabled && !pendingControl(state)) {
    s.State = "paused";
  } else if (d.LastError) {
    s.State = "unavailable";
  } else if (d.Pending) {
    s.State = "pending";
  } else {
    s.State = "synced";
  }
  s.Pending = d.Pending ? 1 : 0;
  s.LocalRevision = state.LocalRevision;
  // A required retry hides the recorded error. This is set independently of the state above, so a
  // "waiting" status can carry an error too.
  s.Error = d.RetryRequired ? std::optional<std::string>("MEMORY_SYNC_RETRY_REQUIRED") : d.LastError;
  return s;
}

base::Status recordError(SyncTransport& t, std::string_view code) {
  // Loads afresh so that the store names the current revision; everything but the error is written
  // back as read.
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, loadLocalChecked(t));
  SyncLocalUpdate next = updateFrom(local);
  next.Sync.LastError = std::string(code);
  MOLVEK_RETURN_IF_ERROR(storeLocalChecked(t, local, next));
  return {};
}

base::Result<SyncStatus> synchronize(Manager& m, SyncTransport& t) {
  // Held to the end of the function, so the error is recorded under the same slot as the round
  // that caused it.
  scopeSlot slot(m.coords(), t.Scope());
  auto status = synchronizeExclusive(m, t);
  if (status) return status;
  const std::string code = codeOf(status.error());
  // These two go back to the caller as errors; the other failures are turned into a status below.
  if (code == "MEMORY_SYNC_SCOPE_CHANGED" || code == kCancelled) return status;
  if (recordedError(code)) MOLVEK_RETURN_IF_ERROR(recordError(t, code));
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, loadLocalChecked(t));
  auto enabled = enabledChecked(t);
  // If the setting cannot be read it counts as on, so the trouble shows in the status instead of
  // being masked as "paused".
  return syncStatus(local, enabled ? *enabled : true, "");
}

base::Result<std::optional<SyncCommitResult>> write(Manager& m, SyncTransport& t, const writeOptions& opts,
                                                    const buildStep& build) {
  scopeSlot slot(m.coords(), t.Scope());
  auto result = writeExclusive(m, t, opts, build);
  if (!result && !t.Cancelled()) {
    // Recording is a best effort here: if it fails, the caller still gets the error of the write
    // itself.
    if (const std::string code = codeOf(result.error()); recordedError(code)) (void)recordError(t, code);
  }
  return result;
}

notedControl noteControl(SyncTransport& t) {
  auto state = t.LoadLocal();
  // An unreadable state gives an outer none, and callers then skip the comparison instead of
  // taking it for a change.
  if (!state) return std::nullopt;
  return notedControl(controlOf(*state));
}

base::Result<SyncStatus> SynchronizeScope(Manager& m, const base::Context& ctx, std::string_view scope) {
  if (!validScopeBinding(scope)) return base::Unexpected(err("MEMORY_SYNC_INVALID_SCOPE"));
  std::unique_ptr<SyncTransport> t = newSyncTransport(m, ctx, scope, "", false);
  // Noted before the round, which may itself install a different control.
  const notedControl before = noteControl(*t);
  MOLVEK_ASSIGN_OR_RETURN(SyncStatus status, synchronize(m, *t));
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState after, t->LoadLocal());
  // Going from no control to one, or back, counts as a change just as a new id does.
  if (before && *before != controlOf(after)) {
    MOLVEK_RETURN_IF_ERROR(m.govFor("")->observeRemoteControl(scope, controlOf(after)));
  }
  return status;
}

base::Status governedWrite::admit() {
  if (ticket) {
    // A ticket is bound to its scope and cannot admit a write to another one.
    if (ticket->ScopeBinding != scope) return base::Unexpected(err("MEMORY_SCOPE_CHANGED"));
    return gov->validateChangeTicket(*ticket);
  }
  if (gov->scopeChanging(scope)) return base::Unexpected(err("MEMORY_CHANGE_IN_PROGRESS"));
  return {};
}

buildStep governedWrite::wrap(notedControl before, buildStep inner) {
  // The step keeps a pointer to this object, which therefore has to outlive the write that runs
  // it.
  return [this, before = std::move(before), inner = std::move(inner)](
             const SyncSnapshot& snapshot) -> base::Result<std::optional<SyncWritePlan>> {
    if (before && *before != snapshot.ControlID) {
      // The peer holds a control not noted before. Governance hears of it first, so the checks
      // below already take it into account.
      MOLVEK_RETURN_IF_ERROR(gov->observeRemoteControl(scope, snapshot.ControlID));
    }
    // Repeats the checks of admit, because waiting for the lease leaves time for the ticket or the
    // scope to change.
    if (ticket) {
      MOLVEK_RETURN_IF_ERROR(gov->validateChangeTicket(*ticket));
    } else if (gov->scopeChanging(scope)) {
      return base::Unexpected(err("MEMORY_CHANGE_IN_PROGRESS"));
    }
    MOLVEK_ASSIGN_OR_RETURN(std::optional<SyncWritePlan> plan, inner(snapshot));
    // Tickets and kinds have to match: governance and reset plans need a ticket, replace plans
    // must come without one. No plan at all passes either way.
    if (plan && !ticket && (plan->Kind == "governance" || plan->Kind == "reset")) {
      return base::Unexpected(err("MEMORY_GOVERNANCE_TICKET_REQUIRED"));
    }
    if (plan && ticket && plan->Kind == "replace") return base::Unexpected(err("MEMORY_GOVERNANCE_TICKET_NOT_ALLOWED"));
    return plan;
  };
}

base::Status governedWrite::finish(const base::Result<std::optional<SyncCommitResult>>& outcome,
                                   bool* invalid_control) {
  *invalid_control = false;
  if (!ticket) return {};
  std::optional<std::string> control;
  if (outcome && *outcome) {
    const SyncCommitResult& r = **outcome;
    // The change counts as made when the peer's control id is the id of the committed operation. A
    // receipt for one id beside a snapshot naming another, or none, is an invalid control.
    if (r.Receipt && r.Snapshot.ControlID && *r.Snapshot.ControlID == r.Receipt->OpID) {
      control = r.Snapshot.ControlID;
    } else {
      *invalid_control = true;
    }
  }
  // Called after a failed write or one without a commit too, then with no control, so the ticket
  // does not stay open.
  auto finished = gov->finishChangeTicket(*ticket, control);
  if (*invalid_control) return base::Unexpected(err("MEMORY_SYNC_INVALID_CONTROL"));
  // After a failed write an error from finishing is dropped, so the caller sees why the write
  // failed.
  if (outcome && !finished) return base::Unexpected(finished.error());
  return {};
}

base::Result<std::optional<SyncCommitResult>> SyncWrite(Manager& m, const base::Context& ctx, std::string_view scope,
                                                        const SyncWriteOptions& opts, const buildStep& build) {
  if (!validScopeBinding(scope)) return base::Unexpected(err("MEMORY_SYNC_INVALID_SCOPE"));
  const std::string lane = opts.GovernanceTicket ? opts.GovernanceTicket->RunLane : "";
  governedWrite g{.m = m, .scope = std::string(scope), .ticket = opts.GovernanceTicket, .gov = m.govFor(lane)};
  // Set up before admit, so a refused write drops an idle lane as well.
  const laneDrop drop{m, lane};
  MOLVEK_RETURN_IF_ERROR(g.admit());
  std::unique_ptr<SyncTransport> t = newSyncTransport(m, ctx, scope, "", opts.PreservePreviousVersion);
  const notedControl before = noteControl(*t);
  auto result = write(m, *t, {.allowPaused = opts.AllowPaused, .expectedSourceRevision = opts.ExpectedSourceRevision},
                      g.wrap(before, build));
  bool invalid_control = false;
  // An error from here replaces the result, even when the commit itself went through.
  MOLVEK_RETURN_IF_ERROR(g.finish(result, &invalid_control));
  return result;
}

}  // namespace molvek::memory
