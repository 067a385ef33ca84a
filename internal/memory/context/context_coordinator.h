// The context coordinator of one run: its identity (a run id of its own, the scope, the
// session's hash), the personal-memory provider and the run's candidate state under one lock,
// the run manifest, the session lineage, the source list, standing items, and the model's
// list, search and read over them, with knowledge sources besides memory when the run has
// enterprise knowledge.
//
// The manifest ("runs/<run id>.json") and the lineage ("sessions/<hash>.json") go through the
// backend's context storage; both are the ordered JSON writer's compact text (js.h).
//
// Lock discipline: the public operations take mu_ for their whole run; the helpers whose
// names end in Locked expect it held and never take it, so nothing re-enters the lock.
//
//   auto c = NewContextCoordinator({.ScopeBinding = s, .SessionID = id}, backend, clock);
//   auto list = (*c)->List(ctx);                      // context_result text
//   auto hits = (*c)->Search(ctx, "dark mode", std::nullopt, 6, {});
//   auto body = (*c)->Read(ctx, ref, std::nullopt, 6000);
//   auto frame = (*c)->Prepare(ctx, hasDerivedHistory);    // re-verified evidence only
//   auto tools = (*c)->Tools();                             // context_list, _search, _read[, _manage]
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/context/context_frame.h"
#include "internal/memory/context/context_sources.h"

namespace molvek::memory {

// The model's answer to a correction or forgetting: the receipt's ordered JSON text.
struct ManageResult {
  std::string Text;
  bool IsError = false;
};
// A context tool's answer text and failure flag.
using ContextToolResult = ManageResult;

// A model-facing context tool; Run never fails on its own, every failure is an answer.
struct ContextTool {
  std::string Name;
  std::string Description;
  std::string Schema;  // compact JSON Schema text
  std::vector<std::string> Tags;
  std::string PromptSnippet;
  std::vector<std::string> PromptGuidelines;
  bool Write = false;
  std::function<ContextToolResult(const base::Context& ctx, std::string_view input)> Run;
};

// A block of a frame under construction, with the record read at preparation time.
struct caEvidence {
  std::string reference;
  std::string modelReference;
  caRecord record;
};
struct caFrameBlock {
  std::string id;
  std::string kind;
  std::string content;
  std::optional<caEvidence> evidence;

  bool prefersReadEvidence() const { return evidence && evidence->record.usePolicy == "evidence"; }
  // id, kind, content, evidence (an empty array, or the one record's frame form).
  jsObj js() const;
};
// The first block of each id in its place; a later one replaces it only when it was read and
// the kept one was not.
std::vector<caFrameBlock> caDedupeBlocks(std::vector<caFrameBlock> blocks);

struct ContextOptions {
  std::string ScopeBinding;
  std::string SessionID;
  std::vector<std::string> CurrentProjectKeys;
  bool AllowMemoryControl = false;
  bool HasUntrackedHistory = false;
  std::vector<std::string> LegacyScopeBindings;
  bool EnterpriseKnowledge = false;
};

class ContextCoordinator {
 public:
  ContextCoordinator(const ContextOptions& opts, std::shared_ptr<ContextBackend> backend, ContextClock& clock);

  const std::string& RunID() const { return runID_; }
  const std::string& SessionHash() const { return sessionHash_; }
  const std::string& ScopeBinding() const { return scopeBinding_; }
  void TrackHostedHistory();

  caResult<std::string> List(const base::Context& ctx);
  caResult<std::string> Search(const base::Context& ctx, std::string_view query,
                               const std::optional<std::vector<std::string>>& requested, double limitF,
                               const caSearchOptions& opts);
  caResult<std::string> Read(const base::Context& ctx, std::string_view reference,
                             const std::optional<std::string>& cursor, double maxChars);
  caResult<caRecord> resolveReference(std::string_view reference);
  // Corrects ("update") or forgets part of a personal-memory item the run has read, through
  // the backend's confirmed, governed change; the lock is never held across the backend call,
  // which may wait for the user.
  ManageResult Manage(const base::Context& ctx, const jsObj& params);
  caResult<jsObj> manage(const base::Context& ctx, const jsObj& params);
  bool hostedHistoryTracked();

  // The run's frame from its current selection, every record read again at its source; a
  // record that no longer reads as selected drops out and asks for history redaction.
  caResult<ContextFrame> Prepare(const base::Context& ctx, bool hasDerivedHistory);
  caResult<ContextFrame> prepareLocked(const base::Context& ctx, bool hasDerivedHistory);
  // Checks a model request's receipt against the latest frame and records it in the manifest.
  caStatus RecordRequest(const ContextReceipt& receipt);

  // History transitions of governed changes (host-kept history accepts frames along them).
  caStatus recordHistoryTransition(const base::Context& ctx, const ContextFrame& before, const jsObj& receipt);
  bool AcceptsHistoryTransition(std::string_view previous, std::string_view current);
  bool AcceptsHistoryFrame(const ContextFrame& previous, const ContextFrame& current);

  // The run's context tools; their run functions point at this coordinator, which must
  // outlive them.
  std::vector<ContextTool> Tools();
  ContextToolResult runSearch(const base::Context& ctx, const jsObj& params);

  // Frame preparation's steps; the caller holds the lock (lock()).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  caStatus assertScopeLocked(const base::Context* ctx);
  caStatus writeManifestLocked();
  caResult<std::optional<caLineage>> readLineageLocked();
  caStatus initializeLocked(bool hasDerivedHistory);
  std::vector<caSource> describeLocked(const base::Context& ctx);
  caStatus primeStandingLocked(const base::Context& ctx);
  caResult<caRecord> readSourceLocked(const base::Context& ctx, const caRecord& record, const caLoc& locator,
                                      std::int64_t maxChars);
  caState& stateLocked() { return state_; }

  // Knowledge (context_knowledge_source.cc).
  caResult<jsObj> knowledgeLocked(const base::Context& ctx, std::string_view kind, std::string_view operation,
                                  jsObj params);
  caResult<caSource> describeKnowledgeLocked(const base::Context& ctx, std::string_view kind);
  struct knowledgeHits {
    std::vector<caRecord> records;
    std::string outcome;
    std::vector<std::string> failures;
  };
  caResult<knowledgeHits> searchKnowledgeLocked(const base::Context& ctx, std::string_view kind,
                                                std::string_view query, std::int64_t limit);

 private:
  const std::string runID_;
  const std::string scopeBinding_;
  const std::string sessionID_;
  const std::string sessionHash_;
  const bool allowMemoryControl_;
  const bool hasUntracked_;
  const std::vector<std::string> legacyScopes_;
  const bool enterprise_;
  std::shared_ptr<ContextBackend> backend_;
  ContextClock& clock_;
  caProvider provider_;
  std::optional<std::string> memoryScope_;
  std::mutex mu_;
  caState state_;
  bool trackHostedHistory_ = false;
};

// The context runtime's frame provider over one coordinator, which must outlive it. Every
// failure is "CONTEXT_HOST_UNAVAILABLE"; the cause stays inside.
class CoordinatorHost final : public ContextHost {
 public:
  explicit CoordinatorHost(ContextCoordinator* coordinator) : Coordinator(coordinator) {}
  base::Result<ContextFrame> Prepare(const base::Context& ctx, const ContextPrepareRequest& req) override;
  base::Status RecordRequest(const base::Context& ctx, const ContextReceipt& receipt) override;

  ContextCoordinator* Coordinator;
};

// The tool input as an object; empty for input that is not a JSON object.
jsObj decodeParams(std::string_view raw);
// The one unavailable answer, with the error's code or "source_unavailable"; flag set.
ContextToolResult caUnavailableResult(const ContextError& err);

// "scope_unavailable" (message only) for an empty scope binding.
caResult<std::unique_ptr<ContextCoordinator>> NewContextCoordinator(const ContextOptions& opts,
                                                                    std::shared_ptr<ContextBackend> backend,
                                                                    ContextClock& clock);

// The failure receipt whose code is the first CONTEXT_ or MEMORY_ code the text names, or
// "CONTEXT_GOVERNANCE_NOT_COMPLETED".
ManageResult governanceFailure(std::string_view text);
// What a forget of the quoted text removes from the statement: the quoted text, or the whole
// statement when the text is all of it or the fact of a statement whose other lines only
// explain it.
std::string caForgetRemoval(std::string_view statement, std::string_view quoted);

// A knowledge answer's item as a record of the kind; "invalid_source_response" for any broken rule.
caResult<caRecord> caKnowledgeRecord(const jsValue& v, std::string_view kind);
// The citation frame evidence carries for the record.
jsObj caCitationMetadata(const caRecord& r);
// An https view URL without credentials, port, loopback host or secret-looking query, with its
// host lower-cased and an empty path as "/"; nothing when refused.
std::optional<std::string> caSanitizeStableViewURL(std::string_view raw);

}  // namespace molvek::memory
