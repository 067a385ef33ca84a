// What a run records of each memory_propose call: the model's arguments, the proposal id the
// call was given, and the decision taken at the call, which the capture after the run replays
// into the scope's candidate store.
//
//   memoryProposeToolInput in;
//   MOLVEK_RETURN_IF_ERROR(rsDecodeText(arguments, in));   // strict: unknown keys refused
//   ctx.toolRequests.push_back({.proposalID = id, .input = in, .decision = decision});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/memory/learning_records.h"

namespace molvek::memory {

// The memory_propose tool's arguments. The enumerated members stay text so that a value out of
// their lists is the tool's own refusal (MEMORY_PROPOSE_INVALID), not a decoding error.
struct memoryProposeToolInput {
  std::string op;  // remember, update or forget
  std::optional<std::string> semantic_key;
  std::string statement;
  std::optional<std::string> value;
  std::string kind;  // an itemKind name
  std::string evidence_quote;
  std::string scope;  // a proposalScope name
  std::optional<std::string> signal_class;
};

// The decision a call was answered with: propose, hold, noop, unavailable or committed.
struct storedToolDecision {
  std::string kind;
  std::vector<memoryItem> items;                 // noop: the items it was planned against
  std::optional<memoryPendingProposal> pending;  // propose
  std::optional<memoryCandidate> candidate;      // hold
  std::optional<std::uint64_t> generation;       // committed
};

struct toolProposalRequest {
  std::string proposalID;
  memoryProposeToolInput input;
  std::optional<storedToolDecision> decision;
};

// A run keeps at most this many calls.
inline constexpr std::size_t kMaxToolRequests = 8;

}  // namespace molvek::memory

MOLVEK_RS_RECORD(memoryProposeToolInput, rsField("op", &R::op), rsField("semantic_key", &R::semantic_key, kRsDefault | kRsSkip),
                 rsField("statement", &R::statement), rsField("value", &R::value, kRsDefault | kRsSkip),
                 rsField("kind", &R::kind), rsField("evidence_quote", &R::evidence_quote), rsField("scope", &R::scope),
                 rsField("signal_class", &R::signal_class, kRsDefault | kRsSkip));
