// Candidate intake and consolidation: which extracted drafts enter a scope's candidate store,
// how repeated evidence merges into a stored candidate, the store's bound, the removal of
// implicit candidates the owner contradicted, and which candidates of the current projects
// are eligible for a proposal. Pure functions over a store the caller holds alone.
//
//   intakeStats stats = intakeCandidates(store, request, extraction.candidates, items);
//   dropContradictedImplicit(store);
//   std::uint64_t eligible = regate(store, request.current_project_keys);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/learning_records.h"

namespace molvek::memory {

struct intakeStats {
  std::uint64_t captured = 0;
  std::uint64_t rejected = 0;
};

// Drafts stronger than implicit need at least this evidence.
inline constexpr double kExplicitConfidence = 0.85;
inline constexpr double kCorrectionConfidence = 0.80;
inline constexpr std::size_t kMinEvidenceCodePoints = 4;
inline constexpr std::size_t kMaxObservations = 16;
inline constexpr std::size_t kEligibleTasks = 3;
inline constexpr std::size_t kEligibleDays = 2;
inline constexpr double kEligibleConfidence = 0.8;

// Signal class rank: correction 0 (strongest) to implicit 4.
int signalRank(signalClass c);

bool draftAdmissible(const memoryCandidateDraft& d, taskOutcome outcome);
bool ownerCorroborated(const memoryCandidateDraft& d, std::string_view owner_text);
bool bindTrustedProjectScope(memoryCandidateDraft& d, const memoryLearningCaptureRequest& req);
std::vector<std::string> authoritativeProjectKeys(const std::vector<std::string>& keys);
void bindSemanticIdentity(memoryCandidateDraft& d, const memoryCandidateStore& store, const std::vector<memoryItem>& items);
bool explicitThresholdMet(const memoryCandidateDraft& d, const memoryLearningCaptureRequest& req);
// The same with maskedCurrentUserText(req) computed once by the caller.
bool explicitThresholdMet(const memoryCandidateDraft& d, std::string_view masked_user_text);
bool suppressionActive(const memoryCandidateStore& store, std::string_view semantic_key, std::string_view value,
                       std::uint64_t now_ms);
void mergeIntoExisting(memoryCandidate& c, const memoryCandidateDraft& d, const memoryLearningCaptureRequest& req,
                       std::uint64_t observed_at_ms, std::uint64_t day);
bool evictWeakestImplicit(memoryCandidateStore& store, const std::vector<std::string>& project_keys);
void dropContradictedImplicit(memoryCandidateStore& store);
bool appliesToCurrentProjects(const std::vector<std::string>& keys, const std::vector<std::string>& current);
std::uint64_t regate(memoryCandidateStore& store, const std::vector<std::string>& current_project_keys);

// A new candidate of the draft first seen by the request: pending, from the extractor.
memoryCandidate candidateFromDraft(const memoryCandidateDraft& d, const memoryLearningCaptureRequest& req);

intakeStats intakeCandidates(memoryCandidateStore& store, const memoryLearningCaptureRequest& req,
                             const std::vector<memoryCandidateDraft>& drafts, const std::vector<memoryItem>& items);

}  // namespace molvek::memory
