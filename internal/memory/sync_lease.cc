/*
 * Takes a scope's lease, renews it from a background thread, and carries one pending operation at
 * a time to the peer. A fresh write goes through acquireLease, newPendingOperation and
 * commitFresh, which records the operation locally before sending it, so that recoverPending can
 * send it again after an interruption. The answer decides what becomes of the record: a commit
 * installs the peer's snapshot, while a fenced or lost answer turns the operation into a retry
 * marker. Lease state is shared between the caller and the renewal thread under mu_, which is not
 * held during host calls or sleeps.
 */
#include "internal/memory/sync_lease.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/memory/store.h"

namespace molvek::memory {

namespace {

constexpr std::string_view kLeaseLost = "MEMORY_SYNC_LEASE_LOST";
constexpr std::string_view kCancelled = "MEMORY_SYNC_CANCELLED";

base::Status fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// Repeats, for renewed leases, the limits that validate sets on an acquired one. The renewal delay
// must be strictly below the lifetime, or the renewal would fall due only once the lease had
// expired.
bool leaseRule(const SyncLease& l) {
  return !l.Token.empty() && l.Token.size() <= 512 && l.TTLMS > 0 && l.RenewAfterMS > 0 && l.RenewAfterMS < l.TTLMS;
}

}  // namespace

activeLease::stamp addMillis(activeLease::stamp start, std::uint64_t ms) {
  using stamp = activeLease::stamp;
  // Whole milliseconds left before the largest time point. With 5000 left, 4999 is added normally
  // and 5000 or more gives the maximum; the comparison also ensures that ms fits the signed cast
  // below.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(stamp::max() - start).count();
  if (room <= 0 || ms >= static_cast<std::uint64_t>(room)) return stamp::max();
  return start + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

activeLease::activeLease(SyncTransport& h, const SyncLease& lease, stamp start, const base::Clock& clock)
    : h_(h), clock_(clock), lease_(lease), periodStart_(start), expiresAt_(addMillis(start, lease.TTLMS)),
      stop_(base::WithCancel(base::Background())) {}

std::unique_ptr<activeLease> startLease(SyncTransport& h, const SyncLease& lease, activeLease::stamp start,
                                        const base::Clock& clock) {
  auto l = std::make_unique<activeLease>(h, lease, start, clock);
  // The thread starts only once the object is fully built, and it holds a plain pointer. That
  // pointer stays valid because close, which the destructor calls too, joins the thread before the
  // members go away.
  l->task_ = std::thread([raw = l.get()] { raw->renewalLoop(); });
  return l;
}

base::Status activeLease::assertValid() {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kLeaseLost);
  if (!lostError_.empty()) return fail(lostError_);
  // The clock is asked even when no loss was recorded, because the renewal thread may still be
  // asleep or waiting for the host when the lease runs out.
  if (clock_.SteadyNow() < expiresAt_) return {};
  return fail(kLeaseLost);
}

base::Result<std::string> activeLease::token() {
  // This check must come before the lock: assertValid takes mu_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  MOLVEK_RETURN_IF_ERROR(assertValid());
  std::lock_guard lock(mu_);
  return lease_.Token;
}

void activeLease::markLost(std::string_view code) {
  std::lock_guard lock(mu_);
  if (lostError_.empty()) lostError_ = std::string(code);
}

// The flag is set first, so a later call, such as the destructor's after an explicit close,
// returns without a second release. Must not be called from the renewal thread, which would then
// join itself.
void activeLease::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_.second();
  // Joined without mu_ held, since the loop may need the mutex once more before it can end.
  if (task_.joinable()) task_.join();
  std::string token;
  {
    std::lock_guard lock(mu_);
    // Read after the join, because a renewal in flight may just have replaced the token, and the
    // newest one is to be released.
    token = lease_.Token;
  }
  (void)h_.Release(token);
}

// Runs on the lease's own thread until close, a failed renewal or expiry. With a lifetime of 30000
// ms and a renewal delay of 10000, a period starting at 0 s is renewed at 10 s; if that answer
// comes at 10.4 s, the lease runs to 40 s, not 40.4, and the next renewal is due at 20 s.
void activeLease::renewalLoop() {
  for (;;) {
    stamp renew_at, expiry;
    std::string token;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !lostError_.empty()) return;
      renew_at = addMillis(periodStart_, lease_.RenewAfterMS);
      token = lease_.Token;
      expiry = expiresAt_;
    }
    if (!clock_.SleepUntil(stop_.first, renew_at)) return;
    if (clock_.SteadyNow() >= expiry) return markLost(kLeaseLost);
    const stamp t1 = clock_.SteadyNow();
    auto renewed = h_.Renew(token);
    const stamp t2 = clock_.SteadyNow();
    if (!renewed) return markLost(normalizeHostError(renewed.error(), kLeaseLost).Code());
    if (!*renewed || !leaseRule(**renewed)) return markLost(kLeaseLost);
    // An answer that arrives after the old expiry is refused even if it grants more time:
    // assertValid may already have reported the lease as lost, and a lost lease does not come
    // back.
    if (t2 >= expiry) return markLost(kLeaseLost);
    std::lock_guard lock(mu_);
    expiresAt_ = addMillis(t1, (*renewed)->TTLMS);
    // The new period can be over already: sent at 10 s with a lifetime of 300 ms and answered at
    // 10.4 s, it ended at 10.3 s. The error is set directly because markLost would lock mu_ again.
    if (t2 >= expiresAt_) {
      if (lostError_.empty()) lostError_ = std::string(kLeaseLost);
      return;
    }
    periodStart_ = t1;
    // Stored even if close has begun meanwhile, so that close releases this token after its join.
    lease_ = std::move(**renewed);
  }
}

void leaseWaits::begin(std::string_view scope) {
  std::lock_guard lock(mu_);
  ++waits_[std::string(scope)];
}

// Waiters are counted per scope, so after two begins and one end the scope still shows as waiting.
// The entry goes at zero because waiting only looks for the key; an end without a begin does
// nothing.
void leaseWaits::end(std::string_view scope) {
  std::lock_guard lock(mu_);
  auto it = waits_.find(scope);
  if (it != waits_.end() && --it->second <= 0) waits_.erase(it);
}

bool leaseWaits::waiting(std::string_view scope) {
  std::lock_guard lock(mu_);
  return waits_.contains(scope);
}

base::Result<heldLease> acquireLease(SyncTransport& h, bool wait, const base::Clock& clock, const leaseWait* bound) {
  const activeLease::stamp deadline = bound ? bound->deadline : addMillis(clock.SteadyNow(), kLeaseWaitMS);
  while (!h.Cancelled()) {
    // Taken before the request, so the time the answer spends on its way counts against the lease.
    const activeLease::stamp start = clock.SteadyNow();
    auto answer = h.Acquire();
    if (!answer) return base::Unexpected(normalizeHostError(answer.error(), "MEMORY_SYNC_UNAVAILABLE"));
    // Besides refusing bad answers, this guarantees that an acquired one has both Lease and
    // Snapshot, which are dereferenced below without a check.
    MOLVEK_RETURN_IF_ERROR(validate(*answer));
    const bool granted = answer->Outcome == "acquired";
    if (h.Cancelled()) {
      // A lease granted while the caller was cancelling is given back at once instead of blocking
      // other writers until it expires.
      if (granted) (void)h.Release(answer->Lease->Token);
      return base::Unexpected(codeErr(kCancelled));
    }
    if (granted) {
      if (clock.SteadyNow() < addMillis(start, answer->Lease->TTLMS)) {
        return heldLease{.lease = startLease(h, *answer->Lease, start, clock), .snapshot = std::move(*answer->Snapshot)};
      }
      (void)h.Release(answer->Lease->Token);
      return base::Unexpected(codeErr(kLeaseLost));
    }
    if (!wait) return base::Unexpected(codeErr("MEMORY_SYNC_BUSY"));
    // The floor of 100 ms keeps a retry time of 0 from turning the loop into a busy spin. With
    // 3000 ms left, a retry time of 5000 gives up now, while one that ends exactly at the deadline
    // is still tried.
    const std::uint64_t ms = std::max<std::uint64_t>(answer->RetryAfterMS.value_or(0), 100);
    // A retry that could only come after the deadline is not waited for.
    if (addMillis(clock.SteadyNow(), ms) > deadline) return base::Unexpected(codeErr("MEMORY_SYNC_BUSY"));
    if (bound && bound->waiters) bound->waiters->begin(h.Scope());
    const bool slept = clock.Sleep(h.Ctx(), std::chrono::milliseconds(ms));
    if (bound && bound->waiters) bound->waiters->end(h.Scope());
    if (!slept) return base::Unexpected(codeErr(kCancelled));
  }
  return base::Unexpected(codeErr(kCancelled));
}

base::Status persistPending(SyncTransport& h, const SyncPendingOperation& op) {
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, loadLocalChecked(h));
  // There is room for one pending operation; overwriting it would lose a change whose fate at the
  // peer may still be unknown.
  if (local.Sync.Pending) return fail("MEMORY_SYNC_PENDING_CHANGED");
  SyncLocalUpdate next = updateFrom(local);
  next.Sync.Pending = op;
  next.Sync.LastError.reset();
  MOLVEK_RETURN_IF_ERROR(storeLocalChecked(h, local, next));
  return {};
}

base::Status discardPending(SyncTransport& h, std::string_view op_id) {
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, loadLocalChecked(h));
  // An operation that is already gone or was replaced by another counts as discarded, and nothing
  // is stored.
  if (!local.Sync.Pending || local.Sync.Pending->OpID != op_id) return {};
  SyncLocalUpdate next = updateFrom(local);
  next.Sync.Pending.reset();
  MOLVEK_RETURN_IF_ERROR(storeLocalChecked(h, local, next));
  return {};
}

base::Status markUncommitted(SyncTransport& h, const SyncPendingOperation& op) {
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, loadLocalChecked(h));
  if (!local.Sync.Pending || local.Sync.Pending->OpID != op.OpID) return {};
  SyncLocalUpdate next = updateFrom(local);
  next.Sync.Pending.reset();
  next.Sync.LastError = "MEMORY_SYNC_RETRY_REQUIRED";
  // A governed change that still needs retrying outranks a later plain replacement.
  if (!next.Sync.RetryRequired || next.Sync.RetryRequired->Kind == "replace") {
    next.Sync.RetryRequired = SyncRetryRequired{.OpID = op.OpID, .Kind = op.Kind};
  }
  MOLVEK_RETURN_IF_ERROR(storeLocalChecked(h, local, next));
  return {};
}

// The update starts empty rather than from updateFrom, so storing it drops the pending operation,
// and also the governance marker when the snapshot has no control.
base::Status installRemote(SyncTransport& h, const SyncSnapshot& snapshot, std::string_view committed_kind) {
  MOLVEK_RETURN_IF_ERROR(validate(snapshot));
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, loadLocalChecked(h));
  SyncLocalUpdate next;
  next.Objects = canonicalSyncObjects(snapshot.Objects);
  if (snapshot.Control && snapshot.ControlID) {
    SyncGovernanceMarker marker{.Control = *snapshot.Control, .ControlID = *snapshot.ControlID, .CleanupPending = true};
    if (local.Governance && local.Governance->Control == marker.Control &&
        local.Governance->ControlID == marker.ControlID) {
      // For a control already known here the local flag is kept, so a finished cleanup is not
      // asked for again by every later pull.
      marker.CleanupPending = local.Governance->CleanupPending;
    }
    next.Governance = std::move(marker);
  }
  if (const auto& kept = local.Sync.RetryRequired) {
    // A plain pull keeps the marker. A committed "replace" clears a marker of kind "replace" but
    // keeps one of another kind, and a commit of any other kind clears it.
    if (committed_kind.empty() || (committed_kind == "replace" && kept->Kind != "replace")) {
      next.Sync.RetryRequired = kept;
      next.Sync.LastError = "MEMORY_SYNC_RETRY_REQUIRED";
    }
  }
  MOLVEK_RETURN_IF_ERROR(storeLocalChecked(h, local, next));
  return {};
}

// The flag unsubmitted says that the caller has just recorded op and never sent it. Recovery
// passes false, since an earlier run may have sent it, and then no failure here discards the
// record.
base::Result<publishResult> publishPending(SyncTransport& h, const SyncPendingOperation& op, activeLease& lease,
                                           bool unsubmitted) {
  MOLVEK_RETURN_IF_ERROR(lease.assertValid());
  if (h.Cancelled()) {
    if (unsubmitted) MOLVEK_RETURN_IF_ERROR(discardPending(h, op.OpID));
    return base::Unexpected(codeErr(kCancelled));
  }
  commitOutcome committed = h.Commit(op);
  if (!committed) {
    // Only an operation that never left this process may be forgotten.
    if (!committed.error().dispatched && unsubmitted) MOLVEK_RETURN_IF_ERROR(discardPending(h, op.OpID));
    return base::Unexpected(codeErr(committed.error().code));
  }
  // If the lease ended during the commit, the answer is not installed and the operation stays
  // pending for recoverPending, whose resend may be answered with "already_committed".
  MOLVEK_RETURN_IF_ERROR(lease.assertValid());
  if (h.Cancelled()) return base::Unexpected(codeErr(kCancelled));
  SyncCommitResult& result = *committed;
  MOLVEK_RETURN_IF_ERROR(validate(result));
  if (result.Outcome == "committed" || result.Outcome == "already_committed") {
    if (result.Receipt->OpID != op.OpID || result.Receipt->Generation != op.Generation) {
      return base::Unexpected(codeErr("MEMORY_SYNC_INVALID_RECEIPT"));
    }
    MOLVEK_RETURN_IF_ERROR(installRemote(h, result.Snapshot, op.Kind));
    return publishResult{.outcome = published::publishedCommitted, .result = std::move(result)};
  }
  if (result.Outcome == "fenced") {
    // Must precede installRemote, which drops the pending operation: markUncommitted would then
    // find nothing and record no retry. The empty kind below makes installRemote keep the marker
    // written here.
    MOLVEK_RETURN_IF_ERROR(markUncommitted(h, op));
    MOLVEK_RETURN_IF_ERROR(installRemote(h, result.Snapshot, ""));
    return publishResult{.outcome = published::publishedFenced, .result = std::nullopt};
  }
  if (result.Outcome == "lease_lost") {
    MOLVEK_RETURN_IF_ERROR(markUncommitted(h, op));
    return publishResult{.outcome = published::publishedLost, .result = std::nullopt};
  }
  return base::Unexpected(codeErr("MEMORY_SYNC_HOST_INVALID_RESPONSE"));
}

base::Status recoverPending(SyncTransport& h, bool wait, const base::Clock& clock, const leaseWait* bound) {
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, loadLocalChecked(h));
  if (!local.Sync.Pending) return {};
  MOLVEK_ASSIGN_OR_RETURN(heldLease held, acquireLease(h, wait, clock, bound));
  // Loaded again because the wait for the lease can be long, and another writer may have settled
  // or replaced the operation meanwhile.
  MOLVEK_ASSIGN_OR_RETURN(local, loadLocalChecked(h));
  if (!local.Sync.Pending) return {};
  // Only errors are passed on: a fenced or lost outcome still returns success, with the retry
  // recorded in the local state. The lease is released when held goes out of scope.
  MOLVEK_RETURN_IF_ERROR(publishPending(h, *local.Sync.Pending, *held.lease, false));
  return {};
}

base::Result<SyncPendingOperation> newPendingOperation(activeLease& lease, std::uint64_t generation, std::string kind,
                                                       const std::vector<SyncObject>& objects,
                                                       std::optional<std::string> control) {
  MOLVEK_ASSIGN_OR_RETURN(std::string token, lease.token());
  return SyncPendingOperation{.OpID = newUUID(),
                              .LeaseToken = std::move(token),
                              .Generation = generation,
                              .Kind = std::move(kind),
                              .Objects = canonicalSyncObjects(objects),
                              .Control = std::move(control)};
}

base::Result<SyncCommitResult> commitFresh(SyncTransport& h, const SyncPendingOperation& op, activeLease& lease) {
  MOLVEK_RETURN_IF_ERROR(persistPending(h, op));
  MOLVEK_ASSIGN_OR_RETURN(publishResult p, publishPending(h, op, lease, true));
  if (p.outcome == published::publishedFenced) return base::Unexpected(codeErr("MEMORY_SYNC_FENCED"));
  if (p.outcome == published::publishedLost) return base::Unexpected(codeErr(kLeaseLost));
  // Only a committed outcome gets this far, and it is the one for which publishPending fills in
  // the result.
  return std::move(*p.result);
}

base::Result<SyncSnapshot> bootstrapLocalSource(SyncTransport& h, const SyncLocalState& local,
                                                const SyncSnapshot& latest, activeLease& lease) {
  // Local objects are sent only to a peer that was never initialized and has neither objects nor
  // control. If the peer is initialized but empty, its empty snapshot replaces the local objects
  // instead.
  const bool seed = !local.Governance && !local.Objects.empty() && !latest.Initialized && latest.Objects.empty() &&
                    !latest.Control;
  if (!seed) {
    MOLVEK_RETURN_IF_ERROR(installRemote(h, latest, ""));
    return latest;
  }
  MOLVEK_ASSIGN_OR_RETURN(SyncPendingOperation op,
                          newPendingOperation(lease, latest.Generation, "replace", local.Objects, std::nullopt));
  MOLVEK_ASSIGN_OR_RETURN(SyncCommitResult committed, commitFresh(h, op, lease));
  return std::move(committed.Snapshot);
}

}  // namespace molvek::memory
