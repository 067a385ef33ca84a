// Preparing an account scope, and copying the alias scopes of an official-realm account into
// it: file by file through a staging folder, never replacing what the target holds, with a
// marker per source and a disposition for the folders left over.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/session/migrate_files.h"
#include "internal/session/storage_migration.h"
#include "internal/session/storage_migration_internal.h"

namespace molvek::session {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// Each source gets its own folder: source a stages in migrations/account-service-v1-a.tmp below
// the root. The id becomes part of a path, so it must have passed ValidateScopeID first.
std::string StagingDir(std::string_view root, std::string_view source_id) {
  return base::Join(root, "migrations", base::Sprintf("account-service-v1-%s.tmp", source_id));
}

// Counts everything that is not a folder, links included, because CopyAliasDirectory raises
// ProcessedFiles for the same entries. Changing what one of them counts means changing the other,
// or the progress no longer ends at its total.
Result<std::int64_t> CountAccountAliasFiles(const std::string& dir) {
  auto entries = base::ReadOwnDir(dir);
  if (!entries) return Unexpected(entries.error());
  std::int64_t n = 0;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir()) {
      MOLVEK_ASSIGN_OR_RETURN(std::int64_t sub, CountAccountAliasFiles(base::Join(dir, e.name)));
      n += sub;
    } else {
      ++n;
    }
  }
  return n;
}

// Adds up the sizes of regular files only; links and folders add nothing. One entry that cannot be
// read fails the whole sum instead of giving a figure that is too low.
Result<std::int64_t> DirectorySizeBytes(const std::string& dir) {
  auto entries = base::ReadOwnDir(dir);
  if (!entries) return Unexpected(entries.error());
  std::int64_t n = 0;
  for (const base::DirEntry& e : *entries) {
    const std::string p = base::Join(dir, e.name);
    if (e.IsDir()) {
      MOLVEK_ASSIGN_OR_RETURN(std::int64_t sub, DirectorySizeBytes(p));
      n += sub;
    } else if (e.type == S_IFREG) {
      MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, base::LstatOwnEntry(p));
      n += info.size;
    }
  }
  return n;
}

struct Leftover {
  std::string id;
  std::int64_t bytes = 0;
};

// Builds the list from what is on disk now, so a folder removed since the last call drops out.
Result<std::vector<Leftover>> CollectOfficialLeftoverSources(const std::string& root, const std::string& target,
                                                             const std::vector<std::string>& allowed) {
  std::vector<Leftover> out;
  std::set<std::string> seen;
  for (const std::string& raw : allowed) {
    const std::string id = migrate::Trimmed(raw);
    // Unusable ids are passed over and not reported, unlike in AliasSourceCopy, where a bad id is
    // an error. The set keeps a repeated id from counting twice: two entries for a folder of 300
    // bytes give 300, not 600.
    if (id.empty() || id == target || !seen.insert(id).second || !ValidateScopeID(id)) continue;
    const std::string dir = accountRootPath(root, id);
    auto info = base::LstatOwnEntry(dir);
    if (!info || !info->IsDir()) continue;
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t bytes, DirectorySizeBytes(dir));
    out.push_back({id, bytes});
  }
  return out;
}

std::int64_t Sum(const std::vector<Leftover>& l) {
  std::int64_t n = 0;
  for (const Leftover& x : l) n += x.bytes;
  return n;
}

Result<std::optional<OfficialSourceDispositionState>> ReadDisposition(const std::string& root,
                                                                      const std::string& target) {
  return migrate::readJSONStruct<OfficialSourceDispositionState>(officialSourceDispositionFilePath(root, target));
}

}  // namespace

// Works in a fixed order: the old data layout, the old account scope, then for an official realm
// the aliases, and last the folders the caller will use. Bad input and a failed layout move return
// at once; the failure record further down covers only the two scope steps.
Result<EnsureScopeMigrationResult> StorageMigrationService::EnsureAccountStorageScope(
    const EnsureScopeMigrationRequest& req) {
  const std::string_view root_trimmed = base::TrimSpace(req.AccountDataRoot);
  const std::string target = migrate::Trimmed(req.TargetScopeID);
  if (root_trimmed.empty() || target.empty()) {
    return Unexpected("account_data_root and target_scope_id are required");
  }
  const std::string root = base::Clean(root_trimmed);
  MOLVEK_RETURN_IF_ERROR(CheckRoot("account_data_root", root));
  MOLVEK_RETURN_IF_ERROR(ValidateScopeID(target));
  EnsureScopeMigrationResult res;
  if (!detail::IsBlank(req.LegacyDataRoot)) {
    MOLVEK_ASSIGN_OR_RETURN(res.Layout, MigrateLayout(req.LegacyDataRoot, root));
  }
  Status st = MigrateLegacyAccountScopeToTenantScope(root, req.LegacyScopeID, target);
  if (st && req.OfficialRealm) {
    st = MigrateAccountServiceAliases(root, target, req.OfficialAliasLegacyScopeIDs, req.OfficialAliasSourceScopeIDs);
  }
  if (!st) {
    if (req.OfficialRealm) {
      // Keeps the stage and counters of a copy that had begun; a failure with no progress yet gets
      // a new record. Either way GetAccountMigrationProgress can report the failure to a caller
      // that did not see this error.
      AccountMigrationProgress p =
          getMemoryProgress(target).value_or(AccountMigrationProgress{.Stage = "scanning", .StartedAt = NowMs()});
      p.Phase = "failed";
      p.UpdatedAt = NowMs();
      setMemoryProgress(target, std::move(p));
    }
    return Unexpected(st.error());
  }
  res.ScopeID = target;
  res.AccountRoot = accountRootPath(root, target);
  res.SessionsDir = base::Join(res.AccountRoot, "sessions");
  res.ImagesDir = base::Join(res.AccountRoot, "images");
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(res.SessionsDir, /*create=*/true));
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(res.ImagesDir, /*create=*/true));
  res.Progress = getMemoryProgress(target);
  return res;
}

// The disposition is recorded only after the sources are copied or passed over, so the choice to
// keep or delete old folders is not put forward by a run that failed. A new call after an error
// skips completed sources by their markers.
Status StorageMigrationService::MigrateAccountServiceAliases(std::string_view account_data_root,
                                                             std::string_view target_scope_id,
                                                             const std::vector<std::string>& alias_legacy_scope_ids,
                                                             const std::vector<std::string>& alias_source_scope_ids) {
  MOLVEK_RETURN_IF_ERROR(CheckRoot("account_data_root", account_data_root));
  const std::string root(account_data_root);
  const std::string target(target_scope_id);
  MOLVEK_RETURN_IF_ERROR(ValidateScopeID(target));
  for (const std::string& legacy : alias_legacy_scope_ids) {
    MOLVEK_RETURN_IF_ERROR(MigrateLegacyAccountScopeToTenantScope(root, legacy, target));
  }
  MOLVEK_RETURN_IF_ERROR(AliasSourceCopy(root, target, alias_source_scope_ids));
  return RecordOfficialSourceDisposition(root, target, alias_source_scope_ids);
}

Status StorageMigrationService::AliasSourceCopy(const std::string& root, const std::string& target,
                                                const std::vector<std::string>& source_ids) {
  // Held across the whole loop, so two callers cannot clear and fill the same staging folder at
  // once.
  std::lock_guard lock(tenantMu);
  for (const std::string& raw : source_ids) {
    const std::string source = migrate::Trimmed(raw);
    if (source.empty() || source == target) continue;
    MOLVEK_RETURN_IF_ERROR(ValidateScopeID(source));
    MOLVEK_ASSIGN_OR_RETURN(auto marker, migrate::readJSONStruct<accountServiceAliasMarker>(
                                             accountServiceMarkerFilePath(root, source, target)));
    // A finished source is not looked at again, so files added to it after its marker was written
    // are not copied into this target.
    if (marker && marker->Completed) continue;
    auto info = base::LstatOwnEntry(accountRootPath(root, source));
    if (!info) {
      // No marker is written for a missing source, so one that turns up later is still copied by
      // the next call.
      if (base::IsNotExist(info.error())) continue;
      return Unexpected(info.error());
    }
    if (!info->IsDir()) return Unexpected(ErrAccountServiceSourceNotDirectory());
    const std::int64_t now = NowMs();
    // Starts a fresh record for each source: the totals and counters describe the source being
    // copied, not all of them together.
    setMemoryProgress(
        target, AccountMigrationProgress{.Phase = "running", .Stage = "scanning", .StartedAt = now, .UpdatedAt = now});
    if (auto st = CopyOneAliasSource(root, source, target); !st) {
      updateMemoryProgress(target, [](AccountMigrationProgress& p) { p.Phase = "failed"; });
      return st;
    }
  }
  return {};
}

// Copies one source and makes the result final by writing its marker last. Finished files appear
// in the target one by one, so after a failure those already there stay, and the next run meets
// them as taken names and lists them as conflicts.
Status StorageMigrationService::CopyOneAliasSource(const std::string& root, const std::string& source,
                                                   const std::string& target) {
  const std::string staging = StagingDir(root, source);
  // Clears what an interrupted run left behind, as the cleanup below does not run if the process
  // dies.
  MOLVEK_RETURN_IF_ERROR(base::RemoveOwnTree(base::Dir(staging), base::Base(staging)));
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(staging, /*create=*/true));
  // Runs on each way out, early error returns included. Its own failure is ignored because the
  // next run clears the folder first.
  base::ScopeExit cleanup([&staging] { (void)base::RemoveOwnTree(base::Dir(staging), base::Base(staging)); });
  const std::string source_dir = accountRootPath(root, source);
  MOLVEK_ASSIGN_OR_RETURN(std::int64_t total, CountAccountAliasFiles(source_dir));
  updateMemoryProgress(target, [total](AccountMigrationProgress& p) {
    p.TotalFiles = total;
    p.Stage = "copying";
  });
  std::vector<std::string> conflicts;
  MOLVEK_RETURN_IF_ERROR(CopyAliasDirectory(source_dir, accountRootPath(root, target), "", staging, target, conflicts));
  updateMemoryProgress(target, [](AccountMigrationProgress& p) { p.Stage = "finalizing"; });
  MOLVEK_ASSIGN_OR_RETURN(auto state, readSessionScopeMigrationStateRaw(root, clock_));
  // The stored session state names the source as its own scope, so it is moved over to the target.
  // This must come before the marker: if the write failed after it, the next run would skip the
  // source and the state would keep the old id.
  if (state && state->TargetScopeID == source && state->SourceScopeID == source) {
    state->TargetScopeID = target;
    state->SourceScopeID = target;
    MOLVEK_RETURN_IF_ERROR(migrate::writeStorageJSONAtomic(sessionScopeStateFilePath(root), *state));
  }
  // The conflicts are stored because DeleteOfficialMigrationSources later decides by them whether
  // to remove the source folder or set it aside.
  accountServiceAliasMarker marker{.Version = 1,
                                   .Completed = true,
                                   .SourceScopeID = source,
                                   .TargetScopeID = target,
                                   .CompletedAt = nowISO(clock_),
                                   .Conflicts = std::move(conflicts)};
  MOLVEK_RETURN_IF_ERROR(migrate::writeStorageJSONAtomic(accountServiceMarkerFilePath(root, source, target), marker));
  updateMemoryProgress(target, [](AccountMigrationProgress& p) { p.Phase = "completed"; });
  return {};
}

// Walks the source and merges it into the target: folders are joined, while other names already
// taken are left as they are and added to conflicts. The first error ends the walk, and nothing
// copied so far is undone. prefix is the path below the source root, so conflicts hold entries
// such as sessions/a.json.
Status StorageMigrationService::CopyAliasDirectory(const std::string& source, const std::string& target,
                                                   const std::string& prefix, const std::string& staging,
                                                   const std::string& target_id, std::vector<std::string>& conflicts) {
  // A link or a file in the target's place is refused by name before anything is made there.
  if (auto there = base::LstatOwnEntry(target); there && !there->IsDir()) {
    return Unexpected(ErrAccountServiceTargetNotDirectory());
  }
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(target, /*create=*/true));
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadOwnDir(source));
  for (const base::DirEntry& e : entries) {
    const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    const std::string src = base::Join(source, e.name);
    const std::string dst = base::Join(target, e.name);
    if (e.IsDir()) {
      MOLVEK_RETURN_IF_ERROR(CopyAliasDirectory(src, dst, rel, staging, target_id, conflicts));
      continue;
    }
    if (e.type == S_IFLNK) {
      // The link's text is copied as it stands and the link is not followed, so a relative one
      // resolves from its new place.
      MOLVEK_ASSIGN_OR_RETURN(const std::string text, migrate::ReadLinkBeneath(src));
      if (auto made = migrate::SymlinkBeneath(text, dst); !made) {
        if (!base::IsExist(made.error())) return Unexpected(made.error());
        conflicts.push_back(rel);
      }
      updateMemoryProgress(target_id, [](AccountMigrationProgress& p) { ++p.ProcessedFiles; });
      continue;
    }
    // Sockets, pipes and devices end the migration with an error, so no marker is written for this
    // source.
    if (e.type != S_IFREG) return Unexpected(ErrAccountServiceUnsupportedFileType());
    // Spares the copy for a name already taken. The file counts as processed but adds no bytes, so
    // ProcessedBytes can end below the size of the source.
    MOLVEK_ASSIGN_OR_RETURN(bool there, migrate::EntryExists(dst));
    if (there) {
      conflicts.push_back(rel);
      updateMemoryProgress(target_id, [](AccountMigrationProgress& p) { ++p.ProcessedFiles; });
      continue;
    }
    MOLVEK_ASSIGN_OR_RETURN(migrate::CopyOutcome c, migrate::CopyFileNoReplace(src, dst, staging));
    if (!c.copied) conflicts.push_back(rel);
    const std::int64_t bytes = c.bytes;
    updateMemoryProgress(target_id, [bytes](AccountMigrationProgress& p) {
      ++p.ProcessedFiles;
      p.ProcessedBytes += bytes;
    });
  }
  return {};
}

Status StorageMigrationService::RecordOfficialSourceDisposition(const std::string& root, const std::string& target,
                                                                const std::vector<std::string>& allowed) {
  MOLVEK_ASSIGN_OR_RETURN(auto disp, ReadDisposition(root, target));
  // A decision already made stands; writing pending again would reopen it.
  if (disp && (disp->Disposition == "kept" || disp->Disposition == "deleted")) return {};
  MOLVEK_ASSIGN_OR_RETURN(auto leftovers, CollectOfficialLeftoverSources(root, target, allowed));
  if (leftovers.empty()) return {};
  OfficialSourceDispositionState st{.Version = 1,
                                    .TargetScopeID = target,
                                    .Disposition = "pending",
                                    .LeftoverBytes = Sum(leftovers),
                                    .UpdatedAt = nowISO(clock_)};
  for (const Leftover& l : leftovers) st.SourceScopeIDs.push_back(l.id);
  MOLVEK_RETURN_IF_ERROR(migrate::writeStorageJSONAtomic(officialSourceDispositionFilePath(root, target), st));
  const std::int64_t sum = st.LeftoverBytes;
  updateMemoryProgress(target, [sum](AccountMigrationProgress& p) {
    p.SourceDisposition = "pending";
    p.LeftoverBytes = sum;
  });
  return {};
}

// Answers from memory while a copy is running or has failed, and otherwise lets the stored
// disposition decide for an official realm. An empty result means there is nothing to show.
Result<std::optional<AccountMigrationProgress>> StorageMigrationService::GetAccountMigrationProgress(
    std::string_view account_data_root, std::string_view target_scope_id, bool official_realm,
    const std::vector<std::string>& allowed) {
  const std::string target = migrate::Trimmed(target_scope_id);
  if (target.empty()) return std::optional<AccountMigrationProgress>();
  std::optional<AccountMigrationProgress> copy = getMemoryProgress(target);
  if (copy && (copy->Phase == "running" || copy->Phase == "failed")) return copy;
  if (official_realm && !detail::IsBlank(account_data_root)) {
    MOLVEK_RETURN_IF_ERROR(CheckRoot("account_data_root", account_data_root));
    MOLVEK_RETURN_IF_ERROR(ValidateScopeID(target));
    const std::string root(account_data_root);
    MOLVEK_ASSIGN_OR_RETURN(auto disp, ReadDisposition(root, target));
    if (disp && disp->Disposition == "pending") {
      MOLVEK_ASSIGN_OR_RETURN(auto leftovers, CollectOfficialLeftoverSources(root, target, allowed));
      if (leftovers.empty()) return std::optional<AccountMigrationProgress>();
      const std::int64_t sum = Sum(leftovers);
      // With nothing in memory, as after a restart, the finished migration is rebuilt from disk:
      // leftovers of 300 and 200 bytes give 500 for both ProcessedBytes and LeftoverBytes. Only
      // the local copy is changed, not the progress held in memory.
      if (!copy) {
        const std::int64_t now = NowMs();
        copy =
            AccountMigrationProgress{.Stage = "finalizing", .ProcessedBytes = sum, .StartedAt = now, .UpdatedAt = now};
      }
      copy->Phase = "completed";
      copy->SourceDisposition = "pending";
      copy->LeftoverBytes = sum;
      return copy;
    }
    // Memory says pending while the file does not, so the outdated record is held back.
    if (copy && copy->SourceDisposition == "pending") return std::optional<AccountMigrationProgress>();
  }
  return copy;
}

// Yields a value only while the decision is open, so a second keep or delete call does nothing. It
// also checks the root and id for those two methods, and must run before they build paths.
Result<std::optional<OfficialSourceDispositionState>> StorageMigrationService::PendingDisposition(
    const std::string& root, const std::string& target) const {
  MOLVEK_RETURN_IF_ERROR(CheckRoot("account_data_root", root));
  MOLVEK_RETURN_IF_ERROR(ValidateScopeID(target));
  MOLVEK_ASSIGN_OR_RETURN(auto disp, ReadDisposition(root, target));
  if (disp && disp->Disposition != "pending") disp.reset();
  return disp;
}

// disp is a copy, so the version, target and source ids are written back unchanged. The file goes
// first: if that write fails, the progress in memory is not cleared and the call can be repeated.
Status StorageMigrationService::SettleDisposition(const std::string& root, const std::string& target,
                                                  OfficialSourceDispositionState disp, std::string_view decision,
                                                  std::int64_t leftover_bytes) {
  disp.Disposition = std::string(decision);
  disp.LeftoverBytes = leftover_bytes;
  disp.UpdatedAt = nowISO(clock_);
  MOLVEK_RETURN_IF_ERROR(migrate::writeStorageJSONAtomic(officialSourceDispositionFilePath(root, target), disp));
  setMemoryProgress(target, std::nullopt);
  return {};
}

// Touches no source folder; it records the decision with the size measured now, which may differ
// from the one stored as pending.
Status StorageMigrationService::KeepOfficialMigrationSources(std::string_view account_data_root,
                                                             std::string_view target_scope_id,
                                                             const std::vector<std::string>& allowed) {
  const std::string root(account_data_root);
  const std::string target(target_scope_id);
  MOLVEK_ASSIGN_OR_RETURN(auto disp, PendingDisposition(root, target));
  if (!disp) return {};
  MOLVEK_ASSIGN_OR_RETURN(auto leftovers, CollectOfficialLeftoverSources(root, target, allowed));
  return SettleDisposition(root, target, *disp, "kept", Sum(leftovers));
}

// A failure midway returns before SettleDisposition, so the disposition stays pending although
// folders handled earlier are already removed or moved.
Status StorageMigrationService::DeleteOfficialMigrationSources(std::string_view account_data_root,
                                                               std::string_view target_scope_id,
                                                               const std::vector<std::string>& allowed) {
  const std::string root(account_data_root);
  const std::string target(target_scope_id);
  MOLVEK_ASSIGN_OR_RETURN(auto disp, PendingDisposition(root, target));
  if (!disp) return {};
  std::set<std::string> allowed_set;
  for (const std::string& a : allowed) {
    std::string id = migrate::Trimmed(a);
    if (!id.empty() && id != target) allowed_set.insert(std::move(id));
  }
  for (const std::string& id : disp->SourceScopeIDs) {
    // The file's ids reach paths; only plain names that the caller also allows do.
    if (!allowed_set.contains(id) || !ValidateScopeID(id)) continue;
    MOLVEK_ASSIGN_OR_RETURN(auto marker, migrate::readJSONStruct<accountServiceAliasMarker>(
                                             accountServiceMarkerFilePath(root, id, target)));
    // The marker shows that the copy ran to its end; without it the source may hold the only copy
    // of a file.
    if (!marker || !marker->Completed) return Unexpected(ErrAccountServiceMigrationNotCompleted());
    const std::string dir = accountRootPath(root, id);
    // Conflicting files were not copied, so the source may hold the only version of them. The
    // whole folder is moved to migrations/account-service-conflicts under its id, even if just one
    // file is listed.
    if (!marker->Conflicts.empty()) {
      const std::string dest = base::Join(root, "migrations", "account-service-conflicts", id);
      MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(base::Dir(dest), /*create=*/true));
      if (auto r = base::RenameOwnFile(dir, dest); !r) {
        auto src_there = migrate::EntryExists(dir);
        auto dst_there = migrate::EntryExists(dest);
        // Source gone and destination there is taken to mean that an earlier run had already moved
        // it. In any other state, a failed look included, the rename error is returned.
        if (src_there && !*src_there && dst_there && *dst_there) continue;
        return r;
      }
    } else {
      MOLVEK_RETURN_IF_ERROR(base::RemoveOwnTree(base::Dir(dir), base::Base(dir)));
    }
  }
  return SettleDisposition(root, target, *disp, "deleted", 0);
}

}  // namespace molvek::session
