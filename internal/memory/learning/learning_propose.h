// Planning of the model's memory_propose calls: the input check, the task-local and secret
// screens, the cleaning of the model's text, the draft and candidate a call makes, the
// relation step with the learning model against a fresh look at the scope, and the replay of
// a run's recorded calls into the candidate store by the capture after the run.
//
//   auto plan = planMemoryPropose(input, newUUID(), owner_message, facts, source);
//   if (!plan) ...;                          // MEMORY_PROPOSE_UNAVAILABLE for the model
//   switch (plan->kind) { case toolPlan::Kind::kPropose: ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/memory/learning/learning_plan.h"
#include "internal/memory/learning/learning_tool_request.h"
#include "internal/memory/learning_records.h"

namespace molvek::memory {

class scopedLearningHost;

// The planner's answer for one call.
struct toolPlan {
  enum class Kind { kRejected, kNoop, kHold, kPropose };
  Kind kind = Kind::kNoop;
  std::string reason;                            // a MEMORY_PROPOSE_ code, or empty
  std::optional<memoryCandidate> candidate;      // hold
  std::optional<memoryPendingProposal> pending;  // propose
};

// "rejected", "noop", "hold" or "propose".
std::string_view toolPlanKindName(toolPlan::Kind k);

// The scope as a call sees it.
struct proposeFacts {
  std::vector<memoryItem> items;
  memoryCandidateStore store;
  std::uint64_t observedAtMS = 0;
  std::string taskID;
  std::string scopeBinding;
  std::vector<std::string> currentProjectKeys;
  std::uint64_t authorizationGeneration = 0;
  std::optional<std::string> locale;
};

// What a call may ask of its run: the learning model, and the scope's facts again.
class proposeFactsSource {
 public:
  virtual ~proposeFactsSource() = default;
  virtual base::Result<std::string> complete(modelPurpose purpose, std::string_view prompt, std::uint32_t max_tokens) = 0;
  virtual base::Result<proposeFacts> load() = 0;
};

// The counters and lists one proposal build collects.
struct proposalStats {
  std::uint64_t consolidations = 0;
  std::uint64_t noop = 0;
  std::uint64_t held = 0;
  std::uint64_t rejected = 0;
  std::uint64_t promoted = 0;
  std::optional<std::uint64_t> committedGeneration;
  std::vector<memoryProposal> proposals;
  std::vector<memoryPendingProposal> autoCommits;

  // Counts and records one plan: a hold is recorded as an implicit hold; a proposal goes to
  // autoCommits when automatic and committable, else into the store's pending list with its
  // id appended to created_ids.
  void applyToolPlan(std::vector<std::string>& created_ids, memoryCandidateStore& store, const toolPlan& plan,
                     bool automatic, const ownerTurnText& owner);
};

// First failure wins: MEMORY_PROPOSE_INVALID, MEMORY_LEARNING_INVALID_SEMANTIC_KEY,
// MEMORY_LEARNING_TOO_LARGE, MEMORY_PROPOSE_VALUE_REQUIRED, MEMORY_LEARNING_INVALID_REQUEST.
base::Status validate(const memoryProposeToolInput& in);

// Some text, lower-cased, contains a task-local marker.
bool isTaskLocalRequest(const std::vector<std::string>& texts);
// Trailing notes about the write and (with strip_prefix) leading instructions removed.
std::string stripOperationText(std::string_view text, bool strip_prefix);
// A certain secret in the statement, the value or the key: the call is refused. What only may
// be a secret is planned and waits for the owner (canAutoCommitProposal).
bool toolSecret(const memoryProposeToolInput& in);
// The call's project keys; none when scope current_project meets a run without projects.
std::optional<std::vector<std::string>> toolProjectKeys(const memoryProposeToolInput& in,
                                                        const memoryLearningCaptureRequest& req);
std::string toolSemanticKey(const memoryProposeToolInput& in);
memoryCandidateDraft toolDraft(const memoryProposeToolInput& in, const std::vector<std::string>& project_keys);
memoryCandidate candidateFromToolDraft(const memoryCandidateDraft& d, const memoryLearningCaptureRequest& req);
memoryCandidate mirrorItem(const memoryItem& item, const memoryLearningCaptureRequest& req);
// The quote stands in the owner's masked words of the turn, or in the owner text given.
bool evidenceQuoteInTurn(const std::optional<std::string>& quote, const memoryLearningCaptureRequest& req);
bool evidenceQuoteInTurn(const std::optional<std::string>& quote, std::string_view owner_text);

// The plan of one call against the given items and store, without the relation step.
base::Result<toolPlan> planTool(const toolProposalRequest& call, const std::vector<memoryItem>& items,
                                const memoryLearningCaptureRequest& req, const memoryCandidateStore& store,
                                const proposalContext& ctx);
// The whole call: planTool, then for a proposal other than forget the relation model and a
// fresh load of the facts, which must be unchanged (MEMORY_LEARNING_REVISION_CONFLICT).
base::Result<toolPlan> planMemoryPropose(const memoryProposeToolInput& in, std::string_view proposal_id,
                                         std::string_view owner_message, const proposeFacts& facts,
                                         proposeFactsSource& source);
// A proposal under an active suppression becomes noop MEMORY_PROPOSE_SUPPRESSED.
toolPlan suppressBoundPlan(toolPlan plan, const memoryCandidateStore& store, std::uint64_t now_ms);

// Replays the context's recorded calls in order.
base::Status applyToolRequests(proposalStats& stats, std::vector<std::string>& created_ids, memoryCandidateStore& store,
                               const std::vector<memoryItem>& items, const memoryLearningCaptureRequest& req,
                               const proposalContext& ctx, bool automatic);
// The recorded calls replayed in confirm mode onto a copy of store, validated and stored
// against expected_revision; nothing without recorded calls.
base::Status persistToolOriginatedProposals(scopedLearningHost& host, std::string_view expected_revision,
                                            const memoryCandidateStore& store, const std::vector<memoryItem>& items,
                                            const memoryLearningCaptureRequest& req, const proposalContext& ctx);

}  // namespace molvek::memory
