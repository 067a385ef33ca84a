// The process-wide board store of a local engine, publishing `board.changed` for each change.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/board/store.h"
#include "internal/session/manager.h"

namespace molvek::engine {

// The bot whose main session a session is (empty when none).
using BotForSession = std::function<std::string(const base::Context&, std::string_view session_id)>;

// A session's bot, from the bot store first and then the session's record, and the workspace its
// record gives.
board::SessionContext ResolveSessionContext(const base::Context& ctx, const session::Manager* sessions,
                                            const BotForSession& bot_for_session, std::string_view session_id);

// Builds the store over the data folder and installs it for the board tools; none when the
// board capability is switched off.
std::shared_ptr<board::Store> newBoardStore(const std::string& data_dir, std::shared_ptr<session::Manager> sessions,
                                            std::function<std::string()> default_workspace,
                                            std::function<void(std::string_view event, const std::string& json)> publish,
                                            board::BotWorkspaceResolverFunc::Fn pinned_workspace = nullptr,
                                            BotForSession bot_for_session = nullptr);

}  // namespace molvek::engine
