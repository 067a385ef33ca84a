// The desktop's own memory operations: the scope's items as an editable text (read, save,
// restore the previous version) and the scope's synchronisation status with a
// synchronise-now. Every write goes through SyncWrite against the revision the text was
// rendered from, so an edit of an older version is refused rather than overwriting.
//
//   auto doc = LoadRenderedDocument(mgr, "", false);
//   auto saved = SaveDocument(mgr, ctx, {.BaseSourceRevision = doc->source_revision, .Text = t});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/governance/controlled_change.h"
#include "internal/memory/js.h"
#include "internal/memory/sync_codec.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

class Manager;

struct SaveDocumentRequest {
  std::string ScopeBinding;
  std::string BaseSourceRevision;
  std::string Text;
  bool AllowEmpty = false;
};

struct RestoreDocumentRequest {
  std::string ScopeBinding;
  std::string BaseSourceRevision;
};

struct DocumentLoadResult {
  std::string scope_id;
  std::string text;
  std::string revision;
  std::string source_revision;
  bool can_restore_previous = false;
  base::RawJSON document;
  base::RawJSON previous;  // left out when empty
};

struct DocumentSaveResult {
  std::string scope_id;
  std::string text;
  std::string revision;
  std::string source_revision;
  bool can_restore_previous = false;
  bool restored = false;
};

struct ScopedMemorySyncStatus {
  std::string scope_id;
  bool authenticated = false;
  std::string state;
  std::int64_t pending = 0;
  std::string local_revision;
  std::optional<std::uint64_t> remote_revision;  // always null here
  std::optional<std::string> error;
  std::string cleanup_operation_id;  // left out when empty
};

struct MemoryControlResult {
  std::string status;  // "completed" or "cancelled"
  std::optional<MemoryOperationReceipt> receipt;
  std::optional<ScopedMemorySyncStatus> synchronization;
};

// Edited document limits, in UTF-16 code units and items.
inline constexpr std::size_t kDocumentMaxUTF16 = 64000;
inline constexpr std::size_t kDocumentMaxItems = 128;

std::string normalizeDocumentText(std::string_view text);
std::vector<std::string> splitDocumentBlocks(std::string_view text);
bool isExpiredJSItem(const jsObj& item, double now_ms);
// The visible statements joined by blank lines.
base::Result<std::string> renderItemsFromContent(const std::string* content, double now_ms);
jsObj newManualMemoryItem(std::string_view statement, double now_ms);
// The items after the edited text replaced the visible ones: unchanged paragraphs keep their
// items, edited ones rewrite theirs in place, new ones become manual items; expired items
// follow unchanged.
base::Result<std::vector<jsObj>> mergeDocumentItems(const std::vector<jsObj>& old_items, std::string_view text,
                                                    double now_ms);
// The items object's content; none (remove the object) for no items.
base::Result<std::optional<std::string>> serializeItemsObject(const std::vector<jsObj>& items);
std::vector<SyncObject> replaceSyncObject(const std::vector<SyncObject>& objects, std::string_view object_id,
                                          const std::optional<std::string>& content);

base::Result<DocumentLoadResult> LoadRenderedDocument(Manager& m, std::string_view scope, bool include_previous);
// Moves the scope's unreadable durable.json aside (LocalDirStore::MoveCorruptDocumentAside);
// the name it is kept under.
base::Result<std::string> MoveCorruptDocumentAside(Manager& m, std::string_view scope);
base::Result<DocumentSaveResult> SaveDocument(Manager& m, const base::Context& ctx, const SaveDocumentRequest& req);
base::Result<DocumentSaveResult> RestorePreviousDocument(Manager& m, const base::Context& ctx,
                                                         const RestoreDocumentRequest& req);

// Whether memory is switched on for the scope: the cloud client's switch when one is
// configured, else the manager's own.
bool isMemoryPrefEnabled(Manager& m, std::string_view scope);
// No network traffic.
base::Result<ScopedMemorySyncStatus> LoadSyncStatus(Manager& m, std::string_view scope);
// One synchronisation when signed in (then a pending clean-up is retried), and the status.
base::Result<ScopedMemorySyncStatus> SynchronizeNow(Manager& m, const base::Context& ctx, std::string_view scope);

// Finishes the clean-up that the scope's governance marker still owes for this operation.
base::Result<MemoryOperationReceipt> RetryControlledCleanup(Manager& m, const base::Context& ctx,
                                                            std::string_view scope, std::string_view operation_id);
// The desktop's forms: no confirmation, then a synchronisation and the scope's status.
base::Result<MemoryControlResult> ApplyGovernanceHTTP(Manager& m, const base::Context& ctx,
                                                      const ControlledChangeRequest& req);
base::Result<MemoryControlResult> RetryGovernanceCleanupHTTP(Manager& m, const base::Context& ctx,
                                                             std::string_view scope, std::string_view operation_id);

}  // namespace molvek::memory

namespace molvek::base {

MOLVEK_MEMORY_RECORD(DocumentLoadResult, JsonField("scope_id", &R::scope_id), JsonField("text", &R::text),
                     JsonField("revision", &R::revision), JsonField("source_revision", &R::source_revision),
                     JsonField("can_restore_previous", &R::can_restore_previous),
                     JsonField("document", &R::document), JsonField("previous", &R::previous, kOmitEmpty));
MOLVEK_MEMORY_RECORD(DocumentSaveResult, JsonField("scope_id", &R::scope_id), JsonField("text", &R::text),
                     JsonField("revision", &R::revision), JsonField("source_revision", &R::source_revision),
                     JsonField("can_restore_previous", &R::can_restore_previous),
                     JsonField("restored", &R::restored));
MOLVEK_MEMORY_RECORD(ScopedMemorySyncStatus, JsonField("scope_id", &R::scope_id),
                     JsonField("authenticated", &R::authenticated), JsonField("state", &R::state),
                     JsonField("pending", &R::pending), JsonField("local_revision", &R::local_revision),
                     JsonField("remote_revision", &R::remote_revision), JsonField("error", &R::error),
                     JsonField("cleanup_operation_id", &R::cleanup_operation_id, kOmitEmpty));

MOLVEK_MEMORY_RECORD(MemoryOperationReceipt, JsonField("scope_id", &R::scope_id),
                     JsonField("operation_id", &R::operation_id), JsonField("operation", &R::operation),
                     JsonField("status", &R::status), JsonField("source_revision", &R::source_revision),
                     JsonField("changed_ranges", &R::changed_ranges), JsonField("context_reset", &R::context_reset));
MOLVEK_MEMORY_RECORD(MemoryControlResult, JsonField("status", &R::status),
                     JsonField("receipt", &R::receipt, kOmitEmpty),
                     JsonField("synchronization", &R::synchronization, kOmitEmpty));
MOLVEK_MEMORY_RECORD(GovernanceApplyChange, JsonField("ref", &R::Ref), JsonField("replacement", &R::Replacement),
                     JsonField("remove", &R::Remove));

}  // namespace molvek::base
