// The session-scope migration: the legacy sessions store copied once into one account scope,
// with every target id fixed and recorded before anything is copied, so that a run cut short
// repeats under the same ids.
#include <sys/stat.h>

#include <set>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/session/migrate_legacy.h"
#include "internal/session/storage_migration.h"
#include "internal/session/storage_migration_internal.h"

namespace molvek::session {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// Handed to MigrateLegacyStore on each run, first or repeated, so that a retry carries the same
// migration id as the run it takes up.
constexpr std::string_view kSessionScopeMigrationID = "session-scope-v1";

}  // namespace

// Looks at the top level only and stops at the first hit. In the sessions folder a regular file or
// any folder counts; in the images folder only a folder does, so a loose file there is not data. A
// blank path is skipped, and two blank paths give false.
Result<bool> hasLegacySessionStoreData(std::string_view legacy_sessions_dir, std::string_view legacy_images_dir) {
  if (!detail::IsBlank(legacy_sessions_dir)) {
    auto entries = readDirIfExists(legacy_sessions_dir);
    if (!entries) return Unexpected(base::Wrap(entries.error(), "IO error"));
    for (const base::DirEntry& e : *entries) {
      if (e.IsDir() || e.type == S_IFREG) return true;
    }
  }
  if (!detail::IsBlank(legacy_images_dir)) {
    auto entries = readDirIfExists(legacy_images_dir);
    if (!entries) return Unexpected(base::Wrap(entries.error(), "IO error"));
    for (const base::DirEntry& e : *entries) {
      if (e.IsDir()) return true;
    }
  }
  return false;
}

// Starts from copies of the maps in the request, so that targets fixed by an earlier run come
// first and only new ids are decided here. Nothing is copied or recorded on disk by this function
// itself; the caller writes the returned maps to the state file.
Result<ResolveTargetIDsResult> StorageMigrationService::ResolveTargetIDs(const ResolveTargetIDsRequest& req) {
  ResolveTargetIDsResult out{.SessionIDMap = req.SessionIDMap, .TombstoneIDMap = req.TombstoneIDMap};
  for (const std::string& id : req.LegacySessionIDs) {
    MOLVEK_RETURN_IF_ERROR(resolveTargetSessionID(out.SessionIDMap, req.TargetSessionsDir, req.TargetImagesDir, id));
  }
  const std::string tombstones = base::Join(req.TargetSessionsDir, ".delete-tombstones");
  for (const std::string& id : req.LegacyTombstoneIDs) {
    // A tombstone mapped earlier keeps its target. Its file may by now lie in the target folder
    // because an interrupted run put it there; looking again would take that copy for a conflict
    // and give the tombstone a second id.
    if (out.TombstoneIDMap.contains(id)) continue;
    auto exists = filePathExists(base::Join(tombstones, id + ".json"));
    if (!exists) return Unexpected(base::Wrap(exists.error(), "IO error"));
    // With t1.json already in the target folder, t1 gets an id from buildConflictTombstoneID;
    // without it, t1 maps to itself. The entry is made in both cases, so that a repeat finds the
    // choice settled.
    out.TombstoneIDMap[id] = *exists ? buildConflictTombstoneID(id) : id;
  }
  return out;
}

// Goes from checks to the recorded state, then to the id maps, the copy and the final state. A
// refusal up to the copy returns an error without marking the state failed; only an error of the
// copy itself does that.
Result<RunSessionScopeMigrationResult> StorageMigrationService::RunSessionScopeMigration(
    const RunSessionScopeMigrationRequest& req) {
  for (const std::string* dir : {&req.LegacySessionsDir, &req.LegacyImagesDir}) {
    if (!detail::IsBlank(*dir)) MOLVEK_RETURN_IF_ERROR(CheckRoot("legacy store folder", *dir));
  }
  MOLVEK_ASSIGN_OR_RETURN(EnsureScopeMigrationResult scope, EnsureAccountStorageScope(req));
  const std::string root = base::Clean(base::TrimSpace(req.AccountDataRoot));
  const std::string legacy_root = migrate::Trimmed(req.LegacyDataRoot);
  MOLVEK_ASSIGN_OR_RETURN(std::optional<SessionScopeMigrationState> previous,
                          ReadSessionScopeMigrationState(root, legacy_root));
  // A completed state is final: legacy files that turn up later are not looked at, and neither the
  // scope check nor the copy below runs again.
  if (previous && previous->Status == "completed") {
    return RunSessionScopeMigrationResult{.Status = "already_completed", .State = std::move(previous)};
  }
  MOLVEK_ASSIGN_OR_RETURN(bool has_data, hasLegacySessionStoreData(req.LegacySessionsDir, req.LegacyImagesDir));
  // With no earlier state nothing is written, so a later run that finds data starts afresh. An
  // unfinished earlier state is closed as completed with its maps and stats kept, and the next run
  // then ends at the check above. The result still says no_legacy_data, though its State says
  // completed.
  if (!has_data) {
    if (!previous) return RunSessionScopeMigrationResult{.Status = "no_legacy_data"};
    SessionScopeMigrationState done = *previous;
    done.Status = "completed";
    done.UpdatedAt = done.CompletedAt = nowISO(clock_);
    done.LastError.clear();
    MOLVEK_RETURN_IF_ERROR(WriteSessionScopeMigrationState(root, legacy_root, done));
    return RunSessionScopeMigrationResult{.Status = "no_legacy_data", .State = std::move(done)};
  }
  if (previous) {
    // The source scope id names the scope a run was begun for; the target id stands in when the
    // source is blank. The recorded maps were resolved against that scope's folders, so continuing
    // them in another scope would give ids never checked there.
    const std::string bound = detail::IsBlank(previous->SourceScopeID) ? migrate::Trimmed(previous->TargetScopeID)
                                                                       : migrate::Trimmed(previous->SourceScopeID);
    if (bound != scope.ScopeID) return Unexpected(ErrSessionScopeMigrationMismatch());
  }
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(scope.SessionsDir, /*create=*/true));
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(scope.ImagesDir, /*create=*/true));
  SessionScopeMigrationState pending{.Version = 1,
                                     .Status = "pending",
                                     .SourceScopeID = scope.ScopeID,
                                     .TargetScopeID = scope.ScopeID,
                                     .UpdatedAt = nowISO(clock_)};
  // A repeat takes over the maps of the earlier run, which is what keeps its ids the same. The
  // last error stays too, until a run completes and clears it.
  if (previous) {
    pending.SessionIDMap = previous->SessionIDMap;
    pending.TombstoneIDMap = previous->TombstoneIDMap;
    pending.CompletedAt = previous->CompletedAt;
    pending.LastError = previous->LastError;
    pending.Stats = previous->Stats;
  }
  MOLVEK_ASSIGN_OR_RETURN(auto session_ids, collectLegacySessionIDs(req.LegacySessionsDir, req.LegacyImagesDir));
  MOLVEK_ASSIGN_OR_RETURN(auto tombstone_ids, collectLegacyTombstoneIDs(req.LegacySessionsDir));
  MOLVEK_ASSIGN_OR_RETURN(ResolveTargetIDsResult ids,
                          ResolveTargetIDs({.TargetSessionsDir = scope.SessionsDir,
                                            .TargetImagesDir = scope.ImagesDir,
                                            .SessionIDMap = pending.SessionIDMap,
                                            .TombstoneIDMap = pending.TombstoneIDMap,
                                            .LegacySessionIDs = std::move(session_ids),
                                            .LegacyTombstoneIDs = std::move(tombstone_ids)}));
  pending.SessionIDMap = std::move(ids.SessionIDMap);
  pending.TombstoneIDMap = std::move(ids.TombstoneIDMap);
  // Must come before the copy. If the process ends part way through copying, the next run reads
  // these maps back and aims at the same targets; if this write fails, nothing has been copied
  // yet.
  MOLVEK_RETURN_IF_ERROR(WriteSessionScopeMigrationState(root, legacy_root, pending));

  auto copy = MigrateLegacyStore({.LegacySessionsDir = req.LegacySessionsDir,
                                  .LegacyImagesDir = req.LegacyImagesDir,
                                  .TargetSessionsDir = scope.SessionsDir,
                                  .TargetImagesDir = scope.ImagesDir,
                                  .AccountScopeID = scope.ScopeID,
                                  .MigrationID = std::string(kSessionScopeMigrationID),
                                  .SessionIDMap = pending.SessionIDMap,
                                  .TombstoneIDMap = pending.TombstoneIDMap});
  if (!copy) {
    // Built from pending, so the failed state still holds the id maps and a retry reuses them. A
    // failure to write it is dropped in favour of the copy's own error; the pending state written
    // earlier then remains the record.
    SessionScopeMigrationState failed = pending;
    failed.Status = "failed";
    failed.UpdatedAt = nowISO(clock_);
    failed.LastError = copy.error().Message();
    (void)WriteSessionScopeMigrationState(root, legacy_root, failed);
    return Unexpected(copy.error());
  }
  SessionScopeMigrationState done = pending;
  done.Status = "completed";
  done.UpdatedAt = done.CompletedAt = nowISO(clock_);
  done.LastError.clear();
  // What the copy reports wins over the planned id for the same key, and planned entries that it
  // does not report stay.
  for (const auto& [k, v] : copy->SessionIDMap) done.SessionIDMap[k] = v;
  for (const auto& [k, v] : copy->TombstoneIDMap) done.TombstoneIDMap[k] = v;
  done.Stats = SessionScopeMigrationStats{.MigratedSessions = copy->Stats.MigratedSessions,
                                          .MigratedImages = copy->Stats.MigratedImages,
                                          .MigratedTombstones = copy->Stats.MigratedTombstones};
  MOLVEK_RETURN_IF_ERROR(WriteSessionScopeMigrationState(root, legacy_root, done));
  return RunSessionScopeMigrationResult{.Status = "completed", .State = std::move(done), .Stats = copy->Stats};
}

// Each part of the answer is filled only when the query names what it needs; blank fields leave
// that part at its default. The first error ends the whole query, so no partly filled status is
// returned.
Result<StorageMigrationStatus> StorageMigrationService::GetMigrationStatus(const StorageMigrationStatusQuery& q) {
  StorageMigrationStatus out;
  const bool has_root = !detail::IsBlank(q.AccountDataRoot);
  // Comes first, so that the reads below see the layout MigrateLayout leaves. It needs both roots
  // and the caller's explicit wish, as a plain status query should not start it.
  if (q.EnsureLayout && has_root && !detail::IsBlank(q.LegacyDataRoot)) {
    MOLVEK_RETURN_IF_ERROR(MigrateLayout(q.LegacyDataRoot, q.AccountDataRoot));
  }
  if (!detail::IsBlank(q.TargetScopeID)) {
    MOLVEK_ASSIGN_OR_RETURN(out.Progress, GetAccountMigrationProgress(q.AccountDataRoot, q.TargetScopeID,
                                                                      q.OfficialRealm, q.AllowedSourceScopeIDs));
  }
  if (has_root) {
    MOLVEK_RETURN_IF_ERROR(CheckRoot("account_data_root", q.AccountDataRoot));
    MOLVEK_ASSIGN_OR_RETURN(out.SessionScopeState, readSessionScopeMigrationStateRaw(q.AccountDataRoot, clock_));
    MOLVEK_ASSIGN_OR_RETURN(out.TenantScopeState, readTenantScopeState(q.AccountDataRoot));
  }
  if (!detail::IsBlank(q.LegacySessionsDir) || !detail::IsBlank(q.LegacyImagesDir)) {
    for (const std::string* dir : {&q.LegacySessionsDir, &q.LegacyImagesDir}) {
      if (!detail::IsBlank(*dir)) MOLVEK_RETURN_IF_ERROR(CheckRoot("legacy store folder", *dir));
    }
    MOLVEK_ASSIGN_OR_RETURN(out.HasLegacySessionStoreData,
                            hasLegacySessionStoreData(q.LegacySessionsDir, q.LegacyImagesDir));
    // The ids are collected only when there is data, so both lists stay empty otherwise.
    if (out.HasLegacySessionStoreData) {
      MOLVEK_ASSIGN_OR_RETURN(out.LegacySessionIDs, collectLegacySessionIDs(q.LegacySessionsDir, q.LegacyImagesDir));
      MOLVEK_ASSIGN_OR_RETURN(out.LegacyTombstoneIDs, collectLegacyTombstoneIDs(q.LegacySessionsDir));
    }
  }
  return out;
}

}  // namespace molvek::session
