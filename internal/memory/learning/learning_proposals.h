// The owner's answers to pending proposals and the undo of committed ones. The memory
// document changes only through the governed sync write, whose build step (commitAnswer,
// undoPlan) works on the peer's latest snapshot; the candidate store changes only through
// storeCandidates with the revision read at the start, under the scope's learning governor.
//
//   auto r = learningRespond(m, host, host.sync(), req, gov.currentGeneration(scope), now,
//                            learningSyncGuard(m, host.sync(), scope));
//   auto u = learningUndo(m, host, undo_req, now, guard);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

class Manager;

// A refusal suppresses the same key and value this long.
inline constexpr std::uint64_t kRefusalSuppressionMS = 2'592'000'000;

// What a build step found: nothing to write (the answer is stale), a plan, the change
// already in place, undone, or an undo that cannot be done.
enum class commitFate { kStale = 0, kPlanned = 1, kInPlace = 2, kUndone = 3, kUndoImpossible = 4 };

// The undo of a write, before it is filed.
struct preparedUndo {
  std::string writeID;
  std::string itemID;
  std::string version;
  writeOp op = writeOp::kAdd;
  std::optional<memoryItem> preImage;
};

struct buildOutcome {
  std::optional<SyncWritePlan> plan;
  commitFate fate = commitFate::kStale;
  std::optional<preparedUndo> undo;
};

void applyCandidateUpdate(memoryItem& item, const memoryCandidate& c, std::uint64_t now_ms);
// The base key with the first free suffix "_2" to "_9999" among the items' keys, cut so the
// key stays within 128 characters.
std::optional<std::string> separateKey(const std::vector<memoryItem>& items, std::string_view base);
// A replace plan that puts the items object last, or none when the items are already there.
base::Result<std::optional<SyncWritePlan>> publishItems(const SyncSnapshot& snapshot, const std::vector<memoryItem>& items);
base::Result<buildOutcome> commitAnswer(const SyncSnapshot& snapshot, const memoryPendingProposal& entry,
                                         proposalChoice answer, std::uint64_t now_ms, const learningGuard& guard);
// Drops lapsed suppressions, expired pending proposals and expired undo records.
void purgeProposalState(memoryCandidateStore& store, std::uint64_t now_ms);

base::Result<proposalRespondResult> learningRespond(Manager& m, scopedLearningHost& host, SyncTransport& t,
                                                    const memoryProposalRespondRequest& req,
                                                    std::uint64_t current_generation, std::uint64_t now_ms,
                                                    const learningGuard& guard);
// Waits for the governor as long as the host's context lasts, so a listing cannot hang
// behind a capture's model calls once its caller has gone.
base::Result<std::vector<memoryProposal>> learningListProposals(Manager& m, scopedLearningHost& host,
                                                                std::uint64_t now_ms);
base::Result<proposalRespondResult> dropProposal(scopedLearningHost& host,
                                                 const memoryProposalRespondRequest& req);

// ---- Undo --------------------------------------------------------------------------------

preparedUndo undoForAdd(const memoryItem& item);
// Files the record: drops records a week older than it and any with its write id, appends
// it, and keeps the newest 32.
void insertUndoRecord(memoryCandidateStore& store, memoryProposalUndoRecord record);
base::Result<buildOutcome> undoPlan(const SyncSnapshot& snapshot, const memoryProposalUndoRecord& record,
                                     const learningGuard& guard);
base::Result<proposalUndoResult> learningUndo(Manager& m, scopedLearningHost& host,
                                              const memoryProposalUndoRequest& req, std::uint64_t now_ms,
                                              const learningGuard& guard);

}  // namespace molvek::memory
