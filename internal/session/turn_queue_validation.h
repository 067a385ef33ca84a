// The strict readers of the turn queue's client input: drafts, item updates and item id lists
// arrive as raw JSON and are refused at the first thing wrong with a stable upper-case code
// ("AI_INVALID_QUEUE_FILE_SIZE"), or turned into the store's input records. Attachment and
// skill entries come out as JSON objects holding only the keys the rules name, with their
// keys in byte order.
//
//   auto draft = ValidateTurnQueueDraft(body);
//   if (!draft) {
//     if (auto* v = base::As<TurnQueueValidationError>(draft.error())) reply400(v->Code);
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/session/turn_queue.h"

namespace molvek::session {

// The detail of every refusal; the error's message and code are Code as well.
struct TurnQueueValidationError final : base::ErrorDetail {
  explicit TurnQueueValidationError(std::string code) : Code(std::move(code)) {}
  std::string Code;
};

// At most this many session references come with one prompt.
inline constexpr std::size_t kTurnQueueMaxSessionReferences = 4;

base::Result<TurnQueueDraft> ValidateTurnQueueDraft(std::string_view raw);
base::Result<TurnQueueUpdate> ValidateTurnQueueUpdate(std::string_view raw);
// The ids in order, untrimmed, duplicates kept.
base::Result<std::vector<std::string>> ValidateTurnQueueItemIDs(std::string_view raw);

}  // namespace molvek::session
