/*
 * Carries a correction, removal or clearing of stored memory items from request to receipt.
 * ApplyControlledChange loads the local document, has planControlledChangeDirect check the
 * references and build a plan, asks for confirmation, opens a change on the Governance record,
 * writes the new document and then runs the clean-up. applyInlineContextManage feeds it from a
 * JSON request and puts the question to the confirm broker. No lock is held over the whole path,
 * so the active scope, the generation and the document revision are checked again along the way.
 * An open ticket has to be finished on failure too, or the scope stays closed to new runs.
 */
#include "internal/memory/governance/controlled_change.h"

#include <chrono>
#include <charconv>
#include <map>

#include "internal/base/http_common.h"
#include "internal/base/scope_exit.h"
#include "internal/memory/context_item.h"
#include "internal/memory/context_record.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_cloud.h"

namespace molvek::memory {

namespace {

constexpr std::string_view kItemPrefix = "personal-memory:item:";
constexpr std::uint32_t kMaxReferenceLines = 100;

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// ASCII digits that fit 32 bits.
std::optional<std::uint32_t> lineNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  // Only digits get this far, so what can still fail is the range: 4294967295 is read, 4294967296
  // is refused. Leading zeros are accepted, so 007 reads as 7.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Gives the last object with the items id, or null if there is none. The pointer leads into state
// and is good only while state's list is unchanged.
const SyncObject* itemsObject(const SyncLocalState& state) {
  const SyncObject* found = nullptr;
  for (const SyncObject& o : state.Objects) {
    if (o.ObjectID == kItemsObjectID) found = &o;
  }
  return found;
}

// Only items of kind state that carry a stale mark can expire. An item whose mark equals now_ms is
// expired already.
bool expired(const caItem& item, std::uint64_t now_ms) {
  return item.kind == "state" && item.staleAfter && *item.staleAfter <= static_cast<double>(now_ms);
}

// Wall-clock time, because the value is compared with stale marks in the stored document and
// written to updated_at_ms. A steady clock's values would mean nothing after a restart.
std::uint64_t nowMS() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Indexes the parsed items by object id; MEMORY_ITEMS_CORRUPT for a refused or repeated one.
base::Result<std::map<std::string, std::size_t, std::less<>>> indexItems(const std::vector<jsObj>& items) {
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = caParseItem(jsValue(items[i]));
    // emplace answers false for an id already present, so two items with one id count as
    // corruption instead of one hiding the other.
    if (!item || !index.emplace(item->objectID(), i).second) return fail("MEMORY_ITEMS_CORRUPT");
  }
  return index;
}

// The governed write of this build: the scope's write slot, the expected document revision,
// the governed objects and a marker naming the operation with its clean-up still owed. The
// ticket is finished here whatever happens, with the operation id once the write committed.
base::Result<std::string> writeGoverned(Manager& m, const base::Context& ctx, Governance& gov,
                                        const LocalDirStore& store, const SyncLocalState& source,
                                        const GovernanceTicket& ticket, std::string_view operation,
                                        std::optional<SyncObject> items) {
  auto [slot, release] = m.coords().acquire(store.scopeBinding);
  // Guards run in reverse order: hold_slot takes its token back first, then this one releases the
  // slot. It is set before Send, so a failed Send releases the slot too.
  base::ScopeExit release_slot([release] { release(); });
  // Finishes the ticket without a control id, then answers with the code. Otherwise the scope
  // would refuse new runs until the change expired.
  auto abandon = [&](std::string_view code) -> base::Result<std::string> {
    (void)gov.finishChangeTicket(ticket, std::nullopt);
    return fail(code);
  };
  if (!slot->Send(ctx, semToken{})) return abandon("MEMORY_SYNC_CANCELLED");
  base::ScopeExit hold_slot([slot] { (void)slot->TryRecv(); });
  // Asked again now that the slot is held, as the active scope may have changed in the meantime.
  if (auto st = assertScopeUnchanged(m, store.scopeBinding); !st) {
    (void)gov.finishChangeTicket(ticket, std::nullopt);
    return base::Unexpected(st.error());
  }
  // Starts with no objects. A clear passes no items and so stores an empty list; for the other
  // operations the loop below carries the source's objects over.
  SyncLocalUpdate next{.Objects = {}, .Governance = std::nullopt, .Sync = source.Sync};
  if (items) {
    bool replaced = false;
    for (const SyncObject& o : source.Objects) {
      if (o.ObjectID == items->ObjectID) {
        // The new object takes the place of the first one with its id, and later ones with that id
        // are dropped: items, x, items becomes new, x.
        if (!replaced) next.Objects.push_back(*items);
        replaced = true;
      } else {
        next.Objects.push_back(o);
      }
    }
    if (!replaced) next.Objects.push_back(*items);
  }
  // One id goes into the stored marker and, through finishChangeTicket, into the scope's last
  // control id. observeRemoteControl then recognises the change as already seen.
  const std::string operation_id = newUUID();
  next.Governance = SyncGovernanceMarker{.Control = std::string(operation), .ControlID = operation_id,
                                         .CleanupPending = true};
  // Passes the revision loaded before planning, so a document written in the meantime is refused
  // and not overwritten.
  auto stored = store.StoreLocal(source.LocalRevision, next, false);
  if (!stored) {
    // A document changed since planning no longer holds what the user confirmed.
    const std::string code = codeOf(stored.error());
    if (code == "MEMORY_SYNC_LOCAL_CHANGED") return abandon("MEMORY_STALE_REFERENCE");
    (void)gov.finishChangeTicket(ticket, std::nullopt);
    return base::Unexpected(stored.error());
  }
  // Comes after the store on purpose: new runs are refused until this call, so none can be
  // admitted under the final generation while the old document is still in place.
  MOLVEK_RETURN_IF_ERROR(gov.finishChangeTicket(ticket, operation_id));
  return operation_id;
}

// A missing member and one of another type both answer none, so callers cannot tell them apart.
std::optional<std::string> stringMember(const jsObj& o, std::string_view key) {
  const jsValue* v = o.get(key);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->asString();
}

}  // namespace

base::Result<parsedMemoryItemRef> parseMemoryItemReference(std::string_view ref) {
  constexpr std::string_view kScheme = "memory://item/";
  if (!ref.starts_with(kScheme)) return fail("MEMORY_INVALID_REFERENCE");
  std::string_view rest = ref.substr(kScheme.size());
  const std::size_t hash = rest.find('#');
  // The id ends at the first #, so an id that contains one must have it escaped. Unescaping
  // happens after the split, which keeps such a # from being taken for the separator.
  if (hash == 0 || hash == std::string_view::npos) return fail("MEMORY_INVALID_REFERENCE");
  const std::string_view id = rest.substr(0, hash);
  rest = rest.substr(hash + 1);
  if (!rest.starts_with("L")) return fail("MEMORY_INVALID_REFERENCE");
  const std::size_t dash = rest.find("-L");
  const std::size_t at = rest.find('@');
  // The text begins with L, so dash is at least 1, and at lies behind both characters of -L. The
  // lengths computed below therefore cannot go under zero.
  if (dash == std::string_view::npos || at == std::string_view::npos || at < dash) {
    return fail("MEMORY_INVALID_REFERENCE");
  }
  // In L1-L3@ followed by the version, dash is 2 and at is 5: one character from position 1 gives
  // 1, and one from position 4 gives 3.
  const auto first = lineNumber(rest.substr(1, dash - 1));
  const auto last = lineNumber(rest.substr(dash + 2, at - dash - 2));
  const std::string_view version = rest.substr(at + 1);
  if (!first || !last || !isLowerHex64(version)) return fail("MEMORY_INVALID_REFERENCE");
  auto object_id = base::PathUnescape(id);
  // The bare prefix is refused as well, since it names no item.
  if (!object_id || !object_id->starts_with(kItemPrefix) || object_id->size() == kItemPrefix.size()) {
    return fail("MEMORY_INVALID_REFERENCE");
  }
  // Both ends are included, so 1 to 100 differs by 99 and passes, while 1 to 101 is refused. The
  // order test has to come first, because the subtraction is unsigned and would wrap.
  if (*first < 1 || *last < *first || *last - *first >= kMaxReferenceLines) return fail("MEMORY_INVALID_REFERENCE");
  return parsedMemoryItemRef{std::move(*object_id), *first, *last, std::string(version)};
}

// Missing or empty content means no items yet and is no error. Text that does not parse is one,
// and a single bad item refuses the whole list, so that a rewrite cannot silently lose it.
base::Result<std::vector<jsObj>> parseRawItemsObject(const std::string* content) {
  std::vector<jsObj> out;
  if (content == nullptr || content->empty()) return out;
  auto root = jsParse(*content);
  if (!root || !root->isObject()) return fail("MEMORY_ITEMS_CORRUPT");
  const jsValue* items = root->asObject().get("items");
  if (items == nullptr || !items->isArray()) return fail("MEMORY_ITEMS_CORRUPT");
  out.reserve(items->asArray().size());
  for (const jsValue& v : items->asArray()) {
    if (!v.isObject() || !caParseItem(v)) return fail("MEMORY_ITEMS_CORRUPT");
    // Keeps the raw object and not the parsed caItem, because applyGovernedItemMutations writes
    // these objects back to the document.
    out.push_back(v.asObject());
  }
  return out;
}

namespace {

// The signed-in account's personal-memory scope as the cloud client sees it; "" without one.
std::string accountScope(Manager& m) {
  std::shared_ptr<CloudSyncClient> cloud = Manager::CloudSync(&m);
  if (!cloud || cloud->auth() == nullptr) return "";
  return cloud->auth()->CurrentAuth().PersonalMemoryScopeID;
}

}  // namespace

// The local scope comes before the account's. A requested scope does not switch anything: it has
// to equal the active one, and is taken as given only when none is active.
base::Result<std::string> resolveActiveScope(Manager& m, std::string_view requested) {
  const std::string wanted(jsTrim(requested));
  std::string active = Manager::ActiveLocalScope(&m);
  if (active.empty()) active = accountScope(m);
  if (!wanted.empty()) {
    if (active.empty() || active == wanted) return wanted;
    return fail("MEMORY_SCOPE_CHANGED");
  }
  if (active.empty()) return fail("MEMORY_STORE_NOT_CONFIGURED");
  return active;
}

// Checks both sources, where resolveActiveScope stops at the first one set. With local scope a and
// account scope b, either expected value fails. An empty source contradicts nothing.
base::Status assertScopeUnchanged(Manager& m, std::string_view expected) {
  const std::string active = Manager::ActiveLocalScope(&m);
  if (!active.empty() && active != expected) return fail("MEMORY_SCOPE_CHANGED");
  const std::string account = accountScope(m);
  if (!account.empty() && account != expected) return fail("MEMORY_SCOPE_CHANGED");
  return {};
}

// Turns stored items and references into a request for the planner, and writes nothing. A
// reference must match a current item in id, version and full line range, so the plan cannot touch
// text the caller did not refer to.
base::Result<governancePlan> planControlledChangeDirect(Manager& m, std::string_view scope,
                                                        const SyncLocalState& state, std::string_view operation,
                                                        const std::vector<GovernanceApplyChange>& changes,
                                                        std::uint64_t now_ms) {
  if (operation != "correct" && operation != "forget" && operation != "clear") return fail("MEMORY_INVALID_CONTROL");
  std::shared_ptr<Governance> gov = m.govFor("");
  // Taken before the items are parsed and compared again before planning, so a change or
  // invalidation in between voids the request.
  const std::uint64_t generation = gov->currentGeneration(scope);
  const SyncObject* object = itemsObject(state);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<jsObj> raw, parseRawItemsObject(object ? &object->Content : nullptr));
  std::vector<caItem> visible;
  for (const jsObj& o : raw) {
    auto item = caParseItem(jsValue(o));
    if (!item) return fail("MEMORY_ITEMS_CORRUPT");
    // Expired items are left out, so a reference to one fails with MEMORY_STALE_REFERENCE as if it
    // were gone.
    if (!expired(*item, now_ms)) visible.push_back(std::move(*item));
  }
  governancePlanRequest req{.SchemaVersion = 1,
                            .ScopeBinding = std::string(scope),
                            .AuthorizationGeneration = generation,
                            .SourceRevision = state.SourceRevision,
                            .Operation = std::string(operation),
                            .Objects = {},
                            .Changes = {}};
  // A clear handles the whole items document as one object and takes no separate changes. With
  // nothing stored, the object list stays empty.
  if (operation == "clear") {
    if (!changes.empty()) return fail("MEMORY_INVALID_CHANGES");
    if (object && !object->Content.empty()) {
      std::string content = normalizeMemoryText(object->Content);
      // Braced initializers are evaluated from left to right, so the hash is computed before
      // content is moved away.
      req.Objects.push_back({std::string(kItemsObjectID), sha256Hex(content), std::move(content)});
    }
  } else {
    for (const GovernanceApplyChange& change : changes) {
      MOLVEK_ASSIGN_OR_RETURN(parsedMemoryItemRef ref, parseMemoryItemReference(change.Ref));
      const caItem* item = nullptr;
      for (const caItem& it : visible) {
        if (it.objectID() == ref.objectID) {
          item = &it;
          break;
        }
      }
      if (item == nullptr || item->version() != ref.revision) return fail("MEMORY_STALE_REFERENCE");
      bool seen = false;
      for (const governanceObject& o : req.Objects) seen = seen || o.ObjectID == ref.objectID;
      // A change covers a whole item: one with three lines needs L1-L3, and L1-L2 is refused. A
      // second change to the same item gets the same code.
      if (ref.lineStart != 1 || ref.lineEnd != item->lineCount() || seen) return fail("MEMORY_OVERLAPPING_CHANGES");
      req.Objects.push_back({ref.objectID, ref.revision, normalizeMemoryText(item->statement)});
      req.Changes.push_back({.Reference = {ref.objectID, ref.revision, ref.lineStart, ref.lineEnd},
                             .Replacement = change.Replacement,
                             .Remove = change.Remove});
    }
  }
  if (auto code = validateEnvelope(req)) return fail(*code);
  // These two calls lock separately, so this is only an early refusal. beginChangeDirect makes the
  // deciding check under a single lock.
  if (gov->scopeChanging(scope) || gov->currentGeneration(scope) != generation) return fail("MEMORY_CONTEXT_CHANGED");
  MOLVEK_ASSIGN_OR_RETURN(governancePlan plan, planGovernanceChange(req));
  MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));
  return plan;
}

// Works on a parsed copy, so a refusal halfway through the mutations leaves state as it was.
base::Result<governedObjects> applyGovernedItemMutations(const SyncLocalState& state,
                                                         const std::vector<governanceMutation>& mutations,
                                                         std::uint64_t now_ms) {
  const SyncObject* object = itemsObject(state);
  // Parsing would accept an empty document as no items, but a mutation needs an item to act on, so
  // it is an error here.
  if (object == nullptr || object->Content.empty()) return fail("MEMORY_ITEMS_CORRUPT");
  MOLVEK_ASSIGN_OR_RETURN(std::vector<jsObj> items, parseRawItemsObject(&object->Content));
  MOLVEK_ASSIGN_OR_RETURN(auto index, indexItems(items));
  governedObjects out;
  for (const governanceMutation& mutation : mutations) {
    auto at = index.find(mutation.ObjectID);
    if (at == index.end()) return fail("MEMORY_STALE_REFERENCE");
    auto item = caParseItem(jsValue(items[at->second]));
    if (!item || item->version() != mutation.ExpectedVersion) return fail("MEMORY_STALE_REFERENCE");
    // Collects each key once, from the item as it was before the edit. ApplyControlledChange hands
    // the keys to the clean-up.
    bool known = false;
    for (const std::string& k : out.semanticKeys) known = known || k == item->semanticKey;
    if (!known) out.semanticKeys.push_back(item->semanticKey);
    // A replacement that is blank after trimming removes the item too, so no item is left with an
    // empty statement.
    if (!mutation.Content || jsTrim(*mutation.Content).empty()) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(at->second));
      // Erasing shifts the later items, so the index is rebuilt. With A, B, C at 0, 1, 2, erasing
      // A puts B at 0, while the old index would lead to C.
      MOLVEK_ASSIGN_OR_RETURN(index, indexItems(items));
      continue;
    }
    const std::string text = normalizeMemoryText(*mutation.Content);
    jsObj& o = items[at->second];
    // Only these three members are set; the rest of the raw object is written back as it was
    // parsed.
    setMember(o, "value", jsValue(text));
    setMember(o, "statement", jsValue(text));
    setMember(o, "updated_at_ms", jsValue(static_cast<double>(now_ms)));
  }
  jsArray list;
  list.reserve(items.size());
  for (jsObj& o : items) list.emplace_back(std::move(o));
  jsObj root;
  root.append("schema_version", 1);
  root.append("items", jsValue(std::move(list)));
  std::string content;
  jsWrite(content, root);
  // Exactly one object goes out, which ApplyControlledChange relies on when it takes front().
  out.objects.push_back({std::string(kItemsObjectID), std::move(content)});
  return out;
}

// No change is open until the user has confirmed, so a slow answer does not keep the scope closed
// to runs. What may have moved meanwhile is caught by the generation in the plan and the revision
// in source.
base::Result<controlledChangeResult> ApplyControlledChange(Manager& m, const base::Context& ctx,
                                                           const ControlledChangeRequest& req,
                                                           const ConfirmChangeFn& confirm) {
  MOLVEK_ASSIGN_OR_RETURN(std::string scope, resolveActiveScope(m, req.ScopeBinding));
  if (ctx.Cancelled()) return fail("MEMORY_SYNC_CANCELLED");
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, requireLocalStore(m, scope));
  if (req.Operation != "clear") MOLVEK_RETURN_IF_ERROR(store->EnsureMigrated());
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState source, store->LoadLocal());
  MOLVEK_ASSIGN_OR_RETURN(governancePlan plan,
                          planControlledChangeDirect(m, scope, source, req.Operation, req.Changes, nowMS()));
  std::vector<ConfirmChangePreview> preview;
  for (const governancePreview& p : plan.Preview) preview.push_back({p.Before, p.After});
  // Declining leaves no ticket to finish. An empty confirm function means that nobody is asked and
  // the change goes ahead.
  if (confirm && !confirm(preview)) return controlledChangeResult{std::nullopt, true};
  // The answer may have taken long, so cancellation and scope are looked at again before the
  // change is opened.
  if (ctx.Cancelled()) return fail("MEMORY_SYNC_CANCELLED");
  MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));

  std::shared_ptr<Governance> gov = m.govFor("");
  // Uses the generation the plan was made at; if it moved during the confirmation, this fails with
  // MEMORY_CONTEXT_CHANGED. The origin run is spared from cancelling, so it can still receive the
  // result.
  MOLVEK_ASSIGN_OR_RETURN(GovernanceTicket ticket,
                          gov->beginChangeDirect(ctx, scope, plan.AuthorizationGeneration, req.OriginRunID));
  m.notifyGovernanceChanged(ctx, scope);
  std::optional<SyncObject> items;
  std::vector<std::string> keys;
  if (req.Operation != "clear") {
    auto governed = applyGovernedItemMutations(source, plan.Mutations, nowMS());
    // The ticket is already open, and writeGoverned, which finishes it otherwise, is not reached
    // on this path.
    if (!governed) {
      (void)gov->finishChangeTicket(ticket, std::nullopt);
      return base::Unexpected(governed.error());
    }
    items = std::move(governed->objects.front());
    keys = std::move(governed->semanticKeys);
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string operation_id,
                          writeGoverned(m, ctx, *gov, *store, source, ticket, req.Operation, std::move(items)));
  // From here on the write is stored and the ticket finished. Returning at this point leaves the
  // stored marker saying that the clean-up is still owed.
  MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));

  LocalGovernanceCleanupRequest cleanup{.schema_version = 1,
                                        .scope_binding = scope,
                                        .operation_id = operation_id,
                                        .operation = req.Operation,
                                        .removed_facts = {},
                                        .suppress_semantic_keys = std::move(keys)};
  // A clear names no single facts, and its key list is empty too, so the clean-up has only the
  // operation to go by.
  if (req.Operation != "clear") {
    for (const governancePreview& p : plan.Preview) cleanup.removed_facts.push_back(p.Before);
  }
  MOLVEK_ASSIGN_OR_RETURN(LocalGovernanceCleanupResult cleaned, completeGovernanceCleanup(m, ctx, *store, cleanup));
  MOLVEK_RETURN_IF_ERROR(assertScopeUnchanged(m, scope));
  // The status cleanup_pending still means that the write is stored; only the clean-up is
  // outstanding. A clear reports 0 changed ranges, whatever its preview held.
  return controlledChangeResult{
      MemoryOperationReceipt{.scope_id = scope,
                             .operation_id = operation_id,
                             .operation = req.Operation,
                             .status = cleaned.cleaned ? "committed" : "cleanup_pending",
                             .source_revision = cleaned.source_revision,
                             .changed_ranges = req.Operation == "clear" ? 0
                                                                        : static_cast<std::int64_t>(plan.Preview.size()),
                             .context_reset = true},
      false};
}

// The scope comes from the caller and the principal from ctx; neither is read from the request, so
// a proposal cannot choose them.
base::Result<jsObj> applyInlineContextManage(Manager& m, const base::Context& ctx, std::string_view scope,
                                             const jsObj& request) {
  const auto session_id = stringMember(request, "session_id");
  const auto run_id = stringMember(request, "run_id");
  const auto operation = stringMember(request, "operation");
  const jsValue* changes = request.get("changes");
  // A clear is not accepted on this path, although ApplyControlledChange can carry one out.
  if (!session_id || !run_id || !operation || (*operation != "correct" && *operation != "forget") ||
      changes == nullptr || !changes->isArray()) {
    return fail("CONTEXT_GOVERNANCE_INVALID_PROPOSAL");
  }
  ControlledChangeRequest req{.ScopeBinding = std::string(scope),
                              .Operation = *operation,
                              .Changes = {},
                              .OriginRunID = *run_id};
  for (const jsValue& c : changes->asArray()) {
    if (!c.isObject()) return fail("CONTEXT_GOVERNANCE_INVALID_PROPOSAL");
    auto ref = stringMember(c.asObject(), "ref");
    if (!ref || ref->empty()) return fail("CONTEXT_GOVERNANCE_INVALID_PROPOSAL");
    req.Changes.push_back({.Ref = std::move(*ref),
                           .Replacement = stringMember(c.asObject(), "replacement"),
                           .Remove = stringMember(c.asObject(), "remove")});
  }
  std::shared_ptr<ConfirmBroker> broker = Manager::ConfirmBroker(&m);
  // Refused before anything is planned, since without a broker there is nobody to put the question
  // to.
  if (!broker) return fail("CONTEXT_HOST_UNAVAILABLE");
  const std::string principal = RunPrincipalFrom(ctx);
  // Captures by reference, which holds because ApplyControlledChange calls the function before it
  // returns and does not keep it.
  auto ask = [&](const std::vector<ConfirmChangePreview>& preview) {
    return ConfirmBroker::Request(broker.get(), ctx,
                                  ConfirmRequestInput{.ScopeBinding = std::string(scope),
                                                      .SessionID = *session_id,
                                                      .RunID = *run_id,
                                                      .Operation = *operation,
                                                      .Detail = FormatConfirmDetail(*operation, preview),
                                                      .Changes = preview,
                                                      .Principal = principal});
  };
  MOLVEK_ASSIGN_OR_RETURN(controlledChangeResult out, ApplyControlledChange(m, ctx, req, ask));
  jsObj answer;
  // A declined change is a normal answer with a status of its own, not an error. The receipt is
  // tested too, because the lines below dereference it.
  if (out.cancelled || !out.receipt) {
    answer.append("status", "cancelled");
    return answer;
  }
  answer.append("status", out.receipt->status);
  answer.append("operationId", out.receipt->operation_id);
  answer.append("contextReset", out.receipt->context_reset);
  return answer;
}

}  // namespace molvek::memory
