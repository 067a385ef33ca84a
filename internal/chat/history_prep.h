// What a finished turn keeps for the model on later turns, and what the UI shows beside it.
// Memory citations are lifted out of reply text, artifact sources become a one-line note,
// private memory tools lose their inputs and results, and widget results are summarised with
// the raw text kept for the UI. Every function is pure; a changed message or block is a copy.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/chat/display.h"
#include "internal/chat/message.h"

namespace molvek::chat {

inline constexpr std::string_view kPrivateMemoryResultText =
    "[Memory details are private. Ask about a specific remembered fact to review or correct it.]";

bool isPrivateMemoryTool(std::string_view name);

// The message without citation blocks, and their merged citation object.
std::pair<Message, std::optional<boost::json::object>> normalizeAssistantMemoryCitations(const Message& message);
std::pair<std::string, std::optional<boost::json::object>> parseMemoryCitationFromText(std::string_view text);
std::optional<boost::json::object> parseMemoryCitationEntry(std::string_view line);
std::optional<boost::json::object> mergeMemoryCitationMaps(const boost::json::object* left,
                                                          const boost::json::object* right);

DisplayBlockList buildAssistantBaseUIBlocks(const Message& message);
// The message to store and its supplement ({"displayBlocks"}), if any.
std::pair<Message, std::optional<boost::json::object>> prepareAssistantForHistory(const Message& message,
                                                                                 const DisplayBlockList& display);
boost::json::object redactMemoryToolUIBlock(const boost::json::object& block);
std::pair<std::string, bool> summarizeArtifactsInText(std::string_view text);

using StringMap = std::map<std::string, std::string, std::less<>>;
// The message to store and its supplement ({"toolResultOverrides"}), if any.
std::pair<Message, std::optional<boost::json::object>> prepareToolResultForHistory(const Message& message,
                                                                                  const StringMap& tool_names,
                                                                                  const StringMap& raw_texts);
bool isGovernanceReceiptContent(const boost::json::value* content);
std::pair<std::string, bool> summarizeToolResultText(std::string_view tool_name, std::string_view raw);

}  // namespace molvek::chat
