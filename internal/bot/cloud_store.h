// CloudSyncedStore: the bot store of a signed-in account. Definitions live in the account's
// cloud bot service; a LocalDirStore stays underneath for device-only data and for the times the
// cloud cannot be used. The store is in one of three modes: "cloud" (the service answered),
// "offline_cache" (it could not be reached; reads come from cloud-cache.json) and "local_only"
// (nobody signed in, or the service offers no bots). Device-only settings of cloud bots
// (workspace paths, sessions, bindings) live in device-overlay.json.
//
//   auto store = NewCloudSyncedStore(local, provider, {});
//   MOLVEK_ASSIGN_OR_RETURN(auto bots, store->List(ctx));   // one fetch per 15 s, shared
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/signal.h"
#include "internal/bot/cloud_client.h"
#include "internal/bot/store.h"

namespace molvek::bot {

// What one list fetch leaves on disk for offline reads. The base address and scope key are stored
// beside the bots so that loadOfflineCache, which is given the current sign-in snapshot, has
// something to match them against; a list saved under one account must not be shown under another.
struct cloudCacheDoc {
  int schema_version = 1;
  std::string base_url;
  std::string scope_key;
  std::string tenant_scope;
  std::int64_t sync_seq = 0;
  std::string last_synced_at;
  std::vector<cloudBotDTO> bots;
};

// The device's share of one cloud bot, kept apart from the cloud record so that a fresh list from
// the service cannot overwrite it. mergeBotWithOverlay lays it over the record when a Bot is
// built.
struct deviceOverlayEntry {
  std::string workspace_path;
  std::vector<std::string> workspace_extra_paths;
  std::string main_session_id;
  std::vector<ArchivedSession> archived_sessions;
  std::optional<SourceTemplate> source_template;
  std::vector<SuggestedRoutine> suggested_routines;
  std::vector<TemplateConnector> template_connectors;
  std::string greeting;
  // For the four channel bindings, nullopt means no binding on this device, which differs from a
  // binding whose fields are blank. Test the optional before reading the config.
  std::optional<FeishuConfig> feishu;
  std::optional<WeComBindingConfig> wecom;
  std::optional<WhatsAppBindingConfig> whatsapp;
  std::optional<SlackConfig> slack;
};

struct deviceOverlayDoc {
  int schema_version = 1;
  // Keyed by bot ID. A migrated bot is filed under its cloud ID, which
  // mountLocalBotOverlayToCloudID takes care of, and a cloud bot without an entry is normal.
  std::map<std::string, deviceOverlayEntry> bots;
};

// A short description of a local bot for the status reply. It says whether there is memory but
// does not carry the text.
struct PendingLocalBotRef {
  std::string id;
  std::string name;
  std::string role_kind;
  bool has_memory = false;
  std::string description;
};

struct CloudSyncStatus {
  std::string mode;
  std::string tenant_scope;
  std::string last_synced_at;
  std::string last_error;
  std::int64_t sync_seq = 0;
  int cloud_bot_count = 0;
  // Written to JSON at zero too, while an empty pending_local_bots may be left out. A client
  // should therefore read the number from here and treat a missing list as empty.
  int pending_local_count = 0;
  std::vector<PendingLocalBotRef> pending_local_bots;
  std::string migrated_at;
};

// Ties a local bot to its cloud counterpart after a migration, so a caller still holding the old
// ID can find the new one.
struct CloudMigrateItemResult {
  std::string local_id;
  std::string cloud_id;
  std::string action;
  std::string name;
};

struct CloudMigrateResponse {
  CloudSyncStatus status;
  std::vector<CloudMigrateItemResult> results;
  int created = 0;
  int merged_primary = 0;
  int already_exists = 0;
};

// The lasting memory of earlier migrations. It is read before bots are sent and written
// afterwards, with migrateMu_ held throughout; losing it would make bots that were already sent
// look new.
struct cloudMigrationReceipt {
  int schema_version = 1;
  std::string migrated_at;
  // The value is a bool, so a key being present and its value being true are two separate facts.
  // Use find on a const receipt: operator[] does not compile there, and on a mutable one it would
  // insert false for an unknown ID.
  std::map<std::string, bool> migrated_local_ids;
  std::map<std::string, std::string> id_map;
};

// The cloud operations as an interface of their own, so code that needs them can depend on this
// and not on the whole CloudSyncedStore. InvalidateCloudCache returns nothing, so a caller cannot
// learn of a failure from it.
class CloudSyncStore {
 public:
  virtual ~CloudSyncStore() = default;
  virtual base::Result<CloudSyncStatus> CloudStatus(const base::Context& ctx) = 0;
  virtual void InvalidateCloudCache() = 0;
  virtual base::Result<CloudMigrateResponse> MigrateLocalToCloud(const base::Context& ctx) = 0;
  virtual base::Result<CloudSyncStatus> RefreshCloud(const base::Context& ctx) = 0;
};

// Declared early because CloudStoreOption mentions the class before its definition; a reference to
// an incomplete type is enough there.
class CloudSyncedStore;
using CloudStoreOption = std::function<void(CloudSyncedStore&)>;
// Takes a function and not a path, so the directory can be worked out when it is needed and not
// when the store is built.
CloudStoreOption WithBuiltinSkillsDir(std::function<std::string()> resolver);
// Tests drive the cache's freshness with their own clock.
CloudStoreOption withCloudClock(const base::Clock* clock);

// Cloud definitions travel through the class as cloudBotDTO and become Bot when merged with the
// device overlay, so the cached list never holds device-only settings. Separate mutexes cover
// memory state, files, migration and the observer. Because of them the object can be neither
// copied nor moved, and it is shared by pointer.
class CloudSyncedStore : public Store,
                         public agentsDirStore,
                         public templatesDirStore,
                         public dirConfigurableStore,
                         public observerSetter,
                         public eventNotifier,
                         public historyProbeStore,
                         public CloudSyncStore,
                         public ConversationStore,
                         public FindingConversationStore,
                         public ChannelConversationCleaner {
 public:
  // Shares ownership of the local store and the sign-in provider. Options are not taken here;
  // NewCloudSyncedStore is the entry point that accepts them.
  CloudSyncedStore(std::shared_ptr<LocalDirStore> local, std::shared_ptr<CloudAuthProvider> auth);

  base::Result<Bot> Create(const base::Context& ctx, const CreateInput& in) override;
  base::Status Delete(const base::Context& ctx, std::string_view id) override;
  base::Result<Bot> EnsurePrimary(const base::Context& ctx) override;
  base::Result<Bot> Get(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<Bot>> List(const base::Context& ctx) override;
  base::Result<BotMemory> ReadMemory(const base::Context& ctx, std::string_view id) override;
  base::Result<RotateResult> RotateSession(const base::Context& ctx, std::string_view id) override;
  base::Result<Bot> Update(const base::Context& ctx, std::string_view id, const UpdateInput& patch) override;
  base::Result<BotMemory> WriteMemory(const base::Context& ctx, std::string_view id, std::string_view content) override;

  std::string AgentsDir() const override;
  std::string TemplatesDir() const override;
  void ConfigureDirs(std::string_view agents_dir, std::string_view state_dir, std::string_view tenant_id) override;
  void SetChangeObserver(ChangeObserver observer) override;
  // The bot is optional because some events, such as a deletion, leave no bot to pass along.
  void NotifyEvent(const ChangeEvent& event, const std::optional<Bot>& bot) override;
  void SetSessionHistoryProbe(SessionHistoryProbe probe) override;
  base::Status MigratePackageBotState(const base::Context& ctx);
  void InvalidateCloudCache() override;
  std::string builtinSkillsDir() const;

  base::Result<CloudSyncStatus> CloudStatus(const base::Context& ctx) override;
  base::Result<CloudMigrateResponse> MigrateLocalToCloud(const base::Context& ctx) override;
  base::Result<CloudSyncStatus> RefreshCloud(const base::Context& ctx) override;
  // Takes the list and the mode from the caller, so the counts and the mode in one status describe
  // the same fetch even if another thread refreshes the cache meanwhile.
  CloudSyncStatus buildCloudStatus(const base::Context& ctx, const std::vector<cloudBotDTO>& list,
                                   std::string_view mode);
  // Needs both sources: the receipt tells what this device has already sent, and the list tells
  // what the cloud holds now.
  std::vector<PendingLocalBotRef> computePendingLocalBots(const base::Context& ctx,
                                                          const std::vector<cloudBotDTO>& list,
                                                          const cloudMigrationReceipt& receipt);
  // Gives a plain receipt with no error, so a caller cannot tell a missing file from one that
  // could not be read. readCloudCacheDoc, by contrast, keeps these cases apart.
  cloudMigrationReceipt readMigrationReceipt(const std::string& state_dir);
  base::Status saveMigrationReceipt(const std::string& state_dir, const cloudMigrationReceipt& receipt);
  // Carries the device-only settings of a local bot over to its cloud ID. Without this step a
  // migrated bot would appear without its workspace paths, sessions and bindings, as the service
  // does not hold them.
  base::Status mountLocalBotOverlayToCloudID(std::string_view cloud_id, const Bot& local);

  // ---- conversation index: stays on the device, for cloud bots too ----
  base::Result<std::optional<ConversationEntry>> FindConversationBySession(const base::Context& ctx,
                                                                           std::string_view bot_id,
                                                                           std::string_view session_id) override;
  base::Result<std::vector<ConversationEntry>> ListConversations(const base::Context& ctx,
                                                                 std::string_view bot_id) override;
  // A pure lookup: nullopt says there is no such conversation, and an error says the lookup
  // failed. ResolveChannelSession takes the same key but has to yield an entry whenever it
  // succeeds.
  base::Result<std::optional<ConversationEntry>> LookupChannelSession(const base::Context& ctx,
                                                                      const ChannelConversationKey& key) override;
  base::Result<bool> MarkChannelSplit(const base::Context& ctx, std::string_view bot_id) override;
  base::Result<ConversationEntry> MarkConversationRead(const base::Context& ctx, std::string_view bot_id,
                                                       std::string_view key_or_session) override;
  base::Result<ConversationEntry> ResetChannelSession(const base::Context& ctx, std::string_view bot_id,
                                                      std::string_view reference, const ResetPrepare& prepare) override;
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
  // Whether the local index must check the bot itself; the bot's lookup error otherwise.
  base::Result<bool> verifyBotExistsForConversations(const base::Context& ctx, std::string_view bot_id);

  // ---- used by the writes and the migration ----
  struct listResult {
    // Raw records, before the device overlay is merged in. They come with the mode of the same
    // fetch, so a caller can tell a live answer from a cached one without asking again.
    std::vector<cloudBotDTO> bots;
    std::string mode;
  };
  // Take one snapshot at the start of an operation and pass it on. Asking again halfway could mix
  // the address of one sign-in with the scope of another.
  CloudAuthSnapshot currentAuthSnapshot() const;
  bool shouldUseLocalOnly(const CloudAuthSnapshot& snap);
  // Remembers the address and not a plain flag, so signing in to a different service is still
  // tried. There is room for a single address, and marking another replaces it.
  void markCloudUnsupported(std::string_view base_url);
  // The common source of the list. A fresh cache answers without a request, and force_refresh asks
  // for a new fetch despite the cache's age. Callers that arrive during a fetch share its
  // listFlight and do not start a second one.
  base::Result<listResult> fetchCloudList(const base::Context& ctx, bool force_refresh);
  void recordOfflineError(const std::optional<base::Error>& err);
  // Puts the result of a successful write into the cached list, so the next List shows it at once
  // and not after the cache has aged out. The sequence number is the one that belongs to that
  // write.
  void upsertCachedBot(const cloudBotDTO& b, std::int64_t seq);
  void removeCachedBot(std::string_view id, std::int64_t seq);
  // Changes just the memory details of a cached record; the text itself goes through
  // saveCloudMemoryCache. Unlike the upsert and the removal, it is given no sequence number.
  void updateCachedBotMemoryMeta(std::string_view id, bool has_memory, std::int64_t revision,
                                 std::string_view updated_at);
  // Nullopt means there is no cached list to use for this sign-in. The caller then has nothing to
  // serve offline, which is not the same as an account with zero bots.
  std::optional<cloudCacheDoc> loadOfflineCache(const CloudAuthSnapshot& snap, const std::string& state_dir);
  std::vector<Bot> mergeCloudBots(const std::vector<cloudBotDTO>& records);
  Bot mergeSingleCloudBot(const cloudBotDTO& record);
  deviceOverlayDoc readOverlayDoc(const std::string& state_dir);
  // The change runs in the middle of a read-modify-write, so it must not call back into anything
  // that uses lockFiles: fileMu_ is not recursive and the thread would block on itself. Its status
  // lets it report that the edit failed.
  base::Status updateOverlay(std::string_view id, const std::function<base::Status(deviceOverlayEntry&)>& change);
  base::Status deleteOverlay(std::string_view id);
  // Three outcomes: an error, nullopt for no document, or the document.
  base::Result<std::optional<cloudCacheDoc>> readCloudCacheDoc(const std::string& state_dir);
  // Accepts the same optional that docLocked returns, so the result of one can be handed straight
  // to the other.
  base::Status saveCloudCacheDoc(const std::string& state_dir, const std::optional<cloudCacheDoc>& doc);
  base::Status saveCloudMemoryCache(const std::string& state_dir, std::string_view id, std::string_view content);
  std::pair<std::string, std::string> readCloudMemoryCache(const std::string& state_dir, std::string_view id);
  base::Status deleteCloudMemoryCache(const std::string& state_dir, std::string_view id);
  void notify(std::string_view action, std::string_view id, const std::optional<Bot>& bot);

  // Exposed for tests: the mode and the last error.
  std::string modeForTest() const;
  cloudClient& clientForTest() { return client_; }

 private:
  friend CloudStoreOption WithBuiltinSkillsDir(std::function<std::string()>);
  friend CloudStoreOption withCloudClock(const base::Clock*);
  // One running list fetch and its outcome. The caller that starts it fills in the fields and then
  // signals done; the others wait and read, so three simultaneous List calls cost one request. The
  // fields must be complete before the signal, because waiters read them right after it.
  struct listFlight {
    base::Signal done;
    std::vector<cloudBotDTO> bots;
    std::string mode;
    std::optional<base::Error> err;
    std::int64_t seq = 0;
    // The account scope the fetch was started for. A caller signed in under another scope must not
    // join, or it would receive someone else's bots.
    std::string scope;
  };
  // Member order matters. Members are destroyed in reverse, so the file lock is released before
  // the mutex, and another thread of this process cannot enter while the file is still locked.
  struct fileGuard {
    std::unique_lock<std::mutex> lock;
    base::FileLock file;
  };
  // fileMu_ plus the advisory lock of the state directory: two processes on one data
  // directory never interleave a read-modify-write of these files.
  fileGuard lockFiles(const std::string& state_dir);
  // Does the work of a flight. The snapshot and directory are handed in, so a sign-in or directory
  // change during the request cannot alter what the result is filed under; out receives what the
  // waiters will read.
  base::Result<listResult> doFetchCloudList(const base::Context& ctx, const CloudAuthSnapshot& snap,
                                            const std::string& state_dir, listFlight& out);
  base::Result<Bot> ensurePrimaryMainSession(const base::Context& ctx, const cloudBotDTO& record,
                                             std::string_view mode);
  // A null entry means the device has nothing stored for this bot. Since the entry is passed in, a
  // whole list can be merged from one reading of the overlay file.
  Bot mergeBotWithOverlay(const cloudBotDTO& record, const deviceOverlayEntry* entry) const;
  // Call it with mu_ held, as it builds the document from the cached fields. It returns a copy, so
  // the slow file write can follow after mu_ is released.
  std::optional<cloudCacheDoc> docLocked(const CloudAuthSnapshot& snap, const std::string& last_synced) const;
  std::string stateDir() const;
  // A change of the cached list confirmed by the service: mode "cloud", fresh, saved.
  void confirmCachedList(std::int64_t seq, const std::function<void(std::vector<cloudBotDTO>&)>& change);
  // A failed cloud write: nullopt when the service offers no bots (the address is marked and
  // the caller goes to the local store), else the error to give.
  std::optional<base::Error> writeFailure(const base::Error& err);

  // Empty unless the option was given, and calling an empty std::function throws, so it has to be
  // tested first.
  std::function<std::string()> resolveBuiltinSkillsDir_;
  std::shared_ptr<LocalDirStore> local_;
  std::shared_ptr<CloudAuthProvider> auth_;
  cloudClient client_;
  // How long a fetched list counts as fresh. With a fetch at second 100, a List at second 110 is
  // served from memory and one at second 120 asks the service again.
  std::chrono::nanoseconds cacheTTL_ = std::chrono::seconds(15);
  const base::Clock* clock_ = &base::SystemClock();

  // Guards the in-memory state from here down to listFlight_. It is mutable because const methods
  // read that state as well.
  mutable std::mutex mu_;
  std::string mode_;
  std::string tenantScope_;
  std::string lastSyncedAt_;
  std::string lastError_;
  std::int64_t syncSeq_ = 0;
  std::vector<cloudBotDTO> cachedBots_;
  // Tells an account with no bots from a list not loaded yet; cachedBots_ is empty in both cases.
  bool cacheLoaded_ = false;
  // A steady clock, so changing the system time neither ages nor renews the cache. lastSyncedAt_
  // is the separate, textual time that goes into the status and the cache file.
  std::chrono::steady_clock::time_point cacheFetchedAt_{};
  // Together with cacheStateDir_ this records whom and which directory the cached list belongs to.
  // When either no longer matches, the list must not be used, however fresh it is.
  std::string cacheScopeKey_;
  std::string cacheStateDir_;
  std::string unsupportedBaseURL_;
  // Null when no fetch is running. Shared ownership lets a waiter still read the outcome after the
  // store has dropped or replaced this pointer.
  std::shared_ptr<listFlight> listFlight_;

  // Separate from mu_, so that disk work, or waiting for another process's file lock, does not
  // hold up readers of the in-memory state.
  std::mutex fileMu_;
  // One migration at a time per store, from reading the receipt to writing it, so no local
  // bot is sent twice.
  std::mutex migrateMu_;
  // Shared, so several threads can read the observer to notify at the same time, while replacing
  // it needs exclusive access.
  mutable std::shared_mutex hookMu_;
  ChangeObserver onChange_;
};

// Options receive the store by reference and set its private fields as friends, so they belong
// before the store is handed to other threads; clock_ and the skills resolver lie outside the
// state that mu_ guards.
std::shared_ptr<CloudSyncedStore> NewCloudSyncedStore(std::shared_ptr<LocalDirStore> local,
                                                      std::shared_ptr<CloudAuthProvider> auth,
                                                      const std::vector<CloudStoreOption>& options);

}  // namespace molvek::bot

// These specializations pair JSON keys with members. The keys are the on-disk and wire format:
// renaming one makes existing files lose that value, whereas the C++ member can be renamed freely.
// Each specialization must be visible before code that would instantiate the template for its
// type.
template <>
struct molvek::base::JsonFields<molvek::bot::cloudCacheDoc> {
  using T = molvek::bot::cloudCacheDoc;
  static constexpr std::string_view kName = "cloudCacheDoc";
  static constexpr auto kFields = std::make_tuple(
      JsonField("schema_version", &T::schema_version), JsonField("base_url", &T::base_url, kOmitEmpty),
      JsonField("scope_key", &T::scope_key, kOmitEmpty), JsonField("tenant_scope", &T::tenant_scope, kOmitEmpty),
      JsonField("sync_seq", &T::sync_seq, kOmitEmpty), JsonField("last_synced_at", &T::last_synced_at, kOmitEmpty),
      JsonField("bots", &T::bots));
};

// Every field may be omitted, so an entry holding just a greeting takes up a single key. A new
// device-only setting has to be added both to the struct and here, or it will not survive a
// restart.
template <>
struct molvek::base::JsonFields<molvek::bot::deviceOverlayEntry> {
  using T = molvek::bot::deviceOverlayEntry;
  static constexpr std::string_view kName = "deviceOverlayEntry";
  static constexpr auto kFields =
      std::make_tuple(JsonField("workspace_path", &T::workspace_path, kOmitEmpty),
                      JsonField("workspace_extra_paths", &T::workspace_extra_paths, kOmitEmpty),
                      JsonField("main_session_id", &T::main_session_id, kOmitEmpty),
                      JsonField("archived_sessions", &T::archived_sessions, kOmitEmpty),
                      JsonField("source_template", &T::source_template, kOmitEmpty),
                      JsonField("suggested_routines", &T::suggested_routines, kOmitEmpty),
                      JsonField("template_connectors", &T::template_connectors, kOmitEmpty),
                      JsonField("greeting", &T::greeting, kOmitEmpty), JsonField("feishu", &T::feishu, kOmitEmpty),
                      JsonField("wecom", &T::wecom, kOmitEmpty), JsonField("whatsapp", &T::whatsapp, kOmitEmpty),
                      JsonField("slack", &T::slack, kOmitEmpty));
};

// The bots key is written for an empty map too, so a document without overlays still has its usual
// shape.
template <>
struct molvek::base::JsonFields<molvek::bot::deviceOverlayDoc> {
  using T = molvek::bot::deviceOverlayDoc;
  static constexpr std::string_view kName = "deviceOverlayDoc";
  static constexpr auto kFields =
      std::make_tuple(JsonField("schema_version", &T::schema_version), JsonField("bots", &T::bots));
};

template <>
struct molvek::base::JsonFields<molvek::bot::PendingLocalBotRef> {
  using T = molvek::bot::PendingLocalBotRef;
  static constexpr std::string_view kName = "PendingLocalBotRef";
  static constexpr auto kFields =
      std::make_tuple(JsonField("id", &T::id), JsonField("name", &T::name), JsonField("role_kind", &T::role_kind),
                      JsonField("has_memory", &T::has_memory), JsonField("description", &T::description, kOmitEmpty));
};

// The mode and the two counts are always present, so a client can show zero bots without guessing;
// the remaining keys may be missing.
template <>
struct molvek::base::JsonFields<molvek::bot::CloudSyncStatus> {
  using T = molvek::bot::CloudSyncStatus;
  static constexpr std::string_view kName = "CloudSyncStatus";
  static constexpr auto kFields = std::make_tuple(
      JsonField("mode", &T::mode), JsonField("tenant_scope", &T::tenant_scope, kOmitEmpty),
      JsonField("last_synced_at", &T::last_synced_at, kOmitEmpty), JsonField("last_error", &T::last_error, kOmitEmpty),
      JsonField("sync_seq", &T::sync_seq, kOmitEmpty), JsonField("cloud_bot_count", &T::cloud_bot_count),
      JsonField("pending_local_count", &T::pending_local_count),
      JsonField("pending_local_bots", &T::pending_local_bots, kOmitEmpty),
      JsonField("migrated_at", &T::migrated_at, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::bot::CloudMigrateItemResult> {
  using T = molvek::bot::CloudMigrateItemResult;
  static constexpr std::string_view kName = "CloudMigrateItemResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("local_id", &T::local_id), JsonField("cloud_id", &T::cloud_id),
                      JsonField("action", &T::action), JsonField("name", &T::name, kOmitEmpty));
};

// The results and the three tallies are written even when nothing was migrated. The status is
// nested and uses its own field table above.
template <>
struct molvek::base::JsonFields<molvek::bot::CloudMigrateResponse> {
  using T = molvek::bot::CloudMigrateResponse;
  static constexpr std::string_view kName = "CloudMigrateResponse";
  static constexpr auto kFields = std::make_tuple(
      JsonField("status", &T::status), JsonField("results", &T::results), JsonField("created", &T::created),
      JsonField("merged_primary", &T::merged_primary), JsonField("already_exists", &T::already_exists));
};

// Apart from the schema version, keys may be missing, as in a receipt from before the first
// migration; readers must take that as nothing migrated yet.
template <>
struct molvek::base::JsonFields<molvek::bot::cloudMigrationReceipt> {
  using T = molvek::bot::cloudMigrationReceipt;
  static constexpr std::string_view kName = "cloudMigrationReceipt";
  static constexpr auto kFields = std::make_tuple(
      JsonField("schema_version", &T::schema_version), JsonField("migrated_at", &T::migrated_at, kOmitEmpty),
      JsonField("migrated_local_ids", &T::migrated_local_ids, kOmitEmpty), JsonField("id_map", &T::id_map, kOmitEmpty));
};
