// bot__conversations: a bot's run lists the conversations of the bot's conversation index, or
// reads the latest messages of one of them. What it returns was written by people outside, so
// channel content comes marked as untrusted.
//
//   auto tool = NewConversationsTool(store, history_source, "bot-1", "");
//   tool->Execute(ctx, {.Input = RawJSON(R"({"action":"read","session_id":"s-1","limit":5})")});
#pragma once

#include <memory>
#include <string_view>

#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/tools/tool.h"

namespace molvek::bot {

inline constexpr std::size_t kConversationReadTextChars = 1200;
inline constexpr std::int64_t kConversationReadDefaultLimit = 20;
inline constexpr std::int64_t kConversationReadMaxLimit = 50;

tools::ToolPtr NewConversationsTool(std::shared_ptr<Store> store, std::shared_ptr<SessionHistorySource> source,
                                    std::string_view bot_id, std::string_view sessions_dir);

}  // namespace molvek::bot
