/*
 * Gives the memory proposal functions fixed answers that do not depend on their input, apart from
 * a few that pass it through. Functions returning a status or result fail with the one error made
 * by notYet, so their callers receive no plan. The yes/no checks answer false, the builders return
 * default values, and stripOperationText and suppressBoundPlan hand back what they were given. No
 * function here changes a candidate store, a host or the statistics.
 */
#include "internal/memory/learning_propose.h"

#include "internal/memory/learning_host.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {
// Returning a bare unexpected lets the same helper serve base::Status and base::Result<toolPlan>,
// as it converts to either.
std::unexpected<base::Error> notYet() { return base::Unexpected(codeErr("MEMORY_LEARNING_CAPTURE_FAILED")); }
}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added kind. A value outside the enumerators falls through to "noop".
std::string_view toolPlanKindName(toolPlan::Kind k) {
  switch (k) {
    case toolPlan::Kind::kRejected: return "rejected";
    case toolPlan::Kind::kNoop: return "noop";
    case toolPlan::Kind::kHold: return "hold";
    case toolPlan::Kind::kPropose: return "propose";
  }
  return "noop";
}

void proposalStats::applyToolPlan(std::vector<std::string>&, memoryCandidateStore&, const toolPlan&, bool) {}

base::Status validate(const memoryProposeToolInput&) { return notYet(); }
bool isTaskLocalRequest(const std::vector<std::string>&) { return false; }
std::string stripOperationText(std::string_view text, bool) { return std::string(text); }
bool toolSecret(const memoryProposeToolInput&) { return false; }
// The answer is no list at all, which a caller can tell apart from an empty list of keys.
std::optional<std::vector<std::string>> toolProjectKeys(const memoryProposeToolInput&, const memoryLearningCaptureRequest&) {
  return std::nullopt;
}
std::string toolSemanticKey(const memoryProposeToolInput&) { return {}; }
memoryCandidateDraft toolDraft(const memoryProposeToolInput&, const std::vector<std::string>&) { return {}; }
memoryCandidate candidateFromToolDraft(const memoryCandidateDraft&, const memoryLearningCaptureRequest&) { return {}; }
memoryCandidate mirrorItem(const memoryItem&, const memoryLearningCaptureRequest&) { return {}; }
bool evidenceQuoteInTurn(const std::optional<std::string>&, const memoryLearningCaptureRequest&) { return false; }
base::Result<toolPlan> planTool(const toolProposalRequest&, const std::vector<memoryItem>&,
                                const memoryLearningCaptureRequest&, const memoryCandidateStore&, const proposalContext&) {
  return notYet();
}
base::Result<toolPlan> planMemoryPropose(const memoryProposeToolInput&, std::string_view, std::string_view,
                                         const proposeFacts&, proposeFactsSource&) {
  return notYet();
}
toolPlan suppressBoundPlan(toolPlan plan, const memoryCandidateStore&, std::uint64_t) { return plan; }
base::Status applyToolRequests(proposalStats&, std::vector<std::string>&, memoryCandidateStore&,
                               const std::vector<memoryItem>&, const memoryLearningCaptureRequest&,
                               const proposalContext&, bool) {
  return notYet();
}
base::Status persistToolOriginatedProposals(scopedLearningHost&, std::string_view, const memoryCandidateStore&,
                                            const std::vector<memoryItem>&, const memoryLearningCaptureRequest&,
                                            const proposalContext&) {
  return notYet();
}

}  // namespace molvek::memory
