/*
 * Turns a memory tool call (remember, update or forget) into a plan that rejects it, ignores it,
 * holds a candidate or proposes a change. planTool runs the local checks in a fixed order and
 * builds the plan. planMemoryPropose wraps it for one owner message: it asks a model how the
 * candidate relates to the stored items, reloads the facts and gives up if they moved meanwhile.
 * Decisions recorded earlier take another path: applyToolRequests replays them against the current
 * items, and proposalStats::applyToolPlan writes the outcome into the candidate store and the
 * counters. persistToolOriginatedProposals runs that replay on a copy and stores it when the whole
 * batch went through.
 */
#include "internal/memory/learning/learning_propose.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <utility>

#include "internal/memory/context_item.h"
#include "internal/memory/learning/learning_intake.h"
#include "internal/memory/learning/learning_suppress.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/learning_secret_words.h"
#include "internal/memory/learning_text.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// Matched as substrings, so one entry anywhere in a text is enough. Keep the array size equal to
// the number of entries: a surplus slot would be an empty view, which find() locates in every
// text, and every request would then count as task-local.
constexpr std::array<std::string_view, 29> kTaskLocalMarkers = {
    "仅本次",       "仅限本次",     "仅适用于本次", "只适用于本次",     "只在本次",          "只用于本次",
    "仅用于本次",   "只在本任务",   "仅在本任务",   "只在这次任务",     "仅在这次任务",      "僅本次",
    "僅限本次",     "僅適用於本次", "只適用於本次", "只在本次",         "只在本任務",        "僅在本任務",
    "this task only", "only for this task", "for this task only", "only in this task", "just for this task",
    "only for this session", "this session only", "solo para esta tarea", "solo en esta tarea",
    "apenas para esta tarefa", "só para esta tarefa"};

// Looked for in a bracketed remark at the end of a text. Entries must be lower case because
// hasNoteMarker folds the text and not the entry. The size must match the entry count here too,
// since an empty slot would match any remark.
constexpr std::array<std::string_view, 11> kOperationNoteMarkers = {
    "保持同一", "同一条目", "同一 id", "同一id", "保持原", "只更新", "同一條目", "same entry", "same id", "keep the same",
    "only update"};

// Tried from first to last, and the first match wins: "remember that" stands before "remember" so
// that the word "that" goes with it. ASCII entries must be lower case, as leadingPrefix folds the
// text alone.
constexpr std::array<std::string_view, 26> kOperationPrefixes = {
    "请帮我记住", "请记住", "帮我记住", "记住", "请更新", "更新为", "更新", "保存独立的", "保存",
    "请保存", "請幫我記住", "請記住", "幫我記住", "記住", "請更新", "更新為", "儲存", "請儲存",
    "please remember that", "please remember", "remember that", "remember", "please update", "update",
    "save that", "save"};

// Maps a name to its enumerator by position, so the list from variants<E>() has to follow the
// enumerator values, starting at 0 without gaps. The match is exact and case-sensitive; an unknown
// name gives nullopt, which validate uses as its membership test.
template <rsEnum E>
std::optional<E> enumOf(std::string_view name) {
  const auto& names = variants<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Marks, punctuation and symbols are not counted, so a colon or an underscore after an English
// prefix still ends the word.
bool letterOrNumber(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::u32string_view trimEnd(std::u32string_view s) {
  while (!s.empty() && caIsJSSpace(s.back())) s.remove_suffix(1);
  return s;
}
std::u32string_view trimBoth(std::u32string_view s) {
  while (!s.empty() && caIsJSSpace(s.front())) s.remove_prefix(1);
  return trimEnd(s);
}

// The tail starts at the opening bracket and runs to the end of the text, so a marker outside the
// final remark has no effect.
bool hasNoteMarker(std::u32string_view tail) {
  const std::string lower = legacyLower(encodeCodePoints(tail));
  return std::any_of(kOperationNoteMarkers.begin(), kOperationNoteMarkers.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// The length of the prefix entry that begins text, ASCII letters folded; 0 when none does.
std::size_t leadingPrefix(std::u32string_view text) {
  for (std::string_view entry : kOperationPrefixes) {
    // Decoding makes the returned length a count of code points, the unit in which
    // stripOperationText cuts its view. A UTF-8 byte length would cut too far for the Chinese
    // entries.
    const std::u32string e = decodeCodePoints(entry);
    if (text.size() < e.size()) continue;
    bool same = true, ascii = true;
    for (std::size_t i = 0; i < e.size() && same; ++i) {
      char32_t c = text[i];
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      same = c == e[i];
      ascii = ascii && e[i] < 0x80;
    }
    if (!same) continue;
    // An ASCII entry must end at a word boundary, while Chinese, written without spaces, needs
    // none. For "remember thatch", the entry "remember that" fits but is followed by "c" and is
    // skipped; "remember" is followed by a space and gives 8. "updated port" matches nothing.
    if (ascii && text.size() > e.size() && letterOrNumber(text[e.size()])) continue;
    return e.size();
  }
  return 0;
}

bool isSeparator(char32_t c) { return c == U' ' || c == U'：' || c == U':' || c == U'，' || c == U','; }

bool explicitOrCorrection(signalClass s) { return s == signalClass::kExplicit || s == signalClass::kCorrection; }

toolPlan rejected(std::string_view reason) { return {.kind = toolPlan::Kind::kRejected, .reason = std::string(reason)}; }
toolPlan noop(std::string_view reason) { return {.kind = toolPlan::Kind::kNoop, .reason = std::string(reason)}; }
toolPlan propose(memoryPendingProposal p) { return {.kind = toolPlan::Kind::kPropose, .pending = std::move(p)}; }

std::vector<std::string> userContents(const memoryLearningCaptureRequest& req) {
  std::vector<std::string> out;
  for (const learningTranscriptMessage& m : req.transcript) {
    if (m.role == transcriptRole::kUser) out.push_back(m.content);
  }
  return out;
}

// A recorded proposal still stands: not expired, the same generation, the same target item.
bool stillCurrent(const memoryPendingProposal& p, const std::vector<memoryItem>& items,
                  const memoryLearningCaptureRequest& req, const proposalContext& ctx) {
  // The expiry instant itself already counts as expired.
  if (!(req.observed_at_ms < p.proposal.expires_at_ms)) return false;
  if (p.proposal.authorization_generation != ctx.authorizationGeneration) return false;
  // Without a recorded item version there is no stored item to compare, so expiry and generation
  // decide alone.
  if (!p.expected_item_version) return true;
  if (!p.proposal.existing) return false;
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const memoryItem& i) { return i.id == p.proposal.existing->item_id; });
  // The digest is taken over the current item, so a proposal falls if its target was deleted or if
  // its digested content changed after the proposal was made.
  return it != items.end() && rsDigest(*it) == *p.expected_item_version;
}

}  // namespace

std::string_view toolPlanKindName(toolPlan::Kind k) {
  switch (k) {
    case toolPlan::Kind::kRejected: return "rejected";
    case toolPlan::Kind::kNoop: return "noop";
    case toolPlan::Kind::kHold: return "hold";
    case toolPlan::Kind::kPropose: return "propose";
  }
  return "noop";
}

// Carries one plan into the store and the counters. Held candidates and waiting proposals go into
// the store; proposals that may commit by themselves gather in autoCommits across calls and are
// not inserted here. created_ids receives the ids of proposals that were inserted as pending.
void proposalStats::applyToolPlan(std::vector<std::string>& created_ids, memoryCandidateStore& store,
                                  const toolPlan& plan, bool automatic, const ownerTurnText& owner) {
  switch (plan.kind) {
    case toolPlan::Kind::kHold:
      // A hold without a candidate is still counted, though nothing is recorded for it.
      if (plan.candidate) recordImplicitHold(store, *plan.candidate);
      ++held;
      return;
    case toolPlan::Kind::kNoop:
      ++noop;
      return;
    case toolPlan::Kind::kRejected:
      ++rejected;
      return;
    case toolPlan::Kind::kPropose:
      if (!plan.pending) return;
      if (automatic && canAutoCommitInTurn(&*plan.pending, owner)) {
        autoCommits.push_back(withStoreMadeKey(*plan.pending));
        // A card or account number split over the batch's items: the batch waits for the owner.
        std::vector<std::string> values;
        // The check covers the values gathered so far in this stats object, not just the new one,
        // because digits that look harmless in one item may complete a number together with
        // another.
        for (const memoryPendingProposal& p : autoCommits) values.push_back(p.candidate.value);
        if (!splitsSecretNumber(values)) return;
        // Earlier proposals of the batch are taken back along with the current one. If the third
        // value completes a number, all three leave autoCommits, become pending and have their ids
        // reported. std::exchange empties the member first, so none of them stays in both places.
        for (memoryPendingProposal& p : std::exchange(autoCommits, {})) {
          created_ids.push_back(p.proposal.proposal_id);
          insertPending(store, p);
        }
        return;
      }
      created_ids.push_back(plan.pending->proposal.proposal_id);
      insertPending(store, *plan.pending);
      return;
  }
}

// Returns the first failure, so the order of the checks decides which code the caller sees.
// planTool passes on the missing-value code and folds the others into MEMORY_PROPOSE_INVALID.
base::Status validate(const memoryProposeToolInput& in) {
  if ((in.op != "remember" && in.op != "update" && in.op != "forget") || !enumOf<itemKind>(in.kind) ||
      !enumOf<proposalScope>(in.scope) || (in.signal_class && !enumOf<signalClass>(*in.signal_class))) {
    return fail("MEMORY_PROPOSE_INVALID");
  }
  if (in.semantic_key) MOLVEK_RETURN_IF_ERROR(validateSemanticKey(*in.semantic_key));
  MOLVEK_RETURN_IF_ERROR(validateLearningText(in.statement, kMaxStatementUTF16));
  if (in.value) MOLVEK_RETURN_IF_ERROR(validateLearningText(*in.value, kMaxValueUTF16));
  MOLVEK_RETURN_IF_ERROR(validateLearningText(in.evidence_quote, kMaxStatementUTF16));
  // Forget needs no value because planTool takes it from the stored item. For the other two
  // operations a value of whitespace alone counts as missing.
  if (in.op != "forget" && (!in.value || caTrim(*in.value).empty())) return fail("MEMORY_PROPOSE_VALUE_REQUIRED");
  if (in.statement.empty() || in.evidence_quote.empty()) return fail("MEMORY_LEARNING_INVALID_REQUEST");
  return base::OkStatus();
}

bool isTaskLocalRequest(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    const std::string lower = legacyLower(t);
    for (std::string_view m : kTaskLocalMarkers) {
      // Both sides go through legacyLower, so the table entries and the text are folded by the
      // same rules.
      if (lower.find(legacyLower(m)) != std::string::npos) return true;
    }
  }
  return false;
}

// Removes wording addressed to the memory tool and leaves the fact. "Remember: port is 8080 (same
// id)" first loses the remark, then the 8 characters of "Remember", then the colon and space,
// giving "port is 8080". With strip_prefix false the leading words stay.
std::string stripOperationText(std::string_view text, bool strip_prefix) {
  const std::u32string all = decodeCodePoints(text);
  // The views below point into `all`, which is why the decoded text is a named local; trimming a
  // temporary would leave them dangling.
  const std::u32string_view whole = trimBoth(all);
  std::u32string_view t = whole;
  // Several remarks may follow each other, so this repeats until the text no longer ends in a
  // closing bracket whose remark holds a marker. Brackets pair by width: a full-width closer looks
  // for a full-width opener. Ordinary remarks such as "(port 8080)" end the loop and are kept.
  for (;;) {
    t = trimEnd(t);
    if (t.empty()) break;
    const char32_t opener = t.back() == U')' ? U'(' : t.back() == U'）' ? U'（' : 0;
    if (opener == 0) break;
    const std::size_t at = t.rfind(opener);
    if (at == std::u32string_view::npos || !hasNoteMarker(t.substr(at))) break;
    t = trimEnd(t.substr(0, at));
  }
  // Prefixes can be stacked: "please remember: save that X" loses "please remember", then "save
  // that", and leaves "X".
  while (strip_prefix) {
    const std::size_t n = leadingPrefix(t);
    if (n == 0) break;
    std::u32string_view rest = t.substr(n);
    while (!rest.empty() && isSeparator(rest.front())) rest.remove_prefix(1);
    // A text made of nothing but a prefix and separators keeps that prefix, so stripping cannot
    // empty it.
    if (rest.empty()) break;
    t = rest;
  }
  // If the whole text was a remark, as in "(same id)", the trimmed original is returned instead of
  // an empty string.
  return encodeCodePoints(t.empty() ? whole : t);
}

bool toolSecret(const memoryProposeToolInput& in) {
  return certainlySecret(in.statement) || (in.value && certainlySecret(*in.value)) ||
         (in.semantic_key && certainlySecret(*in.semantic_key));
}

// An empty list and nullopt mean different things: the empty list is a global memory, nullopt is a
// project-scoped request made while no project is current, which planTool rejects. Any scope other
// than "global" is handled as project scope, so validate must have checked the name before.
std::optional<std::vector<std::string>> toolProjectKeys(const memoryProposeToolInput& in,
                                                        const memoryLearningCaptureRequest& req) {
  if (in.scope == "global") return std::vector<std::string>{};
  if (req.current_project_keys.empty()) return std::nullopt;
  return authoritativeProjectKeys(req.current_project_keys);
}

std::string toolSemanticKey(const memoryProposeToolInput& in) {
  if (in.semantic_key && !in.semantic_key->empty()) return *in.semantic_key;
  // The fallback key comes from the statement as given, before its prefixes are stripped.
  // Repeating the same statement yields the same key, which lets planTool find the item stored
  // under it.
  return "note_" + valueDigest(in.statement).substr(0, 12);
}

memoryCandidateDraft toolDraft(const memoryProposeToolInput& in, const std::vector<std::string>& project_keys) {
  memoryCandidateDraft d;
  if (in.value && !caTrim(*in.value).empty()) {
    std::string cleaned = stripOperationText(*in.value, false);
    // The value is taken over exactly as given, outer whitespace included, unless a trailing
    // remark was really removed. Prefixes are not stripped here, so a value that begins with
    // "save" keeps that word.
    d.value = cleaned == caTrim(*in.value) ? *in.value : std::move(cleaned);
  }
  d.statement = stripOperationText(in.statement, true);
  d.semantic_key = toolSemanticKey(in);
  d.evidence_quote = in.evidence_quote;
  d.kind = enumOf<itemKind>(in.kind).value_or(itemKind::kProfile);
  d.applicability.project_keys = project_keys;
  if (in.signal_class) {
    const std::optional<signalClass> given = enumOf<signalClass>(*in.signal_class);
    // A class stated by the caller is accepted only if it is explicit or correction; anything else
    // becomes implicit, which planTool holds when no stored item matches.
    d.signal_class = given && explicitOrCorrection(*given) ? *given : signalClass::kImplicit;
  } else {
    // With no class given, the operation decides: update reads as a correction, remember and
    // forget as explicit.
    d.signal_class = in.op == "update" ? signalClass::kCorrection : signalClass::kExplicit;
  }
  d.source = evidenceSource::kOwnerUser;
  d.temporal_scope = temporalScope::kDurable;
  d.stale_hint = staleHint::kUnknown;
  d.confidence = 1;
  d.origin = learningOrigin::kTool;
  return d;
}

memoryCandidate candidateFromToolDraft(const memoryCandidateDraft& d, const memoryLearningCaptureRequest& req) {
  memoryCandidate c = candidateFromDraft(d, req);
  // A tool candidate is eligible at once. planTool sets it back to pending when it decides to hold
  // the candidate.
  c.lifecycle = candidateLifecycle::kEligible;
  c.origin = learningOrigin::kTool;
  return c;
}

// Builds the candidate for a forget proposal from the stored item, so the proposal shows what will
// be removed and not the model's wording of it. Content, confidence and observation times come
// from the item; the task and the day come from the current request.
memoryCandidate mirrorItem(const memoryItem& item, const memoryLearningCaptureRequest& req) {
  memoryCandidate c;
  c.candidate_id = newUUID();
  c.semantic_key = item.semantic_key;
  c.kind = item.kind;
  c.value = item.value;
  c.statement = item.statement;
  c.applicability = item.applicability;
  c.confidence = item.confidence;
  c.stale_after_ms = item.stale_after_ms;
  c.provenance = item.provenance;
  c.stale_hint = item.stale_after_ms ? staleHint::kExplicit : staleHint::kUnknown;
  c.first_observed_at_ms = item.observed_at_ms;
  c.last_observed_at_ms = item.updated_at_ms;
  c.observed_task_ids = {req.task_id};
  // Integer division turns the timestamp into a day number, so two requests within the same day
  // share one value.
  c.observed_days = {req.observed_at_ms / kDayMS};
  c.signal_class = signalClass::kExplicit;
  c.source = evidenceSource::kOwnerUser;
  c.temporal_scope = temporalScope::kDurable;
  c.lifecycle = candidateLifecycle::kEligible;
  c.origin = learningOrigin::kTool;
  return c;
}

namespace {

bool knownKey(std::string_view key, const std::vector<memoryItem>& items, const memoryCandidateStore& store) {
  return std::any_of(items.begin(), items.end(), [&](const memoryItem& i) { return i.semantic_key == key; }) ||
         std::any_of(store.candidates.begin(), store.candidates.end(),
                     [&](const memoryCandidate& c) { return c.semantic_key == key; }) ||
         std::any_of(store.pending_proposals.begin(), store.pending_proposals.end(),
                     [&](const memoryPendingProposal& p) { return p.candidate.semantic_key == key; });
}

}  // namespace

// The quote is normalised here but owner_text is searched as passed in, so the caller must supply
// text in a comparable form. Length is counted in code points after normalising: three are too
// short to prove anything, four are enough.
bool evidenceQuoteInTurn(const std::optional<std::string>& quote, std::string_view owner_text) {
  if (!quote) return false;
  const std::string n = normalizeLearningText(*quote);
  if (decodeCodePoints(n).size() <= 3) return false;
  return owner_text.find(n) != std::string::npos;
}

bool evidenceQuoteInTurn(const std::optional<std::string>& quote, const memoryLearningCaptureRequest& req) {
  return evidenceQuoteInTurn(quote, maskedCurrentUserText(req));
}

// The gates run from cheap refusals to the building of a proposal. A refusal is a successful
// result of kind kRejected; an error result means that makePending failed. The caller therefore
// has to look at both the result and the plan's kind.
base::Result<toolPlan> planTool(const toolProposalRequest& call, const std::vector<memoryItem>& items,
                                const memoryLearningCaptureRequest& req, const memoryCandidateStore& store,
                                const proposalContext& ctx) {
  const memoryProposeToolInput& in = call.input;
  if (base::Status ok = validate(in); !ok) {
    return rejected(codeOf(ok.error()) == "MEMORY_PROPOSE_VALUE_REQUIRED" ? "MEMORY_PROPOSE_VALUE_REQUIRED"
                                                                           : "MEMORY_PROPOSE_INVALID");
  }
  if (toolSecret(in)) return rejected("MEMORY_PROPOSE_SECRET");
  // Looks at the quote and at every user message in the transcript, so a single marker in an
  // earlier message rejects the request as well. Forget is exempt because it stores no new fact.
  if (in.op != "forget" && (isTaskLocalRequest({in.evidence_quote}) || isTaskLocalRequest(userContents(req)))) {
    return rejected("MEMORY_PROPOSE_TASK_LOCAL");
  }
  std::optional<std::vector<std::string>> keys = toolProjectKeys(in, req);
  if (!keys) return rejected("MEMORY_PROPOSE_NO_PROJECT");
  memoryCandidateDraft d = toolDraft(in, *keys);
  if (in.semantic_key && madeKeyShape(*in.semantic_key) && !knownKey(*in.semantic_key, items, store)) {
    // The store makes its keys: one of their shape that it does not hold is the model's, which
    // could carry a code the owner has not confirmed in its digits.
    memoryProposeToolInput unkeyed = in;
    // Clearing the key on a copy makes toolSemanticKey take its digest fallback.
    unkeyed.semantic_key.reset();
    d.semantic_key = toolSemanticKey(unkeyed);
  }
  // The search for an existing item below compares d.semantic_key, so the key has to be settled by
  // this point.
  bindSemanticIdentity(d, store, items);
  // A quote in one of the owner's own sentences is evidence, whatever else the turn says; whether
  // the proposal then commits alone is canAutoCommitInTurn's question (a paraphrase waits).
  const std::string owner_text = ownersQuotingUserText(req);
  if (!evidenceQuoteInTurn(d.evidence_quote, owner_text) ||
      (explicitOrCorrection(d.signal_class) && !explicitThresholdMet(d, owner_text))) {
    return rejected("MEMORY_PROPOSE_EVIDENCE_UNVERIFIED");
  }
  auto existing = std::find_if(items.begin(), items.end(), [&](const memoryItem& i) {
    // Key and project list must both be equal: the same key under another project, or stored
    // globally, is a different item and does not become the target of an update.
    return i.semantic_key == d.semantic_key && i.applicability.project_keys == d.applicability.project_keys;
  });
  const std::uint64_t now = req.observed_at_ms;
  std::optional<proposalExisting> marker;
  if (existing != items.end()) marker = proposalExisting{.item_id = existing->id, .statement = existing->statement};
  if (in.op == "forget") {
    if (!marker) return rejected("MEMORY_PROPOSE_NO_EXISTING");
    memoryCandidate mirror = mirrorItem(*existing, req);
    // Uses the stored item's key and value, not the call's, since a forget call may carry no value
    // at all.
    if (suppressionActive(store, mirror.semantic_key, mirror.value, now)) return noop("MEMORY_PROPOSE_SUPPRESSED");
    MOLVEK_ASSIGN_OR_RETURN(memoryPendingProposal p, makePending(proposalKind::kConfirm, proposalOp::kForget, marker,
                                                                 call.proposalID, req, ctx, mirror));
    return propose(std::move(p));
  }
  memoryCandidate c = candidateFromToolDraft(d, req);
  if (suppressionActive(store, c.semantic_key, c.value, now)) return noop("MEMORY_PROPOSE_SUPPRESSED");
  if (exactFact(c, items, now)) return noop("MEMORY_PROPOSE_UNCHANGED");
  if (marker) {
    // An explicit remember that lands on an existing item is ambiguous, so the proposal asks for
    // clarification. An update, or a remember classed as correction or implicit, already points at
    // a change and asks for confirmation.
    const proposalKind kind =
        in.op == "update" || c.signal_class != signalClass::kExplicit ? proposalKind::kConfirm : proposalKind::kClarify;
    MOLVEK_ASSIGN_OR_RETURN(memoryPendingProposal p,
                            makePending(kind, proposalOp::kUpdate, marker, call.proposalID, req, ctx, c));
    return propose(std::move(p));
  }
  // Reached when no stored item matches. An update without a stated class arrives here as a
  // correction; with nothing to correct, it is demoted to implicit and held instead of being
  // added.
  if (c.signal_class != signalClass::kExplicit) {
    c.signal_class = signalClass::kImplicit;
    c.lifecycle = candidateLifecycle::kPending;
    return toolPlan{.kind = toolPlan::Kind::kHold, .reason = "MEMORY_PROPOSE_HELD_IMPLICIT", .candidate = std::move(c)};
  }
  MOLVEK_ASSIGN_OR_RETURN(memoryPendingProposal p, makePending(proposalKind::kConfirm, proposalOp::kAdd, std::nullopt,
                                                               call.proposalID, req, ctx, c));
  return propose(std::move(p));
}

// Plans one call in two stages: planTool's local verdict, then a model's judgement of how the
// candidate relates to the stored items. Rejections, no-ops, holds and forgets return after the
// first stage and cost no model call.
base::Result<toolPlan> planMemoryPropose(const memoryProposeToolInput& in, std::string_view proposal_id,
                                         std::string_view owner_message, const proposeFacts& facts,
                                         proposeFactsSource& source) {
  memoryLearningCaptureRequest req;
  req.schema_version = 1;
  req.scope_binding = facts.scopeBinding;
  req.task_id = facts.taskID;
  req.observed_at_ms = facts.observedAtMS;
  req.current_project_keys = facts.currentProjectKeys;
  req.outcome = taskOutcome::kCompleted;
  // The transcript is just the owner's message, so quote evidence and task-local markers are
  // judged on that message alone.
  req.transcript = {{.role = transcriptRole::kUser, .content = std::string(owner_message)}};
  proposalContext ctx;
  ctx.authorizationGeneration = facts.authorizationGeneration;
  ctx.locale = facts.locale;
  const toolProposalRequest call{.proposalID = std::string(proposal_id), .input = in, .decision = std::nullopt};
  MOLVEK_ASSIGN_OR_RETURN(toolPlan plan, planTool(call, facts.items, req, facts.store, ctx));
  if (plan.kind != toolPlan::Kind::kPropose || in.op == "forget") return plan;
  const memoryCandidate candidate = plan.pending->candidate;
  MOLVEK_ASSIGN_OR_RETURN(learningModelRequest relation,
                          relationRequest(candidate, facts.items, owner_message, facts.observedAtMS));
  MOLVEK_ASSIGN_OR_RETURN(std::string answer, source.complete(relation.purpose, relation.prompt, relation.max_tokens));
  // The facts may change while the model is answering. They are loaded again, and a difference in
  // items, store, generation or scope binding fails the call, so the answer is not applied to a
  // state the model was never shown.
  MOLVEK_ASSIGN_OR_RETURN(proposeFacts fresh, source.load());
  if (!rsSame(fresh.items, facts.items) || fresh.authorizationGeneration != facts.authorizationGeneration ||
      fresh.scopeBinding != facts.scopeBinding || !rsSame(fresh.store, facts.store)) {
    return fail("MEMORY_LEARNING_REVISION_CONFLICT");
  }
  // From here on, time is taken after the model call, so that call's duration counts for the new
  // proposal and for the suppression check.
  req.observed_at_ms = fresh.observedAtMS;
  MOLVEK_ASSIGN_OR_RETURN(proposalPlan decided, relationPlan(candidate, answer, facts.items, req, ctx, proposal_id));
  toolPlan out;
  switch (decided.kind) {
    case proposalPlan::Kind::kHold:
      out = {.kind = toolPlan::Kind::kHold, .reason = "MEMORY_PROPOSE_UNCERTAIN", .candidate = std::move(decided.candidate)};
      break;
    case proposalPlan::Kind::kPropose:
      out = propose(std::move(*decided.pending));
      break;
    case proposalPlan::Kind::kNoop:
      out = noop("");
      break;
  }
  if (in.op == "update" && out.kind == toolPlan::Kind::kPropose) {
    // The relation step may conclude that the candidate is a new fact. An update needs a target,
    // so this is refused instead of quietly adding an item.
    if (out.pending->proposal.op == proposalOp::kAdd) return rejected("MEMORY_PROPOSE_NO_EXISTING");
    out.pending->proposal.kind = proposalKind::kConfirm;
    // The choices are set together with the kind, because relationPlan may have returned a
    // different kind with other choices; an update is simply accepted or rejected.
    out.pending->proposal.choices = {proposalChoice::kAccept, proposalChoice::kReject};
  }
  // planTool tested suppression on its own candidate, but the relation step may have returned one
  // with another key or value, so the final one is tested again.
  return suppressBoundPlan(std::move(out), fresh.store, req.observed_at_ms);
}

toolPlan suppressBoundPlan(toolPlan plan, const memoryCandidateStore& store, std::uint64_t now_ms) {
  if (plan.kind == toolPlan::Kind::kPropose && plan.pending &&
      suppressionActive(store, plan.pending->candidate.semantic_key, plan.pending->candidate.value, now_ms)) {
    return noop("MEMORY_PROPOSE_SUPPRESSED");
  }
  return plan;
}

// Replays recorded decisions in order and stops at the first one that is missing, incomplete or
// stale. Requests before it have by then changed stats, created_ids and store, so a caller that
// needs all or nothing must pass copies.
base::Status applyToolRequests(proposalStats& stats, std::vector<std::string>& created_ids, memoryCandidateStore& store,
                               const std::vector<memoryItem>& items, const memoryLearningCaptureRequest& req,
                               const proposalContext& ctx, bool automatic) {
  const ownerTurnText owner = ctx.toolRequests.empty() ? ownerTurnText{} : ownerTurnOf(req, &items);
  for (const toolProposalRequest& r : ctx.toolRequests) {
    if (!r.decision) return fail("MEMORY_LEARNING_INVALID_DECISION");
    const storedToolDecision& d = *r.decision;
    if (d.kind == "propose") {
      if (!d.pending) return fail("MEMORY_LEARNING_INVALID_DECISION");
      // The proposal was recorded against an earlier state; if it no longer holds, the whole batch
      // fails instead of skipping this entry.
      if (!stillCurrent(*d.pending, items, req, ctx)) return fail("MEMORY_LEARNING_REVISION_CONFLICT");
      stats.applyToolPlan(created_ids, store, propose(*d.pending), automatic, owner);
    } else if (d.kind == "committed") {
      // The change was already made when the decision was recorded, so it is just counted. If
      // several decisions carry a generation, the last one stays.
      ++stats.promoted;
      if (d.generation) stats.committedGeneration = d.generation;
    } else if (d.kind == "unavailable") {
      ++stats.held;
    } else if (d.kind == "noop") {
      // "Unchanged" was decided against the recorded items, so it stands only while the current
      // items are the same.
      if (!rsSame(d.items, items)) return fail("MEMORY_LEARNING_REVISION_CONFLICT");
      stats.applyToolPlan(created_ids, store, noop("MEMORY_PROPOSE_UNCHANGED"), automatic, owner);
    } else if (d.kind == "hold") {
      stats.applyToolPlan(created_ids, store,
                          {.kind = toolPlan::Kind::kHold, .reason = "MEMORY_PROPOSE_HELD_IMPLICIT", .candidate = d.candidate},
                          automatic, owner);
    }
  }
  return base::OkStatus();
}

base::Status persistToolOriginatedProposals(scopedLearningHost& host, std::string_view expected_revision,
                                            const memoryCandidateStore& store, const std::vector<memoryItem>& items,
                                            const memoryLearningCaptureRequest& req, const proposalContext& ctx) {
  if (ctx.toolRequests.empty()) return base::OkStatus();
  // All changes go to a copy, which reaches the host after the replay and the validation have both
  // succeeded. A failure before that leaves the stored candidates as they were.
  memoryCandidateStore copy = store;
  proposalStats stats;
  std::vector<std::string> created;
  // With automatic false nothing collects in autoCommits: each replayed proposal becomes pending
  // and waits for the owner. That is why stats and created can be dropped afterwards.
  MOLVEK_RETURN_IF_ERROR(applyToolRequests(stats, created, copy, items, req, ctx, false));
  MOLVEK_RETURN_IF_ERROR(validate(copy));
  MOLVEK_RETURN_IF_ERROR(host.storeCandidates(expected_revision, copy));
  return base::OkStatus();
}

}  // namespace molvek::memory
