// Repair of a stored conversation before it goes to a model: every tool call gets exactly
// one result (a missing one is answered as failed), results without a call, blank blocks,
// assistant images and other roles are dropped, and cut-off tool arguments are closed. A
// parallel list of record ids stays aligned with the messages.
//
//   auto [msgs, ids] = NormalizeWithIDs(stored, stored_ids);   // msgs.size() == ids.size()
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/provider/messages.h"

namespace molvek::kernel {

// The text of a tool result that was never recorded.
inline constexpr std::string_view kUnrecordedToolResultText =
    "Tool call result was not recorded before this conversation was resumed. Treat this tool call as failed and "
    "continue.";

// Pure: builds new lists. A missing id counts as empty; surplus ids are ignored.
std::pair<std::vector<provider::Message>, std::vector<std::string>> NormalizeWithIDs(
    const std::vector<provider::Message>& messages, const std::vector<std::string>& ids);

bool keepAssistantBlock(const provider::ContentBlock& block);
bool hasProviderVisibleContent(const std::vector<provider::ContentBlock>& blocks);
// The normalised content and whether the message stays; answers (and clears) pending.
std::pair<provider::UserContent, bool> normalizeUserContent(const provider::UserContent& content,
                                                           std::vector<std::string>& pending);
// Closes an argument text cut off mid-JSON; "{}" when that does not make it valid.
std::string repairToolArguments(std::string_view text);

}  // namespace molvek::kernel
