// The clean-up after a governed change: every local copy that could still hold what the
// change took away is removed, and the document records that the clean-up is done.

#include <mutex>
#include <shared_mutex>

#include "internal/memory/js.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {

constexpr std::size_t kMaxRemovedFacts = 50;

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

base::Status removeLocked(const std::string& root, std::string_view rel) {
  std::unique_lock lock(dirRWLock(root + "/" + std::string(rel)));
  return removeOwnedDirectory(root, rel);
}

// Each removal in turn; the first failure ends the walk and is its answer.
base::Status cleanDirectories(Manager& m, const base::Context& ctx, const LocalDirStore& store, bool clear) {
  MOLVEK_RETURN_IF_ERROR(removeLocked(store.root, kWorkingDir));
  if (clear) {
    MOLVEK_ASSIGN_OR_RETURN(std::function<void()> release, acquireGovernorPermit(m, ctx, store.scopeBinding));
    base::Status removed;
    {
      auto guard = fileLock(store.candidatesFile());
      removed = removeOwnedDirectory(store.root, kCandidatesDir);
    }
    release();
    MOLVEK_RETURN_IF_ERROR(removed);
  }
  MOLVEK_RETURN_IF_ERROR(removeLocked(store.root, kContextDir));
  MOLVEK_RETURN_IF_ERROR(removeOwnedDirectory(store.root, kLegacyMemoryDir));
  MOLVEK_RETURN_IF_ERROR(removeOwnedDirectory(store.root, kAgentsDir));
  MOLVEK_ASSIGN_OR_RETURN(std::string global, assertOwnedDirectory(store.root, kDurableGlobalDir));
  (void)global;
  if (clear) {
    auto guard = fileLock(store.durableFile());
    if (!removeStoreFile(store.previousFile())) return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  }
  return {};
}

// The document's governance epoch is this operation's.
bool currentEpoch(const doc& d, std::string_view operation_id) {
  const jsValue* epoch = d.governance ? d.governance->get("epoch") : nullptr;
  return epoch && epoch->isString() && epoch->asString() == operation_id;
}

// MEMORY_OPERATION_SUPERSEDED unless the stored document's epoch is this operation's.
base::Status checkEpoch(const LocalDirStore& store, std::string_view operation_id) {
  // The document is written back later: never through a linked folder.
  MOLVEK_ASSIGN_OR_RETURN(std::string global, assertOwnedDirectory(store.root, kDurableGlobalDir));
  (void)global;
  auto guard = fileLock(store.durableFile());
  MOLVEK_ASSIGN_OR_RETURN(loadedDocument loaded, store.loadCurrent());
  if (!currentEpoch(loaded.document, operation_id)) return fail("MEMORY_OPERATION_SUPERSEDED");
  return {};
}

}  // namespace

base::Result<LocalGovernanceCleanupResult> completeGovernanceCleanup(Manager& m, const base::Context& ctx,
                                                                     const LocalDirStore& store,
                                                                     const LocalGovernanceCleanupRequest& req) {
  if (!validUUID(req.operation_id)) return fail("MEMORY_GOVERNANCE_INVALID_CONTROL_ID");
  if (req.operation != "correct" && req.operation != "forget" && req.operation != "clear") {
    return fail("MEMORY_INVALID_CONTROL");
  }
  // A request for a change that is not the document's latest removes nothing.
  MOLVEK_RETURN_IF_ERROR(checkEpoch(store, req.operation_id));
  LocalGovernanceCleanupResult out;
  if (!req.suppress_semantic_keys.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(std::function<void()> release, acquireGovernorPermit(m, ctx, req.scope_binding));
    auto n = store.SuppressCandidates(req.suppress_semantic_keys);
    release();
    MOLVEK_ASSIGN_OR_RETURN(out.suppressed_candidates, std::move(n));
  }
  const bool clear = req.operation == "clear";
  const bool cleaned = cleanDirectories(m, ctx, store, clear).has_value();

  auto guard = fileLock(store.durableFile());
  // Writers of other processes are ordered by the store's advisory lock; the document held
  // the epoch, so its folder is there already.
  MOLVEK_ASSIGN_OR_RETURN(base::FileLock writers, store.lockAcrossProcesses());
  MOLVEK_ASSIGN_OR_RETURN(loadedDocument loaded, store.loadCurrent());
  const doc& current = loaded.document;
  if (!currentEpoch(current, req.operation_id)) return fail("MEMORY_OPERATION_SUPERSEDED");

  doc changed = current;
  jsObj& gov = *changed.governance;
  if (cleaned) setMember(gov, "cleanupPending", false);
  if (!clear) {
    jsArray facts;
    for (const std::string& f : req.removed_facts) {
      if (std::string_view t = jsTrim(f); !t.empty()) facts.emplace_back(t);
    }
    if (!facts.empty()) {
      if (const jsValue* stored = gov.get("removedFacts"); stored && stored->isArray()) {
        for (const jsValue& v : stored->asArray()) {
          if (facts.size() >= kMaxRemovedFacts) break;
          facts.push_back(v);
        }
      }
      if (facts.size() > kMaxRemovedFacts) facts.resize(kMaxRemovedFacts);
      setMember(gov, "removedFacts", jsValue(std::move(facts)));
    }
  }
  const std::string updated_at = changed.computeRevision() != current.revision ? nowISO() : current.updatedAt;
  const doc committed = changed.normalized(updated_at);
  MOLVEK_ASSIGN_OR_RETURN(bool exists, assertRegularFile(store.durableFile()));
  if (committed.revision != current.revision || loaded.leftover || !exists) {
    MOLVEK_RETURN_IF_ERROR(writeJSONAtomically(store.durableFile(), committed.toJS()));
  }
  out.cleaned = cleaned;
  out.source_revision = committed.sourceRevision;
  out.revision = committed.revision;
  const jsValue* op = committed.governance->get("operation");
  out.operation = op && op->isString() && !op->asString().empty() ? op->asString() : req.operation;
  return out;
}

}  // namespace molvek::memory
