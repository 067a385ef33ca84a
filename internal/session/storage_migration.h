// The storage migrations of account folders. An account data root holds "accounts/<scope>"
// (each with its own "sessions" and "images") and "migrations" with the state files:
//
//   session-scope-v1.json                         the legacy store copied into one scope
//   tenant-scope-v1.json                          legacy scope folders merged into tenant scopes
//   layout-v1.json                                earlier account data roots moved in
//   account-service-v1-<source>-<target>.json     an alias scope copied into a target scope
//   account-source-disposition-v1-<target>.json   what becomes of the alias folders left over
//
// One service per session manager; its mutexes keep layout moves, scope merges and alias
// copies one at a time. Every root a caller names must lie in a folder the service knows, and
// every scope id must be a plain name ([A-Za-z0-9_-]+), so nothing reaches outside them.
//
//   auto svc = std::make_shared<StorageMigrationService>(
//       StorageMigrationServiceOptions{.KnownRoots = [] { return std::vector<std::string>{data_dir}; }});
//   auto scope = svc->EnsureAccountStorageScope({.AccountDataRoot = root, .TargetScopeID = "acct-1"});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/session/migrate_legacy.h"

namespace molvek::session {

struct AccountStorageLayoutMigrationResult {
  bool Migrated = false;
  std::string LegacyRoot;
  std::string TargetRoot;
  std::vector<std::string> CopiedEntries;
  // Set when files the target held already kept the target's content: the legacy root was
  // moved aside here instead of being removed.
  std::string PreservedRoot;
  std::vector<std::string> SkippedEntries;
};

// One earlier account data root moved into the current one ("layout-v1.json").
struct LayoutMigrationEntry {
  std::vector<std::string> CopiedEntries;
  std::string CompletedAt;
  std::string PreservedRoot;
  std::vector<std::string> SkippedEntries;
};
struct LayoutMigrationState {
  int Version = 0;
  std::map<std::string, LayoutMigrationEntry> MigratedRoots;
};

struct TenantScopeMigrationEntry {
  std::string TargetScopeID;
  std::vector<std::string> CopiedEntries;
  std::string CompletedAt;
  std::string PreservedRoot;
  std::vector<std::string> SkippedEntries;
};
struct TenantScopeStorageMigrationState {
  int Version = 0;
  std::map<std::string, TenantScopeMigrationEntry> MigratedScopes;
};

struct SessionScopeMigrationStats {
  std::int64_t MigratedSessions = 0;
  std::int64_t MigratedImages = 0;
  std::int64_t MigratedTombstones = 0;
};
struct SessionScopeMigrationState {
  int Version = 0;
  std::string Status;
  std::string SourceScopeID;
  std::string TargetScopeID;
  IDMap SessionIDMap;
  IDMap TombstoneIDMap;
  std::string UpdatedAt;
  std::string CompletedAt;
  std::string LastError;
  std::optional<SessionScopeMigrationStats> Stats;
};

struct AccountMigrationProgress {
  std::string Phase;
  std::string Stage;
  std::int64_t TotalFiles = 0;
  std::int64_t ProcessedFiles = 0;
  std::int64_t ProcessedBytes = 0;
  std::int64_t StartedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::string SourceDisposition;
  std::optional<std::int64_t> LeftoverBytes;
};

struct accountServiceAliasMarker {
  int Version = 0;
  bool Completed = false;
  std::string SourceScopeID;
  std::string TargetScopeID;
  std::string CompletedAt;
  std::vector<std::string> Conflicts;
};

struct OfficialSourceDispositionState {
  int Version = 0;
  std::string TargetScopeID;
  std::string Disposition;
  std::vector<std::string> SourceScopeIDs;
  std::int64_t LeftoverBytes = 0;
  std::string UpdatedAt;
};

struct EnsureScopeMigrationRequest {
  std::string AccountDataRoot;
  std::string LegacyDataRoot;
  std::string TargetScopeID;
  std::string LegacyScopeID;
  bool OfficialRealm = false;
  std::vector<std::string> OfficialAliasLegacyScopeIDs;
  std::vector<std::string> OfficialAliasSourceScopeIDs;
};

struct EnsureScopeMigrationResult {
  std::optional<AccountStorageLayoutMigrationResult> Layout;
  std::string ScopeID;
  std::string AccountRoot;
  std::string SessionsDir;
  std::string ImagesDir;
  std::optional<AccountMigrationProgress> Progress;
};

struct RunSessionScopeMigrationRequest : EnsureScopeMigrationRequest {
  std::string LegacySessionsDir;
  std::string LegacyImagesDir;
};

struct RunSessionScopeMigrationResult {
  std::string Status;  // "completed", "already_completed" or "no_legacy_data"
  std::optional<SessionScopeMigrationState> State;
  std::optional<LegacyStoreMigrationStats> Stats;
};

struct ResolveTargetIDsRequest {
  std::string TargetSessionsDir;
  std::string TargetImagesDir;
  IDMap SessionIDMap;
  IDMap TombstoneIDMap;
  std::vector<std::string> LegacySessionIDs;
  std::vector<std::string> LegacyTombstoneIDs;
};
struct ResolveTargetIDsResult {
  IDMap SessionIDMap;
  IDMap TombstoneIDMap;
};

struct StorageMigrationStatusQuery {
  std::string AccountDataRoot;
  std::string LegacyDataRoot;
  bool EnsureLayout = false;
  std::string TargetScopeID;
  bool OfficialRealm = false;
  std::vector<std::string> AllowedSourceScopeIDs;
  std::string LegacySessionsDir;
  std::string LegacyImagesDir;
};
struct StorageMigrationStatus {
  std::optional<AccountMigrationProgress> Progress;
  std::optional<SessionScopeMigrationState> SessionScopeState;
  std::optional<TenantScopeStorageMigrationState> TenantScopeState;
  bool HasLegacySessionStoreData = false;
  std::vector<std::string> LegacySessionIDs;
  std::vector<std::string> LegacyTombstoneIDs;
};

// Errors whose text is their stable code; compare by identity (base::Is).
const base::Error& ErrSessionScopeMigrationMismatch();        // SESSION_SCOPE_MIGRATION_SCOPE_MISMATCH
const base::Error& ErrAccountServiceSourceNotDirectory();     // ACCOUNT_SERVICE_SOURCE_NOT_DIRECTORY
const base::Error& ErrAccountServiceTargetNotDirectory();     // ACCOUNT_SERVICE_TARGET_NOT_DIRECTORY
const base::Error& ErrAccountServiceUnsupportedFileType();    // ACCOUNT_SERVICE_UNSUPPORTED_FILE_TYPE
const base::Error& ErrAccountServiceMigrationNotCompleted();  // ACCOUNT_SERVICE_MIGRATION_NOT_COMPLETED
// Cause of the refusals of a caller's input (an invalid scope id, a folder outside the known
// data folders): the caller's fault, not the store's.
const base::Error& ErrStorageMigrationInvalidInput();

struct StorageMigrationServiceOptions {
  // The folders inside which every root a caller names must lie (after lexical cleaning);
  // with none, every root is refused.
  std::function<std::vector<std::string>()> KnownRoots;
  const base::Clock* Clock = nullptr;  // the system clock when null
};

class StorageMigrationService {
 public:
  explicit StorageMigrationService(StorageMigrationServiceOptions options = {});
  StorageMigrationService(const StorageMigrationService&) = delete;
  StorageMigrationService& operator=(const StorageMigrationService&) = delete;

  // Moves every entry of an earlier account data root into the current one, never replacing
  // what the current one holds, then removes the earlier root (or moves it aside when some of
  // its files stayed behind as conflicts).
  base::Result<AccountStorageLayoutMigrationResult> MigrateLayout(std::string_view legacy_root,
                                                                  std::string_view target_root);
  // Merges accounts/<legacy> into accounts/<target> without overwriting; recorded for good.
  base::Status MigrateLegacyAccountScopeToTenantScope(std::string_view account_data_root,
                                                      std::string_view legacy_scope_id,
                                                      std::string_view target_scope_id);
  // The normalised session-scope state, after the layout migration from legacy_data_root.
  base::Result<std::optional<SessionScopeMigrationState>> ReadSessionScopeMigrationState(
      std::string_view account_data_root, std::string_view legacy_data_root);
  // Stores the state as given, after the layout migration from legacy_data_root.
  base::Status WriteSessionScopeMigrationState(std::string_view account_data_root, std::string_view legacy_data_root,
                                               const SessionScopeMigrationState& state);

  // Copies the legacy sessions store once into the scope's folders and records the outcome.
  base::Result<RunSessionScopeMigrationResult> RunSessionScopeMigration(const RunSessionScopeMigrationRequest& req);
  base::Result<ResolveTargetIDsResult> ResolveTargetIDs(const ResolveTargetIDsRequest& req);
  base::Result<StorageMigrationStatus> GetMigrationStatus(const StorageMigrationStatusQuery& query);

  // Prepares accounts/<target> with its "sessions" and "images", running the migrations asked.
  base::Result<EnsureScopeMigrationResult> EnsureAccountStorageScope(const EnsureScopeMigrationRequest& req);
  base::Status MigrateAccountServiceAliases(std::string_view account_data_root, std::string_view target_scope_id,
                                            const std::vector<std::string>& alias_legacy_scope_ids,
                                            const std::vector<std::string>& alias_source_scope_ids);
  base::Result<std::optional<AccountMigrationProgress>> GetAccountMigrationProgress(
      std::string_view account_data_root, std::string_view target_scope_id, bool official_realm,
      const std::vector<std::string>& allowed_source_scope_ids);
  base::Status KeepOfficialMigrationSources(std::string_view account_data_root, std::string_view target_scope_id,
                                            const std::vector<std::string>& allowed_source_scope_ids);
  base::Status DeleteOfficialMigrationSources(std::string_view account_data_root, std::string_view target_scope_id,
                                              const std::vector<std::string>& allowed_source_scope_ids);

  std::optional<AccountMigrationProgress> getMemoryProgress(std::string_view target_scope_id) const;

 private:
  void setMemoryProgress(std::string_view target_scope_id, std::optional<AccountMigrationProgress> p);
  void updateMemoryProgress(std::string_view target_scope_id, const std::function<void(AccountMigrationProgress&)>& f);
  std::int64_t NowMs() const;

  base::Status CheckRoot(std::string_view what, std::string_view path) const;
  base::Result<AccountStorageLayoutMigrationResult> MigrateLayoutChecked(std::string_view legacy_root,
                                                                         std::string_view target_root);
  base::Status TenantMergeLocked(const std::string& root, const std::string& legacy_id, const std::string& target_id);
  base::Status AliasSourceCopy(const std::string& root, const std::string& target_id,
                               const std::vector<std::string>& source_ids);
  base::Status CopyOneAliasSource(const std::string& root, const std::string& source_id, const std::string& target_id);
  base::Status CopyAliasDirectory(const std::string& source, const std::string& target, const std::string& prefix,
                                  const std::string& staging, const std::string& target_id,
                                  std::vector<std::string>& conflicts);
  // The target's disposition file when it says "pending".
  base::Result<std::optional<OfficialSourceDispositionState>> PendingDisposition(const std::string& root,
                                                                                 const std::string& target) const;
  // Records the client's final decision ("kept" or "deleted") and drops the progress record.
  base::Status SettleDisposition(const std::string& root, const std::string& target,
                                 OfficialSourceDispositionState disp, std::string_view decision,
                                 std::int64_t leftover_bytes);
  base::Status RecordOfficialSourceDisposition(const std::string& root, const std::string& target_id,
                                               const std::vector<std::string>& allowed);

  StorageMigrationServiceOptions options_;
  const base::Clock& clock_;
  std::mutex layoutMu;
  std::mutex tenantMu;
  mutable std::shared_mutex progressMu;
  std::map<std::string, AccountMigrationProgress, std::less<>> progress;
};

// Paths under an account data root.
std::string accountRootPath(std::string_view account_data_root, std::string_view scope_id);
std::string sessionScopeStateFilePath(std::string_view account_data_root);
std::string tenantScopeStateFilePath(std::string_view account_data_root);
std::string layoutStateFilePath(std::string_view account_data_root);
std::string officialSourceDispositionFilePath(std::string_view account_data_root, std::string_view target_scope_id);
std::string accountServiceMarkerFilePath(std::string_view account_data_root, std::string_view source_scope_id,
                                         std::string_view target_scope_id);

// A plain scope name, [A-Za-z0-9_-]+; else "invalid scope id "<id>"".
base::Status ValidateScopeID(std::string_view scope_id);
// Whether the cleaned absolute path is one of the roots or lies inside one, judged by the
// folders the names lead to now (base::FolderWithin).
bool PathWithinRoots(std::string_view path, const std::vector<std::string>& roots);

base::Result<TenantScopeStorageMigrationState> readTenantScopeState(std::string_view account_data_root);
base::Result<std::optional<SessionScopeMigrationState>> readSessionScopeMigrationStateRaw(
    std::string_view account_data_root, const base::Clock& clock = base::SystemClock());
// Whether the legacy roots hold anything to migrate.
base::Result<bool> hasLegacySessionStoreData(std::string_view legacy_sessions_dir, std::string_view legacy_images_dir);

}  // namespace molvek::session

#define MOLVEK_FIELD(key, member, ...) JsonField(key, &T::member __VA_OPT__(, ) __VA_ARGS__)

template <>
struct molvek::base::JsonFields<molvek::session::AccountStorageLayoutMigrationResult> {
  using T = molvek::session::AccountStorageLayoutMigrationResult;
  static constexpr std::string_view kName = "AccountStorageLayoutMigrationResult";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_FIELD("migrated", Migrated), MOLVEK_FIELD("legacyRoot", LegacyRoot),
                      MOLVEK_FIELD("targetRoot", TargetRoot), MOLVEK_FIELD("copiedEntries", CopiedEntries),
                      MOLVEK_FIELD("preservedRoot", PreservedRoot, kOmitEmpty),
                      MOLVEK_FIELD("skippedEntries", SkippedEntries, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::LayoutMigrationEntry> {
  using T = molvek::session::LayoutMigrationEntry;
  static constexpr std::string_view kName = "LayoutMigrationEntry";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_FIELD("copiedEntries", CopiedEntries), MOLVEK_FIELD("completedAt", CompletedAt),
                      MOLVEK_FIELD("preservedRoot", PreservedRoot, kOmitEmpty),
                      MOLVEK_FIELD("skippedEntries", SkippedEntries, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::LayoutMigrationState> {
  using T = molvek::session::LayoutMigrationState;
  static constexpr std::string_view kName = "LayoutMigrationState";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_FIELD("version", Version), MOLVEK_FIELD("migratedRoots", MigratedRoots));
};

template <>
struct molvek::base::JsonFields<molvek::session::TenantScopeMigrationEntry> {
  using T = molvek::session::TenantScopeMigrationEntry;
  static constexpr std::string_view kName = "TenantScopeMigrationEntry";
  static constexpr auto kFields = std::make_tuple(
      MOLVEK_FIELD("targetScopeId", TargetScopeID), MOLVEK_FIELD("copiedEntries", CopiedEntries),
      MOLVEK_FIELD("completedAt", CompletedAt), MOLVEK_FIELD("preservedRoot", PreservedRoot, kOmitEmpty),
      MOLVEK_FIELD("skippedEntries", SkippedEntries, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::TenantScopeStorageMigrationState> {
  using T = molvek::session::TenantScopeStorageMigrationState;
  static constexpr std::string_view kName = "TenantScopeStorageMigrationState";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_FIELD("version", Version), MOLVEK_FIELD("migratedScopes", MigratedScopes));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionScopeMigrationStats> {
  using T = molvek::session::SessionScopeMigrationStats;
  static constexpr std::string_view kName = "SessionScopeMigrationStats";
  static constexpr auto kFields = std::make_tuple(MOLVEK_FIELD("migratedSessions", MigratedSessions),
                                                  MOLVEK_FIELD("migratedImages", MigratedImages),
                                                  MOLVEK_FIELD("migratedTombstones", MigratedTombstones));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionScopeMigrationState> {
  using T = molvek::session::SessionScopeMigrationState;
  static constexpr std::string_view kName = "SessionScopeMigrationState";
  static constexpr auto kFields = std::make_tuple(
      MOLVEK_FIELD("version", Version), MOLVEK_FIELD("status", Status),
      MOLVEK_FIELD("sourceScopeId", SourceScopeID, kOmitEmpty), MOLVEK_FIELD("targetScopeId", TargetScopeID),
      MOLVEK_FIELD("sessionIdMap", SessionIDMap), MOLVEK_FIELD("tombstoneIdMap", TombstoneIDMap),
      MOLVEK_FIELD("updatedAt", UpdatedAt), MOLVEK_FIELD("completedAt", CompletedAt, kOmitEmpty),
      MOLVEK_FIELD("lastError", LastError, kOmitEmpty), MOLVEK_FIELD("stats", Stats, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::AccountMigrationProgress> {
  using T = molvek::session::AccountMigrationProgress;
  static constexpr std::string_view kName = "AccountMigrationProgress";
  static constexpr auto kFields = std::make_tuple(
      MOLVEK_FIELD("phase", Phase), MOLVEK_FIELD("stage", Stage), MOLVEK_FIELD("totalFiles", TotalFiles),
      MOLVEK_FIELD("processedFiles", ProcessedFiles), MOLVEK_FIELD("processedBytes", ProcessedBytes),
      MOLVEK_FIELD("startedAt", StartedAt), MOLVEK_FIELD("updatedAt", UpdatedAt),
      MOLVEK_FIELD("sourceDisposition", SourceDisposition, kOmitEmpty),
      MOLVEK_FIELD("leftoverBytes", LeftoverBytes, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::accountServiceAliasMarker> {
  using T = molvek::session::accountServiceAliasMarker;
  static constexpr std::string_view kName = "accountServiceAliasMarker";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_FIELD("version", Version), MOLVEK_FIELD("completed", Completed),
                      MOLVEK_FIELD("sourceScopeId", SourceScopeID), MOLVEK_FIELD("targetScopeId", TargetScopeID),
                      MOLVEK_FIELD("completedAt", CompletedAt), MOLVEK_FIELD("conflicts", Conflicts));
};

template <>
struct molvek::base::JsonFields<molvek::session::OfficialSourceDispositionState> {
  using T = molvek::session::OfficialSourceDispositionState;
  static constexpr std::string_view kName = "OfficialSourceDispositionState";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_FIELD("version", Version), MOLVEK_FIELD("targetScopeId", TargetScopeID),
                      MOLVEK_FIELD("disposition", Disposition), MOLVEK_FIELD("sourceScopeIds", SourceScopeIDs),
                      MOLVEK_FIELD("leftoverBytes", LeftoverBytes), MOLVEK_FIELD("updatedAt", UpdatedAt));
};

template <>
struct molvek::base::JsonFields<molvek::session::EnsureScopeMigrationResult> {
  using T = molvek::session::EnsureScopeMigrationResult;
  static constexpr std::string_view kName = "EnsureScopeMigrationResult";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_FIELD("layout", Layout, kOmitEmpty), MOLVEK_FIELD("scopeId", ScopeID),
                      MOLVEK_FIELD("accountRoot", AccountRoot), MOLVEK_FIELD("sessionsDir", SessionsDir),
                      MOLVEK_FIELD("imagesDir", ImagesDir), MOLVEK_FIELD("progress", Progress, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::RunSessionScopeMigrationResult> {
  using T = molvek::session::RunSessionScopeMigrationResult;
  static constexpr std::string_view kName = "RunSessionScopeMigrationResult";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_FIELD("status", Status), MOLVEK_FIELD("state", State, kOmitEmpty),
                      MOLVEK_FIELD("stats", Stats, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::ResolveTargetIDsResult> {
  using T = molvek::session::ResolveTargetIDsResult;
  static constexpr std::string_view kName = "ResolveTargetIDsResult";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_FIELD("sessionIdMap", SessionIDMap), MOLVEK_FIELD("tombstoneIdMap", TombstoneIDMap));
};

template <>
struct molvek::base::JsonFields<molvek::session::StorageMigrationStatus> {
  using T = molvek::session::StorageMigrationStatus;
  static constexpr std::string_view kName = "StorageMigrationStatus";
  static constexpr auto kFields = std::make_tuple(
      MOLVEK_FIELD("progress", Progress), MOLVEK_FIELD("sessionScopeState", SessionScopeState),
      MOLVEK_FIELD("tenantScopeState", TenantScopeState, kOmitEmpty),
      MOLVEK_FIELD("hasLegacySessionStoreData", HasLegacySessionStoreData),
      MOLVEK_FIELD("legacySessionIds", LegacySessionIDs), MOLVEK_FIELD("legacyTombstoneIds", LegacyTombstoneIDs));
};

#undef MOLVEK_FIELD
