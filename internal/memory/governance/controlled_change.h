// Controlled changes of personal memory in local mode: a correction or forgetting of whole
// items (or clearing the scope) is planned against the current items, confirmed by the user
// when a run asks for it, carried out under a governance change ticket that resets the
// scope's other runs, written into the local document with a governance marker, and followed
// by the local clean-up of everything derived from the old text.
//
//   auto out = ApplyControlledChange(mgr, ctx, {.ScopeBinding = s, .Operation = "forget",
//                                               .Changes = {{.Ref = ref}}}, confirm);
//   auto receipt = applyInlineContextManage(mgr, ctx, scope, request);   // context_manage
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/confirm_broker.h"
#include "internal/memory/governance.h"
#include "internal/memory/js.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

class Manager;

struct GovernanceApplyChange {
  std::string Ref;
  std::optional<std::string> Replacement;
  std::optional<std::string> Remove;
};

struct ControlledChangeRequest {
  std::string ScopeBinding;
  std::string Operation;  // "correct", "forget" or "clear"
  std::vector<GovernanceApplyChange> Changes;
  std::optional<std::string> OriginRunID;
};

struct parsedMemoryItemRef {
  std::string objectID;
  std::uint32_t lineStart = 0;
  std::uint32_t lineEnd = 0;
  std::string revision;
};

struct MemoryOperationReceipt {
  std::string scope_id;
  std::string operation_id;
  std::string operation;
  std::string status;  // "committed", or "cleanup_pending" while the clean-up is owed
  std::string source_revision;
  std::int64_t changed_ranges = 0;
  bool context_reset = true;
};

struct controlledChangeResult {
  std::optional<MemoryOperationReceipt> receipt;
  bool cancelled = false;
};

struct governedObjects {
  std::vector<SyncObject> objects;
  std::vector<std::string> semanticKeys;  // in order of first occurrence
};

// "memory://item/<id>#L<a>-L<b>@<version>" with a decodable personal-memory item id and at
// most 100 lines; MEMORY_INVALID_REFERENCE otherwise.
base::Result<parsedMemoryItemRef> parseMemoryItemReference(std::string_view ref);
// The items of the items object (copies); none when content is absent or empty;
// MEMORY_ITEMS_CORRUPT for any element caParseItem refuses.
base::Result<std::vector<jsObj>> parseRawItemsObject(const std::string* content);
// The requested scope when it is the active one (or none is active), else the active scope.
base::Result<std::string> resolveActiveScope(Manager& m, std::string_view requested);
base::Status assertScopeUnchanged(Manager& m, std::string_view expected);

base::Result<governancePlan> planControlledChangeDirect(Manager& m, std::string_view scope,
                                                        const SyncLocalState& state, std::string_view operation,
                                                        const std::vector<GovernanceApplyChange>& changes,
                                                        std::uint64_t now_ms);
base::Result<governedObjects> applyGovernedItemMutations(const SyncLocalState& state,
                                                         const std::vector<governanceMutation>& mutations,
                                                         std::uint64_t now_ms);

// Answers yes or no for the preview of a planned change.
using ConfirmChangeFn = std::function<bool(const std::vector<ConfirmChangePreview>&)>;
base::Result<controlledChangeResult> ApplyControlledChange(Manager& m, const base::Context& ctx,
                                                           const ControlledChangeRequest& req,
                                                           const ConfirmChangeFn& confirm);

// The context_manage change of a run, confirmed through the manager's broker: {"status":
// "cancelled"}, or status, operationId and contextReset of the receipt.
base::Result<jsObj> applyInlineContextManage(Manager& m, const base::Context& ctx, std::string_view scope,
                                             const jsObj& request);

}  // namespace molvek::memory
