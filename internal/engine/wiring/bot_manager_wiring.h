// The engine's one bot manager (local mode): built at start-up over the data directory with
// the sign-in manager as its cloud authorisation, its change observer (session ownership, then
// the process event "bot.changed"), and the moves of the bot stores between account folders.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/manager.h"
#include "internal/bot/cloud_client.h"
#include "internal/bot/manager.h"
#include "internal/tools/tool.h"

namespace molvek::engine {

class Engine;

// The bot store's cloud authorisation over the engine's sign-in manager (none: signed out).
class engineBotAuthProvider : public bot::CloudAuthProvider {
 public:
  explicit engineBotAuthProvider(std::shared_ptr<auth::Manager> auth) : authMgr_(std::move(auth)) {}
  bot::CloudAuthSnapshot Snapshot() override;
  base::Result<bot::CloudAuthSnapshot> EnsureValidToken(const base::Context& ctx, bool force_refresh) override;

 private:
  std::shared_ptr<auth::Manager> authMgr_;
};

// Builds the manager, runs the package bot-state migration once, sets the history source and
// the change observer. Needs the engine's session and sign-in managers.
std::shared_ptr<bot::Manager> newBotManager(Engine& e);

// The folder a bot is pinned to, read from the bot store: the findings and board stores'
// bot workspace resolver.
std::function<std::optional<std::string>(const base::Context&, std::string_view bot_id)> pinnedWorkspaceLookup(
    std::weak_ptr<bot::Manager> mgr);

// The bot whose main session a session is, read from the bot store (empty when none): the board
// store's session context asks it before the session's own record.
std::function<std::string(const base::Context&, std::string_view session_id)> botForSessionLookup(
    std::weak_ptr<bot::Manager> mgr);

// The kind a bot gives one of its sessions: its conversation entry's kind, else "main" for its
// main or an archived main session; none when the bot does not know the session.
std::function<std::optional<std::string>(const base::Context&, std::string_view bot_id, std::string_view session_id)>
botSessionKindLookup(std::weak_ptr<bot::Manager> mgr);

// Whether a run was started by the bot's owner (a run without a bot caller is): the job
// tools' check, since fired jobs run with approvals off.
bool runIsOwnerInitiated(const tools::ExecEnv& env);

}  // namespace molvek::engine
