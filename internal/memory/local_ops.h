// The memory.local.* operations on a scope's local directory store, and the safety
// primitives they share: owned-directory checks, per-directory reader-writer locks and the
// per-scope governor permit.
//
//   auto rel = acquireGovernorPermit(mgr, ctx, scope);   // before any candidates file lock
//   if (rel) { store.ClearCandidates(); (*rel)(); }
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/governance.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_codec.h"
#include "internal/protocol/envelope.h"

namespace molvek::memory {

class Manager;

inline constexpr std::string_view kDurableGlobalDir = ".molvek/memory/durable/global";
inline constexpr std::string_view kCandidatesDir = ".molvek/memory/durable/candidates";
inline constexpr std::string_view kWorkingDir = ".molvek/memory/working";
inline constexpr std::string_view kContextDir = ".molvek/context";
inline constexpr std::string_view kLegacyMemoryDir = ".claude/memory";
inline constexpr std::string_view kAgentsDir = ".molvek/memory/durable/agents";

struct LocalReadRequest {
  std::uint32_t schema_version = 0;
  std::string scope_binding;
  bool include_previous = false;
};

struct LocalReadResult {
  base::RawJSON document;
  base::RawJSON previous;  // left out when there is none
  bool can_restore_previous = false;
};

struct LocalClearCandidatesRequest {
  std::uint32_t schema_version = 0;
  std::string scope_binding;
  std::string root;
};

struct LocalClearCandidatesResult {
  bool ok = false;
};

struct LocalSuppressCandidatesRequest {
  std::uint32_t schema_version = 0;
  std::string scope_binding;
  std::vector<std::string> semantic_keys;
};

struct LocalSuppressCandidatesResult {
  std::int64_t suppressed = 0;
};

struct LocalEnsureMigratedRequest {
  std::uint32_t schema_version = 0;
  std::string scope_binding;
};

struct LocalEnsureMigratedResult {
  bool migrated = false;
  std::string origin;                      // "durable-v1" or "claude-markdown"; left out when empty
  std::vector<std::string> warning_codes;  // distinct, in order of first appearance
  std::int64_t warning_count = 0;
};

struct LocalGovernanceCleanupRequest {
  std::uint32_t schema_version = 0;
  std::string scope_binding;
  std::string operation_id;
  std::string operation;
  std::vector<std::string> removed_facts;
  std::vector<std::string> suppress_semantic_keys;
};

struct LocalGovernanceCleanupResult {
  bool cleaned = false;
  std::string source_revision;
  std::string revision;
  std::string operation;
  std::int64_t suppressed_candidates = 0;
};

struct LocalWriteWorkingSnapshotRequest {
  std::uint32_t schema_version = 0;
  std::string scope_binding;
  std::string session_id;
  std::string compaction_id;
  std::optional<std::string> source_memory_revision;
  std::string reason;
  std::int64_t covered_message_count = 0;
  std::string covered_through_record_id;
  std::string covered_record_ids_hash;
  std::string summary;
};

// Summaries are kept to this many UTF-16 units.
inline constexpr std::size_t kWorkingSummaryUTF16 = 2400;

// Fills target from the request's params strictly; an error response, or none.
template <class T>
std::optional<protocol::Response> parseLocalParams(const protocol::Request& req, std::string_view method, T& target,
                                                   std::initializer_list<std::string_view> required) {
  std::string_view params = req.Params.view();
  if (params.empty() || params == "null") {
    return protocol::ErrorResponse(req.ID, -2, base::Sprintf("%s requires params", method));
  }
  if (auto st = decodeStrict(params, target, required); !st) {
    return protocol::ErrorResponse(req.ID, -2, base::Sprintf("invalid %s params: %v", method, st.error()));
  }
  return std::nullopt;
}

// The full path of root/rel when the root and every folder on the way are real directories;
// "" when one of them is missing; MEMORY_CLEANUP_UNSAFE_PATH for a link or a non-directory.
base::Result<std::string> assertOwnedDirectory(std::string_view root, std::string_view rel);
// Removes root/rel with all it holds, never following a link inside; a missing one is fine.
base::Status removeOwnedDirectory(std::string_view root, std::string_view rel);
// The process-wide lock of a directory, by its cleaned path: shared to use a file inside,
// exclusive to remove the folder.
std::shared_mutex& dirRWLock(std::string_view dir);

// The checks every local operation starts with: schema version, then the scope's size.
base::Status checkLocalRequest(std::uint32_t schema_version, std::string_view scope_binding);
// The configured store of exactly this scope.
base::Result<std::shared_ptr<const LocalDirStore>> requireLocalStore(Manager& m, std::string_view scope_binding);
// Waits for the scope's governor slot; the release function frees it and must run once.
base::Result<std::function<void()>> acquireGovernorPermit(Manager& m, const base::Context& ctx,
                                                          std::string_view scope_binding);

// The text within limit UTF-16 units: its head, "\n…\n" and its tail when it is longer.
std::string truncateWorkingSummary(std::string_view text, std::size_t limit);
// The SHA-256 of the ten revision keys of a snapshot object (null for a missing one).
std::string computeWorkingSnapshotRevision(const jsObj& snapshot);
// A stored snapshot of this session that passes every check, with its revision.
base::Result<std::pair<jsObj, std::string>> parseWorkingSnapshot(std::string_view text, std::string_view session_id);

// Removes what could still hold what a governed change took away, then records the cleanup
// in the document when the change is still the document's latest.
base::Result<LocalGovernanceCleanupResult> completeGovernanceCleanup(Manager& m, const base::Context& ctx,
                                                                     const LocalDirStore& store,
                                                                     const LocalGovernanceCleanupRequest& req);

base::Result<LocalReadResult> LocalRead(Manager& m, const LocalReadRequest& req);
base::Result<LocalEnsureMigratedResult> LocalEnsureMigrated(Manager& m, const LocalEnsureMigratedRequest& req);
base::Result<LocalGovernanceCleanupResult> LocalGovernanceCleanup(Manager& m, const base::Context& ctx,
                                                                  const LocalGovernanceCleanupRequest& req);
base::Result<std::string> LocalWriteWorkingSnapshot(Manager& m, const LocalWriteWorkingSnapshotRequest& req);
base::Result<LocalClearCandidatesResult> LocalClearCandidates(Manager& m, const base::Context& ctx,
                                                              const LocalClearCandidatesRequest& req);

base::Result<LocalSuppressCandidatesResult> LocalSuppressCandidates(Manager& m, const base::Context& ctx,
                                                                    const LocalSuppressCandidatesRequest& req);

protocol::Response HandleLocalSuppressCandidates(Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleLocalRead(Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleLocalClearCandidates(Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleLocalEnsureMigrated(Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleLocalGovernanceCleanup(Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleLocalWriteWorkingSnapshot(Manager& m, const base::Context& ctx, const protocol::Request& req);

}  // namespace molvek::memory

namespace molvek::base {

MOLVEK_MEMORY_RECORD(LocalReadRequest, JsonField("schema_version", &R::schema_version),
                     JsonField("scope_binding", &R::scope_binding),
                     JsonField("include_previous", &R::include_previous));
MOLVEK_MEMORY_RECORD(LocalReadResult, JsonField("document", &R::document),
                     JsonField("previous", &R::previous, kOmitEmpty),
                     JsonField("can_restore_previous", &R::can_restore_previous));
MOLVEK_MEMORY_RECORD(LocalClearCandidatesRequest, JsonField("schema_version", &R::schema_version),
                     JsonField("scope_binding", &R::scope_binding), JsonField("root", &R::root));
MOLVEK_MEMORY_RECORD(LocalClearCandidatesResult, JsonField("ok", &R::ok));
MOLVEK_MEMORY_RECORD(LocalSuppressCandidatesRequest, JsonField("schema_version", &R::schema_version),
                     JsonField("scope_binding", &R::scope_binding), JsonField("semantic_keys", &R::semantic_keys));
MOLVEK_MEMORY_RECORD(LocalSuppressCandidatesResult, JsonField("suppressed", &R::suppressed));
MOLVEK_MEMORY_RECORD(LocalEnsureMigratedRequest, JsonField("schema_version", &R::schema_version),
                     JsonField("scope_binding", &R::scope_binding));
MOLVEK_MEMORY_RECORD(LocalEnsureMigratedResult, JsonField("migrated", &R::migrated),
                     JsonField("origin", &R::origin, kOmitEmpty),
                     JsonField("warning_codes", &R::warning_codes, kOmitEmpty),
                     JsonField("warning_count", &R::warning_count, kOmitEmpty));
MOLVEK_MEMORY_RECORD(LocalGovernanceCleanupRequest, JsonField("schema_version", &R::schema_version),
                     JsonField("scope_binding", &R::scope_binding), JsonField("operation_id", &R::operation_id),
                     JsonField("operation", &R::operation), JsonField("removed_facts", &R::removed_facts),
                     JsonField("suppress_semantic_keys", &R::suppress_semantic_keys));
MOLVEK_MEMORY_RECORD(LocalGovernanceCleanupResult, JsonField("cleaned", &R::cleaned),
                     JsonField("source_revision", &R::source_revision), JsonField("revision", &R::revision),
                     JsonField("operation", &R::operation),
                     JsonField("suppressed_candidates", &R::suppressed_candidates));
MOLVEK_MEMORY_RECORD(LocalWriteWorkingSnapshotRequest, JsonField("schema_version", &R::schema_version),
                     JsonField("scope_binding", &R::scope_binding), JsonField("session_id", &R::session_id),
                     JsonField("compaction_id", &R::compaction_id),
                     JsonField("source_memory_revision", &R::source_memory_revision),
                     JsonField("reason", &R::reason), JsonField("covered_message_count", &R::covered_message_count),
                     JsonField("covered_through_record_id", &R::covered_through_record_id),
                     JsonField("covered_record_ids_hash", &R::covered_record_ids_hash),
                     JsonField("summary", &R::summary));

}  // namespace molvek::base
