/*
 * Sets up the bot and channel stores under one data directory, moves them to another account root
 * on request, and picks the bot tools each run gets. A scope change repoints the existing store
 * objects instead of replacing them, so tools that already hold them follow. Abilities that a
 * wrapped store may lack are looked up with dynamic_cast and skipped when absent. For a run, the
 * function from ToolsExtension parses the "bot" parameter, settles the caller against the store,
 * and builds tools bound to that caller. configMu_ guards the current root and tenant, but not the
 * history source.
 */
#include "internal/bot/manager.h"

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/bot/errors.h"
#include "internal/bot/history_search.h"
#include "internal/bot/memory.h"
#include "internal/bot/migrate.h"
#include "internal/bot/tools.h"
#include "internal/bot/validate.h"
#include "internal/config/store.h"
#include "internal/session/manager.h"

namespace molvek::bot {

using base::Errorf;
using base::Unexpected;

namespace {

// Adapts the session manager to three small interfaces. Built on a null manager it still answers:
// no store, an empty directory and no permission to write memory.
class sessionManagerSource : public SessionHistorySource, public sessionsDirResolver, public botMemoryWriteAllower {
 public:
  explicit sessionManagerSource(std::shared_ptr<session::Manager> m) : m_(std::move(m)) {}
  std::optional<session::Store> StoreForSessionsDir(std::string_view dir) override {
    if (!m_) return std::nullopt;
    return m_->StoreForSessionsDir(base::TrimSpace(dir));
  }
  std::string ResolveSessionsDir(std::string_view dir) override { return m_ ? m_->ResolveSessionsDir(dir) : ""; }
  bool AllowsBotMemoryWrite(std::string_view dir, std::string_view id) override {
    return m_ && m_->AllowsBotMemoryWrite(dir, id);
  }

 private:
  std::shared_ptr<session::Manager> m_;
};

std::string cleanRoot(std::string_view root) { return base::Clean(base::TrimSpace(root)); }

}  // namespace

std::shared_ptr<SessionHistorySource> NewSessionManagerHistorySource(std::shared_ptr<session::Manager> sessions) {
  return std::make_shared<sessionManagerSource>(std::move(sessions));
}

// Account roots keep agents under bots/, so " /data/u1 " gives /data/u1/bots/agents. The data
// directory itself uses the flatter agents folder, as ConfigureLocalScope shows.
std::string AccountAgentsDir(std::string_view root) { return base::Join(cleanRoot(root), "bots", "agents"); }
std::string AccountStateDir(std::string_view root) { return base::Join(cleanRoot(root), "bots", "bot-state"); }
std::string AccountWhatsAppSessionsDir(std::string_view root) {
  return base::Join(cleanRoot(root), "bots", "channels", "whatsapp");
}
std::string AccountFeishuPendingFile(std::string_view root) {
  return base::Join(cleanRoot(root), "bots", "feishu-pending.json");
}

// ---- construction ----

std::shared_ptr<Manager> Manager::newManagerWithStoreBuilder(std::string_view data_dir, const StoreWrap& wrap) {
  std::string d(base::TrimSpace(data_dir));
  // A blank directory falls back to the one that holds the default config file.
  if (d.empty()) d = base::Dir(config::DefaultConfigPath());
  d = base::Clean(d);
  std::shared_ptr<Manager> m(new Manager());
  const std::string agents(base::TrimSpace(base::Join(d, "agents")));
  m->local_ = NewLocalDirStore(agents);
  m->local_->SetTemplatesDir(agents);
  m->local_->SetVaultKeyDir(d);
  m->store_ = wrap ? wrap(m->local_) : m->local_;
  // Covers a wrapper that returns null, so store_ always points to a store once construction is
  // done.
  if (!m->store_) m->store_ = m->local_;
  m->channels_ = NewLocalDirChannelStore(base::Join(d, "bots", "channels"));
  // Both start as the same path, but only currentAccountRoot_ moves with the scope. legacyDataDir_
  // stays as the place from which later account roots are migrated.
  m->legacyDataDir_ = d;
  m->currentAccountRoot_ = d;
  return m;
}

std::shared_ptr<Manager> NewManager(std::string_view data_dir) {
  return Manager::newManagerWithStoreBuilder(data_dir, [](std::shared_ptr<LocalDirStore> local) {
    return std::shared_ptr<bot::Store>(std::move(local));
  });
}

std::shared_ptr<Manager> NewManagerWithCloudAuth(std::string_view data_dir, std::shared_ptr<CloudAuthProvider> auth,
                                                 const std::vector<CloudStoreOption>& options) {
  // Capturing auth and options by reference is fine because the builder calls this lambda before
  // the function returns.
  return Manager::newManagerWithStoreBuilder(data_dir, [&](std::shared_ptr<LocalDirStore> local) {
    return std::shared_ptr<bot::Store>(NewCloudSyncedStore(std::move(local), auth, options));
  });
}

// ---- scope ----

base::Result<bool> Manager::ConfigureLocalScope(const base::Context& ctx, std::string_view account_root,
                                                std::string_view tenant_id) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  std::string_view trimmed = base::TrimSpace(account_root);
  if (trimmed.empty() || trimmed.front() != '/') {
    return Unexpected(Errorf("%w: account root must be an absolute path", ErrInvalidInput()));
  }
  const std::string root = base::Clean(trimmed);
  std::lock_guard lock(configMu_);
  // False means the scope was already in force and nothing was touched; true reports a real
  // switch.
  if (root == currentAccountRoot_ && tenant_id == currentTenantID_) return false;
  std::string agents, state, channels;
  // With data directory /data, root /data maps to /data/agents and /data/bot-state, while root
  // /data/u1 maps to /data/u1/bots/agents and /data/u1/bots/bot-state. Only the second kind is
  // migrated into, since the first already is the old location.
  if (!legacyDataDir_.empty() && legacyDataDir_ == root) {
    agents = base::Join(root, "agents");
    state = base::Join(root, "bot-state");
    channels = base::Join(root, "bots", "channels");
  } else {
    agents = AccountAgentsDir(root);
    state = AccountStateDir(root);
    channels = base::Join(root, "bots", "channels");
    if (!legacyDataDir_.empty()) {
      const Ownership owner{tenant_id.empty() ? "personal" : "org", std::string(tenant_id)};
      // Runs before the stores are repointed and before the current root is recorded. A failure
      // thus leaves the former scope in force, and the next call with the same root tries again.
      if (auto st = migrateLegacyBotsForAccount(legacyDataDir_, root, agents, state, channels, owner); !st) {
        return Unexpected(st.error());
      }
    }
  }
  if (auto* dc = dynamic_cast<dirConfigurableStore*>(store_.get())) dc->ConfigureDirs(agents, state, tenant_id);
  if (auto* lc = dynamic_cast<LocalDirChannelStore*>(channels_.get())) lc->ConfigureDir(channels);
  currentAccountRoot_ = root;
  currentTenantID_ = std::string(tenant_id);
  return true;
}

bool Manager::HasLocalScope(std::string_view account_root, std::string_view tenant_id) const {
  std::lock_guard lock(configMu_);
  return account_root == currentAccountRoot_ && tenant_id == currentTenantID_;
}

void Manager::SetHistorySource(std::shared_ptr<SessionHistorySource> source) {
  historySource_ = std::move(source);
  auto* probe = dynamic_cast<historyProbeStore*>(store_.get());
  if (!probe || !historySource_) return;
  // The probe holds the source weakly, so installing it in the store does not keep the source
  // alive. Once the source is gone, the probe reports that the session has no history.
  std::weak_ptr<SessionHistorySource> weak = historySource_;
  probe->SetSessionHistoryProbe([weak](std::string_view session_id) {
    auto src = weak.lock();
    if (!src) return false;
    auto store = src->StoreForSessionsDir("");
    return store && store->Exists(base::Background(), session_id);
  });
}

void Manager::SetChangeObserver(ChangeObserver observer) {
  if (auto* s = dynamic_cast<observerSetter*>(store_.get())) s->SetChangeObserver(std::move(observer));
}

void Manager::NotifyEvent(const ChangeEvent& event, const std::optional<Bot>& bot) {
  if (auto* n = dynamic_cast<eventNotifier*>(store_.get())) n->NotifyEvent(event, bot);
}

// ---- the run caller context ----

OriginKind RunCallerContext::EffectiveOrigin() const {
  // Any single sign of a bot outweighs a stated owner origin: "owner" with Hop 1 still counts as a
  // bot's turn. An unset OwnerInitiated is no sign; only an explicit false is.
  if (OriginKind == kOriginBot || !base::TrimSpace(CallerBotID).empty() || Hop > 0 ||
      (OwnerInitiated && !*OwnerInitiated)) {
    return std::string(kOriginBot);
  }
  return std::string(kOriginOwner);
}

base::Result<std::optional<RunCallerContext>> ParseCallerContext(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  // No context is not an error: empty text and a JSON null both succeed with an empty optional,
  // which callers must check apart from the failure.
  if (text.empty() || text == "null") return std::optional<RunCallerContext>();
  RunCallerContext c;
  if (auto st = base::FromJSON(text, c); !st) {
    return Unexpected(Errorf("%w: invalid bot caller context: %v", ErrInvalidInput(), st.error()));
  }
  c.BotID = std::string(base::TrimSpace(c.BotID));
  c.CallerBotID = std::string(base::TrimSpace(c.CallerBotID));
  c.OriginKind = std::string(base::TrimSpace(c.OriginKind));
  if (!c.OriginKind.empty() && c.OriginKind != kOriginOwner && c.OriginKind != kOriginBot) {
    return Unexpected(
        Errorf("%w: invalid origin_kind %q (expected owner or bot)", ErrInvalidInput(), c.OriginKind));
  }
  if (c.Hop < 0) return Unexpected(Errorf("%w: hop must be >= 0", ErrInvalidInput()));
  std::vector<std::string> trimmed;
  trimmed.reserve(c.Chain.size());
  // Trimmed before duplicates are removed, so "b1" and " b1 " become one entry.
  for (const auto& e : c.Chain) trimmed.emplace_back(base::TrimSpace(e));
  c.Chain = dedupeStrings(trimmed);
  if (!c.RoleKind.empty()) {
    auto role = ValidateRoleKind(c.RoleKind);
    if (!role) return Unexpected(role.error());
    c.RoleKind = *role;
  }
  return std::optional<RunCallerContext>(std::move(c));
}

ResolveRunBotResult ResolveRunBot(const base::Context& ctx, bot::Store* store,
                                  const std::optional<RunCallerContext>& caller) {
  ResolveRunBotResult out;
  if (!caller || !store) return out;
  out.value.caller = *caller;
  RunCallerContext& c = out.value.caller;
  // Once the bot is loaded, its stored id and role replace what the caller claimed: a context
  // naming b2 as primary becomes a specialist if the store says so. On failure the claimed values
  // stay and error is set.
  auto take = [&](base::Result<Bot>& b) {
    if (!b) {
      out.error = b.error();
      return;
    }
    c.BotID = b->ID;
    c.RoleKind = b->RoleKind;
    out.value.bot = std::move(*b);
  };
  if (!c.BotID.empty()) {
    auto b = store->Get(ctx, c.BotID);
    // Only the well-known primary id, claimed with the primary role, is created when missing. For
    // any other id a missing record stays an error.
    if (!b && base::Is(b.error(), ErrNotFound()) && c.RoleKind == "primary" && c.BotID == kPrimaryBotID) {
      b = store->EnsurePrimary(ctx);
    }
    take(b);
    return out;
  }
  if (c.RoleKind == "primary") {
    auto b = store->EnsurePrimary(ctx);
    take(b);
    return out;
  }
  // With neither id nor role the caller gets the lesser role, and no bot is attached.
  if (c.RoleKind.empty()) c.RoleKind = "specialist";
  return out;
}

// ---- the tools extension ----

namespace {

// A missing parameter and one that is not a JSON string both give an empty string.
std::string stringParam(const tools::ExecEnv& env, std::string_view key) {
  auto it = env.Params.find(std::string(key));
  if (it == env.Params.end()) return "";
  auto s = base::FromJSON<std::string>(it->second.view());
  return s ? *s : "";
}

}  // namespace

tools::RegistryExtension Manager::ToolsExtension() const {
  std::shared_ptr<bot::Store> store = store_;
  std::shared_ptr<ChannelStore> channels = channels_;
  // The returned function may outlive the manager, so it holds it weakly; the stores are held
  // strongly and keep working. With the manager gone there is no history source.
  std::weak_ptr<const Manager> self = weak_from_this();
  return [store, channels, self](const base::Context& ctx, const tools::ExecEnv& env,
                                 std::string_view) -> std::vector<tools::ToolPtr> {
    if (!store) return {};
    auto it = env.Params.find("bot");
    if (it == env.Params.end()) return {};
    auto parsed = ParseCallerContext(it->second.view());
    // A context that fails to parse is treated like an absent one: the run gets no bot tools at
    // all.
    if (!parsed || !*parsed) return {};
    RunCallerContext caller = **parsed;
    auto resolved = ResolveRunBot(ctx, store.get(), caller);
    if (resolved.error) {
      // The claimed role could not be confirmed, so a named primary is lowered to specialist,
      // which shuts it out of bot__create and of changing other bots.
      if (!caller.BotID.empty() && caller.RoleKind == "primary") caller.RoleKind = "specialist";
    } else {
      caller = resolved.value.caller;
    }
    // Made anew for each set of tools and shared by the ask and send tools, so both draw on one
    // count.
    auto counter = std::make_shared<DispatchCounter>();
    const std::string sessions_dir = stringParam(env, "sessions_dir");
    const std::string run_scope = callIDScope(env);
    std::vector<tools::ToolPtr> out;
    out.push_back(NewListTool(store));
    out.push_back(NewCreateTool(store, caller));
    out.push_back(NewUpdateTool(store, caller));
    // The history source is set once, right after construction, before runs start.
    auto mgr = self.lock();
    std::shared_ptr<SessionHistorySource> src = mgr ? mgr->historySource_ : nullptr;
    MemoryGuard guard = SessionMemoryGuard(src, sessions_dir, env.SessionID, env.Params.contains("local_knowledge_dirs"));
    // The guard is called once here to decide whether the tool is offered, and is also handed to
    // the tool itself.
    if (guard && guard()) out.push_back(NewRememberTool(store, caller, guard));
    if (channels) {
      out.push_back(NewAskTool(store, channels, caller, nullptr, counter, run_scope));
      out.push_back(NewSendTool(store, channels, caller, counter, run_scope));
    }
    if (src && !caller.BotID.empty()) {
      out.push_back(NewHistorySearchTool(store, src, caller.BotID, sessions_dir, env.SessionID));
    }
    return out;
  };
}

}  // namespace molvek::bot
