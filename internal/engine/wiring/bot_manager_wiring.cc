#include "internal/engine/wiring/bot_manager_wiring.h"

#include <boost/json.hpp>

#include "internal/agents/install.h"
#include "internal/auth/gateway.h"
#include "internal/base/json_reader.h"
#include "internal/base/model_reach.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/bot/errors.h"
#include "internal/bot/greeting.h"
#include "internal/engine/engine.h"
#include "internal/logging/writer.h"
#include "internal/registry/manager.h"
#include "internal/session/ui_routes.h"

namespace molvek::engine {

namespace {

std::string trimmedURL(std::string_view raw) {
  std::string_view s = base::TrimSpace(raw);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void warn(std::string_view line) { (void)logging::ProcessStderr()->Write(line); }

}  // namespace

bot::CloudAuthSnapshot engineBotAuthProvider::Snapshot() {
  if (!authMgr_) return {};
  auto s = authMgr_->CurrentSession();
  if (!s || base::TrimSpace(s->BaseURL).empty() || base::TrimSpace(s->User.id).empty()) return {};
  return {.Authenticated = true,
          .BaseURL = trimmedURL(s->BaseURL),
          .AccessToken = std::string(base::TrimSpace(s->AccessToken)),
          .TenantID = s->CurrentTenant ? std::string(base::TrimSpace(s->CurrentTenant->id)) : "",
          .UserID = std::string(base::TrimSpace(s->User.id)),
          .ScopeKey = authMgr_->GetScopeInfo().ScopeKey};
}

base::Result<bot::CloudAuthSnapshot> engineBotAuthProvider::EnsureValidToken(const base::Context& ctx,
                                                                            bool force_refresh) {
  if (!authMgr_) return base::Unexpected(bot::ErrCloudUnauthenticated());
  auto tok = authMgr_->EnsureValidToken(ctx, force_refresh);
  if (!tok) {
    if (base::Is(tok.error(), auth::ErrUnauthenticated())) return base::Unexpected(bot::ErrCloudUnauthenticated());
    return base::Unexpected(tok.error());
  }
  return bot::CloudAuthSnapshot{.Authenticated = true,
                                .BaseURL = trimmedURL(tok->base_url),
                                .AccessToken = std::string(base::TrimSpace(tok->access_token)),
                                .TenantID = std::string(base::TrimSpace(tok->tenant_id)),
                                .UserID = std::string(base::TrimSpace(tok->user_id)),
                                .ScopeKey = authMgr_->GetScopeInfo().ScopeKey};
}

std::shared_ptr<bot::Manager> newBotManager(Engine& e) {
  std::shared_ptr<bot::CloudAuthProvider> auth;
  if (e.AuthManager()) auth = std::make_shared<engineBotAuthProvider>(e.AuthManager());
  Engine* eng = &e;
  auto builtin_skills = [eng]() -> std::string {
    const auto& reg = eng->RegistryManager();
    if (!reg) return "";
    auto root = reg->LocalRoot();
    if (!root || base::TrimSpace(*root).empty()) return "";
    return base::Join(*root, "builtin-skills");
  };
  // Templates get the real package parser and installers the bot store's migration guard.
  agents::InstallBotPackageServices();
  auto mgr = bot::NewManagerWithCloudAuth(e.DataDir(), auth, {bot::WithBuiltinSkillsDir(builtin_skills)});
  if (auto* cloud = dynamic_cast<bot::CloudSyncedStore*>(mgr->Store().get())) {
    if (auto st = cloud->MigratePackageBotState(base::Background()); !st) {
      warn(base::Sprintf("bot: package bot-state migration: %v\n", st.error()));
    }
  }
  std::shared_ptr<session::Manager> sessions = e.SessionManager();
  if (sessions) mgr->SetHistorySource(bot::NewSessionManagerHistorySource(sessions));
  std::weak_ptr<session::Manager> weak_sessions = sessions;
  mgr->SetChangeObserver([eng, weak_sessions](const bot::ChangeEvent& ev, const std::optional<bot::Bot>& b) {
    // A bot's workspace is one the model works in: the reach reads the bots again at its next
    // judgement.
    base::ModelReachStoresChanged();
    // A deleted bot's jobs stop firing and it leaves the chat-platform pools; its sessions
    // keep their owner.
    if (ev.Action != "deleted" && b) {
      if (auto m = weak_sessions.lock()) {
        auto own = [&](std::string_view raw) {
          std::string_view id = base::TrimSpace(raw);
          if (!id.empty()) (void)session::EnsureSessionBotID(m.get(), "", id, b->ID);
        };
        own(b->MainSessionID);
        for (const auto& a : b->ArchivedSessions) own(a.SessionID);
        // A new primary conversation and a rotated one open with a greeting, not empty.
        const bool created_primary = ev.Action == "created" && b->RoleKind == "primary";
        if (created_primary || ev.Action == "rotated") {
          const std::string lang = bot::ResolveLanguage(eng->DataDir());
          const std::string text = created_primary ? bot::PrimaryWelcomeGreeting(lang) : bot::NewContextGreeting(lang);
          (void)bot::SeedSessionGreetingIfEmpty(base::Background(), m.get(), "", &*b, text);
        }
      }
    }
    if (ev.Action == "deleted") eng->cronOnBotDeleted(ev.BotID);
    eng->botChannelsOnBotChange(ev);
    (void)eng->PublishEvent("bot.changed", ev);
  });
  return mgr;
}

std::function<std::optional<std::string>(const base::Context&, std::string_view)> pinnedWorkspaceLookup(
    std::weak_ptr<bot::Manager> mgr) {
  return [mgr = std::move(mgr)](const base::Context& ctx, std::string_view bot_id) -> std::optional<std::string> {
    auto m = mgr.lock();
    if (!m || !m->Store()) return std::nullopt;
    auto b = m->Store()->Get(ctx, bot_id);
    if (!b || b->WorkspaceBinding.Mode != "pinned") return std::nullopt;
    std::string path(base::TrimSpace(b->WorkspaceBinding.Path));
    if (path.empty()) return std::nullopt;
    return path;
  };
}

std::function<std::string(const base::Context&, std::string_view)> botForSessionLookup(
    std::weak_ptr<bot::Manager> mgr) {
  return [mgr = std::move(mgr)](const base::Context& ctx, std::string_view session_id) -> std::string {
    auto m = mgr.lock();
    if (!m || !m->Store()) return {};
    auto b = bot::FindBySessionID(ctx, m->Store().get(), session_id);
    if (!b || !*b) return {};
    return std::string(base::TrimSpace((*b)->ID));
  };
}

std::function<std::optional<std::string>(const base::Context&, std::string_view, std::string_view)>
botSessionKindLookup(std::weak_ptr<bot::Manager> mgr) {
  return [mgr = std::move(mgr)](const base::Context& ctx, std::string_view bot_id,
                                std::string_view session_in) -> std::optional<std::string> {
    auto m = mgr.lock();
    if (!m || !m->Store()) return std::nullopt;
    const std::string_view session = base::TrimSpace(session_in);
    if (auto* conversations = dynamic_cast<bot::ConversationStore*>(m->Store().get())) {
      if (auto entry = conversations->FindConversationBySession(ctx, bot_id, session); entry && *entry) {
        return (*entry)->Kind;
      }
    }
    auto b = m->Store()->Get(ctx, bot_id);
    if (!b) return std::nullopt;
    if (base::TrimSpace(b->MainSessionID) == session) return "main";
    for (const auto& a : b->ArchivedSessions) {
      if (base::TrimSpace(a.SessionID) == session) return "main";
    }
    return std::nullopt;
  };
}

bool runIsOwnerInitiated(const tools::ExecEnv& env) {
  auto it = env.Params.find("bot");
  if (it == env.Params.end()) return true;
  auto parsed = bot::ParseCallerContext(it->second.view());
  if (!parsed) return false;  // a caller context that does not read is nobody's owner
  return !*parsed || (*parsed)->IsOwnerInitiated();
}

// ---- account scopes ----

base::Result<std::string> Engine::botDirectoryTenant(std::string_view account_root) const {
  if (!auth_mgr_) return std::string();
  const auth::ScopeInfo scope = auth_mgr_->GetScopeInfo();
  const bool signed_in = auth_mgr_->CurrentSession().has_value();
  if (signed_in && !scope.AccountRoot.empty() && account_root == base::Clean(scope.AccountRoot)) {
    return scope.OrganizationID;
  }
  if (signed_in && !scope.AccountsRoot.empty() && base::Dir(account_root) == base::Clean(scope.AccountsRoot)) {
    return base::Unexpected(std::string("directory does not match the active account"));
  }
  return std::string();
}

base::Status Engine::configureBotDir(const base::Context& ctx, std::string_view account_root) {
  if (!IsLocal() || !bot_mgr_) return {};
  std::string_view trimmed = base::TrimSpace(account_root);
  if (trimmed.empty() || !base::IsAbs(trimmed)) return {};
  const std::string root = base::Clean(trimmed);
  std::lock_guard lock(bot_scope_mu_);
  auto tenant = botDirectoryTenant(root);
  if (!tenant) return base::Unexpected(tenant.error());
  if (bot_mgr_->HasLocalScope(root, *tenant)) return {};
  // The observer stops the old scope's channel adapters and starts the new scope's.
  auto changed = bot_mgr_->ConfigureLocalScope(ctx, root, *tenant);
  if (!changed) return base::Unexpected(changed.error());
  if (*changed) {
    std::lock_guard adapters(bot_adapters_mu_);
    bot_scope_root_ = root;
  }
  if (*changed) bot_mgr_->NotifyEvent({.BotID = "", .Action = "scope_changed"}, std::nullopt);
  return {};
}

base::Status Engine::ConfigureDefaultBotDir(const base::Context& ctx) {
  if (!IsLocal() || !bot_mgr_ || !auth_mgr_ || !auth_mgr_->CurrentSession()) return {};
  const std::string root = auth_mgr_->GetScopeInfo().AccountRoot;
  if (root.empty() || !base::IsAbs(root)) return {};
  return configureBotDir(ctx, root);
}

void Engine::signInChangeBotStep(const auth::ChangeEvent& ev) {
  if (!bot_mgr_ || ev.reason == "refresh") return;
  if (auto* cloud = dynamic_cast<bot::CloudSyncStore*>(bot_mgr_->Store().get())) cloud->InvalidateCloudCache();
  std::string_view root = base::TrimSpace(ev.AccountRoot);
  if (root.empty() || !base::IsAbs(root)) return;
  if (auto st = configureBotDir(base::Background(), root); !st) {
    warn(base::Sprintf("[quenlo] bot store switch warning (%s): %v\n", ev.AccountRoot, st.error()));
  }
}

void Engine::registerBotSessionConfigure() {
  std::weak_ptr<session::Manager> weak = session_mgr_;
  Register({.Name = "session.configure",
            .Handler = [this, weak](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
              auto mgr = weak.lock();
              if (!mgr) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "session manager unavailable");
              // The bot and job stores follow the sessions: a root elsewhere would move them too.
              if (auto refused = RefusedStoreRoot(req)) return *refused;
              // A local folder of sessions lives in an account folder: its parent.
              std::string account;
              const base::Result<boost::json::value> v = base::ParseJSON(req.Params.view());
              if (v && v->is_object()) {
                const auto* backend = v->get_object().if_contains("backend");
                const auto* root = v->get_object().if_contains("root");
                if (backend && backend->is_string() && backend->get_string() == "local_dir" && root &&
                    root->is_string() && root->get_string().starts_with("/")) {
                  account = base::Dir(std::string_view(root->get_string()));
                }
              }
              if (!account.empty() && bot_mgr_) {
                if (auto t = botDirectoryTenant(base::Clean(account)); !t) {
                  return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, t.error().Message());
                }
              }
              auto result = mgr->HandleConfigure(ctx, req.Params);
              if (!result || account.empty() || !bot_mgr_) return session::ToResponse(req.ID, std::move(result));
              if (auto st = configureBotDir(ctx, account); !st) {
                return protocol::ErrorResponse(req.ID, protocol::ErrInternal, st.error().Message());
              }
              return session::ToResponse(req.ID, std::move(result));
            }});
}

}  // namespace molvek::engine
