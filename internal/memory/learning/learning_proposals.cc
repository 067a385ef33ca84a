/*
 * Settles the owner's answers to pending proposals and takes committed ones back. learningRespond
 * and learningUndo share one course: hold the governor, read the candidate document, run a build
 * step inside the governed write, then store the candidate document. The build step (commitAnswer
 * or undoPlan) hands back a buildOutcome, whose fate picks the status and whose undo data becomes
 * the filed record. The memory write comes before the candidate store, so when that store fails
 * the memory change stands and the proposal or undo record is still on file for another try.
 */
#include "internal/memory/learning/learning_proposals.h"

#include <algorithm>
#include <utility>

#include "internal/memory/learning/learning_items.h"
#include "internal/memory/learning/learning_suppress.h"
#include "internal/memory/learning_governor.h"
#include "internal/memory/learning_text.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_write.h"

namespace molvek::memory {

namespace {

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// Wraps the release callback in a holder that callers keep as a local until they return, so the
// governor spans the load, the memory write and the candidate store.
base::Result<heldGovernor> takeGovernor(Manager& m, const learningHost& host) {
  MOLVEK_ASSIGN_OR_RETURN(governorRelease release, m.acquireGovernor(host));
  return heldGovernor(std::move(release));
}

// Validation comes first, so a malformed store ends here with its error and the host is not
// called. The revision must be the one loaded with the document; a different one on disk makes the
// host refuse.
base::Result<candidateDocument> storeValidated(scopedLearningHost& host, std::string_view revision,
                                               const memoryCandidateStore& store) {
  MOLVEK_RETURN_IF_ERROR(validate(store));
  return host.storeCandidates(revision, store);
}

// The count tells dropProposal whether anything changed and a store is needed at all.
std::size_t removePending(memoryCandidateStore& store, std::string_view proposal_id) {
  return std::erase_if(store.pending_proposals,
                       [&](const memoryPendingProposal& p) { return p.proposal.proposal_id == proposal_id; });
}

// These three answers leave the memory document alone; learningRespond settles them before it
// would start a governed write.
bool refusal(proposalChoice a) {
  return a == proposalChoice::kReject || a == proposalChoice::kSkip || a == proposalChoice::kKeepExisting;
}

// The governed write of the scope with a build step that reports what it decided.
base::Result<std::optional<SyncCommitResult>> governedWriteOf(Manager& m, scopedLearningHost& host,
                                                              const std::function<base::Result<buildOutcome>(const SyncSnapshot&)>& step,
                                                              buildOutcome& decided) {
  // SyncWrite takes back a plan and nothing else, so the fate and the undo data travel through the
  // decided reference.
  return SyncWrite(m, host.context(), host.scopeBinding(), {.AllowPaused = false},
                   [&](const SyncSnapshot& snapshot) -> base::Result<std::optional<SyncWritePlan>> {
                     // Overwrites the whole outcome, so if the step runs again on another snapshot
                     // the last verdict stands, with no leftovers from an earlier run.
                     MOLVEK_ASSIGN_OR_RETURN(decided, step(snapshot));
                     return decided.plan;
                   });
}

// Turns a finished item list into an outcome. A failure goes into error, and the empty outcome
// returned with it looks like kStale, so callers must check error first.
buildOutcome withItems(const SyncSnapshot& snapshot, const std::vector<memoryItem>& items, commitFate planned,
                       commitFate unchanged, std::optional<preparedUndo> undo, base::Status* error) {
  auto plan = publishItems(snapshot, items);
  if (!plan) {
    *error = base::Unexpected(plan.error());
    return {};
  }
  // The undo data is dropped here: where nothing is written there is no write to take back, and no
  // record gets filed.
  if (!*plan) return {.fate = unchanged};
  return {.plan = std::move(*plan), .fate = planned, .undo = std::move(undo)};
}

}  // namespace

// Folds a candidate into an existing item. The id, lineage, key and observed_at_ms are left as
// they are, so the item stays the same one to whatever refers to it by id.
void applyCandidateUpdate(memoryItem& item, const memoryCandidate& c, std::uint64_t now_ms) {
  // Read before the kind is overwritten below. A deadline carries over just when the item was a
  // state already.
  const std::optional<std::uint64_t> previous =
      item.kind == itemKind::kState ? item.stale_after_ms : std::optional<std::uint64_t>();
  item.kind = c.kind;
  item.value = c.value;
  item.statement = c.statement;
  // A candidate without project keys leaves the item's own list in place instead of widening it to
  // none.
  if (!c.applicability.project_keys.empty()) item.applicability.project_keys = c.applicability.project_keys;
  // Confidence does not fall: 0.5 updated by 0.9 gives 0.9, and 0.9 updated by 0.5 stays 0.9.
  item.confidence = std::max(item.confidence, c.confidence);
  item.updated_at_ms = now_ms;
  mergeProvenance(item.provenance, c.provenance);
  // Cleared first, so an item that stops being a state keeps no deadline.
  item.stale_after_ms.reset();
  if (item.kind == itemKind::kState) {
    // The candidate's own deadline wins, then the item's former one. An open-ended hint counts
    // from the first observation, not from now_ms; with none of the three the state has no
    // deadline.
    if (c.stale_after_ms) item.stale_after_ms = c.stale_after_ms;
    else if (previous) item.stale_after_ms = previous;
    else if (c.stale_hint == staleHint::kOpenEnded) item.stale_after_ms = satAddMS(c.first_observed_at_ms, kOpenEndedStateMS);
  }
}

std::optional<std::string> separateKey(const std::vector<memoryItem>& items, std::string_view base) {
  for (int n = 2; n <= 9999; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // Shortens the base rather than the suffix, which must stay whole to be unique. A base of 128
    // characters is cut to 126 for "_2" and to 125 for "_10".
    const std::string_view cut = base.substr(0, std::min(base.size(), 128 - suffix.size()));
    if (cut.empty()) return std::nullopt;
    std::string key = std::string(cut) + suffix;
    if (key.size() > 128) continue;
    // Compares with the finished key, after the cut, because two long bases can become equal once
    // shortened.
    if (std::none_of(items.begin(), items.end(), [&](const memoryItem& i) { return i.semantic_key == key; })) return key;
  }
  // With all the suffixes taken there is no key to offer; commitAnswer reports that as stale.
  return std::nullopt;
}

base::Result<std::optional<SyncWritePlan>> publishItems(const SyncSnapshot& snapshot, const std::vector<memoryItem>& items) {
  // Checks the whole list before looking at the snapshot, so a list over the limits is refused
  // even if it would change nothing.
  MOLVEK_RETURN_IF_ERROR(validateItemSet(items));
  MOLVEK_ASSIGN_OR_RETURN(std::optional<memoryItemSnapshot> current, parseItems(snapshot.Objects));
  // With no items object in the snapshot, an empty list counts as unchanged and creates none.
  // Emptying an existing non-empty object is a change and does give a plan.
  if (current ? rsSame(current->items, items) : items.empty()) return std::optional<SyncWritePlan>();
  MOLVEK_ASSIGN_OR_RETURN(SyncObject object, buildItemsObject(items));
  SyncWritePlan plan{.Kind = "replace", .Objects = {}, .Control = std::nullopt};
  // The plan lists the complete new object set, so objects of other kinds must be copied over or
  // the replace would lose them. They keep their order.
  for (const SyncObject& o : snapshot.Objects) {
    if (o.ObjectID != kItemsObjectID) plan.Objects.push_back(o);
  }
  plan.Objects.push_back(std::move(object));
  return std::optional<SyncWritePlan>(std::move(plan));
}

// Decides an answer against the snapshot at hand, which may have moved on since the proposal was
// made. A mismatch is an ordinary kStale outcome; errors are kept for a refusing guard, unreadable
// items or an invalid result.
base::Result<buildOutcome> commitAnswer(const SyncSnapshot& snapshot, const memoryPendingProposal& entry,
                                         proposalChoice answer, std::uint64_t now_ms, const learningGuard& guard) {
  MOLVEK_RETURN_IF_ERROR(guard(snapshot));
  MOLVEK_ASSIGN_OR_RETURN(std::vector<memoryItem> items, memoryItemsFromObjects(snapshot.Objects));
  const memoryProposal& p = entry.proposal;
  const memoryCandidate& c = entry.candidate;
  const buildOutcome stale{.fate = commitFate::kStale};
  // A pinned version demands that the item still exists with the same digest. If the proposal was
  // made over "water" and the item now holds "coffee", the digests differ and the answer is stale.
  if (entry.expected_item_version) {
    if (!p.existing) return stale;
    auto it = std::find_if(items.begin(), items.end(), [&](const memoryItem& i) { return i.id == p.existing->item_id; });
    if (it == items.end() || rsDigest(*it) != *entry.expected_item_version) return stale;
  }
  auto byKey = [&](std::string_view key) {
    return std::find_if(items.begin(), items.end(), [&](const memoryItem& i) { return i.semantic_key == key; });
  };
  std::optional<preparedUndo> undo;
  if ((answer == proposalChoice::kAccept && (p.op == proposalOp::kAdd || p.op == proposalOp::kUpdate)) ||
      (answer == proposalChoice::kReplace && p.op == proposalOp::kUpdate)) {
    // Replace also requires that the candidate's key still belongs to the very item the proposal
    // named; the same key on another id would overwrite something the owner was not shown.
    if (answer == proposalChoice::kReplace) {
      auto it = byKey(c.semantic_key);
      if (it == items.end() || !p.existing || it->id != p.existing->item_id) return stale;
    }
    // Edits items in place and prepares the undo. Accepting drink=coffee where drink=coffee stands
    // comes back as kInPlace, while drink=tea there is stale; both leave without a plan.
    autoCommitStep step = applyAutoCommitItem(items, entry, now_ms);
    if (step.fate != commitFate::kPlanned) return buildOutcome{.fate = step.fate};
    undo = std::move(step.undo);
  } else if (answer == proposalChoice::kAccept && p.op == proposalOp::kForget) {
    if (!p.existing) return stale;
    // An item already gone makes the forget stale. No undo is prepared on this branch, so a
    // committed forget reports a generation but no write that could be undone.
    if (std::erase_if(items, [&](const memoryItem& i) { return i.id == p.existing->item_id; }) == 0) return stale;
  } else if (answer == proposalChoice::kAddSeparate) {
    std::optional<std::string> key = separateKey(items, c.semantic_key);
    if (!key) return stale;
    // The copy gets the new key and the item under the old key stays untouched, so both values
    // live side by side.
    memoryCandidate copy = c;
    copy.semantic_key = std::move(*key);
    items.push_back(itemFromCandidate(copy, copy.value, copy.statement));
    // Taken from the item as pushed, so the recorded digest covers the suffixed key too.
    undo = undoForAdd(items.back());
  } else {
    // Reached by pairs with no meaning here, such as replace on an add or a forget.
    return stale;
  }
  base::Status error;
  buildOutcome out = withItems(snapshot, items, commitFate::kPlanned, commitFate::kInPlace, std::move(undo), &error);
  MOLVEK_RETURN_IF_ERROR(error);
  return out;
}

// Works on the store in memory; the caller has to save it. A deadline equal to now_ms has already
// passed: a suppression until 100 is dropped at 100 and kept at 99.
void purgeProposalState(memoryCandidateStore& store, std::uint64_t now_ms) {
  std::erase_if(store.suppressions, [&](const memoryProposalSuppression& s) { return suppressionLapsed(s, now_ms); });
  std::erase_if(store.pending_proposals,
                [&](const memoryPendingProposal& p) { return pendingProposalExpired(p, now_ms); });
  std::erase_if(store.undo_records, [&](const memoryProposalUndoRecord& u) { return undoRecordExpired(u, now_ms); });
}

// Takes the proposal off the list without touching the memory document. The caller must already
// hold the governor, since this reads and stores the candidate document without taking it.
base::Result<proposalRespondResult> dropProposal(scopedLearningHost& host, const memoryProposalRespondRequest& req) {
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, scopedDocument(host, req.scope_binding));
  // An id that is not on file causes no store, so the document and its revision stay as they were.
  if (removePending(doc.store, req.proposal_id) > 0) {
    MOLVEK_RETURN_IF_ERROR(storeValidated(host, doc.revision, doc.store));
  }
  return proposalRespondResult{.status = "stale"};
}

// Settles one answer from checks to bookkeeping. An error return leaves the proposal filed as far
// as this code stores anything, so the owner can answer again; a stale verdict removes it.
base::Result<proposalRespondResult> learningRespond(Manager& m, scopedLearningHost& host, SyncTransport& t,
                                                    const memoryProposalRespondRequest& req,
                                                    std::uint64_t current_generation, std::uint64_t now_ms,
                                                    const learningGuard& guard) {
  MOLVEK_RETURN_IF_ERROR(validate(req));
  MOLVEK_ASSIGN_OR_RETURN(heldGovernor held, takeGovernor(m, host));
  // Checked again after the governor, because waiting for it can outlast the caller.
  if (host.context().Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  MOLVEK_ASSIGN_OR_RETURN(bool enabled, t.Enabled());
  if (!enabled) return dropProposal(host, req);
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, scopedDocument(host, req.scope_binding));
  memoryCandidateStore store = doc.store;
  auto found = std::find_if(store.pending_proposals.begin(), store.pending_proposals.end(),
                            [&](const memoryPendingProposal& p) { return p.proposal.proposal_id == req.proposal_id; });
  const proposalRespondResult stale{.status = "stale"};
  if (found == store.pending_proposals.end()) return stale;
  // A copy, because the erasures from the store below would leave found dangling.
  const memoryPendingProposal entry = *found;
  const memoryProposal& p = entry.proposal;
  // The proposal must be unexpired, answered under its own generation, and that generation must
  // still be the scope's current one. Expiry is exclusive: an answer at exactly expires_at_ms is
  // too late.
  if (!(now_ms < p.expires_at_ms && req.authorization_generation == p.authorization_generation &&
        p.authorization_generation == current_generation)) {
    removePending(store, req.proposal_id);
    MOLVEK_RETURN_IF_ERROR(storeValidated(host, doc.revision, store));
    return stale;
  }
  // Comes after the expiry check, so an expired proposal is stale whatever the answer. A wrong
  // choice on a live one is an error and leaves it filed.
  if (std::find(p.choices.begin(), p.choices.end(), req.answer) == p.choices.end()) {
    return fail("MEMORY_LEARNING_INVALID_ANSWER");
  }
  if (refusal(req.answer)) {
    const memoryCandidate& c = entry.candidate;
    // Remembers the key with a digest of the value, so the same key with another value is a
    // different suppression entry.
    pushSuppression(store, c.semantic_key, valueDigest(c.value), satAddMS(now_ms, kRefusalSuppressionMS));
    // Removes candidates by key alone, even those with other values, as the owner has just refused
    // a change to that key.
    std::erase_if(store.candidates, [&](const memoryCandidate& x) { return x.semantic_key == c.semantic_key; });
    removePending(store, req.proposal_id);
    MOLVEK_RETURN_IF_ERROR(storeValidated(host, doc.revision, store));
    return proposalRespondResult{.status = "discarded"};
  }
  buildOutcome decided;
  // The entry is judged inside the write, against the snapshot the write starts from, and not
  // against one read earlier.
  auto written = governedWriteOf(
      m, host, [&](const SyncSnapshot& s) { return commitAnswer(s, entry, req.answer, now_ms, guard); }, decided);
  if (host.context().Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  if (!written) return base::Unexpected(written.error());
  std::optional<std::uint64_t> generation;
  // Stays empty when the build step gave no plan, which is how a stale or in-place answer ends
  // without a generation.
  if (*written) generation = (*written)->Snapshot.Generation;
  proposalRespondResult out;
  // Forgets have no undo and in-place answers no generation, so neither files a record. The reply
  // and the record share the write id, which the owner sends back to undo.
  if (decided.fate == commitFate::kPlanned && decided.undo && generation) {
    const preparedUndo& u = *decided.undo;
    out.committed_write = proposalCommittedWrite{
        .write_id = u.writeID, .item_id = u.itemID, .version = u.version, .op = u.op, .generation = *generation};
    insertUndoRecord(store, {.write_id = u.writeID,
                             .proposal_id = req.proposal_id,
                             .item_id = u.itemID,
                             .version = u.version,
                             .op = u.op,
                             .generation = *generation,
                             .created_at_ms = now_ms,
                             .pre_image = u.preImage});
  }
  // Stale answers are removed along with committed ones, since asking again would meet the same
  // mismatch.
  removePending(store, req.proposal_id);
  // If another writer changed the document meanwhile, this fails after the memory write went
  // through. Answering again then finds an add in place and clears the proposal.
  MOLVEK_RETURN_IF_ERROR(storeValidated(host, doc.revision, store));
  switch (decided.fate) {
    case commitFate::kPlanned:
      out.status = "committed";
      out.committed_generation = generation;
      return out;
    case commitFate::kInPlace:
      // Reported as committed without a generation or write, because the memory document was
      // already as asked.
      return proposalRespondResult{.status = "committed"};
    default:
      return stale;
  }
}

// Lists what can still be answered, oldest first. Expired entries are filtered from the reply but
// left in the store, so listing writes nothing.
base::Result<std::vector<memoryProposal>> learningListProposals(Manager& m, scopedLearningHost& host,
                                                                std::uint64_t now_ms) {
  MOLVEK_ASSIGN_OR_RETURN(heldGovernor held, takeGovernor(m, host));
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, host.loadCandidates());
  MOLVEK_RETURN_IF_ERROR(validate(doc.store));
  std::vector<memoryProposal> out;
  for (const memoryPendingProposal& p : doc.store.pending_proposals) {
    if (p.proposal.expires_at_ms > now_ms) out.push_back(p.proposal);
  }
  std::stable_sort(out.begin(), out.end(), [](const memoryProposal& a, const memoryProposal& b) {
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
    // The id settles equal creation times, which keeps the order the same however the store
    // arranges the entries.
    return a.proposal_id < b.proposal_id;
  });
  return out;
}

// ---- Undo --------------------------------------------------------------------------------

preparedUndo undoForAdd(const memoryItem& item) {
  // Call it on the item in its final form: undoPlan compares this digest with the stored item, and
  // a later edit would make the undo stale. No pre-image is needed, since undoing an add is a
  // removal.
  return {.writeID = newUUID(), .itemID = item.id, .version = rsDigest(item), .op = writeOp::kAdd, .preImage = {}};
}

void insertUndoRecord(memoryCandidateStore& store, memoryProposalUndoRecord record) {
  // Age is measured against the new record's own time, not the clock. It runs before the record is
  // moved away below.
  std::erase_if(store.undo_records, [&](const memoryProposalUndoRecord& u) {
    return record.created_at_ms >= satAddMS(u.created_at_ms, kUndoTTLMS);
  });
  pushUndoRecord(store, std::move(record));
}

// Builds the reverse of one write, or finds that it no longer applies. Like commitAnswer it can be
// run by itself on any snapshot.
base::Result<buildOutcome> undoPlan(const SyncSnapshot& snapshot, const memoryProposalUndoRecord& record,
                                    const learningGuard& guard) {
  MOLVEK_RETURN_IF_ERROR(guard(snapshot));
  MOLVEK_ASSIGN_OR_RETURN(std::vector<memoryItem> items, memoryItemsFromObjects(snapshot.Objects));
  auto it = std::find_if(items.begin(), items.end(), [&](const memoryItem& i) { return i.id == record.item_id; });
  // An item edited or removed since the write is left alone, so an undo does not wipe out later
  // changes.
  if (it == items.end() || rsDigest(*it) != record.version) return buildOutcome{.fate = commitFate::kStale};
  if (record.op == writeOp::kAdd) {
    items.erase(it);
  } else {
    // The id check keeps a foreign pre-image from replacing this item and giving the list a
    // different identity in its place.
    if (!record.pre_image || record.pre_image->id != record.item_id) return buildOutcome{.fate = commitFate::kUndoImpossible};
    *it = *record.pre_image;
  }
  base::Status error;
  // An undo that would leave the list as it is counts as stale, so "undone" is not claimed for a
  // write that did not happen.
  buildOutcome out = withItems(snapshot, items, commitFate::kUndone, commitFate::kStale, std::nullopt, &error);
  MOLVEK_RETURN_IF_ERROR(error);
  return out;
}

// Finds the record by both ids, writes the reverse and then drops the record, so that a repeated
// request gets "not_found".
base::Result<proposalUndoResult> learningUndo(Manager& m, scopedLearningHost& host,
                                              const memoryProposalUndoRequest& req, std::uint64_t now_ms,
                                              const learningGuard& guard) {
  MOLVEK_RETURN_IF_ERROR(validate(req));
  MOLVEK_ASSIGN_OR_RETURN(heldGovernor held, takeGovernor(m, host));
  if (host.context().Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, scopedDocument(host, req.scope_binding));
  memoryCandidateStore store = doc.store;
  // Expired records go before the search and cannot be matched. The flag remembers that the store
  // changed, so the exits that find nothing to undo still save it.
  const bool dropped =
      std::erase_if(store.undo_records, [&](const memoryProposalUndoRecord& u) { return undoRecordExpired(u, now_ms); }) > 0;
  auto found = std::find_if(store.undo_records.begin(), store.undo_records.end(), [&](const memoryProposalUndoRecord& u) {
    return u.proposal_id == req.proposal_id && u.write_id == req.write_id;
  });
  if (found == store.undo_records.end()) {
    if (dropped) MOLVEK_RETURN_IF_ERROR(storeValidated(host, doc.revision, store));
    return proposalUndoResult{.status = "not_found"};
  }
  // Copied because the erase further down invalidates found, and its write id is needed for that
  // very erase.
  const memoryProposalUndoRecord record = *found;
  buildOutcome decided;
  auto written = governedWriteOf(m, host, [&](const SyncSnapshot& s) { return undoPlan(s, record, guard); }, decided);
  if (host.context().Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  if (!written) return base::Unexpected(written.error());
  if (decided.fate == commitFate::kStale) {
    // The record itself stays filed after a stale undo; the store is saved just for the expired
    // ones dropped above.
    if (dropped) MOLVEK_RETURN_IF_ERROR(storeValidated(host, doc.revision, store));
    return proposalUndoResult{.status = "stale"};
  }
  // Also reached by an impossible undo: its record can do no good later, so it is removed and the
  // owner is told "not_found".
  std::erase_if(store.undo_records, [&](const memoryProposalUndoRecord& u) { return u.write_id == record.write_id; });
  MOLVEK_RETURN_IF_ERROR(storeValidated(host, doc.revision, store));
  if (decided.fate == commitFate::kUndoImpossible) return proposalUndoResult{.status = "not_found"};
  proposalUndoResult out{.status = "undone"};
  if (*written) out.committed_generation = (*written)->Snapshot.Generation;
  return out;
}

}  // namespace molvek::memory
