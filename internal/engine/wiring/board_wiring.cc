/*
 * Builds the board store and connects it to sessions, bots and the event publisher through
 * callbacks. When the store asks about a session, the resolver looks up its bot and workspace at
 * that moment, so nothing is cached here. Changes travel the other way, serialized to JSON and
 * passed to the publisher.
 */
#include "internal/engine/wiring/board_wiring.h"

#include <boost/json.hpp>

#include "internal/base/strings.h"
#include "internal/board/tools.h"

namespace molvek::engine {

board::SessionContext ResolveSessionContext(const base::Context& ctx, const session::Manager* sessions,
                                            const BotForSession& bot_for_session, std::string_view session_id) {
  board::SessionContext out;
  const std::string id(base::TrimSpace(session_id));
  if (id.empty()) return out;
  // Runs before the null check on the session manager, so a bot can be found even when there is no
  // manager.
  if (bot_for_session) out.BotID = std::string(base::TrimSpace(bot_for_session(ctx, id)));
  if (sessions == nullptr) return out;
  auto conv = sessions->LookupSessionConversation("", id);
  if (!conv) return out;
  // A missing key, a value that is not a string and a blank string all read as empty.
  auto text = [&](std::string_view key) -> std::string {
    auto it = conv->find(key);
    if (it == conv->end() || !it->value().is_string()) return {};
    return std::string(base::TrimSpace(std::string_view(it->value().as_string())));
  };
  if (out.BotID.empty()) out.BotID = text("bot_id");
  // The first non-blank key wins: with workspace " " and workspace_path "/w" the result is "/w",
  // and cwd is not read.
  for (std::string_view key : {"workspace", "workspace_path", "cwd"}) {
    if (out.Workspace = text(key); !out.Workspace.empty()) break;
  }
  return out;
}

std::shared_ptr<board::Store> newBoardStore(const std::string& data_dir, std::shared_ptr<session::Manager> sessions,
                                            std::function<std::string()> default_workspace,
                                            std::function<void(std::string_view event, const std::string& json)> publish,
                                            board::BotWorkspaceResolverFunc::Fn pinned_workspace,
                                            BotForSession bot_for_session) {
  if (board::IsBoardCapabilityDisabled(data_dir, "")) return nullptr;
  // The resolver holds the manager weakly, so the store does not prolong its life. Once the
  // manager is gone, lock gives null and only the bot callback can answer.
  std::weak_ptr<session::Manager> weak = sessions;
  auto store = board::NewStore(
      data_dir, {board::WithSessionContextResolver(std::make_shared<board::SessionContextResolverFunc>(
                     [weak, bot_for_session = std::move(bot_for_session)](const base::Context& ctx,
                                                                         std::string_view id) {
                       auto s = weak.lock();
                       return ResolveSessionContext(ctx, s.get(), bot_for_session, id);
                     })),
                 board::WithBotWorkspaceResolver(
                     std::make_shared<board::BotWorkspaceResolverFunc>(std::move(pinned_workspace))),
                 board::WithDefaultWorkspaceRoot(std::move(default_workspace)),
                 board::WithChangeObserver([publish = std::move(publish)](const board::ChangeEvent& e) {
                   // A change that cannot be serialized is dropped without a message. The
                   // publisher is called unchecked, so it must not be empty.
                   if (auto json = base::ToJSON(e)) publish("board.changed", *json);
                 })});
  board::SetGlobalBoardStore(store);
  return store;
}

}  // namespace molvek::engine
