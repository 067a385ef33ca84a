// From an eligible candidate to a plan: the exact-fact test, the consolidation request that
// asks the model how the candidate relates to the current items of its scope, the reading of
// the model's decision into hold, noop or a pending proposal, and the automatic-commit test.
//
//   if (exactFact(c, items, now)) ...;                       // nothing to propose
//   MOLVEK_ASSIGN_OR_RETURN(learningModelRequest r, relationRequest(c, items, owner, now));
//   MOLVEK_ASSIGN_OR_RETURN(proposalPlan plan, relationPlan(c, answer, items, req, ctx, ""));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/memory/learning/learning_tool_request.h"
#include "internal/memory/learning_records.h"

namespace molvek::memory {

enum class relationKind { kEquivalent, kChanged, kDistinct, kUncertain };

struct relationDecision {
  relationKind relation = relationKind::kUncertain;
  std::optional<std::string> target_id;
};

// What the governor knows of one capture or tool call that proposals carry.
struct proposalContext {
  std::uint64_t authorizationGeneration = 0;
  std::optional<std::string> locale;
  // The run's memory_propose calls with their decisions, replayed by the capture.
  std::vector<toolProposalRequest> toolRequests;
  std::string learningMode;
  std::string lane;
  std::string runID;
};

struct proposalPlan {
  enum class Kind { kHold, kNoop, kPropose };
  Kind kind = Kind::kNoop;
  std::optional<memoryCandidate> candidate;    // hold
  std::optional<memoryPendingProposal> pending;  // propose
};

inline constexpr std::uint32_t kConsolidationTokens = 4096;

// The live items of the candidate's scope: same project keys in the same order, not an
// expired state at now.
std::vector<const memoryItem*> liveItemsOfScope(const memoryCandidate& c, const std::vector<memoryItem>& items,
                                                std::uint64_t now_ms);
bool exactFact(const memoryCandidate& c, const std::vector<memoryItem>& items, std::uint64_t now_ms);
// The fixed text that opens every consolidation prompt; it ends with "\n\nData:\n".
std::string_view consolidationInstructions();
base::Result<learningModelRequest> relationRequest(const memoryCandidate& c, const std::vector<memoryItem>& items,
                                                   std::string_view owner_evidence, std::uint64_t now_ms);
base::Result<proposalPlan> relationPlan(const memoryCandidate& c, std::string_view answer,
                                        const std::vector<memoryItem>& items, const memoryLearningCaptureRequest& req,
                                        const proposalContext& ctx, std::string_view proposal_id);
base::Result<memoryPendingProposal> makePending(proposalKind kind, proposalOp op,
                                                const std::optional<proposalExisting>& existing,
                                                std::string_view proposal_id, const memoryLearningCaptureRequest& req,
                                                const proposalContext& ctx, const memoryCandidate& c);
// A confirmed add or update of the owner's durable fact in which nothing may be a secret
// (mayTellSecret of the statement, valueMayTellSecret of the value; a key without a certain
// secret, a word naming one or digits beyond a short number): when unsure of a secret, the owner
// decides.
bool canAutoCommitProposal(const memoryPendingProposal* p);
// The proposal with a key the store makes in place of a key given for a new item whose words are
// not the statement's own (or a few that say nothing, "owner", "rule"): no word or letter a model
// spelled into a key ("k_four_nine_two_one") is written without the owner. An update keeps the
// key of the item it aims at.
memoryPendingProposal withStoreMadeKey(memoryPendingProposal p);
std::string storeMadeKey(const memoryCandidate& c);
// The owner's messages of a turn as written, joined with line feeds, and the items of the scope
// an update is judged against.
struct ownerTurnText {
  std::string text;
  const std::vector<memoryItem>* items = nullptr;
};
ownerTurnText ownerTurnOf(const memoryLearningCaptureRequest& req, const std::vector<memoryItem>* items = nullptr);
// canAutoCommitProposal, an update that keeps the statement, kind and value of the item it aims
// at (among the turn's items), and the statement keeps the owner's turn, one sentence
// (statesOwnersOrdinaryFact), the value a part of it: a rewrite, a part of a sentence, a sentence
// of several, a question or reported speech waits for the owner, whatever its language. Both
// roads that commit without the owner (memory_propose in automatic mode and the capture's
// automatic commits) decide here.
bool canAutoCommitInTurn(const memoryPendingProposal* p, const ownerTurnText& turn);
// The statement is the owner's turn itself, one sentence, or a faithful paraphrase of it (any
// person or none, a possessive dropped or changed, letter case and punctuation), it states a fact
// of the owner's or a standing rule the owner asked to be remembered, and neither it nor the
// owner's sentence tells a secret (howTellsSecret): what any memory of the owner's may keep
// without asking.
bool statesOwnersOrdinaryFact(std::string_view statement, std::string_view owner_turn);
// Which way a waiting proposal tells a secret (secretTellingReason of its statement, its value or
// the owner's sentence, or a key naming a secret), for the question the owner is asked; empty when
// it waits for another reason.
std::string_view secretWaitReason(const memoryPendingProposal& p, const ownerTurnText& turn);

}  // namespace molvek::memory

MOLVEK_RS_ENUM(relationKind, molvek::memory::kNoDefault, "equivalent", "changed", "distinct", "uncertain");
MOLVEK_RS_RECORD(relationDecision, rsField("relation", &R::relation), rsField("target_id", &R::target_id));
