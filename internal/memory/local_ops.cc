/*
 * Serves the memory.local.* requests: a handler decodes the parameters strictly, runs one
 * operation and turns its result or error code into a response. The operations defined here check
 * the schema version and scope first, then work on the store that belongs to that scope. Reads of
 * the document run under the lock of durable.json. Clearing and suppressing candidates take the
 * scope's governor permit first and the candidates file lock second, and give the permit back
 * before they look at the outcome. Folders are checked level by level, so a link on the way is
 * refused instead of followed.
 */
#include "internal/memory/local_ops.h"

#include "internal/memory/learning_host.h"
#include "internal/memory/local_scope_migrate.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <type_traits>

#include "internal/base/chan.h"
#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/memory/js.h"
#include "internal/memory/learning_codec.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {

base::Error fail(std::string_view code) { return codeErr(code); }

// Reads previous-version.json; none when there is no such file. The caller holds the file
// lock of durable.json.
base::Result<std::optional<doc>> readPreviousLocked(const LocalDirStore& store) {
  const std::string path = store.previousFile();
  // A link is refused here with the check's own error, before the file is opened; only an absent
  // file counts as no previous version.
  MOLVEK_ASSIGN_OR_RETURN(bool exists, assertRegularFile(path));
  if (!exists) return std::optional<doc>();
  auto text = readText(path);
  if (!text) {
    // The file can vanish between the check and the read, and that still means none.
    if (base::IsNotExist(text.error())) return std::optional<doc>();
    return base::Unexpected(fail("MEMORY_SYNC_HOST_UNAVAILABLE"));
  }
  // Two kinds of damage stay apart: text such as "{" that is not JSON is CORRUPT, while JSON that
  // parses but yields no current-format document, such as a legacy one, is INVALID.
  std::optional<jsValue> value = jsParse(*text);
  if (!value) return base::Unexpected(fail("MEMORY_PREVIOUS_VERSION_CORRUPT"));
  MOLVEK_ASSIGN_OR_RETURN(parsedDocument parsed, parseDocumentDetailed(*value));
  if (!parsed.current) return base::Unexpected(fail("MEMORY_PREVIOUS_VERSION_INVALID"));
  // The document of the global folder carries no agent ID, so one that does belongs to another
  // store and must not be offered for restoring here.
  if (parsed.current->agentID) return base::Unexpected(fail("MEMORY_STORE_SCOPE_MISMATCH"));
  return std::optional<doc>(std::move(*parsed.current));
}

// Writes the parsed document anew, so the answer has the canonical member order and not the bytes
// of the file.
std::string compact(const doc& d) {
  std::string out;
  jsWrite(out, d.toJS());
  return out;
}

// Scope-changed and superseded errors tell the caller to start over; they get their own code.
protocol::Response localErr(const protocol::Request& req, const base::Error& err) {
  const std::string code = codeOf(err);
  // For example, MEMORY_SYNC_SCOPE_CHANGED answers with -4 and MEMORY_SYNC_INVALID_SCOPE with -2,
  // since repeating the latter request would fail again.
  const bool retry = code == "MEMORY_CHANGE_IN_PROGRESS" || code == "MEMORY_SYNC_SCOPE_CHANGED" ||
                     code == "MEMORY_OPERATION_SUPERSEDED";
  return errResp(req.ID, retry ? -4 : -2, err);
}

}  // namespace

// Walks down from the root and inspects each level before adding the next. For root "/r" and rel
// ".molvek/context" it visits "/r", "/r/.molvek" and "/r/.molvek/context". Looking at the full
// path alone would miss a link in a middle folder, because the system resolves those on its own.
base::Result<std::string> assertOwnedDirectory(std::string_view root, std::string_view rel) {
  std::string path(root);
  auto visit = [&]() -> base::Result<bool> {
    auto st = lstatStoreOwner(path);
    if (!st) {
      // A folder on the way that the held data folder's rules refuse.
      if (base::ErrnoOf(st.error()) == 0) return base::Unexpected(fail("MEMORY_CLEANUP_UNSAFE_PATH"));
      return base::Unexpected(fail("MEMORY_SYNC_HOST_UNAVAILABLE"));
    }
    if (!*st) return false;
    // The status describes the link itself, so a link that points to a real directory is refused
    // too.
    if (S_ISLNK((*st)->st_mode) || !S_ISDIR((*st)->st_mode)) return base::Unexpected(fail("MEMORY_CLEANUP_UNSAFE_PATH"));
    return true;
  };
  // The root is held to the same rule as the folders below it. A missing level gives an empty path
  // and no error, which lets callers treat it as nothing to do.
  MOLVEK_ASSIGN_OR_RETURN(bool found, visit());
  if (!found) return std::string();
  for (std::string_view rest = rel; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled, leading or trailing slashes in rel produce empty segments; "a//b" visits the same
    // folders as "a/b".
    if (seg.empty()) continue;
    path += '/';
    path += seg;
    MOLVEK_ASSIGN_OR_RETURN(found, visit());
    if (!found) return std::string();
  }
  return path;
}

base::Status removeOwnedDirectory(std::string_view root, std::string_view rel) {
  MOLVEK_ASSIGN_OR_RETURN(std::string path, assertOwnedDirectory(root, rel));
  // A folder that is already gone is a success, so a cleanup can be repeated.
  if (path.empty()) return {};
  // Both remove links as links and never descend through them.
  if (base::WithinHeldDataFolder(path)) {
    // The tree is named by its parent and last segment: "/r/a/b" is passed as "/r/a" and "b".
    if (!base::RemoveOwnTree(base::Dir(path), base::Base(path))) {
      return base::Unexpected(fail("MEMORY_SYNC_HOST_UNAVAILABLE"));
    }
    return {};
  }
  // With an error code, remove_all reports file system failures here instead of throwing, and a
  // folder that vanished since the check is no error.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Unexpected(fail("MEMORY_SYNC_HOST_UNAVAILABLE"));
  return {};
}

std::shared_mutex& dirRWLock(std::string_view dir) {
  // Entries live as long as the process; their number is bounded by the folders it uses.
  static std::mutex mu;
  // The map is never destroyed, so a thread still running at process exit cannot lose a mutex it
  // uses. Each mutex has its own allocation, and references handed out earlier stay valid as the
  // map grows.
  static auto* table = new std::map<std::string, std::unique_ptr<std::shared_mutex>, std::less<>>();
  // This guards only the lookup and insertion. The caller locks the returned mutex after this one
  // is free, so waiting for one folder does not hold up the others.
  std::lock_guard lock(mu);
  // The cleaned path is the key, so "a//b/../c/" and "a/c" share one lock; otherwise two spellings
  // of a folder would not exclude each other.
  auto& slot = (*table)[base::Clean(dir)];
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  return *slot;
}

// The file is named by the hash of the scope: 64 hex digits whatever characters the scope holds,
// so a slash in it cannot change the folder, and scopes under one root keep separate files.
std::string LocalDirStore::candidatesFile() const {
  return base::JoinList({root, kCandidatesDir}) + "/" + sha256Hex(scopeBinding) + ".json";
}

base::Result<LocalReadResult> LocalDirStore::ReadDocument(bool include_previous) const {
  // Only the check matters here: a missing folder reads as the empty document.
  if (auto owned = assertOwnedDirectory(root, kDurableGlobalDir); !owned) return base::Unexpected(owned.error());
  // Held across both reads, so the current and previous documents belong to the same state;
  // readPreviousLocked relies on it.
  auto guard = fileLock(durableFile());
  MOLVEK_ASSIGN_OR_RETURN(doc current, readStoreLocked());
  LocalReadResult out;
  out.document = base::RawJSON(compact(current));
  // The previous file is opened only on request, so a damaged one does not fail a plain read.
  if (include_previous) {
    MOLVEK_ASSIGN_OR_RETURN(std::optional<doc> previous, readPreviousLocked(*this));
    if (previous) {
      out.previous = base::RawJSON(compact(*previous));
      // Set only after the previous version has parsed. When it was not asked for, false does not
      // mean that none exists.
      out.can_restore_previous = true;
    }
  }
  return out;
}

// Removes the file without parsing it, so damaged content does not get in the way. Callers hold
// the scope's governor permit before they come here.
base::Status LocalDirStore::ClearCandidates() const {
  auto guard = fileLock(candidatesFile());
  MOLVEK_ASSIGN_OR_RETURN(std::string file, assertCandidatePath(*this, false));
  if (file.empty()) return {};
  if (!removeStoreFile(file)) return base::Unexpected(fail("MEMORY_SYNC_HOST_UNAVAILABLE"));
  return {};
}

base::Result<std::int64_t> LocalDirStore::SuppressCandidates(const std::vector<std::string>& semantic_keys) const {
  // The views point into semantic_keys, which outlives the set. Duplicates collapse, and blank
  // keys are left out because they would match every entry whose semantic_key is empty.
  std::set<std::string_view> keys;
  for (const std::string& k : semantic_keys) {
    if (!k.empty()) keys.insert(k);
  }
  if (keys.empty()) return 0;
  auto guard = fileLock(candidatesFile());
  // A damaged file reads as empty here: nothing is dropped from it, so nothing is written.
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument loaded, loadCandidatesLocked(*this, /*set_aside=*/false));
  memoryCandidateStore& st = loaded.store;
  // Both sizes are taken before erasing, as the differences afterwards are the only record of what
  // was dropped.
  const std::size_t candidates = st.candidates.size();
  const std::size_t pending = st.pending_proposals.size();
  std::erase_if(st.candidates, [&](const memoryCandidate& c) { return keys.contains(c.semantic_key); });
  std::erase_if(st.pending_proposals,
                [&](const memoryPendingProposal& p) { return keys.contains(p.proposal.item.semantic_key); });
  // Only candidates are counted. With candidates a, b, a and a proposal p, the key "a" returns 2,
  // while "p" returns 0 although the proposal goes and the file is written.
  const auto dropped = static_cast<std::int64_t>(candidates - st.candidates.size());
  // Without a match the file keeps its exact bytes, and a missing file is not created.
  if (dropped == 0 && pending == st.pending_proposals.size()) return 0;
  MOLVEK_RETURN_IF_ERROR(writeCandidatesLocked(*this, st));
  return dropped;
}

base::Status checkLocalRequest(std::uint32_t schema_version, std::string_view scope_binding) {
  if (schema_version != 1) return base::Unexpected(fail("MEMORY_SYNC_PROTOCOL_MISMATCH"));
  // The size is in bytes: 256 passes and 257 is refused, so a scope with non-ASCII text reaches
  // the limit with fewer characters.
  if (scope_binding.empty() || scope_binding.size() > 256) return base::Unexpected(fail("MEMORY_SYNC_INVALID_SCOPE"));
  return {};
}

// The hosted check comes first, so a hosted manager gives the same answer whether or not a store
// is configured. The returned pointer shares ownership and keeps the store alive for the whole
// operation.
base::Result<std::shared_ptr<const LocalDirStore>> requireLocalStore(Manager& m, std::string_view scope_binding) {
  if (m.hosted()) return base::Unexpected(fail("MEMORY_LOCAL_UNAVAILABLE"));
  MOLVEK_ASSIGN_OR_RETURN(auto store, m.localStore(scope_binding));
  if (!store) return base::Unexpected(fail("MEMORY_STORE_NOT_CONFIGURED"));
  return store;
}

base::Result<std::function<void()>> acquireGovernorPermit(Manager& m, const base::Context& ctx,
                                                          std::string_view scope_binding) {
  auto [slot, release] = m.governors().acquire(scope_binding);
  // Waits while another holder's token fills the slot. If the context ends first, no token of ours
  // is inside, so only the table entry is given back; receiving here would take the holder's token
  // and let a second one in.
  if (!slot->Send(ctx, semToken{})) {
    release();
    return base::Unexpected(fail("MEMORY_LEARNING_CANCELLED"));
  }
  // The token leaves the slot before the entry is given back. A second call could take out the
  // token of the next holder, which is why it must run once.
  return std::function<void()>([slot, release] {
    (void)slot->TryRecv();
    release();
  });
}

base::Result<LocalReadResult> LocalRead(Manager& m, const LocalReadRequest& req) {
  MOLVEK_RETURN_IF_ERROR(checkLocalRequest(req.schema_version, req.scope_binding));
  MOLVEK_ASSIGN_OR_RETURN(auto store, requireLocalStore(m, req.scope_binding));
  return store->ReadDocument(req.include_previous);
}

base::Result<LocalClearCandidatesResult> LocalClearCandidates(Manager& m, const base::Context& ctx,
                                                              const LocalClearCandidatesRequest& req) {
  MOLVEK_RETURN_IF_ERROR(checkLocalRequest(req.schema_version, req.scope_binding));
  // Checked here because a request with its own root does not pass through requireLocalStore.
  if (m.hosted()) return base::Unexpected(fail("MEMORY_LOCAL_UNAVAILABLE"));
  std::shared_ptr<const LocalDirStore> store;
  if (!req.root.empty()) {
    // A root from the request must belong to an account the engine knows: nothing outside
    // one is read or removed.
    if (req.root.front() != '/' || !m.rootAllowed(req.root)) {
      return base::Unexpected(fail("MEMORY_LEARNING_UNSAFE_PATH"));
    }
    // A store made for this call alone, so a scope other than the configured one can be cleared
    // under a known root.
    auto own = std::make_shared<LocalDirStore>();
    // The cleaned root is the one that was checked; the kernel may resolve ".." otherwise.
    own->root = base::Clean(req.root);
    own->scopeBinding = req.scope_binding;
    store = std::move(own);
  } else {
    MOLVEK_ASSIGN_OR_RETURN(store, requireLocalStore(m, req.scope_binding));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::function<void()> release, acquireGovernorPermit(m, ctx, req.scope_binding));
  base::Status st = store->ClearCandidates();
  // Runs before the status is examined, since returning early on a failure would leave the slot
  // taken and later requests of this scope waiting until their contexts end.
  release();
  MOLVEK_RETURN_IF_ERROR(st);
  return LocalClearCandidatesResult{.ok = true};
}

base::Result<LocalSuppressCandidatesResult> LocalSuppressCandidates(Manager& m, const base::Context& ctx,
                                                                    const LocalSuppressCandidatesRequest& req) {
  MOLVEK_RETURN_IF_ERROR(checkLocalRequest(req.schema_version, req.scope_binding));
  MOLVEK_ASSIGN_OR_RETURN(auto store, requireLocalStore(m, req.scope_binding));
  MOLVEK_ASSIGN_OR_RETURN(std::function<void()> release, acquireGovernorPermit(m, ctx, req.scope_binding));
  // Kept unexamined until the permit is free, for the same reason as in LocalClearCandidates.
  auto n = store->SuppressCandidates(req.semantic_keys);
  release();
  MOLVEK_ASSIGN_OR_RETURN(std::int64_t suppressed, std::move(n));
  return LocalSuppressCandidatesResult{.suppressed = suppressed};
}

base::Result<LocalEnsureMigratedResult> LocalEnsureMigrated(Manager& m, const LocalEnsureMigratedRequest& req) {
  MOLVEK_RETURN_IF_ERROR(checkLocalRequest(req.schema_version, req.scope_binding));
  MOLVEK_ASSIGN_OR_RETURN(auto store, requireLocalStore(m, req.scope_binding));
  return store->EnsureMigrated();
}

base::Result<LocalGovernanceCleanupResult> LocalGovernanceCleanup(Manager& m, const base::Context& ctx,
                                                                  const LocalGovernanceCleanupRequest& req) {
  MOLVEK_RETURN_IF_ERROR(checkLocalRequest(req.schema_version, req.scope_binding));
  MOLVEK_ASSIGN_OR_RETURN(auto store, requireLocalStore(m, req.scope_binding));
  return completeGovernanceCleanup(m, ctx, *store, req);
}

base::Result<std::string> LocalWriteWorkingSnapshot(Manager& m, const LocalWriteWorkingSnapshotRequest& req) {
  MOLVEK_RETURN_IF_ERROR(checkLocalRequest(req.schema_version, req.scope_binding));
  MOLVEK_ASSIGN_OR_RETURN(auto store, requireLocalStore(m, req.scope_binding));
  return store->WriteWorkingSnapshot(req);
}

namespace {

// The one shape of every memory.local.* handler: strict params, the operation, its answer.
template <class Req, class Op>
protocol::Response handleLocal(const protocol::Request& req, std::string_view method,
                               std::initializer_list<std::string_view> required, Op op) {
  // Starts from the member defaults, so an optional key left out reads as false, empty or unset.
  Req in;
  if (auto bad = parseLocalParams(req, method, in, required)) return *bad;
  auto out = op(in);
  if (!out) return localErr(req, out.error());
  // Chosen at compile time by the operation's result type. A string is already JSON text, and
  // encoding it again would send a quoted and escaped string instead of an object.
  if constexpr (std::is_same_v<std::decay_t<decltype(*out)>, std::string>) {
    // The snapshot is the result itself, as stored.
    protocol::Response r;
    r.ID = req.ID;
    r.Result = base::RawJSON(std::move(*out));
    return r;
  } else {
    return protocol::OKResponse(req.ID, *out);
  }
}

}  // namespace

protocol::Response HandleLocalRead(Manager& m, const base::Context&, const protocol::Request& req) {
  return handleLocal<LocalReadRequest>(req, "memory.local.read", {"schema_version", "scope_binding"},
                                       [&](const LocalReadRequest& in) { return LocalRead(m, in); });
}

protocol::Response HandleLocalEnsureMigrated(Manager& m, const base::Context&, const protocol::Request& req) {
  return handleLocal<LocalEnsureMigratedRequest>(
      req, "memory.local.ensure_migrated", {"schema_version", "scope_binding"},
      [&](const LocalEnsureMigratedRequest& in) { return LocalEnsureMigrated(m, in); });
}

protocol::Response HandleLocalGovernanceCleanup(Manager& m, const base::Context& ctx, const protocol::Request& req) {
  return handleLocal<LocalGovernanceCleanupRequest>(
      req, "memory.local.governance_cleanup", {"schema_version", "scope_binding", "operation_id", "operation"},
      [&](const LocalGovernanceCleanupRequest& in) { return LocalGovernanceCleanup(m, ctx, in); });
}

// The root is not among the required keys; without it the configured store is used.
protocol::Response HandleLocalClearCandidates(Manager& m, const base::Context& ctx, const protocol::Request& req) {
  return handleLocal<LocalClearCandidatesRequest>(
      req, "memory.local.clear_candidates", {"schema_version", "scope_binding"},
      [&](const LocalClearCandidatesRequest& in) { return LocalClearCandidates(m, ctx, in); });
}

// The keys must be present, but an empty list is accepted and suppresses nothing.
protocol::Response HandleLocalSuppressCandidates(Manager& m, const base::Context& ctx, const protocol::Request& req) {
  return handleLocal<LocalSuppressCandidatesRequest>(
      req, "memory.local.suppress_candidates", {"schema_version", "scope_binding", "semantic_keys"},
      [&](const LocalSuppressCandidatesRequest& in) { return LocalSuppressCandidates(m, ctx, in); });
}

protocol::Response HandleLocalWriteWorkingSnapshot(Manager& m, const base::Context&, const protocol::Request& req) {
  return handleLocal<LocalWriteWorkingSnapshotRequest>(
      req, "memory.local.write_working_snapshot",
      {"schema_version", "scope_binding", "session_id", "compaction_id", "reason", "covered_message_count",
       "covered_through_record_id", "covered_record_ids_hash", "summary"},
      [&](const LocalWriteWorkingSnapshotRequest& in) { return LocalWriteWorkingSnapshot(m, in); });
}

// Requires a target root and sources in place of the single scope_binding the other handlers ask
// for.
protocol::Response HandleLocalMigrateScope(Manager& m, const base::Context&, const protocol::Request& req) {
  return handleLocal<LocalMigrateScopeRequest>(req, "memory.local.migrate_scope",
                                               {"schema_version", "target_root", "sources"},
                                               [&](const LocalMigrateScopeRequest& in) { return LocalMigrateScope(m, in); });
}

}  // namespace molvek::memory
