// The memory items object of the personal-memory document ("personal-memory:items:v2"), a
// memory item made from a candidate, provenance merging, and the extraction prompt with the
// tolerant reading of the model's JSON answer.
//
//   MOLVEK_ASSIGN_OR_RETURN(std::vector<memoryItem> items, memoryItemsFromObjects(snapshot.Objects));
//   std::string prompt = buildExtractionPrompt(request, live_items, pending_candidates);
//   auto [value, found] = parseModelJSON(answer);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/legacycodec/value.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

inline constexpr std::string_view kItemsObjectID = "personal-memory:items:v2";
inline constexpr std::string_view kImportsObjectID = "personal-memory:imports:v1";
inline constexpr std::string_view kMemoryObjectPrefix = "personal-memory:";
// The lifetime of an open-ended state, from its first observation.
inline constexpr std::uint64_t kOpenEndedStateMS = 2'592'000'000;
// Task ids and conversation references a merged provenance holds, each.
inline constexpr std::size_t kMaxProvenanceRefs = 16;

// The items snapshot of the objects; none without an items object.
base::Result<std::optional<memoryItemSnapshot>> parseItems(const std::vector<SyncObject>& objects);
base::Result<std::vector<memoryItem>> memoryItemsFromObjects(const std::vector<SyncObject>& objects);
base::Result<SyncObject> buildItemsObject(const std::vector<memoryItem>& items);

// The stale time a new item gets from a candidate: only for a state, by its stale hint.
std::optional<std::uint64_t> candidateStaleAfter(const memoryCandidate& c);
memoryItem itemFromCandidate(const memoryCandidate& c, std::string_view value, std::string_view statement);
void mergeProvenance(learningProvenance& target, const learningProvenance& extra);
// A state item whose stale time is at or before now.
bool itemExpired(const memoryItem& item, std::uint64_t now_ms);

std::string renderItemsForPrompt(const std::vector<memoryItem>& items);
std::string renderPendingForPrompt(const std::vector<memoryCandidate>& candidates);
// The fixed text that opens every extraction prompt; it ends with "Current Memory items:\n".
std::string_view extractorInstructions();
std::string buildExtractionPrompt(const memoryLearningCaptureRequest& req, const std::vector<memoryItem>& items,
                                  const std::vector<memoryCandidate>& pending);
// The first JSON value of the trimmed answer, else the span from its first "{" to its last
// "}"; the flag says whether a value was found.
std::pair<legacycodec::Any, bool> parseModelJSON(std::string_view answer);

}  // namespace molvek::memory
