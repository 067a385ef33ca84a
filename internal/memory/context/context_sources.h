// What a run's context coordinator owns: the personal-memory provider, which turns the scope's
// memory document into the run's view of it (visible items in navigation order, the source
// description with its catalog and routing text, search, bounded reads, standing items), and
// the candidate state: every record shown to the model under its run and model references,
// the selection for the next frame under its budgets, and the manifest's event list.
//
// Everything here runs under the coordinator's lock; nothing takes a lock of its own.
//
//   caProvider p(backend, clock, caNormalizeProjectKeys(keys));
//   auto src = p.describe(ctx);                 // caSource or ContextError
//   auto ref = state.register_(record, clock);  // "ctx_<uuid>"
//   state.selectRecord(*ref, record, true);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/memory/context/context_backend.h"
#include "internal/memory/context/context_storage.h"
#include "internal/memory/context_record.h"

namespace molvek::memory {

template <class T>
using caResult = std::expected<T, ContextError>;
using caStatus = caResult<void>;

inline std::unexpected<ContextError> caFail(std::string code) { return std::unexpected(contextError(std::move(code))); }
// A code-less error carrying only a message.
inline std::unexpected<ContextError> caFailMessage(std::string message) {
  return std::unexpected(ContextError{.code = {}, .message = std::move(message)});
}
// The code a report shows: the error's, or "source_unavailable" when it has none.
inline std::string caReason(const ContextError& e) { return e.code.empty() ? "source_unavailable" : e.code; }

inline constexpr const char* caSourceKinds[] = {"personal_memory", "knowledge_document", "compiled_wiki"};
inline constexpr const char* caStandingKinds[] = {"profile", "preference", "constraint"};
inline constexpr std::string_view kPersonalMemoryTitle = "Personal Memory";

inline constexpr std::size_t kMaxContextCandidates = 200;
inline constexpr std::size_t kMaxSelected = 8;
inline constexpr std::size_t kMaxSelectedChars = 30000;
inline constexpr std::size_t kMaxEvents = 512;
inline constexpr std::size_t kMaxReadChars = 12000;
inline constexpr std::size_t kMaxLineageDependencies = 64;

inline bool caIsSourceKind(std::string_view kind) {
  for (const char* k : caSourceKinds) {
    if (kind == k) return true;
  }
  return false;
}

// A source as the list tool and the frame catalog describe it.
struct caSource {
  std::string sourceKind;
  std::string title;
  bool available = false;
  std::optional<std::string> reason;
  std::optional<std::string> revision;
  std::optional<std::string> routing;  // frame only, never public
  jsArray resources;
  bool hasResources = false;
  std::optional<bool> truncated;
  jsArray spaces;
  bool hasSpaces = false;

  jsObj publicJS() const;
};

struct caPair {
  caItem item;
  caItemNav nav;
};

struct caSearchOptions {
  std::vector<std::string> projectKeys;
  bool crossProject = false;
};

struct caLease {
  std::uint64_t generation = 0;
};

// One loaded memory state: its revision, its items in stored order and in navigation order.
struct caSnapshot {
  std::string revision;
  std::shared_ptr<const std::vector<caItem>> items;   // stored order
  std::shared_ptr<const std::vector<caItem>> sorted;  // navigation order
  bool cleanupPending = false;
};

// Trimmed, non-empty, first occurrences, at most 16.
std::vector<std::string> caNormalizeProjectKeys(const std::vector<std::string>& keys);
// The items of the local state's items object; MEMORY_ITEMS_CORRUPT (message only) when broken.
caResult<std::vector<caItem>> caParseItems(const SyncLocalState& state);
// Project items before global ones, then caCompareItems.
long caCompareNavigated(const caItem& a, const caItem& b);
std::string caRouting(const std::vector<caItem>& items, const std::vector<std::string>& current);
caRecord caItemHandle(const caItem& item, const caItemNav& nav);
// A copy of the locator whose first offset entry (or a new last one) holds the number.
caLoc caWithOffset(const caLoc& loc, double offset);

class caProvider {
 public:
  caProvider(std::shared_ptr<ContextBackend> backend, ContextClock& clock, std::vector<std::string> currentKeys)
      : backend_(std::move(backend)), clock_(clock), currentProjectKeys_(std::move(currentKeys)) {}

  const std::vector<std::string>& currentProjectKeys() const { return currentProjectKeys_; }

  caResult<std::optional<caLease>> lease(const base::Context& ctx);
  caResult<caLease> access(const base::Context& ctx);
  caStatus check(const caLease& l, const base::Context* ctx);
  caResult<caSnapshot> load(const base::Context& ctx);
  std::vector<caPair> visible(const caSnapshot& s, const std::vector<std::string>* explicitKeys);
  caResult<caSource> describe(const base::Context& ctx);
  caResult<std::pair<std::vector<caRecord>, std::string>> search(const base::Context& ctx, std::string_view query,
                                                                 std::int64_t limit, const caSearchOptions& opts);
  caResult<caRecord> read(const base::Context& ctx, const caRecord& record, const caLoc& locator,
                          std::int64_t maxChars);
  caResult<std::vector<caRecord>> standing(const base::Context& ctx);

 private:
  std::shared_ptr<ContextBackend> backend_;
  ContextClock& clock_;
  const std::vector<std::string> currentProjectKeys_;
  // The items of the last revision loaded, parsed and sorted once: a revision names one
  // document, so later loads of it sort nothing.
  caSnapshot cache_;
  std::string cacheContent_;
};

struct caCandidate {
  std::string ref;
  caRecord record;
};

struct caSelected {
  std::string ref;
  caRecord record;
  bool read = false;
};

struct caCursor {
  std::string ref;
  caLoc locator;
};

struct caDependency {
  std::string key;
  jsValue raw;
  std::optional<caRecord> record;
};

struct caLineage {
  std::string scopeBinding;
  bool redactHistory = false;
  std::vector<caDependency> dependencies;
  std::vector<std::pair<std::string, std::string>> routingRevs;
  bool hasRoutingRevs = false;

  // The stored form: scope_binding, redact_history, dependencies, routing_revisions.
  jsObj js() const;
};

struct caKnowledgeSearch {
  int empty = 0;
  bool forbidden = false;
};

class caState {
 public:
  std::map<std::string, caKnowledgeSearch, std::less<>> knowledgeSearches;
  std::vector<caCandidate> candidates;
  std::map<std::string, std::string, std::less<>> modelToRun;
  std::map<std::string, std::string, std::less<>> runToModel;
  std::map<std::string, int, std::less<>> searchAttempts;
  std::vector<caSelected> selected;
  std::set<std::string, std::less<>> standingRefs;
  std::map<std::string, caCursor, std::less<>> cursors;
  std::vector<jsObj> events;
  std::optional<caLineage> lineage;
  bool initialized = false;
  // Only the latest frame's revision, with the run references it cites, takes receipts.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> refsByRevision;
  std::uint64_t lastFrameExpires = 0;
  bool hasFrameExpires = false;
  // Basis revision before and after each governed change the run committed, in order.
  std::vector<std::pair<std::string, std::string>> historyTransitions;

  // Appends under the 512-event cap: past it the oldest goes and a truncation marker leads.
  void appendEvent(jsObj event);
  void failure(std::string_view source, std::string_view reason);
  void exclude(std::string_view ref, std::string_view reason);
  caResult<std::string> register_(const caRecord& record, ContextClock& clock);
  void selectRecord(const std::string& ref, const caRecord& record, bool read);
  caCandidate* candidate(std::string_view ref);
};

}  // namespace molvek::memory
