#include "internal/memory/learning/learning_capture.h"

#include <algorithm>
#include <utility>

#include "internal/memory/context_item.h"
#include "internal/memory/learning/learning_intake.h"
#include "internal/memory/learning/learning_items.h"
#include "internal/memory/learning/learning_proposals.h"
#include "internal/memory/learning/learning_propose.h"
#include "internal/memory/learning/learning_suppress.h"
#include "internal/memory/learning_governor.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

std::string modeOf(std::string_view trimmed) { return trimmed == "confirm" ? "confirm" : "auto"; }

// The memory did not move while the model was consulted: the same objects in the same order
// and the same governance marker.
bool sameLocal(const SyncLocalState& a, const SyncLocalState& b) {
  return a.Objects == b.Objects && a.Governance == b.Governance;
}

// The extraction's reading of the answer; false when it is no extraction.
bool readExtraction(std::string_view answer, learningExtraction& out) {
  auto [value, found] = parseModelJSON(answer);
  return found && static_cast<bool>(rsDecode(value, out));
}

}  // namespace

std::string resolveLearningMode(Manager& m, std::string_view scope_binding,
                                const std::optional<std::string>& request_mode, std::string_view context_mode) {
  if (request_mode) {
    const std::string t = caTrim(*request_mode);
    if (!t.empty()) return modeOf(t);
  }
  const std::string t = caTrim(context_mode);
  if (!t.empty()) return modeOf(t);
  return Manager::LearningMode(&m, scope_binding);
}

base::Result<captureResponse> learningCapture(Manager& m, scopedLearningHost& host, SyncTransport& t,
                                              const memoryLearningCaptureRequest& req, const proposalContext& ctx) {
  MOLVEK_RETURN_IF_ERROR(validate(req));
  MOLVEK_ASSIGN_OR_RETURN(governorRelease release, m.acquireGovernor(host));
  const heldGovernor held(std::move(release));
  const base::Context& rc = host.context();
  if (rc.Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  MOLVEK_ASSIGN_OR_RETURN(bool enabled, host.enabled());
  if (!enabled) return captureResponse{.outcome = "disabled", .status = "disabled", .task_id = req.task_id};
  if (rc.Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");

  const std::uint64_t now = req.observed_at_ms;
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, scopedDocument(host, req.scope_binding));
  memoryCandidateStore store = std::move(doc.store);
  purgeProposalState(store, now);
  captureResult result;
  result.expired_candidates =
      std::erase_if(store.candidates, [&](const memoryCandidate& c) { return implicitCandidateStale(c, now); });

  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState before, t.LoadLocal());
  MOLVEK_ASSIGN_OR_RETURN(std::vector<memoryItem> items, memoryItemsFromObjects(before.Objects));
  std::vector<memoryItem> current_items;
  for (const memoryItem& i : items) {
    if (!itemExpired(i, now) && appliesToCurrentProjects(i.applicability.project_keys, req.current_project_keys)) {
      current_items.push_back(i);
    }
  }
  std::vector<memoryCandidate> current_candidates;
  for (const memoryCandidate& c : store.candidates) {
    if (appliesToCurrentProjects(c.applicability.project_keys, req.current_project_keys)) current_candidates.push_back(c);
  }
  const std::string prompt = buildExtractionPrompt(req, current_items, current_candidates);
  auto answer = completeLearningModel(host, modelPurpose::kExtract, prompt, kExtractionTokens);
  if (!answer) {
    MOLVEK_RETURN_IF_ERROR(persistToolOriginatedProposals(host, doc.revision, store, items, req, ctx));
    return base::Unexpected(answer.error());
  }
  if (rc.Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  learningExtraction extraction;
  if (!readExtraction(answer->text, extraction)) {
    MOLVEK_RETURN_IF_ERROR(persistToolOriginatedProposals(host, doc.revision, store, items, req, ctx));
    return fail("MEMORY_LEARNING_EXTRACTION_INVALID");
  }

  const intakeStats intake = intakeCandidates(store, req, extraction.candidates, items);
  result.captured_candidates = intake.captured;
  result.rejected_candidates = intake.rejected;
  dropContradictedImplicit(store);
  result.eligible_candidates = regate(store, req.current_project_keys);
  MOLVEK_RETURN_IF_ERROR(validate(store));
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument gated, host.storeCandidates(doc.revision, store));

  const bool automatic = resolveLearningMode(m, req.scope_binding, req.learning_mode, ctx.learningMode) == "auto";
  MOLVEK_ASSIGN_OR_RETURN(proposalStats stats, buildProposals(host, store, items, req, ctx, automatic));
  result.consolidations = stats.consolidations;
  result.noop = stats.noop;
  result.held = stats.held;
  result.rejected_candidates += stats.rejected;
  result.promoted += stats.promoted;
  if (stats.committedGeneration) result.committed_generation = stats.committedGeneration;
  result.proposed = stats.proposals.size();
  if (rc.Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");

  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState after, t.LoadLocal());
  if (!sameLocal(before, after)) return fail("MEMORY_LEARNING_REVISION_CONFLICT");
  MOLVEK_ASSIGN_OR_RETURN(bool still_enabled, host.enabled());
  if (!still_enabled) return fail("MEMORY_LEARNING_DISABLED");

  std::vector<memoryProposalUndoRecord> undo_records;
  if (!stats.autoCommits.empty()) {
    const std::shared_ptr<Governance> gov = m.govFor(ctx.lane);
    const std::string scope = req.scope_binding;
    auto still_authorised = [&]() -> base::Status {
      if (!ctx.runID.empty()) MOLVEK_RETURN_IF_ERROR(gov->validateLearningRun(scope, ctx.runID));
      if (gov->currentGeneration(scope) != ctx.authorizationGeneration) return fail("MEMORY_CONTEXT_CHANGED");
      return base::OkStatus();
    };
    MOLVEK_RETURN_IF_ERROR(still_authorised());
    const learningGuard sync_guard = learningSyncGuardForGov(gov, t, scope);
    const learningGuard guard = [&](const SyncSnapshot& snapshot) -> base::Status {
      MOLVEK_RETURN_IF_ERROR(sync_guard(snapshot));
      return still_authorised();
    };
    MOLVEK_ASSIGN_OR_RETURN(autoCommitOutcome committed,
                            autoCommitProposals(m, host, t, store, stats.autoCommits, now, guard));
    result.promoted += committed.written;
    result.noop += committed.idempotent;
    if (committed.generation) result.committed_generation = committed.generation;
    undo_records = std::move(committed.undoRecords);
  }
  const bool pending_left = std::any_of(store.candidates.begin(), store.candidates.end(), [](const memoryCandidate& c) {
    return c.lifecycle == candidateLifecycle::kPending;
  });
  MOLVEK_RETURN_IF_ERROR(storeWithUndoRecords(host, gated.revision, store, undo_records, now));

  const captureResult& r = result;
  const bool found = r.captured_candidates || r.eligible_candidates || r.expired_candidates || r.rejected_candidates ||
                     r.proposed || r.consolidations || r.noop || r.held || r.promoted;
  captureResponse out{.outcome = found ? "captured" : "no_candidates", .result = result, .task_id = req.task_id,
                      .proposals = std::move(stats.proposals)};
  if (r.proposed) out.status = "proposed";
  else if (r.promoted && r.committed_generation) out.status = "committed";
  else if (r.held || pending_left) out.status = "held";
  else out.status = "noop";
  return out;
}

std::string captureResponseJSON(const captureResponse& r) { return rsPlain(r); }
base::Result<std::string> captureResponseText(const captureResponse& r) { return rsSorted(r); }

}  // namespace molvek::memory
