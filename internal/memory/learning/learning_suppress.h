// Suppression by semantic key, the bounded pending list and implicit holds of a candidate
// store, proposal building from eligible candidates, and the automatic commit of proposals
// through one governed sync write. Everything but learningSuppress runs while the caller holds
// the scope's learning governor and works on the caller's copy of the store.
//
//   MOLVEK_ASSIGN_OR_RETURN(proposalStats stats, buildProposals(host, store, items, req, ctx, automatic));
//   MOLVEK_ASSIGN_OR_RETURN(autoCommitOutcome out,
//                           autoCommitProposals(m, host, host.sync(), store, stats.autoCommits, now, guard));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/memory/learning/learning_plan.h"
#include "internal/memory/learning/learning_proposals.h"
#include "internal/memory/learning/learning_propose.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/learning_records.h"

namespace molvek::memory {

class Manager;

// The answer of an automatic commit whose write went through but whose undo records could
// not be kept in the candidate store: the memory changed, and the change cannot be undone.
inline constexpr std::string_view kUndoUnavailableCode = "MEMORY_LEARNING_UNDO_UNAVAILABLE";

struct autoCommitOutcome {
  std::uint64_t written = 0;
  std::uint64_t idempotent = 0;
  std::optional<std::uint64_t> generation;  // present when a write was committed
  std::vector<memoryItem> beforeItems;
  std::vector<memoryItem> afterItems;
  std::vector<memoryProposalUndoRecord> undoRecords;  // one per written proposal, in commit order
};

// One proposal against the items of the snapshot being written.
struct autoCommitStep {
  commitFate fate = commitFate::kStale;  // kStale, kPlanned (written) or kInPlace
  std::optional<preparedUndo> undo;
};

// Removes the candidates and pending proposals of the request's keys and stores the document
// when something went; answers the number of candidates removed.
base::Result<suppressResult> learningSuppress(Manager& m, scopedLearningHost& host,
                                              const memoryLearningSuppressRequest& req);

// Replaces a pending proposal of the same id or item key, then drops the oldest past 32.
void insertPending(memoryCandidateStore& store, memoryPendingProposal p);
// Appends the candidate unless its key is stored; at 128 candidates only after evicting the
// weakest implicit candidate of the same project keys (else nothing is recorded).
void recordImplicitHold(memoryCandidateStore& store, const memoryCandidate& c);

base::Result<proposalStats> buildProposals(scopedLearningHost& host, memoryCandidateStore& store,
                                           const std::vector<memoryItem>& items,
                                           const memoryLearningCaptureRequest& req, const proposalContext& ctx,
                                           bool automatic);

// items grows by an added item or has the updated item changed in place.
autoCommitStep applyAutoCommitItem(std::vector<memoryItem>& items, const memoryPendingProposal& p, std::uint64_t now_ms);

// Commits the proposals in one sync write of the scope (the guard runs on the snapshot first)
// and files one undo record per written proposal into store.
base::Result<autoCommitOutcome> autoCommitProposals(Manager& m, scopedLearningHost& host, SyncTransport& t,
                                                    memoryCandidateStore& store,
                                                    const std::vector<memoryPendingProposal>& proposals,
                                                    std::uint64_t now_ms, const learningGuard& guard);

// Stores store (which holds the undo records of a commit that wrote) against revision; when
// that fails, files the records into the freshly loaded document instead. When neither works
// the failure is logged and answered as kUndoUnavailableCode.
base::Result<candidateDocument> storeWithUndoRecords(scopedLearningHost& host, std::string_view revision,
                                                     const memoryCandidateStore& store,
                                                     const std::vector<memoryProposalUndoRecord>& records,
                                                     std::uint64_t now_ms);

}  // namespace molvek::memory
