/*
 * Adapts one shared session::Manager to the session interfaces that run assembly works with.
 * Appends and loads pass the request's params to the manager, and session::ToResponse turns the
 * result into a response under the request's ID. The bot lookups go to that same manager or to a
 * history source built on it. The factory hands the adapter out as a plain SessionStore, from
 * which its other public bases can be reached by dynamic_cast.
 */
#include "internal/assembly/session_store.h"

#include "internal/assembly/assemble_compaction.h"
#include "internal/assembly/bot_conversations.h"
#include "internal/assembly/bot_dispatch.h"
#include "internal/assembly/bot_greeting.h"
#include "internal/assembly/bot_runtime.h"
#include "internal/session/ui_routes.h"

namespace molvek::assembly {
namespace {

class managerStore final : public SessionStore,
                           public compactionSessionStore,
                           public sessionBotLookup,
                           public sessionConversationLookup,
                           public sessionHistoryProvider,
                           public sessionManagerProvider,
                           public sessionBotBinder {
 public:
  // The history source is built from the member mgr_, because the parameter has been moved from by
  // then.
  explicit managerStore(std::shared_ptr<session::Manager> mgr)
      : mgr_(std::move(mgr)), history_(bot::NewSessionManagerHistorySource(mgr_)) {}
  std::string LookupSessionBotID(std::string_view sessions_dir, std::string_view session_id) override {
    return session::LookupSessionBotID(mgr_.get(), sessions_dir, session_id);
  }
  std::optional<boost::json::object> LookupSessionConversation(std::string_view sessions_dir,
                                                               std::string_view session_id) override {
    return mgr_->LookupSessionConversation(sessions_dir, session_id);
  }
  std::shared_ptr<bot::SessionHistorySource> BotHistorySource() override { return history_; }
  std::shared_ptr<session::Manager> SessionManager() override { return mgr_; }
  // The result is dropped because the interface returns nothing, so a caller can't tell from this
  // call whether the binding took place.
  void EnsureSessionBotID(std::string_view sessions_dir, std::string_view session_id,
                          std::string_view bot_id) override {
    (void)session::EnsureSessionBotID(mgr_.get(), sessions_dir, session_id, bot_id);
  }
  protocol::Response HandleAppendAll(const base::Context& ctx, const protocol::Request& req) override {
    return session::ToResponse(req.ID, mgr_->HandleAppendAll(ctx, req.Params));
  }
  // Only Params is moved out of the request, so req.ID is still intact whichever argument is
  // evaluated first.
  protocol::Response HandleAppendAllTaking(const base::Context& ctx, protocol::Request req) override {
    return session::ToResponse(req.ID, mgr_->HandleAppendAllTaking(ctx, std::move(req.Params)));
  }
  // This store takes encoded messages, so it answers with a response and never with nullopt.
  std::optional<protocol::Response> HandleAppendEncoded(const base::Context& ctx, const protocol::Request& req,
                                                        std::size_t count, std::size_t size,
                                                        const MessageEncoder& encode) override {
    return session::ToResponse(
        req.ID, mgr_->HandleAppendEncoded(ctx, req.Params, {.count = count, .size = size, .encode = encode}));
  }
  protocol::Response HandleLoad(const base::Context& ctx, const protocol::Request& req) override {
    return session::ToResponse(req.ID, mgr_->HandleLoad(ctx, req.Params));
  }
  protocol::Response HandleLoadCompaction(const base::Context& ctx, const protocol::Request& req) override {
    return session::ToResponse(req.ID, mgr_->HandleLoadCompaction(ctx, req.Params));
  }

 private:
  // Must stay declared before history_: members are initialised in this order, and history_ is
  // built from mgr_.
  std::shared_ptr<session::Manager> mgr_;
  std::shared_ptr<bot::SessionHistorySource> history_;
};

}  // namespace

std::shared_ptr<SessionStore> NewManagerSessionStore(std::shared_ptr<session::Manager> manager) {
  return std::make_shared<managerStore>(std::move(manager));
}

}  // namespace molvek::assembly
