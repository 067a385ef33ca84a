// Pairs the display hints recorded per assistant turn with the assistant messages of a stored
// history, by a canonical key of each message first and by shared tool-use ids second.
//
//   std::vector<std::int64_t> idx = AlignAssistantHistoryHints(history, turns);
//   // idx[k] is the turn of the k-th assistant message, or -1
//
// The key is stored with recorded turns, so its text must never change for the same message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/json_record.h"
#include "internal/chat/message.h"

namespace molvek::chat {

struct AssistantHistoryTurnHintInput {
  std::string MessageKey;
  std::vector<std::string> DeclaredToolUseIDs;
};

struct AlignHistoryHintsRequest {
  MessageList Messages;
  std::vector<AssistantHistoryTurnHintInput> Turns;
};

struct AlignHistoryHintsResult {
  std::vector<std::int64_t> AlignedTurnIndices;
};

std::vector<std::int64_t> AlignAssistantHistoryHints(const MessageList& messages,
                                                     const std::vector<AssistantHistoryTurnHintInput>& turns);
std::string assistantHistoryMessageKey(const Message& message);

// Every object sorted by key bytes and every number a double, as a script engine holds them.
boost::json::value normalizeForSortedJSON(const boost::json::value& v);
// Compact text of the normalised value, numbers in the script engine's shortest form; with
// escape_html the characters <, > and & are escaped too. Empty when it cannot be encoded.
std::string canonicalSortedJSON(const boost::json::value& v, bool escape_html = false);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::AssistantHistoryTurnHintInput> {
  using T = chat::AssistantHistoryTurnHintInput;
  static constexpr std::string_view kName = "AssistantHistoryTurnHintInput";
  static constexpr auto kFields = std::make_tuple(JsonField("messageKey", &T::MessageKey),
                                                  JsonField("declaredToolUseIds", &T::DeclaredToolUseIDs));
};
template <>
struct JsonFields<chat::AlignHistoryHintsRequest> {
  using T = chat::AlignHistoryHintsRequest;
  static constexpr std::string_view kName = "AlignHistoryHintsRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("messages", &T::Messages), JsonField("turns", &T::Turns));
};
template <>
struct JsonFields<chat::AlignHistoryHintsResult> {
  using T = chat::AlignHistoryHintsResult;
  static constexpr std::string_view kName = "AlignHistoryHintsResult";
  static constexpr auto kFields = std::make_tuple(JsonField("aligned_turn_indices", &T::AlignedTurnIndices));
};

}  // namespace molvek::base
