// The model's governed correction and forgetting of a personal-memory item it has read.
#include <re2/re2.h>

#include "internal/memory/context/context_coordinator.h"
#include "internal/memory/learning_migrate.h"

namespace molvek::memory {

namespace {

constexpr std::size_t kMaxManageText = 4000;
// Of the personal-memory objects, only those whose ID starts with this may be corrected or
// forgotten.
constexpr std::string_view kItemObjectPrefix = "personal-memory:item:";

// A parameter of the wrong type reads as absent, so manage rejects it through the same checks as a
// missing one.
const std::string* stringParam(const jsObj& params, std::string_view key) {
  const jsValue* v = params.get(key);
  return v != nullptr && v->isString() ? &v->asString() : nullptr;
}

// Null is allowed as input and fails. The limit counts UTF-16 units and includes 4000 itself.
bool validText(const std::string* s) { return s != nullptr && !caBlank(*s) && utf16Len(*s) <= kMaxManageText; }

// A record without a capability list has none, so it cannot be changed.
bool hasCapability(const caRecord& r, std::string_view capability) {
  return r.capabilities && std::find(r.capabilities->begin(), r.capabilities->end(), capability) != r.capabilities->end();
}

jsObj receiptHead(std::string_view status) {
  jsObj o;
  o.append("kind", "context_governance_receipt");
  o.append("status", status);
  return o;
}

}  // namespace

// Decides how much a forget removes: the quoted text, or the whole statement when only guidance
// would be left. With "Use tabs" on the first line and "Why: shorter diffs" on the second, quoting
// "Use tabs" removes both lines, while quoting "tabs" leaves "Use " behind and so removes just
// that word.
std::string caForgetRemoval(std::string_view statement, std::string_view quoted) {
  if (quoted == statement) return std::string(statement);
  const std::string text = normalizeMemoryText(statement);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // A single line has no guidance under it that could be orphaned.
  if (lines.size() < 2) return std::string(quoted);
  std::string first(lines[0]);
  const std::size_t at = first.find(quoted);
  // A quotation that spans lines, or lies in a later line, is not found in the first one and is
  // removed as quoted.
  if (at == std::string::npos) return std::string(quoted);
  first.erase(at, quoted.size());
  // Static, so the pattern is compiled once. The ^ ties the label to the start of the trimmed
  // line, and both the ASCII and the full-width colon end it.
  static const RE2 label(
      "(?i)^(?:why|reason|how[-\\s]*to[-\\s]*apply|because|原因|理由|如何应用|适用范围)\\s*[:：]");
  std::size_t guidance = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string line = caTrim(lines[i]);
    if (line.empty()) continue;
    // A line without a label has a meaning of its own, so the rest of the statement must survive.
    if (!RE2::PartialMatch(line, label)) return std::string(quoted);
    ++guidance;
  }
  // The count guards a statement followed by blank lines only: no guidance was found, so the
  // quoted text is returned.
  if (caBlank(first) && guidance > 0) return std::string(statement);
  return std::string(quoted);
}

// The model gets only a code, not the error text around it. The first CONTEXT_ or MEMORY_ word in
// the message is taken; a message with none, such as "source_disabled", gets the general code.
ManageResult governanceFailure(std::string_view text) {
  static const RE2 code("\\b((?:CONTEXT|MEMORY)_[A-Z_]+)\\b");
  std::string found;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), code, &found)) {
    found = "CONTEXT_GOVERNANCE_NOT_COMPLETED";
  }
  jsObj o = receiptHead("not_committed");
  o.append("code", found);
  return {.Text = jsText(jsValue(std::move(o))), .IsError = true};
}

// Holds mu_ for this read only, because manage goes on to call Prepare, which locks mu_ itself.
bool ContextCoordinator::hostedHistoryTracked() {
  std::lock_guard lock(mu_);
  return trackHostedHistory_;
}

ManageResult ContextCoordinator::Manage(const base::Context& ctx, const jsObj& params) {
  auto receipt = manage(ctx, params);
  // The code stands in when an error carries no message, so governanceFailure always has the more
  // specific of the two to search.
  if (!receipt) return governanceFailure(receipt.error().message.empty() ? receipt.error().code : receipt.error().message);
  return {.Text = jsText(jsValue(std::move(*receipt))), .IsError = false};
}

// Works in a fixed order: check the proposal, resolve the reference, compare it with the stored
// item, take the frame of before, apply the change, record the transition. A failure before
// ApplyManage means no change was requested.
caResult<jsObj> ContextCoordinator::manage(const base::Context& ctx, const jsObj& params) {
  const std::string* operation = stringParam(params, "operation");
  const std::string* ref = stringParam(params, "ref");
  const std::string* text = stringParam(params, "text");
  const std::string* replacement = stringParam(params, "replacement");
  const bool update = operation != nullptr && *operation == "update";
  const bool forget = operation != nullptr && *operation == "forget";
  // The replacement is checked for an update only; a forget ignores it.
  if ((!update && !forget) || ref == nullptr || !validText(text) || (update && !validText(replacement))) {
    return caFailMessage("CONTEXT_GOVERNANCE_INVALID_PROPOSAL");
  }

  // Only a record this run showed the model can be changed, never a reference it made up.
  auto resolved = resolveReference(*ref);
  if (!resolved) return std::unexpected(resolved.error());
  const caRecord& record = *resolved;
  // The capability is per operation, so a record may allow forgetting without allowing correction.
  if (record.sourceKind != "personal_memory" || !hasCapability(record, update ? "govern_update" : "govern_forget")) {
    return caFailMessage("CONTEXT_GOVERNANCE_SOURCE_READ_ONLY");
  }
  // The version is needed for the staleness check below, and a record shown for navigation only is
  // not a basis for a change.
  if (!record.version || record.version->empty() || record.usePolicy != "evidence" ||
      !record.objectID.starts_with(kItemObjectPrefix)) {
    return caFailMessage("CONTEXT_GOVERNANCE_REFERENCE_NOT_MUTABLE");
  }

  // The stored items are loaded afresh, since the record holds what the run saw earlier and the
  // item may have changed since.
  auto state = backend_->LoadLocal(ctx);
  if (!state) return caFailMessage(state.error().Message());
  const SyncObject* itemsObject = nullptr;
  for (const SyncObject& o : state->Objects) {
    if (o.ObjectID == kItemsObjectID) itemsObject = &o;
  }
  if (itemsObject == nullptr) return caFailMessage("MEMORY_STALE_REFERENCE");
  auto root = jsParse(itemsObject->Content);
  const jsValue* items = root && root->isObject() ? root->asObject().get("items") : nullptr;
  if (items == nullptr || !items->isArray()) return caFailMessage("MEMORY_ITEMS_CORRUPT");
  std::optional<caItem> item;
  for (const jsValue& v : items->asArray()) {
    auto parsed = caParseItem(v);
    // Entries that do not parse are passed over, so one bad item does not block a change to
    // another.
    if (parsed && parsed->objectID() == record.objectID) {
      item = std::move(parsed);
      break;
    }
  }
  if (!item || item->version() != *record.version) return caFailMessage("MEMORY_STALE_REFERENCE");
  const std::string& statement = item->statement;
  const std::size_t at = statement.find(*text);
  // The text must occur in the stored statement and also in the content the run's record holds, so
  // words outside that content cannot be targeted.
  if (at == std::string::npos || record.content.find(*text) == std::string::npos) {
    return caFailMessage("MEMORY_STALE_REFERENCE");
  }
  // A needle starting with a lead byte cannot match inside a character, so one byte on is the
  // next character: overlapping occurrences count.
  if (statement.find(*text, at + 1) != std::string::npos) return caFailMessage("MEMORY_AMBIGUOUS_CHANGE");

  jsObj change;
  change.append("ref", caItemReference(record.objectID, 1, static_cast<std::int64_t>(item->lineCount()),
                                       *record.version));
  if (update) {
    // An update sends the complete new statement, whereas a forget sends the text to take out.
    std::string replaced = statement;
    replaced.replace(at, text->size(), *replacement);
    change.append("replacement", std::move(replaced));
  } else {
    change.append("remove", caForgetRemoval(statement, *text));
  }
  jsObj request;
  request.append("session_id", sessionID_);
  request.append("run_id", runID_);
  // The backend's word for an update is "correct"; the receipt at the end repeats the caller's own
  // word.
  request.append("operation", update ? "correct" : "forget");
  request.append("changes", jsArray{jsValue(std::move(change))});

  // Host-kept history accepts the changed frame only along a transition from the frame of
  // just before the change.
  std::optional<ContextFrame> before;
  if (hostedHistoryTracked()) {
    // Has to run before ApplyManage, as afterwards the old frame can no longer be built. If it
    // fails, nothing has been changed yet.
    auto frame = Prepare(ctx, false);
    if (!frame) return caFailMessage(frame.error().message);
    before = std::move(*frame);
  }
  auto answer = backend_->ApplyManage(ctx, std::move(request));
  if (!answer) {
    const base::Error& e = answer.error();
    // governanceFailure searches the message alone, so the code is appended unless the message
    // already contains it.
    return caFailMessage(e.Message().find(e.Code()) == std::string::npos ? e.Message() + " " + e.Code() : e.Message());
  }
  // An answer that is not an object is read as an empty one. It is a named local because got may
  // refer to it until the end.
  const jsObj empty;
  const jsObj& got = answer->isObject() ? answer->asObject() : empty;
  const jsValue* status = got.get("status");
  // A cancellation is a normal receipt, not an error, and has no transition to record.
  if (status != nullptr && status->isString() && status->asString() == "cancelled") return receiptHead("cancelled");
  if (before && status != nullptr && status->isString() && status->asString() == "committed") {
    // The change stays committed; the model learns that the source moved under the history.
    if (auto st = recordHistoryTransition(ctx, *before, got); !st) return caFailMessage("CONTEXT_SOURCE_CHANGED");
  }
  jsObj out;
  out.append("kind", "context_governance_receipt");
  // The backend's status is passed on as it came, and becomes null when it gave none.
  out.append("status", status != nullptr ? *status : jsValue());
  out.append("source_kind", "personal_memory");
  out.append("operation", *operation);
  if (const jsValue* id = got.get("operationId")) out.append("operationId", *id);
  if (const jsValue* reset = got.get("contextReset")) out.append("contextReset", *reset);
  return out;
}

}  // namespace molvek::memory
