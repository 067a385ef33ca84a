// The handlers of the /v1/bots group that live in files of their own, for the group's route
// table in routes_bots.cc.
#pragma once

#include <string_view>

#include "internal/base/http_server.h"
#include "internal/bot/record.h"

namespace molvek::engine {
class Engine;
}

namespace molvek::transport::httpserver {

using botHandler = void (*)(engine::Engine&, base::ResponseWriter&, base::ServerRequest&);

// Sessions, memory, history search and channel logs.
void handleRotateBotSession(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);
void handleGetBotMemory(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);
void handlePutBotMemory(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);
void handleBotHistorySearch(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);
void handleListBotChannels(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);
void handleListBotChannelMessages(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);
void handlePostBotChannelMessage(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);

// Conversations.
void handleResetBotChannelSession(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);
void handleListBotConversations(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);
void handleMarkBotConversationRead(engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r);

// A new specialist's greeting (its configured one, else written by the default model, else
// the fixed text), written into its main session by a background task of the engine; then
// the bot manager's "greeting_ready" notice. Other role kinds get none.
void scheduleSpecialistGreeting(engine::Engine& eng, const bot::Bot& b, std::string_view handoff,
                                std::string_view sessions_dir);

// The sessions folder the query names (trimmed; "" for the default); nothing once a folder
// outside the known data folders was refused with 400 invalid_request.
std::optional<std::string> botSessionsDir(base::ResponseWriter& w, const engine::Engine& eng,
                                          const base::ServerRequest& r);

}  // namespace molvek::transport::httpserver
