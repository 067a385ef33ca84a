// The durable memory document of a scope, its file primitives, its stored governance and
// synchronisation members, and the local directory store that loads and replaces it.
//
//   LocalDirStore store{.root = root, .scopeBinding = scope};
//   auto state = store.LoadLocal();
//   auto stored = store.StoreLocal(state->LocalRevision, update, /*preservePrevious=*/true);
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/file_lock.h"
#include "internal/memory/js.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

// ---- File primitives -------------------------------------------------------------------

// Takes this process's lock of the path (the text as given) until the guard goes.
std::unique_lock<std::mutex> fileLock(const std::string& path);
// A random version-4 UUID in lower case.
std::string newUUID();
// 64 lower-case hexadecimal digits, the form of every digest the store keeps.
bool isLowerHex64(std::string_view s);
// Whether the path (not following a final link) is a regular file: false when missing;
// MEMORY_STORE_SYMLINK, MEMORY_STORE_INVALID_FILE (also for a file, or its folder, that another
// user owns or may write), or MEMORY_SYNC_HOST_UNAVAILABLE when the query fails. A file the
// store did not write (a legacy memory file another program left under umask 002) may be
// group-writable.
base::Result<bool> assertRegularFile(const std::string& path, bool written_here = true);
// Whether the examined entry is another user's or writable by others (allow_group_write: by
// others than the group): then the log names it and the store refuses it with its code.
bool foreignEntry(const std::string& path, const struct stat& st, bool allow_group_write = false);
// The store's folders and files, reached beneath the held data folder when they lie in it and
// by path elsewhere (a workspace's memory). makeStoreFolder makes the folder and those missing
// on the way (mode 0700); removeStoreFile removes a file, a missing one being success.
base::Status makeStoreFolder(const std::string& path);
base::Result<std::vector<base::DirEntry>> readStoreFolder(const std::string& path);
base::Status removeStoreFile(const std::string& path);
base::Status renameStoreFile(const std::string& from, const std::string& to);
base::Status syncStoreFolder(const std::string& path);
// One folder, mode 0700, whose parent is there (by path) or beneath the held data folder; one
// already there is no error.
base::Status makeOneStoreFolder(const std::string& path);
// The entry at path, not following it (Lstat's form).
base::Result<base::FileInfo> lstatStoreEntry(const std::string& path);
// The same with its owner: none when it, or a folder on the way, is missing. A folder on the way
// that the held data folder's rules refuse (a link, another user's) fails without an errno.
base::Result<std::optional<struct stat>> lstatStoreOwner(const std::string& path);
// The file's text, each run of invalid UTF-8 replaced by one U+FFFD; the file system's error
// otherwise. Links and special files are not opened; past 16 MiB the error's cause is
// base::ErrSizeLimit().
base::Result<std::string> readText(const std::string& path);
// Replaces the file through "<path>.<pid>.<uuid>.tmp" in its folder.
base::Status writeAtomically(const std::string& path, std::string_view text, bool durable);
// Creates the folders, refuses links and special files, writes compact JSON and a line feed
// durably; failures are MEMORY_ codes.
base::Status writeJSONAtomically(const std::string& path, const jsValue& value);

// ---- The document ----------------------------------------------------------------------

struct objEntry {
  std::string id;
  std::string content;
  bool operator==(const objEntry&) const = default;
};

struct doc {
  std::optional<std::string> agentID;
  std::vector<objEntry> objects;
  std::string sourceRevision;
  std::optional<jsObj> summary;
  std::string revision;
  std::string updatedAt;
  std::optional<jsObj> governance;
  std::optional<jsObj> memorySync;
  // 0: the member order of a read document; 1: the built order.
  int layout = 1;

  std::string computeRevision() const;
  jsObj toJS() const;
  doc normalized(std::string updated_at) const;
};

struct legacyDoc {
  std::optional<std::string> agentID;
  std::map<std::string, std::string> files;
  std::string sourceRevision;
  std::optional<jsObj> summary;
  std::string revision;
  std::string updatedAt;
  std::optional<jsObj> governance;
  std::optional<jsObj> memorySync;
  jsObj raw;
};

struct parsedDocument {
  std::optional<doc> current;        // a schema-2 document
  bool leftover = false;             // the file still held a summary
  std::optional<legacyDoc> legacy;   // a schema-1 document
};

struct loadedDocument {
  doc document;
  bool leftover = false;
};

std::string computeSourceRevision(const std::optional<std::string>& agent_id, const std::vector<objEntry>& objects);
std::string computeLegacySourceRevision(const std::optional<std::string>& agent_id,
                                        const std::map<std::string, std::string>& files);
doc emptyDoc();
jsObj objectsJS(const std::vector<objEntry>& entries);
std::vector<objEntry> canonicalEntries(const std::vector<objEntry>& entries);
std::vector<objEntry> sortedEntries(const std::vector<objEntry>& entries);
// Checks in a fixed order; the first failure's code is the error.
base::Result<parsedDocument> parseDocumentDetailed(const jsValue& value);

struct parsedDocumentSummary {
  doc document;                            // empty for a schema-1 document
  bool leftover = false;
  std::optional<std::string> legacyAgentID;
  bool legacy = false;
};
// parseDocumentDetailed with a schema-1 result reduced to its flag and agent id.
base::Result<parsedDocumentSummary> parseDocument(const jsValue& value);

// ---- Stored governance and synchronisation members ------------------------------------

base::Result<jsObj> parseGovernance(const jsValue& value);
base::Result<jsObj> parseMemorySyncState(const jsValue& value);
base::Status parsePending(const jsValue& value);
bool validStoredSyncObjects(const jsValue* value);
base::Result<SyncLocalState> toRuntimeLocal(const doc& d);
base::Result<SyncDurableState> toRuntimeSync(const jsObj* member);
base::Result<jsObj> toStoredSync(const SyncDurableState& s);
base::Result<std::vector<SyncObject>> objectsToRuntime(const std::vector<objEntry>& entries);
base::Result<std::vector<SyncObject>> jsObjectsToRuntime(const jsValue* value);
base::Result<std::vector<objEntry>> runtimeToObjects(const std::vector<SyncObject>& objects);
base::Status assertObjectBudget(const std::vector<SyncObject>& objects);
// The governance member a store writes for `next` over the previous member, and whether the
// marker changed.
std::optional<jsObj> rebuildGovernance(const std::optional<jsObj>& previous,
                                       const std::optional<SyncGovernanceMarker>& next, bool* changed);

// ---- The local directory store ---------------------------------------------------------

struct LocalReadResult;
struct LocalEnsureMigratedResult;
struct LocalWriteWorkingSnapshotRequest;

// What loadAnyDurable found: a current document, or one in the first layout.
struct anyDurable {
  std::optional<doc> current;
  std::optional<legacyDoc> legacy;
};

struct storeResult {
  SyncLocalState state;
  bool governanceChanged = false;
};

struct LocalDirStore {
  std::string root;
  std::string scopeBinding;
  // Test seam: runs once durable.json holds a new document and previous-version.json is
  // about to be replaced.
  std::function<void()> afterDurableStored = nullptr;

  std::string durableFile() const;
  std::string previousFile() const;
  // The advisory lock file that orders writers of every process.
  std::string lockFile() const;
  // durable.v1.backup.json beside the document.
  std::string durableBackupFile() const;
  // The marker of the one-time migration of .claude/memory.
  std::string legacyMarkerFile() const;
  // The session's working snapshot: the SHA-256 of the id names the file.
  std::string workingFile(std::string_view session_id) const;
  // Orders the writers of every process on this store: the in-process lock alone does not.
  base::Result<base::FileLock> lockAcrossProcesses() const;
  // Test seam of EnsureMigrated: called with "backup" once the backup is written and with
  // "durable" once the migrated document is, each before the next step.
  std::function<void(std::string_view step)> afterMigrationStep = nullptr;

  // Takes no lock.
  base::Result<loadedDocument> loadCurrent() const;
  // Under the durable file's lock; a leftover summary is removed from the file at once.
  base::Result<doc> readStore() const;
  base::Result<doc> readStoreLocked() const;
  base::Result<SyncLocalState> LoadLocal() const;
  // The scope's learning candidates file.
  std::string candidatesFile() const;
  // The current document and, when asked, the previous version (local_ops.cc).
  base::Result<LocalReadResult> ReadDocument(bool include_previous) const;
  // Removes the scope's candidates file only; missing folders or file are success.
  base::Status ClearCandidates() const;
  // Drops the candidates and pending proposals of these semantic keys; the number of
  // candidates dropped.
  base::Result<std::int64_t> SuppressCandidates(const std::vector<std::string>& semantic_keys) const;
  // The document of either layout; the caller holds the file lock of durable.json.
  base::Result<anyDurable> loadAnyDurable() const;
  // Turns a first-layout document, or the legacy Markdown files of an empty store, into the
  // current document once (local_migrate.cc).
  base::Result<LocalEnsureMigratedResult> EnsureMigrated() const;
  // Stores the session's working snapshot unless an equal one is there; the stored snapshot's
  // compact JSON (working_snapshot.cc).
  base::Result<std::string> WriteWorkingSnapshot(const LocalWriteWorkingSnapshotRequest& req) const;
  // Replaces the document when `expected_revision` is still current (else
  // MEMORY_SYNC_LOCAL_CHANGED); with preserve_previous the replaced document becomes
  // previous-version.json once durable.json is stored.
  base::Result<storeResult> StoreLocal(std::string_view expected_revision, const SyncLocalUpdate& next,
                                       bool preserve_previous) const;
  // Renames a durable.json that cannot be read as a document to durable.json.corrupt-<time>
  // beside it, under both locks, so that the scope starts again empty and nothing is lost;
  // the new file name. Nothing is moved when the document now reads (MEMORY_SYNC_LOCAL_CHANGED).
  base::Result<std::string> MoveCorruptDocumentAside() const;
};

// Whether a failure loading durable.json means the file itself cannot be a document (broken
// JSON, a wrong shape or revision, a link or special file in its place), as opposed to a
// store bound elsewhere, one that needs migrating, or a failing disk.
bool corruptDocumentCode(std::string_view code);

}  // namespace molvek::memory
