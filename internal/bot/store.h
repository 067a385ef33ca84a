// The bot store: the one interface through which the system lists, reads, creates, changes,
// rotates and deletes bots and their memory documents, and LocalDirStore, which keeps them in
// an agents directory with one definition folder per bot.
//
//   auto store = NewLocalDirStore(DefaultAgentsDir(data_dir));
//   MOLVEK_ASSIGN_OR_RETURN(Bot primary, store->EnsurePrimary(ctx));
//   MOLVEK_ASSIGN_OR_RETURN(Bot b, store->Create(ctx, {.Name = "Researcher"}));
//
// Every operation that changes files holds the store lock and, across processes, an advisory
// lock on the agents directory, so two processes on one data directory lose no update.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file_lock.h"
#include "internal/base/time.h"
#include "internal/bot/conversations.h"
#include "internal/bot/definition.h"
#include "internal/bot/record.h"

namespace molvek::vault {
class KeyProvider;
class Store;
}

namespace molvek::bot {

using ChangeObserver = std::function<void(const ChangeEvent&, const std::optional<Bot>&)>;
using SessionHistoryProbe = std::function<bool(std::string_view session_id)>;

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Bot> Create(const base::Context& ctx, const CreateInput& in) = 0;
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<Bot> EnsurePrimary(const base::Context& ctx) = 0;
  virtual base::Result<Bot> Get(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::vector<Bot>> List(const base::Context& ctx) = 0;
  virtual base::Result<BotMemory> ReadMemory(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<RotateResult> RotateSession(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<Bot> Update(const base::Context& ctx, std::string_view id, const UpdateInput& patch) = 0;
  virtual base::Result<BotMemory> WriteMemory(const base::Context& ctx, std::string_view id,
                                              std::string_view content) = 0;
};

// Optional interfaces a caller tests a store for at run time.
class agentsDirStore {
 public:
  virtual ~agentsDirStore() = default;
  virtual std::string AgentsDir() const = 0;
};
class templatesDirStore {
 public:
  virtual ~templatesDirStore() = default;
  virtual std::string TemplatesDir() const = 0;
};
class dirConfigurableStore {
 public:
  virtual ~dirConfigurableStore() = default;
  virtual void ConfigureDirs(std::string_view agents_dir, std::string_view state_dir, std::string_view tenant_id) = 0;
};
class observerSetter {
 public:
  virtual ~observerSetter() = default;
  virtual void SetChangeObserver(ChangeObserver observer) = 0;
};
class eventNotifier {
 public:
  virtual ~eventNotifier() = default;
  virtual void NotifyEvent(const ChangeEvent& event, const std::optional<Bot>& bot) = 0;
};
class historyProbeStore {
 public:
  virtual ~historyProbeStore() = default;
  virtual void SetSessionHistoryProbe(SessionHistoryProbe probe) = 0;
};

inline constexpr std::string_view kPrimaryBotID = "5c111000-0000-4000-8000-000000000000";
inline constexpr std::string_view kPrimaryBotName = "Calvenor";
inline constexpr std::string_view kPrimaryBotDescription =
    "Primary assistant bot that coordinates your tasks and can create specialist bots.";
inline constexpr std::size_t kMaxHandoffChars = 32000;
inline constexpr std::size_t kMaxMemoryChars = 64000;
// Name of the advisory lock file in the agents directory; listings skip dot names.
inline constexpr std::string_view kStoreLockFile = ".bots.lock";

// The agents directory of a data directory ("agents" in the configuration folder when blank).
std::string DefaultAgentsDir(std::string_view data_dir);
// A new session id (a version-4 UUID).
std::string NewSessionID();
std::string newUUIDv4();

base::Result<std::string> validateHandoffContext(std::string_view raw);
base::Result<std::string> normalizeMemoryDocument(std::string_view raw);
// The initial memory document of a handoff; empty for a blank handoff. A zero time is now.
std::string FormatInitialHandoffMemory(std::string_view handoff, base::SysTime at = {});

// The bot whose main session is that id (archived ones do not count), or nothing.
base::Result<std::optional<Bot>> FindBySessionID(const base::Context& ctx, Store* store, std::string_view session_id);

class LocalDirStore : public Store,
                      public agentsDirStore,
                      public templatesDirStore,
                      public dirConfigurableStore,
                      public observerSetter,
                      public eventNotifier,
                      public historyProbeStore,
                      public ConversationStore,
                      public FindingConversationStore,
                      public ChannelConversationCleaner {
 public:
  explicit LocalDirStore(std::string_view agents_dir);
  ~LocalDirStore() override;

  base::Result<Bot> Create(const base::Context& ctx, const CreateInput& in) override;
  base::Status Delete(const base::Context& ctx, std::string_view id) override;
  base::Result<Bot> EnsurePrimary(const base::Context& ctx) override;
  base::Result<Bot> Get(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<Bot>> List(const base::Context& ctx) override;
  base::Result<BotMemory> ReadMemory(const base::Context& ctx, std::string_view id) override;
  base::Result<RotateResult> RotateSession(const base::Context& ctx, std::string_view id) override;
  base::Result<Bot> Update(const base::Context& ctx, std::string_view id, const UpdateInput& patch) override;
  base::Result<BotMemory> WriteMemory(const base::Context& ctx, std::string_view id,
                                      std::string_view content) override;

  std::string AgentsDir() const override;
  std::string TemplatesDir() const override;
  void SetTemplatesDir(std::string_view dir);
  void ConfigureDirs(std::string_view agents_dir, std::string_view state_dir, std::string_view tenant_id) override;
  void SetChangeObserver(ChangeObserver observer) override;
  void NotifyEvent(const ChangeEvent& event, const std::optional<Bot>& bot) override;
  void SetSessionHistoryProbe(SessionHistoryProbe probe) override;
  void SetVaultKeyDir(std::string_view dir);
  // The channel secrets of bots kept elsewhere whose device data lives in this store's state
  // directory (the bots of a signed-in account): the vault forms that take the store lock.
  base::Status SaveChannelSecrets(const Bot& b, bool slack, bool feishu, bool wecom);
  void DeleteChannelSecrets(std::string_view id);
  void HydrateChannelSecrets(Bot& b);

  // ---- conversation index (the public forms check that the bot's record loads) ----
  base::Result<std::optional<ConversationEntry>> FindConversationBySession(const base::Context& ctx,
                                                                          std::string_view bot_id,
                                                                          std::string_view session_id) override;
  base::Result<std::vector<ConversationEntry>> ListConversations(const base::Context& ctx,
                                                                std::string_view bot_id) override;
  base::Result<std::optional<ConversationEntry>> LookupChannelSession(const base::Context& ctx,
                                                                     const ChannelConversationKey& key) override;
  base::Result<bool> MarkChannelSplit(const base::Context& ctx, std::string_view bot_id) override;
  base::Result<ConversationEntry> MarkConversationRead(const base::Context& ctx, std::string_view bot_id,
                                                       std::string_view key_or_session) override;
  base::Result<ConversationEntry> ResetChannelSession(const base::Context& ctx, std::string_view bot_id,
                                                      std::string_view reference,
                                                      const ResetPrepare& prepare) override;
  base::Result<std::pair<ConversationEntry, bool>> ResolveChannelSession(const base::Context& ctx,
                                                                        const ChannelConversationKey& key,
                                                                        const ConversationHint& hint) override;
  base::Result<std::pair<ConversationEntry, bool>> ResolveScheduledSession(const base::Context& ctx,
                                                                          std::string_view bot_id,
                                                                          std::string_view job_id,
                                                                          std::string_view title) override;
  base::Status TouchConversation(const base::Context& ctx, std::string_view bot_id, std::string_view session_id,
                                 std::string_view preview, bool unread) override;
  base::Result<ConversationEntry> UpsertFindingConversation(const base::Context& ctx, std::string_view bot_id,
                                                            std::string_view finding_id, std::string_view session_id,
                                                            std::string_view title,
                                                            std::string_view workspace) override;
  base::Status ClearChannelConversations(const base::Context& ctx, std::string_view bot_id,
                                         std::string_view channel) override;
  base::Status removeConversations(std::string_view bot_id);

  // Inner forms: verify_local_bot decides whether the bot's record must load.
  base::Result<std::optional<ConversationEntry>> findConversationBySession(const base::Context& ctx,
                                                                          std::string_view bot_id,
                                                                          std::string_view session_id, bool verify);
  base::Result<std::vector<ConversationEntry>> listConversations(const base::Context& ctx, std::string_view bot_id,
                                                                bool verify);
  base::Result<std::optional<ConversationEntry>> lookupChannelSession(const base::Context& ctx,
                                                                     const ChannelConversationKey& key, bool verify);
  base::Result<bool> markChannelSplit(const base::Context& ctx, std::string_view bot_id, bool verify);
  base::Result<ConversationEntry> markConversationRead(const base::Context& ctx, std::string_view bot_id,
                                                       std::string_view key_or_session, bool verify);
  base::Result<ConversationEntry> resetChannelSession(const base::Context& ctx, std::string_view bot_id,
                                                      std::string_view reference, const ResetPrepare& prepare,
                                                      bool verify);
  base::Result<std::pair<ConversationEntry, bool>> resolveChannelSession(const base::Context& ctx,
                                                                        const ChannelConversationKey& key,
                                                                        const ConversationHint& hint, bool verify);
  base::Result<std::pair<ConversationEntry, bool>> resolveScheduledSession(const base::Context& ctx,
                                                                          std::string_view bot_id,
                                                                          std::string_view job_id,
                                                                          std::string_view title, bool verify);
  base::Status touchConversation(const base::Context& ctx, std::string_view bot_id, std::string_view session_id,
                                 std::string_view preview, bool unread, bool verify);
  base::Result<ConversationEntry> upsertFindingConversation(const base::Context& ctx, std::string_view bot_id,
                                                            std::string_view finding_id, std::string_view session_id,
                                                            std::string_view title, std::string_view workspace,
                                                            bool verify);
  base::Status clearChannelConversations(const base::Context& ctx, std::string_view bot_id,
                                         std::string_view channel, bool verify);

  // ---- held-lock forms ----
  struct LoadedIndex {
    std::string bot_id;  // cleaned
    conversationsDoc doc;
  };
  base::Result<LoadedIndex> loadConversationsLocked(std::string_view bot_id, bool verify);
  base::Result<conversationsDoc> readConversationsLocked(std::string_view bot_id);
  base::Status writeConversationsLocked(const LoadedIndex& index);
  struct ReadResult {
    Bot bot;
    RawMap raw;            // the folder's metadata (a package's after its migration)
    bool package = false;  // an installed package serving as a bot
  };
  base::Result<ReadResult> readBotLocked(std::string_view folder);
  // secrets_saved: the caller stored every channel secret of the record already.
  base::Status writeBotLocked(const Bot& b, const RawMap* kept, bool secrets_saved = false);
  base::Result<std::vector<Bot>> listLocked();
  base::Status checkNewIDLocked(std::string_view id);
  // The state memory for a package bot, else MEMORY.md in the bot's folder.
  std::string memoryPathLocked(std::string_view id) const;
  // The bot state directory: the configured one, else `bot-state` beside the agents directory.
  std::string stateDirLocked() const;
  std::string StateDir() const;

  // ---- package bots ----
  std::string statePathLocked(std::string_view id) const;
  std::string stateMemoryPathLocked(std::string_view id) const;
  // The folder's definition marks a package; false when it cannot be read.
  bool isPackageDirLocked(std::string_view id) const;
  base::Result<std::optional<RawMap>> readStateLocked(std::string_view id) const;
  base::Status writeStateLocked(const Bot& b);
  base::Status removeStateLocked(std::string_view id);
  // A session of the bot exists in the session store (asked through the history probe).
  bool usedAsBotLocked(const Bot* b);
  // Moves the bot state that older versions kept inside a package folder out of it, backing up
  // what it changes in `backup-4149`; returns the cleaned metadata.
  base::Result<RawMap> migrateBackfilledPackageLocked(std::string_view folder, const RawMap& meta);
  // migrateBackfilledPackageLocked under the store lock.
  base::Result<RawMap> migratePackageFolder(std::string_view folder, const RawMap& meta);
  // Reads every bot folder once, migrating package folders; the first failure is returned.
  base::Status MigratePackageBotState(const base::Context& ctx);
  std::string conversationsPathLocked(std::string_view id) const;
  base::Status removeConversationsLocked(std::string_view id);

 private:
  // The store lock plus the advisory lock on the agents directory, for read-modify-write.
  struct WriteGuard {
    std::unique_lock<std::mutex> lock;
    base::FileLock file;
  };
  base::Result<WriteGuard> lockForWrite();
  void notify(const ChangeEvent& event, const std::optional<Bot>& bot);
  std::string folderPath(std::string_view folder) const;

  // Channel secrets (vault); every secret the record holds reaches the vault before a file is
  // written without it.
  base::Status saveChannelSecretsLocked(const Bot& b, bool slack, bool feishu, bool wecom);
  void deleteChannelSecretsLocked(std::string_view id);
  void hydrateChannelSecretsLocked(Bot& b);
  std::shared_ptr<vault::Store> vaultLocked(std::string_view file, std::string_view purpose);
  std::string vaultScopeLocked() const;
  static base::Status normalizeBindings(Bot& b);
  static base::Status applyBindingPatch(Bot& b, const Bot& stored, const UpdateInput& p, bool& feishu_changed,
                                        bool& wecom_changed, bool& slack_changed);

  std::string tenantID_;
  std::string agentsDir_;
  std::string stateDir_;
  std::string templatesDir_;
  std::string vaultKeyDir_;
  std::shared_ptr<vault::KeyProvider> vaultKP_;
  mutable std::mutex mu_;
  SessionHistoryProbe historyProbe_;
  mutable std::shared_mutex hookMu_;
  ChangeObserver onChange_;
};

std::shared_ptr<LocalDirStore> NewLocalDirStore(std::string_view agents_dir);

}  // namespace molvek::bot
