// The bot manager: the one object through which the engine, the operator's commands, the HTTP
// bot routes and the run assembly reach bots. It owns the bot store (local, or cloud-synced
// around the local one), the bot channel log and the session history source of the bot tools,
// and moves the stores between account folders when the signed-in account changes.
//
//   auto mgr = NewManagerWithCloudAuth(data_dir, auth, {WithBuiltinSkillsDir(resolver)});
//   mgr->SetHistorySource(NewSessionManagerHistorySource(sessions));
//   auto changed = mgr->ConfigureLocalScope(ctx, account_root, tenant_id);
//   registry_extensions.push_back(mgr->ToolsExtension());
//
// The run caller context (RunCallerContext) says which bot a run acts as, who started it and
// how deep it sits in a chain of bot-to-bot calls; runs carry it as the JSON object of the run
// parameter `bot`.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bot/channel_store.h"
#include "internal/bot/cloud_store.h"
#include "internal/bot/record.h"
#include "internal/bot/store.h"
#include "internal/session/store.h"
#include "internal/tools/tool.h"

namespace molvek::session {
class Manager;
}

namespace molvek::bot {

// Where bot tools find session stores; an empty folder name means the default folder.
class SessionHistorySource {
 public:
  virtual ~SessionHistorySource() = default;
  virtual std::optional<session::Store> StoreForSessionsDir(std::string_view sessions_dir) = 0;
};
// Optional abilities of a history source, looked for where they are used.
class sessionsDirResolver {
 public:
  virtual ~sessionsDirResolver() = default;
  virtual std::string ResolveSessionsDir(std::string_view sessions_dir) = 0;
};
class botMemoryWriteAllower {
 public:
  virtual ~botMemoryWriteAllower() = default;
  virtual bool AllowsBotMemoryWrite(std::string_view sessions_dir, std::string_view session_id) = 0;
};

// The session manager as a history source with both optional abilities.
std::shared_ptr<SessionHistorySource> NewSessionManagerHistorySource(std::shared_ptr<session::Manager> sessions);

using OriginKind = std::string;  // "owner" or "bot"
inline constexpr std::string_view kOriginOwner = "owner";
inline constexpr std::string_view kOriginBot = "bot";

struct RunCallerContext {
  std::string BotID;
  std::string RoleKind;
  std::optional<bool> OwnerInitiated;
  bot::OriginKind OriginKind;
  std::string CallerBotID;
  std::int64_t Hop = 0;
  std::vector<std::string> Chain;
  bot::OriginKind ChainOrigin;  // not serialised

  bot::OriginKind EffectiveOrigin() const;
  bool IsOwnerInitiated() const { return EffectiveOrigin() == kOriginOwner; }
};

// No context (and no error) for blank input or `null`.
base::Result<std::optional<RunCallerContext>> ParseCallerContext(std::string_view raw);

struct ResolvedRunBot {
  std::optional<Bot> bot;
  RunCallerContext caller;
};
// On an error the unresolved copy of the context comes with it.
struct ResolveRunBotResult {
  ResolvedRunBot value;
  std::optional<base::Error> error;
};
ResolveRunBotResult ResolveRunBot(const base::Context& ctx, Store* store, const std::optional<RunCallerContext>& caller);

std::string AccountAgentsDir(std::string_view account_root);
std::string AccountStateDir(std::string_view account_root);
std::string AccountWhatsAppSessionsDir(std::string_view account_root);
std::string AccountFeishuPendingFile(std::string_view account_root);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using StoreWrap = std::function<std::shared_ptr<bot::Store>(std::shared_ptr<LocalDirStore>)>;

  // The bot store; the channel store. Both are set at construction and never replaced.
  const std::shared_ptr<bot::Store>& Store() const { return store_; }
  const std::shared_ptr<ChannelStore>& Channels() const { return channels_; }
  // The local directory store the bot store is built on (the bot store itself without cloud).
  const std::shared_ptr<LocalDirStore>& Local() const { return local_; }
  const std::string& LegacyDataDir() const { return legacyDataDir_; }

  // Points both stores at the account's folders (migrating the bots of the older layout
  // first); answers whether the scope changed.
  base::Result<bool> ConfigureLocalScope(const base::Context& ctx, std::string_view account_root,
                                         std::string_view tenant_id);
  // Exactly this root and tenant are current (byte for byte).
  bool HasLocalScope(std::string_view account_root, std::string_view tenant_id) const;
  void SetHistorySource(std::shared_ptr<SessionHistorySource> source);
  const std::shared_ptr<SessionHistorySource>& HistorySource() const { return historySource_; }
  void SetChangeObserver(ChangeObserver observer);
  void NotifyEvent(const ChangeEvent& event, const std::optional<Bot>& bot);
  // Gives every run whose parameters hold `bot` its bot tools.
  tools::RegistryExtension ToolsExtension() const;

  static std::shared_ptr<Manager> newManagerWithStoreBuilder(std::string_view data_dir, const StoreWrap& wrap);

 private:
  Manager() = default;

  std::string legacyDataDir_;
  std::shared_ptr<LocalDirStore> local_;
  std::shared_ptr<bot::Store> store_;
  std::shared_ptr<ChannelStore> channels_;
  std::shared_ptr<SessionHistorySource> historySource_;
  mutable std::mutex configMu_;
  std::string currentAccountRoot_;
  std::string currentTenantID_;
};

std::shared_ptr<Manager> NewManager(std::string_view data_dir);
std::shared_ptr<Manager> NewManagerWithCloudAuth(std::string_view data_dir, std::shared_ptr<CloudAuthProvider> auth,
                                                 const std::vector<CloudStoreOption>& options);

}  // namespace molvek::bot

MOLVEK_BOT_FIELDS(RunCallerContext, JsonField("id", &T::BotID, kOmitEmpty),
                  JsonField("role_kind", &T::RoleKind, kOmitEmpty),
                  JsonField("owner_initiated", &T::OwnerInitiated, kOmitEmpty),
                  JsonField("origin_kind", &T::OriginKind, kOmitEmpty),
                  JsonField("caller_bot_id", &T::CallerBotID, kOmitEmpty), JsonField("hop", &T::Hop, kOmitEmpty),
                  JsonField("chain", &T::Chain, kOmitEmpty))
