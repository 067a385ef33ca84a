/*
 * Moves earlier account data into the current layout by copying without overwriting, recording the
 * outcome in a JSON state file, then removing the source or renaming it aside. Layout moves and
 * scope merges both run through copyDirWithoutOverwrite, whose skipped list decides between
 * removal and renaming. Public methods vet roots and ids first, then take the mutex for their kind
 * of migration and call a worker that expects it held. Reading or writing the session-scope state
 * runs the layout move first when an earlier root is named. Progress records live in memory under
 * a separate reader-writer lock.
 */
#include "internal/session/storage_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/session/meta_store.h"
#include "internal/session/migrate_files.h"
#include "internal/session/storage_migration_internal.h"

namespace molvek::session {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// Lies directly under the account data root, beside "accounts", so state files survive when a
// scope folder is removed or renamed.
constexpr std::string_view kMigrationsDir = "migrations";

// Allocates a new object at each call, so it must be called once per code. The accessors below
// hold the result in a function-local static, which gives callers one address to compare by
// identity.
const base::Error& CodeError(const char* code) {
  // Sentinels live as long as the process.
  return *new base::Error(code, code);
}

// The folder at path when it is empty, removed beneath its parent (OpenOwnDir).
Status RemoveEmptyDir(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir parent, base::OpenOwnDir(base::Dir(path)));
  // AT_REMOVEDIR refuses a folder that has contents, so an entry created after the caller's
  // listing survives and the call reports an error instead.
  if (::unlinkat(parent.Fd(), base::Base(path).c_str(), AT_REMOVEDIR) != 0) {
    return Unexpected(base::PathError("remove", path, errno));
  }
  return {};
}

// Same bytes in both regular files.
Result<bool> SameContent(const std::string& a, const std::string& b) {
  // The first path must already be known to be a regular file, as it is in
  // copyDirWithoutOverwrite; the type test below covers the second path.
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo ia, base::LstatOwnEntry(a));
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo ib, base::LstatOwnEntry(b));
  // Comparing type and size first settles most differences without opening either file.
  if (!ib.IsRegular() || ia.size != ib.size) return false;
  MOLVEK_ASSIGN_OR_RETURN(base::File fa, base::OpenOwnFile(a, O_RDONLY));
  MOLVEK_ASSIGN_OR_RETURN(base::File fb, base::OpenOwnFile(b, O_RDONLY));
  std::array<char, 32 * 1024> ba, bb;
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t na, fa.Read(ba));
    if (na == 0) return true;
    // A read may return fewer bytes than asked, so the second file is read until it matches the
    // first one's chunk. If the first gives 32768 bytes and the second 20000, the next read asks
    // for the remaining 12768 at offset 20000.
    std::size_t got = 0;
    while (got < na) {
      MOLVEK_ASSIGN_OR_RETURN(std::size_t nb, fb.Read(std::span<char>(bb.data() + got, na - got)));
      // The second file ended early although the sizes matched before, so it shrank in between and
      // counts as different.
      if (nb == 0) return false;
      got += nb;
    }
    if (std::string_view(ba.data(), na) != std::string_view(bb.data(), na)) return false;
  }
}

// Builds the names reported in the copy lists: an empty prefix and "a" give "a", then "a" and
// "b.json" give "a/b.json".
std::string Relative(std::string_view prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
}

}  // namespace

const base::Error& ErrSessionScopeMigrationMismatch() {
  static const base::Error& e = CodeError("SESSION_SCOPE_MIGRATION_SCOPE_MISMATCH");
  return e;
}
const base::Error& ErrAccountServiceSourceNotDirectory() {
  static const base::Error& e = CodeError("ACCOUNT_SERVICE_SOURCE_NOT_DIRECTORY");
  return e;
}
const base::Error& ErrAccountServiceTargetNotDirectory() {
  static const base::Error& e = CodeError("ACCOUNT_SERVICE_TARGET_NOT_DIRECTORY");
  return e;
}
const base::Error& ErrAccountServiceUnsupportedFileType() {
  static const base::Error& e = CodeError("ACCOUNT_SERVICE_UNSUPPORTED_FILE_TYPE");
  return e;
}
const base::Error& ErrAccountServiceMigrationNotCompleted() {
  static const base::Error& e = CodeError("ACCOUNT_SERVICE_MIGRATION_NOT_COMPLETED");
  return e;
}

const base::Error& ErrStorageMigrationInvalidInput() {
  // A plain static object suffices here because this error is attached as a cause to messages that
  // carry the details.
  static const base::Error e("invalid storage migration input");
  return e;
}

// The path builders from here on join names without checking them, so ids must pass
// ValidateScopeID before they become part of a path.
std::string accountRootPath(std::string_view root, std::string_view scope_id) {
  return base::Join(root, "accounts", scope_id);
}
std::string sessionScopeStateFilePath(std::string_view root) {
  return base::Join(root, kMigrationsDir, "session-scope-v1.json");
}
std::string tenantScopeStateFilePath(std::string_view root) {
  return base::Join(root, kMigrationsDir, "tenant-scope-v1.json");
}
std::string layoutStateFilePath(std::string_view root) { return base::Join(root, kMigrationsDir, "layout-v1.json"); }
std::string officialSourceDispositionFilePath(std::string_view root, std::string_view target) {
  return base::Join(root, kMigrationsDir, base::Sprintf("account-source-disposition-v1-%s.json", target));
}
std::string accountServiceMarkerFilePath(std::string_view root, std::string_view source, std::string_view target) {
  return base::Join(root, kMigrationsDir, base::Sprintf("account-service-v1-%s-%s.json", source, target));
}

Status ValidateScopeID(std::string_view id) {
  // Starting from false for an empty id makes the loop unable to accept it. Explicit ASCII ranges
  // keep the answer independent of the locale, and leaving out '.' and '/' means that ".." or
  // "a/b" can't act as a path.
  bool ok = !id.empty();
  for (char c : id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (!ok) return Unexpected(base::Error(base::Sprintf("invalid scope id %q", id)).WithCause(ErrStorageMigrationInvalidInput()));
  return {};
}

bool PathWithinRoots(std::string_view path, const std::vector<std::string>& roots) {
  if (!base::IsAbs(path)) return false;
  // Judged by the folders the names lead to now, not by the names: a link inside a known folder
  // may point anywhere, and a second name of the data folder may since lead elsewhere.
  for (const std::string& r : roots) {
    // A blank or relative entry among the roots grants nothing; the remaining roots are still
    // tried.
    if (detail::IsBlank(r) || !base::IsAbs(base::TrimSpace(r))) continue;
    if (base::FolderWithin(path, base::TrimSpace(r))) return true;
  }
  return false;
}

namespace migrate {

Status writeStorageJSONAtomicText(const std::string& path, const std::string& text) {
  return WriteFileAtomicWithRetry(base::Dir(path), path, text);
}

// Walks the source depth first and reports files by their path relative to the top call's source,
// which prefix carries down the recursion. Names land in skipped when the target's entry was kept,
// and callers treat a non-empty skipped list as the reason to preserve the source. An error stops
// the walk and leaves what was already copied in place, so a repeated run meets those files again.
Result<CopyLists> copyDirWithoutOverwrite(const std::string& source, const std::string& target,
                                          const std::string& prefix, const CopyDirOptions& o) {
  CopyLists out;
  auto entries = readDirIfExists(source);
  if (!entries) return Unexpected(base::Wrap(entries.error(), "IO error"));
  for (const base::DirEntry& e : *entries) {
    const std::string rel = Relative(prefix, e.name);
    const std::string src = base::Join(source, e.name);
    const std::string dst = base::Join(target, e.name);
    if (e.IsDir()) {
      // In a layout move, a file or link where a folder is needed makes the whole subtree one
      // conflict: "images" is listed once, and nothing below it is visited.
      if (o.layout) {
        auto there = base::LstatOwnEntry(dst);
        if (there && !there->IsDir()) {
          out.skipped.push_back(rel);
          continue;
        }
      }
      // Created before descending, so an empty source folder also appears at the target. Folders
      // themselves are not added to copied.
      if (auto st = base::OpenOwnDir(dst, /*create=*/true); !st) return Unexpected(base::Errorf("mkdir %s: %w", dst, st.error()));
      MOLVEK_ASSIGN_OR_RETURN(CopyLists sub, copyDirWithoutOverwrite(src, dst, rel, o));
      out.copied.insert(out.copied.end(), sub.copied.begin(), sub.copied.end());
      out.skipped.insert(out.skipped.end(), sub.skipped.begin(), sub.skipped.end());
      continue;
    }
    // A layout move recreates the link with the same text instead of following it, so what the
    // link points to is neither read nor copied.
    if (o.layout && e.type == S_IFLNK) {
      auto text = ReadLinkBeneath(src);
      if (!text) return Unexpected(base::Errorf("readlink %s: %w", src, base::ErrnoError(base::ErrnoOf(text.error()))));
      auto made = SymlinkBeneath(*text, dst);
      if (made) {
        out.copied.push_back(rel);
        continue;
      }
      // An existing entry is judged below; other failures end the migration before the caller can
      // remove the source.
      if (!base::IsExist(made.error())) return Unexpected(made.error());
      auto there = ReadLinkBeneath(dst);
      // A link with the same text needs no action and enters neither list. Different text, or an
      // entry that can't be read as a link, is a conflict.
      if (!there || *there != *text) out.skipped.push_back(rel);
      continue;
    }
    if (e.type != S_IFREG) continue;
    auto there = migrate::EntryExists(dst);
    if (!there) return Unexpected(there.error());
    if (*there) {
      if (o.layout) {
        // Identical bytes count as copied. Without this, a layout move repeated after an
        // interruption would see its own earlier copies as conflicts and set the old root aside
        // for no reason.
        auto same = SameContent(src, dst);
        if (same && *same) {
          out.copied.push_back(rel);
          continue;
        }
      }
      // Reached when the contents differ, when the comparison failed, or without the layout option
      // even if the bytes match. Doubt therefore counts as a conflict, which keeps the source.
      out.skipped.push_back(rel);
      continue;
    }
    if (auto st = base::OpenOwnDir(base::Dir(dst), /*create=*/true); !st) return Unexpected(st.error());
    // A copy that a crash may cut short: files appear whole or not at all, so a repeated run
    // never takes a partial file for the target's own.
    MOLVEK_ASSIGN_OR_RETURN(CopyOutcome c, CopyFileNoReplace(src, dst));
    if (c.copied) {
      out.copied.push_back(rel);
    } else {
      // The existence check above and the copy are separate steps, so a file that turns up at the
      // target in between is still reported as a conflict.
      out.skipped.push_back(rel);
    }
  }
  return out;
}

}  // namespace migrate

// Returns a usable state even when nothing is stored: Version is 1 and the map is empty. A stored
// state of another version is treated the same way, so its entries don't count as merged scopes.
Result<TenantScopeStorageMigrationState> readTenantScopeState(std::string_view root) {
  MOLVEK_ASSIGN_OR_RETURN(auto stored,
                          migrate::readJSONStruct<TenantScopeStorageMigrationState>(tenantScopeStateFilePath(root)));
  TenantScopeStorageMigrationState out;
  out.Version = 1;
  if (stored && stored->Version == 1) out.MigratedScopes = std::move(stored->MigratedScopes);
  return out;
}

Result<std::optional<SessionScopeMigrationState>> readSessionScopeMigrationStateRaw(std::string_view root,
                                                                                    const base::Clock& clock) {
  MOLVEK_ASSIGN_OR_RETURN(auto stored,
                          migrate::readJSONStruct<SessionScopeMigrationState>(sessionScopeStateFilePath(root)));
  // Without a target scope the record can't be tied to a folder, so it is reported as absent
  // rather than as an error.
  if (!stored || stored->Version != 1 || detail::IsBlank(stored->TargetScopeID)) {
    return std::optional<SessionScopeMigrationState>();
  }
  SessionScopeMigrationState s = std::move(*stored);
  s.Version = 1;
  s.TargetScopeID = migrate::Trimmed(s.TargetScopeID);
  // A blank source falls back to the target, so with a target of " acct-1 " both ids come out as
  // "acct-1".
  s.SourceScopeID = detail::IsBlank(s.SourceScopeID) ? s.TargetScopeID : migrate::Trimmed(s.SourceScopeID);
  // Filled in for the caller alone; the file isn't rewritten, so a later read of the same record
  // may give a different time.
  if (s.UpdatedAt.empty()) s.UpdatedAt = nowISO(clock);
  return std::optional<SessionScopeMigrationState>(std::move(s));
}

// Member order matters: options_ is declared before clock_, so clock_ reads the Clock pointer
// after the options have been moved into place. A clock passed in is held by reference and must
// outlive the service.
StorageMigrationService::StorageMigrationService(StorageMigrationServiceOptions options)
    : options_(std::move(options)), clock_(options_.Clock != nullptr ? *options_.Clock : base::SystemClock()) {}

std::int64_t StorageMigrationService::NowMs() const { return base::UnixMilli(clock_.Now()); }

Status StorageMigrationService::CheckRoot(std::string_view what, std::string_view path) const {
  // Asks for the folders at each check, so a changed set applies to the next call. A missing
  // callback yields no folders, which refuses the path.
  const std::vector<std::string> roots = options_.KnownRoots ? options_.KnownRoots() : std::vector<std::string>{};
  if (!PathWithinRoots(base::TrimSpace(path), roots)) {
    return Unexpected(base::Error(base::Sprintf("%s is outside the known data folders: %s", what, path))
                          .WithCause(ErrStorageMigrationInvalidInput()));
  }
  return {};
}

// Returns a copy made under the shared lock, so the caller can keep it while a migration goes on
// updating the record.
std::optional<AccountMigrationProgress> StorageMigrationService::getMemoryProgress(std::string_view target) const {
  std::shared_lock lock(progressMu);
  auto it = progress.find(target);
  if (it == progress.end()) return std::nullopt;
  return it->second;
}

void StorageMigrationService::setMemoryProgress(std::string_view target, std::optional<AccountMigrationProgress> p) {
  std::unique_lock lock(progressMu);
  if (!p) {
    // The map's transparent comparator lets find take a string_view, and erasing through the
    // iterator avoids building a string key.
    if (auto it = progress.find(target); it != progress.end()) progress.erase(it);
    return;
  }
  progress.insert_or_assign(std::string(target), std::move(*p));
}

// Runs f under the exclusive lock, so f must not call the progress methods of this service: the
// mutex isn't recursive. With no record for the target nothing happens, so setMemoryProgress has
// to create one first.
void StorageMigrationService::updateMemoryProgress(std::string_view target,
                                                   const std::function<void(AccountMigrationProgress&)>& f) {
  std::unique_lock lock(progressMu);
  auto it = progress.find(target);
  if (it == progress.end()) return;
  f(it->second);
  // Stamped after f, so a value that f puts in UpdatedAt is replaced.
  it->second.UpdatedAt = NowMs();
}

Result<AccountStorageLayoutMigrationResult> StorageMigrationService::MigrateLayout(std::string_view legacy_root,
                                                                                   std::string_view target_root) {
  // MigrateLayoutChecked takes no lock itself. The mutex isn't recursive, so code that holds it
  // must call that method rather than this one.
  std::lock_guard lock(layoutMu);
  return MigrateLayoutChecked(legacy_root, target_root);
}

Result<AccountStorageLayoutMigrationResult> StorageMigrationService::MigrateLayoutChecked(
    std::string_view legacy_root, std::string_view target_root) {
  const std::string_view lt = base::TrimSpace(legacy_root);
  const std::string_view tt = base::TrimSpace(target_root);
  AccountStorageLayoutMigrationResult empty;
  // Returned before the paths are filled in, so LegacyRoot and TargetRoot stay empty when either
  // input is blank. The later early returns carry both cleaned paths, with Migrated false.
  if (lt.empty() || tt.empty()) return empty;
  const std::string legacy = base::Clean(lt);
  const std::string target = base::Clean(tt);
  empty.LegacyRoot = legacy;
  empty.TargetRoot = target;
  // Compared after cleaning, so "/d/data/" and "/d/data" are one root and nothing is moved onto
  // itself.
  if (legacy == target) return empty;
  MOLVEK_RETURN_IF_ERROR(CheckRoot("legacy_data_root", legacy));
  MOLVEK_RETURN_IF_ERROR(CheckRoot("account_data_root", target));
  // Removing the earlier root afterwards would remove a target inside it.
  if (PathWithinRoots(target, {legacy})) {
    return Unexpected(base::Error(base::Sprintf("account_data_root lies inside legacy_data_root: %s", target))
                          .WithCause(ErrStorageMigrationInvalidInput()));
  }
  auto exists = filePathExists(legacy);
  if (!exists) return Unexpected(base::Wrap(exists.error(), "IO error"));
  if (!*exists) return empty;
  auto entries = readDirIfExists(legacy);
  if (!entries) return Unexpected(base::Wrap(entries.error(), "IO error"));
  if (entries->empty()) {
    (void)RemoveEmptyDir(legacy);
    return empty;
  }
  if (auto st = base::OpenOwnDir(target, /*create=*/true); !st)
    return Unexpected(base::Errorf("create target root: %w", st.error()));
  MOLVEK_ASSIGN_OR_RETURN(migrate::CopyLists lists,
                          migrate::copyDirWithoutOverwrite(legacy, target, "", {.layout = true}));
  AccountStorageLayoutMigrationResult res = empty;
  res.Migrated = true;
  // These are the top-level names listed before the copy, whereas SkippedEntries holds relative
  // paths. A conflict at "accounts/a/x.json" appears there in full, and here as "accounts".
  for (const base::DirEntry& e : *entries) res.CopiedEntries.push_back(e.name);
  res.SkippedEntries = std::move(lists.skipped);
  // Fixed once so that the state file and the later rename agree on the name. With "/d/old" at
  // 1700000000000 ms it is "/d/old.preserved-1700000000000", a sibling of the old root.
  if (!res.SkippedEntries.empty()) res.PreservedRoot = base::Sprintf("%s.preserved-%d", legacy, NowMs());
  // Recorded before the earlier root goes: a failure after this only repeats the copy.
  MOLVEK_ASSIGN_OR_RETURN(auto state, migrate::readJSONStruct<LayoutMigrationState>(layoutStateFilePath(target)));
  LayoutMigrationState st;
  st.Version = 1;
  // Read after the copy, which may just have brought in the old root's own layout state; entries
  // for other roots are carried over, and the one for this root is replaced.
  if (state && state->Version == 1) st.MigratedRoots = std::move(state->MigratedRoots);
  st.MigratedRoots[legacy] = LayoutMigrationEntry{.CopiedEntries = res.CopiedEntries,
                                                  .CompletedAt = nowISO(clock_),
                                                  .PreservedRoot = res.PreservedRoot,
                                                  .SkippedEntries = res.SkippedEntries};
  MOLVEK_RETURN_IF_ERROR(migrate::writeStorageJSONAtomic(layoutStateFilePath(target), st));
  if (!res.PreservedRoot.empty()) {
    if (auto r = base::RenameOwnFile(legacy, res.PreservedRoot); !r) {
      return Unexpected(base::Errorf("preserve conflicted legacy root: %w", r.error()));
    }
  } else if (auto r = base::RemoveOwnTree(base::Dir(legacy), base::Base(legacy)); !r) {
    return Unexpected(base::Errorf("remove legacy root: %w", r.error()));
  }
  return res;
}

Status StorageMigrationService::MigrateLegacyAccountScopeToTenantScope(std::string_view account_data_root,
                                                                       std::string_view legacy_scope_id,
                                                                       std::string_view target_scope_id) {
  const std::string legacy_id = migrate::Trimmed(legacy_scope_id);
  const std::string target_id = migrate::Trimmed(target_scope_id);
  // Blank or equal ids mean there is nothing to merge, which is success and not invalid input.
  if (legacy_id.empty() || target_id.empty() || legacy_id == target_id) return {};
  MOLVEK_RETURN_IF_ERROR(CheckRoot("account_data_root", account_data_root));
  // Both ids become folder names under "accounts", and the old scope's folder may be removed
  // afterwards, so both are checked before a path is built.
  MOLVEK_RETURN_IF_ERROR(ValidateScopeID(legacy_id));
  MOLVEK_RETURN_IF_ERROR(ValidateScopeID(target_id));
  std::lock_guard lock(tenantMu);
  return TenantMergeLocked(std::string(account_data_root), legacy_id, target_id);
}

// Requires tenantMu to be held, since it reads the state file, changes it and writes it back; two
// merges doing so at once could lose an entry.
Status StorageMigrationService::TenantMergeLocked(const std::string& root, const std::string& legacy_id,
                                                  const std::string& target_id) {
  const std::string legacy_dir = accountRootPath(root, legacy_id);
  const std::string target_dir = accountRootPath(root, target_id);
  auto exists = filePathExists(legacy_dir);
  if (!exists) return Unexpected(base::Wrap(exists.error(), "IO error"));
  if (!*exists) return {};
  MOLVEK_ASSIGN_OR_RETURN(TenantScopeStorageMigrationState state, readTenantScopeState(root));
  // A recorded scope isn't merged again, even if its folder is still there or has reappeared; that
  // folder is left untouched.
  if (state.MigratedScopes.contains(legacy_id)) return {};
  if (auto st = base::OpenOwnDir(target_dir, /*create=*/true); !st)
    return Unexpected(base::Errorf("mkdir target scope: %w", st.error()));
  MOLVEK_ASSIGN_OR_RETURN(migrate::CopyLists lists, migrate::copyDirWithoutOverwrite(legacy_dir, target_dir, "", {}));
  TenantScopeMigrationEntry entry{
      .TargetScopeID = target_id, .CopiedEntries = std::move(lists.copied), .CompletedAt = nowISO(clock_)};
  if (!lists.skipped.empty()) {
    const std::string preserved = base::Sprintf("%s.preserved-%d", legacy_dir, NowMs());
    // Here the rename comes before the record. If it fails, no entry is written, so the next call
    // tries the merge again instead of taking the scope as done.
    if (auto r = base::RenameOwnFile(legacy_dir, preserved); !r) {
      return Unexpected(base::Errorf("preserve conflicted legacy scope: %w", r.error()));
    }
    entry.PreservedRoot = preserved;
    entry.SkippedEntries = std::move(lists.skipped);
    state.MigratedScopes[legacy_id] = std::move(entry);
    return migrate::writeStorageJSONAtomic(tenantScopeStateFilePath(root), state);
  }
  state.MigratedScopes[legacy_id] = std::move(entry);
  // Recorded before the removal, whose result is ignored: if some of the old folder remains, the
  // entry keeps later calls from merging it again.
  MOLVEK_RETURN_IF_ERROR(migrate::writeStorageJSONAtomic(tenantScopeStateFilePath(root), state));
  (void)base::RemoveOwnTree(base::Dir(legacy_dir), base::Base(legacy_dir));
  return {};
}

Result<std::optional<SessionScopeMigrationState>> StorageMigrationService::ReadSessionScopeMigrationState(
    std::string_view account_data_root, std::string_view legacy_data_root) {
  MOLVEK_RETURN_IF_ERROR(CheckRoot("account_data_root", account_data_root));
  // The layout move comes first because it may bring in the very state file that is read next. Its
  // result is dropped, but its failure ends the call.
  if (!detail::IsBlank(legacy_data_root)) MOLVEK_RETURN_IF_ERROR(MigrateLayout(legacy_data_root, account_data_root));
  return readSessionScopeMigrationStateRaw(account_data_root, clock_);
}

Status StorageMigrationService::WriteSessionScopeMigrationState(std::string_view account_data_root,
                                                                std::string_view legacy_data_root,
                                                                const SessionScopeMigrationState& state) {
  MOLVEK_RETURN_IF_ERROR(CheckRoot("account_data_root", account_data_root));
  // Writing before the move could make this new file conflict with one of the same name in the old
  // root, which would then be set aside instead of removed.
  if (!detail::IsBlank(legacy_data_root)) MOLVEK_RETURN_IF_ERROR(MigrateLayout(legacy_data_root, account_data_root));
  return migrate::writeStorageJSONAtomic(sessionScopeStateFilePath(account_data_root), state);
}

}  // namespace molvek::session
