#include "internal/memory/learning_suppress.h"

#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {
std::unexpected<base::Error> notYet() { return base::Unexpected(codeErr("MEMORY_LEARNING_CAPTURE_FAILED")); }
}  // namespace

base::Result<suppressResult> learningSuppress(Manager&, scopedLearningHost&, const memoryLearningSuppressRequest&) {
  return notYet();
}
void insertPending(memoryCandidateStore& store, memoryPendingProposal p) { pushPendingProposal(store, std::move(p)); }
void recordImplicitHold(memoryCandidateStore&, const memoryCandidate&) {}
base::Result<proposalStats> buildProposals(scopedLearningHost&, memoryCandidateStore&, const std::vector<memoryItem>&,
                                           const memoryLearningCaptureRequest&, const proposalContext&, bool) {
  return notYet();
}
autoCommitStep applyAutoCommitItem(std::vector<memoryItem>&, const memoryPendingProposal&, std::uint64_t) { return {}; }
base::Result<autoCommitOutcome> autoCommitProposals(Manager&, scopedLearningHost&, SyncTransport&, memoryCandidateStore&,
                                                    const std::vector<memoryPendingProposal>&, std::uint64_t,
                                                    const learningGuard&) {
  return notYet();
}
base::Result<candidateDocument> storeWithUndoRecords(scopedLearningHost&, std::string_view, const memoryCandidateStore&,
                                                     const std::vector<memoryProposalUndoRecord>&, std::uint64_t) {
  return notYet();
}

}  // namespace molvek::memory
