// The one-time migration of the earlier memory layouts into the current document.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "internal/base/file.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {

// planMigration picks texts out of the map by these same four literals, so a name added here alone
// would be read and counted in the source revision but never planned.
constexpr const char* kLegacyNames[] = {"user.md", "project.md", "feedback.md", "reference.md"};
constexpr std::string_view kMarkerKind = "legacy-claude-global-memory-migration";
constexpr std::string_view kMigrationsDir = ".molvek/memory/migrations";

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// Whether a valid marker is there; MEMORY_LEGACY_MIGRATION_MARKER_CORRUPT for any other file.
base::Result<bool> readLegacyMigrationMarker(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(bool exists, assertRegularFile(path));
  if (!exists) return false;
  auto text = readText(path);
  if (!text) {
    // The file can vanish between the check above and this read, which counts as no marker rather
    // than as an error.
    if (base::IsNotExist(text.error())) return false;
    return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  }
  std::optional<jsValue> v = jsParse(*text);
  const jsObj* o = v ? std::get_if<jsObj>(&v->v) : nullptr;
  const jsValue* version = o ? o->get("schemaVersion") : nullptr;
  // The version test comes first on purpose: a non-null version means the text parsed to an
  // object, so the later tests may dereference v. Unparsable text leaves version null and ends up
  // as a corrupt marker.
  const bool valid = version && version->isNumber() && version->asNumber() == 1 &&
                     jsStr(*v, "kind") == std::optional<std::string_view>(kMarkerKind) &&
                     jsStr(*v, "sourceRevision").transform(isLowerHex64).value_or(false) &&
                     !jsStr(*v, "completedAt").value_or("").empty();
  if (!valid) return fail("MEMORY_LEGACY_MIGRATION_MARKER_CORRUPT");
  return true;
}

// The texts of .claude/memory under root, line breaks normalised; none when no file is there.
base::Result<std::optional<std::map<std::string, std::string>>> readLegacyClaudeFiles(const std::string& root) {
  using Files = std::optional<std::map<std::string, std::string>>;
  // Every folder from the root down is checked, so a linked .claude cannot lead the read
  // outside the root.
  std::string dir = root;
  // The empty first segment checks root itself; the next two check root/.claude and
  // root/.claude/memory. After the loop dir holds the full folder path used below.
  for (std::string_view seg : {"", ".claude", "memory"}) {
    if (!seg.empty()) dir += "/" + std::string(seg);
    auto st = lstatStoreOwner(dir);
    if (!st) {
      // A folder on the way that the held data folder's rules refuse.
      if (base::ErrnoOf(st.error()) == 0) return fail("MEMORY_LEGACY_MIGRATION_INVALID_DIRECTORY");
      return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
    }
    if (!*st) return Files();
    // The link test precedes the directory test because a link is no directory either and would
    // otherwise get the less exact code.
    if (S_ISLNK((*st)->st_mode)) return fail("MEMORY_LEGACY_MIGRATION_SYMLINK");
    if (!S_ISDIR((*st)->st_mode)) return fail("MEMORY_LEGACY_MIGRATION_INVALID_DIRECTORY");
  }
  std::map<std::string, std::string> files;
  for (const char* name : kLegacyNames) {
    const std::string path = dir + "/" + name;
    auto regular = assertRegularFile(path, /*written_here=*/false);
    if (!regular) {
      // The store's code for a link becomes the migration's own; other refusals pass unchanged, so
      // a pipe still reports MEMORY_STORE_INVALID_FILE.
      if (codeOf(regular.error()) == "MEMORY_STORE_SYMLINK") return fail("MEMORY_LEGACY_MIGRATION_SYMLINK");
      return base::Unexpected(regular.error());
    }
    // A missing file gets no entry, while an empty file gets an empty text. Four empty files are
    // therefore a source and migrate to a document without items, but four missing ones are not.
    if (!*regular) continue;
    auto text = readText(path);
    if (!text) {
      if (base::IsNotExist(text.error())) continue;
      return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
    }
    files[name] = normalizeMemoryText(*text);
  }
  if (files.empty()) return Files();
  return Files(std::move(files));
}

std::string textOf(const std::map<std::string, std::string>& files, const char* name) {
  auto it = files.find(name);
  return it == files.end() ? std::string() : it->second;
}

std::uint64_t nowUnixMS() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// What a migration starts from: the legacy texts, their origin and, for the first layout,
// the document that holds them. No texts: nothing to migrate.
struct migrationSource {
  // Unset means there is nothing to migrate; a set but empty map still means a migration.
  std::optional<std::map<std::string, std::string>> texts;
  std::string origin;
  std::optional<legacyDoc> legacy;
};

// Sources are tried in order: a first-layout document wins, then a current document in use or a
// valid marker ends the search, and the Markdown files come last. EnsureMigrated calls this twice
// and relies on it to see what another process has done meanwhile.
base::Result<migrationSource> chooseSource(const LocalDirStore& store) {
  MOLVEK_ASSIGN_OR_RETURN(anyDurable loaded, store.loadAnyDurable());
  migrationSource src;
  if (loaded.legacy) {
    std::map<std::string, std::string> texts;
    for (const auto& [name, text] : loaded.legacy->files) texts[name] = normalizeMemoryText(text);
    src.texts = std::move(texts);
    src.origin = "durable-v1";
    src.legacy = std::move(loaded.legacy);
    return src;
  }
  // loadAnyDurable sets exactly one of legacy and current, so current is present once legacy is
  // ruled out.
  const doc& current = *loaded.current;
  // Governance or one object with content makes the store in use, and the Markdown files are then
  // ignored. Sync state alone does not count.
  bool in_use = current.governance.has_value();
  for (const objEntry& e : current.objects) in_use = in_use || !e.content.empty();
  if (in_use) return src;
  // The marker's folder is written into later: a linked one would carry the write elsewhere.
  MOLVEK_ASSIGN_OR_RETURN(std::string migrations, assertOwnedDirectory(store.root, kMigrationsDir));
  (void)migrations;
  MOLVEK_ASSIGN_OR_RETURN(bool marked, readLegacyMigrationMarker(store.legacyMarkerFile()));
  if (marked) return src;
  MOLVEK_ASSIGN_OR_RETURN(src.texts, readLegacyClaudeFiles(store.root));
  if (src.texts) src.origin = "claude-markdown";
  return src;
}

// The pair holds the id and the content of the single object that the new document gets.
struct migrationPlanned {
  LocalEnsureMigratedResult result;
  std::pair<std::string, std::string> items;
};

// The plan of the texts as the items object, with the codes of its warnings; a plan that
// would cut or skip an entry is refused.
base::Result<migrationPlanned> planMigration(const LocalDirStore& store,
                                             const std::map<std::string, std::string>& texts) {
  memoryLearningMigrateRequest req;
  req.schema_version = 1;
  req.scope_binding = store.scopeBinding;
  req.legacy = {.user = textOf(texts, "user.md"),
                .project = textOf(texts, "project.md"),
                .feedback = textOf(texts, "feedback.md"),
                .reference = textOf(texts, "reference.md")};
  req.now_ms = nowUnixMS();
  MOLVEK_ASSIGN_OR_RETURN(migrateResult plan, planLegacyMigration(req, /*flag_case_folded=*/true));
  migrationPlanned out;
  for (const migrationWarning& w : plan.plan.warnings) {
    // Refusing here, before EnsureMigrated has written anything, leaves the old texts as the full
    // record.
    if (w.code == "LEGACY_TRUNCATED" || w.code == "LEGACY_ENTRY_SKIPPED") return fail("MEMORY_LEGACY_MIGRATION_LOSSY");
    const std::string code = w.code.empty() ? "unknown" : w.code;
    // Codes are listed once in order of first appearance, while the count covers repeats: three
    // equal "- x" lines give two codes and a count of 3.
    auto& codes = out.result.warning_codes;
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  out.result.warning_count = static_cast<std::int64_t>(plan.plan.warnings.size());
  MOLVEK_ASSIGN_OR_RETURN(out.items, buildItemsObject(plan.plan.items));
  return out;
}

}  // namespace

std::string LocalDirStore::durableBackupFile() const {
  return root + "/.molvek/memory/durable/global/durable.v1.backup.json";
}

// The folder part must stay equal to kMigrationsDir, since chooseSource checks that folder before
// this file is read or written.
std::string LocalDirStore::legacyMarkerFile() const {
  return root + "/.molvek/memory/migrations/legacy-claude-global-v1.json";
}

// Reads the document in either layout and sets just one member of the result. A missing file
// yields an empty current document, so callers need no separate case for a new store.
base::Result<anyDurable> LocalDirStore::loadAnyDurable() const {
  const std::string path = durableFile();
  anyDurable out;
  MOLVEK_ASSIGN_OR_RETURN(bool exists, assertRegularFile(path));
  if (!exists) {
    out.current = emptyDoc();
    return out;
  }
  auto text = readText(path);
  if (!text) {
    if (base::IsNotExist(text.error())) {
      out.current = emptyDoc();
      return out;
    }
    // A file over the size limit is reported as corrupt, not as a host failure that a retry might
    // cure.
    if (base::Is(text.error(), base::ErrSizeLimit())) return fail("MEMORY_STORE_CORRUPT");
    return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  }
  std::optional<jsValue> value = jsParse(*text);
  if (!value) return fail("MEMORY_STORE_CORRUPT");
  MOLVEK_ASSIGN_OR_RETURN(parsedDocument parsed, parseDocumentDetailed(*value));
  if (parsed.legacy) {
    if (parsed.legacy->agentID) return fail("MEMORY_STORE_SCOPE_MISMATCH");
    out.legacy = std::move(parsed.legacy);
    return out;
  }
  if (parsed.current->agentID) return fail("MEMORY_STORE_SCOPE_MISMATCH");
  out.current = std::move(parsed.current);
  return out;
}

// Plans first and takes the lock across processes later, so a refused plan never reaches that
// lock. The order of the writes is what lets a killed run be repeated: backup, then document, then
// marker.
base::Result<LocalEnsureMigratedResult> LocalDirStore::EnsureMigrated() const {
  MOLVEK_ASSIGN_OR_RETURN(std::string owned, assertOwnedDirectory(root, kDurableGlobalDir));
  (void)owned;
  auto guard = fileLock(durableFile());
  MOLVEK_ASSIGN_OR_RETURN(migrationSource src, chooseSource(*this));
  if (!src.texts) return LocalEnsureMigratedResult{};
  MOLVEK_ASSIGN_OR_RETURN(migrationPlanned planned, planMigration(*this, *src.texts));
  // Another process may migrate the same root: decide again under the lock every writer of
  // the store takes, so that the migration happens once. Nothing is written before it.
  MOLVEK_ASSIGN_OR_RETURN(base::FileLock writers, lockAcrossProcesses());
  MOLVEK_ASSIGN_OR_RETURN(migrationSource again, chooseSource(*this));
  if (!again.texts) return LocalEnsureMigratedResult{};
  // With equal texts the plan made before the lock is reused, including its earlier timestamp;
  // changed texts are planned anew.
  if (again.texts != src.texts) {
    MOLVEK_ASSIGN_OR_RETURN(planned, planMigration(*this, *again.texts));
  }
  // Taken over even when the texts are equal, because governance, sync state and the raw backup
  // must come from the read made under the lock.
  src = std::move(again);
  LocalEnsureMigratedResult out = std::move(planned.result);
  auto& items = planned.items;
  const std::string source_revision = computeLegacySourceRevision(std::nullopt, *src.texts);

  if (src.legacy) {
    // The backup must be on disk before the document is replaced. A run killed after this step
    // leaves the first layout in place, so the next run starts again and rewrites the same backup.
    MOLVEK_RETURN_IF_ERROR(writeJSONAtomically(durableBackupFile(), jsValue(src.legacy->raw)));
    if (afterMigrationStep) afterMigrationStep("backup");
  }
  doc next = emptyDoc();
  next.objects = {{std::move(items.first), std::move(items.second)}};
  // The plan covers the texts alone, so these members would be lost if they were not carried over
  // here.
  if (src.legacy) {
    next.governance = src.legacy->governance;
    next.memorySync = src.legacy->memorySync;
  }
  // The written bytes and the revision compared below come from this one value; normalising twice
  // could give two different times.
  const doc written = next.normalized(nowISO());
  MOLVEK_RETURN_IF_ERROR(writeJSONAtomically(durableFile(), written.toJS()));
  if (afterMigrationStep) afterMigrationStep("durable");
  MOLVEK_ASSIGN_OR_RETURN(loadedDocument reread, loadCurrent());
  // The check runs before the marker is written, so a document that reads back differently is
  // never marked as completed.
  if (reread.document.computeRevision() != written.revision) return fail("MEMORY_LEGACY_MIGRATION_VERIFY_FAILED");
  // The Markdown files stay where they are, so the marker keeps them from being migrated again if
  // the store is emptied later. The first layout needs none, as its file has been replaced. The
  // keys and values must satisfy readLegacyMigrationMarker.
  if (src.origin == "claude-markdown") {
    jsObj marker;
    marker.append("schemaVersion", 1);
    marker.append("kind", kMarkerKind);
    marker.append("sourceRevision", source_revision);
    marker.append("completedAt", nowISO());
    MOLVEK_RETURN_IF_ERROR(writeJSONAtomically(legacyMarkerFile(), jsValue(std::move(marker))));
  }
  out.migrated = true;
  out.origin = std::move(src.origin);
  return out;
}

}  // namespace molvek::memory
