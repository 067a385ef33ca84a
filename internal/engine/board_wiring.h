// The process-wide board store of a local engine, publishing `board.changed` for each change.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/board/store.h"
#include "internal/session/manager.h"

namespace molvek::engine {

// A session's workspace and bot as the session records give them.
board::SessionContext ResolveSessionContext(const session::Manager* sessions, std::string_view session_id);

// Builds the store over the data folder and installs it for the board tools; none when the
// board capability is switched off.
std::shared_ptr<board::Store> newBoardStore(const std::string& data_dir, std::shared_ptr<session::Manager> sessions,
                                            std::function<std::string()> default_workspace,
                                            std::function<void(std::string_view event, const std::string& json)> publish,
                                            board::BotWorkspaceResolverFunc::Fn pinned_workspace = nullptr);

}  // namespace molvek::engine
