// The model-history repair (`session.repair-model-history`): a stored history turned into one
// a provider accepts. Every tool call is answered by exactly one result in the next message,
// orphan results and empty assistant messages go, and unanswered calls get failed results.
#pragma once

#include <cstdint>

#include "internal/legacycodec/value.h"
#include "internal/protocol/envelope.h"

namespace molvek::modelview {

struct RepairStats {
  std::int64_t DroppedEmptyAssistant = 0;
  std::int64_t DroppedOrphanToolResults = 0;
  std::int64_t InsertedMissingToolResults = 0;
  std::int64_t NormalizedAssistant = 0;
  bool Changed = false;
};

inline constexpr std::string_view kMissingToolResultText =
    "Tool call result was not recorded before this conversation was resumed. Treat this tool call as failed and "
    "continue.";
inline constexpr std::string_view kAssistantImagePlaceholder = "[Historical assistant image omitted from model context]";

protocol::Response HandleRepairModelHistory(const protocol::Request& req);

// The repaired list; the messages' contents are changed in place.
legacycodec::List repair(legacycodec::List messages, bool strip_images, RepairStats& stats);
legacycodec::Any statsObject(const RepairStats& stats);

}  // namespace molvek::modelview
