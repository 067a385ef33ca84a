/*
 * Moves learned facts from candidates to pending proposals and on into the shared memory items,
 * and removes them by semantic key on request. buildProposals and autoCommitProposals change a
 * candidate store that the caller owns and do not save it themselves. storeWithUndoRecords saves
 * such a store, falling back to saving the undo records alone. learningSuppress instead runs its
 * own load, edit and store cycle under the governor. Saves pass the revision that was loaded, and
 * candidates, proposals and items are matched by semantic key.
 */
#include "internal/memory/learning/learning_suppress.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/logging/logger.h"
#include "internal/memory/learning/learning_intake.h"
#include "internal/memory/learning/learning_items.h"
#include "internal/memory/learning_governor.h"
#include "internal/memory/learning_text.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_records.h"
#include "internal/memory/sync_write.h"

namespace molvek::memory {

namespace {

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// An unknown id changes nothing. The erase shifts elements, so no caller may be iterating
// store.candidates, and candidate_id must not view a string held inside that vector.
void removeCandidate(memoryCandidateStore& store, std::string_view candidate_id) {
  std::erase_if(store.candidates, [&](const memoryCandidate& c) { return c.candidate_id == candidate_id; });
}

// The run's own tool calls already cover an explicit fact the extractor found in the same task.
bool coveredByToolCalls(const memoryCandidate& c, const memoryLearningCaptureRequest& req, const proposalContext& ctx) {
  if (ctx.toolRequests.empty() || c.origin != learningOrigin::kExtractor) return false;
  // Facts of any other signal class are not treated as covered, even when the same task made tool
  // calls.
  if (c.signal_class != signalClass::kExplicit && c.signal_class != signalClass::kCorrection) return false;
  return std::find(c.observed_task_ids.begin(), c.observed_task_ids.end(), req.task_id) != c.observed_task_ids.end();
}

// A no-op carries neither a candidate nor a pending proposal, so it leaves the switch and shares
// the final return.
toolPlan fromRelationPlan(proposalPlan p) {
  switch (p.kind) {
    case proposalPlan::Kind::kHold:
      return {.kind = toolPlan::Kind::kHold, .reason = "MEMORY_PROPOSE_UNCERTAIN", .candidate = std::move(p.candidate)};
    case proposalPlan::Kind::kPropose:
      return {.kind = toolPlan::Kind::kPropose, .pending = std::move(p.pending)};
    case proposalPlan::Kind::kNoop:
      break;
  }
  return {.kind = toolPlan::Kind::kNoop};
}

}  // namespace

base::Result<suppressResult> learningSuppress(Manager& m, scopedLearningHost& host,
                                              const memoryLearningSuppressRequest& req) {
  MOLVEK_RETURN_IF_ERROR(validate(req));
  // The release handle sits in a local until the function returns, so the load, the edit and the
  // store all fall within one hold.
  MOLVEK_ASSIGN_OR_RETURN(governorRelease release, m.acquireGovernor(host));
  const heldGovernor held(std::move(release));
  if (host.context().Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, host.loadCandidates());
  MOLVEK_RETURN_IF_ERROR(validate(doc.store));
  // The set holds views into req.semantic_keys, so the request must outlive it. Duplicate keys
  // collapse into one.
  const std::unordered_set<std::string_view> keys(req.semantic_keys.begin(), req.semantic_keys.end());
  memoryCandidateStore store = doc.store;
  const std::size_t candidates = std::erase_if(
      store.candidates, [&](const memoryCandidate& c) { return keys.contains(c.semantic_key); });
  const std::size_t pending = std::erase_if(store.pending_proposals, [&](const memoryPendingProposal& p) {
    return keys.contains(p.proposal.item.semantic_key);
  });
  // With no match nothing is written and the stored revision stays as it is. Removing only a
  // pending proposal still triggers the store, although the returned count covers candidates
  // alone.
  if (candidates + pending > 0) {
    MOLVEK_RETURN_IF_ERROR(validate(store));
    MOLVEK_RETURN_IF_ERROR(host.storeCandidates(doc.revision, store));
  }
  return suppressResult{.suppressed = candidates};
}

void insertPending(memoryCandidateStore& store, memoryPendingProposal p) { pushPendingProposal(store, std::move(p)); }

// The first candidate held for a semantic key wins: a later one with the same key is dropped even
// if its value differs.
void recordImplicitHold(memoryCandidateStore& store, const memoryCandidate& c) {
  if (std::any_of(store.candidates.begin(), store.candidates.end(),
                  [&](const memoryCandidate& x) { return x.semantic_key == c.semantic_key; })) {
    return;
  }
  // Eviction is tried only when the list is full. If it reports failure the new candidate is
  // dropped, so this function does not push onto a full list without an eviction.
  if (store.candidates.size() >= kMaxCandidates && !evictWeakestImplicit(store, c.applicability.project_keys)) return;
  store.candidates.push_back(c);
}

// Works on eligible candidates first and on the run's tool requests last. An error or cancellation
// midway returns at once, leaving store with the removals and proposals made so far.
base::Result<proposalStats> buildProposals(scopedLearningHost& host, memoryCandidateStore& store,
                                           const std::vector<memoryItem>& items,
                                           const memoryLearningCaptureRequest& req, const proposalContext& ctx,
                                           bool automatic) {
  const std::uint64_t now = req.observed_at_ms;
  std::vector<memoryCandidate> eligible;
  // Eligible candidates are copied because the loop below erases from store.candidates, which
  // would invalidate references into it.
  for (const memoryCandidate& c : store.candidates) {
    if (c.lifecycle == candidateLifecycle::kEligible &&
        appliesToCurrentProjects(c.applicability.project_keys, req.current_project_keys)) {
      eligible.push_back(c);
    }
  }
  std::stable_sort(eligible.begin(), eligible.end(), [](const memoryCandidate& a, const memoryCandidate& b) {
    const int ra = signalRank(a.signal_class), rb = signalRank(b.signal_class);
    // Lower rank goes first and equal ranks fall back to the key, so the order does not depend on
    // storage order. For instance, ranks 1, 0, 0 with keys a, c, b are handled as b, c, a.
    return ra != rb ? ra < rb : a.semantic_key < b.semantic_key;
  });
  proposalStats stats;
  std::vector<std::string> created;
  std::optional<std::string> owner;  // joined once, on the first model call
  std::optional<ownerTurnText> turn;  // made once, when the first plan needs it
  for (const memoryCandidate& c : eligible) {
    // These checks come before the model call, so a candidate that matches any of them costs no
    // consolidation. It leaves the store and counts as a no-op.
    if (coveredByToolCalls(c, req, ctx) || exactFact(c, items, now) || suppressionActive(store, c.semantic_key, c.value, now)) {
      ++stats.noop;
      removeCandidate(store, c.candidate_id);
      continue;
    }
    if (!owner) owner = joinTranscript(req, {transcriptRole::kUser});
    MOLVEK_ASSIGN_OR_RETURN(learningModelRequest relation, relationRequest(c, items, *owner, now));
    MOLVEK_ASSIGN_OR_RETURN(learningModelResponse answer,
                            completeLearningModel(host, relation.purpose, relation.prompt, relation.max_tokens));
    // Checked before the answer is used, so a cancelled run does not act on this candidate.
    if (host.context().Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
    ++stats.consolidations;
    MOLVEK_ASSIGN_OR_RETURN(proposalPlan decided, relationPlan(c, answer.text, items, req, ctx, ""));
    toolPlan plan = suppressBoundPlan(fromRelationPlan(std::move(decided)), store, now);
    // A held candidate stays in the store and can be considered again by a later run; the other
    // outcomes use it up.
    if (plan.kind != toolPlan::Kind::kHold) removeCandidate(store, c.candidate_id);
    if (!turn) turn = ownerTurnOf(req, &items);
    stats.applyToolPlan(created, store, plan, automatic, *turn);
  }
  MOLVEK_RETURN_IF_ERROR(applyToolRequests(stats, created, store, items, req, ctx, automatic));
  // Proposals are looked up again by id after the tool requests have run, so the result shows
  // their final stored form and omits ids that are no longer pending.
  for (const std::string& id : created) {
    auto it = std::find_if(store.pending_proposals.begin(), store.pending_proposals.end(),
                           [&](const memoryPendingProposal& p) { return p.proposal.proposal_id == id; });
    if (it != store.pending_proposals.end()) stats.proposals.push_back(it->proposal);
  }
  return stats;
}

// Applies one proposal to items in place. Every stale return happens before items is touched, and
// only a planned step carries undo data.
autoCommitStep applyAutoCommitItem(std::vector<memoryItem>& items, const memoryPendingProposal& p, std::uint64_t now_ms) {
  const autoCommitStep stale{};
  const memoryCandidate& c = p.candidate;
  if (p.expected_item_version) {
    if (!p.proposal.existing) return stale;
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const memoryItem& i) { return i.id == p.proposal.existing->item_id; });
    // The digest ties the proposal to the exact item it was made against. If that item has since
    // been deleted or changed, the step is stale instead of overwriting the newer state.
    if (it == items.end() || rsDigest(*it) != *p.expected_item_version) return stale;
  }
  auto byKey = std::find_if(items.begin(), items.end(), [&](const memoryItem& i) { return i.semantic_key == c.semantic_key; });
  switch (p.proposal.op) {
    case proposalOp::kAdd:
      // The same fact told again in other letter case is the fact already held.
      if (byKey != items.end()) {
        // A different value under the same key makes the add stale, so an add does not replace an
        // existing item.
        const bool same = byKey->value == c.value || valueDigest(byKey->value) == valueDigest(c.value);
        return {.fate = same ? commitFate::kInPlace : commitFate::kStale};
      }
      items.push_back(itemFromCandidate(c, c.value, c.statement));
      return {.fate = commitFate::kPlanned, .undo = undoForAdd(items.back())};
    case proposalOp::kUpdate: {
      if (byKey == items.end()) return stale;
      // All four fields must match to skip the write. If only the stale-after time differs, the
      // item is still updated.
      if (byKey->value == c.value && byKey->kind == c.kind &&
          byKey->applicability.project_keys == c.applicability.project_keys &&
          byKey->stale_after_ms == candidateStaleAfter(c)) {
        return {.fate = commitFate::kInPlace};
      }
      // The copy must be taken before the update, which modifies the item through the iterator.
      // The undo then pairs the old content with the digest of the new, so version identifies the
      // state that the undo would reverse.
      memoryItem pre = *byKey;
      applyCandidateUpdate(*byKey, c, now_ms);
      return {.fate = commitFate::kPlanned,
              .undo = preparedUndo{.writeID = newUUID(), .itemID = byKey->id, .version = rsDigest(*byKey),
                                   .op = writeOp::kUpdate, .preImage = std::move(pre)}};
    }
    case proposalOp::kForget:
      break;
  }
  return stale;
}

// Commits all the proposals in one write or none of them. Each is applied to the items as left by
// those before it, so order matters: if the third of three is stale, the first two are discarded
// with it.
base::Result<autoCommitOutcome> autoCommitProposals(Manager& m, scopedLearningHost& host, SyncTransport& t,
                                                    memoryCandidateStore& store,
                                                    const std::vector<memoryPendingProposal>& proposals,
                                                    std::uint64_t now_ms, const learningGuard& guard) {
  autoCommitOutcome out;
  std::vector<std::pair<std::string, preparedUndo>> remembered;
  bool stale = false;
  auto written = write(m, t, {}, [&](const SyncSnapshot& snapshot) -> base::Result<std::optional<SyncWritePlan>> {
    // Results are reset on entry, so if write runs the callback again on another snapshot, counts
    // and undo data from the earlier attempt do not add up.
    out = {};
    remembered.clear();
    stale = false;
    MOLVEK_RETURN_IF_ERROR(guard(snapshot));
    MOLVEK_ASSIGN_OR_RETURN(std::vector<memoryItem> items, memoryItemsFromObjects(snapshot.Objects));
    out.beforeItems = items;
    for (const memoryPendingProposal& p : proposals) {
      if (!canAutoCommitProposal(&p)) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
      autoCommitStep step = applyAutoCommitItem(items, p, now_ms);
      switch (step.fate) {
        case commitFate::kPlanned:
          ++out.written;
          if (step.undo) remembered.emplace_back(p.proposal.proposal_id, std::move(*step.undo));
          break;
        case commitFate::kInPlace:
          ++out.idempotent;
          break;
        default:
          stale = true;
          return std::optional<SyncWritePlan>();
      }
    }
    out.afterItems = items;
    return publishItems(snapshot, items);
  });
  if (host.context().Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  if (!written) return base::Unexpected(written.error());
  // Must come before the empty-result check: a stale batch also ends without a plan and would
  // otherwise look like a success with nothing to write.
  if (stale) return fail("MEMORY_LEARNING_REVISION_CONFLICT");
  // No generation is set here, which tells the caller that no new snapshot was published.
  if (!*written) return out;
  out.generation = (*written)->Snapshot.Generation;
  for (auto& [proposal_id, u] : remembered) {
    memoryProposalUndoRecord record{.write_id = u.writeID,
                                    .proposal_id = proposal_id,
                                    .item_id = u.itemID,
                                    .version = u.version,
                                    .op = u.op,
                                    .generation = *out.generation,
                                    .created_at_ms = now_ms,
                                    .pre_image = std::move(u.preImage)};
    // Records are built only after the write because they need its generation. The store gets its
    // entry before the record is moved into the outcome, which hands the caller the same records
    // for storeWithUndoRecords.
    insertUndoRecord(store, record);
    out.undoRecords.push_back(std::move(record));
  }
  return out;
}

base::Result<candidateDocument> storeWithUndoRecords(scopedLearningHost& host, std::string_view revision,
                                                     const memoryCandidateStore& store,
                                                     const std::vector<memoryProposalUndoRecord>& records,
                                                     std::uint64_t now_ms) {
  base::Status first = validate(store);
  if (first) {
    auto stored = host.storeCandidates(revision, store);
    if (stored) return stored;
    first = base::Unexpected(stored.error());
  }
  // Without undo records nothing needs rescuing, so the validation or store error goes straight
  // back.
  if (records.empty()) return base::Unexpected(first.error());
  // The memory already holds the change: its undo records must survive even when the rest of
  // the store cannot be kept, so they are filed into what is stored now.
  base::Status refiled = [&]() -> base::Status {
    // The document is loaded afresh to get its current content and revision, since the caller's
    // store or revision has just been refused.
    MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, scopedDocument(host, host.scopeBinding()));
    // Purging before the inserts means this pass cannot drop the records being rescued.
    purgeProposalState(doc.store, now_ms);
    for (const memoryProposalUndoRecord& r : records) insertUndoRecord(doc.store, r);
    MOLVEK_RETURN_IF_ERROR(validate(doc.store));
    MOLVEK_RETURN_IF_ERROR(host.storeCandidates(doc.revision, doc.store));
    return base::OkStatus();
  }();
  // The first error is returned even when refiling worked, because the caller's other store
  // changes were not saved.
  if (refiled) return base::Unexpected(first.error());
  std::vector<std::string> writes;
  for (const memoryProposalUndoRecord& r : records) writes.push_back(r.write_id);
  // Neither attempt kept the undo records, so the write ids are logged along with both errors to
  // show which changes are affected.
  logging::Default().Warn("memory.learning.undo_unavailable", "code", std::string(kUndoUnavailableCode), "store_error",
                          first.error().Message(), "refile_error", refiled.error().Message(), "write_ids",
                          base::JoinStrings(writes, ","));
  return fail(kUndoUnavailableCode);
}

}  // namespace molvek::memory
