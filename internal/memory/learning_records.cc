/*
 * Checks learning records against fixed limits and shape rules, tells whether timed records have
 * run out, and inserts entries into the bounded lists of a candidate store. The checks nest: a
 * store runs those of its candidates, pending proposals, suppressions and undo records, a pending
 * proposal those of its proposal and candidate, and an undo record that of its saved item. Because
 * a check returns at its first failure, the order of tests decides which code the caller sees. The
 * push functions keep the list sizes the store check tests, but do not check the entry they
 * insert.
 */
#include "internal/memory/learning_records.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "internal/base/utf8.h"
#include "internal/memory/js.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {

// The latest creation time whose sum with kProposalTTLMS still fits in 64 bits. The proposal check
// tests it before adding, so the sum cannot wrap to a small number.
constexpr std::uint64_t kMaxProposalCreatedMS = UINT64_MAX - kProposalTTLMS;

base::Status fail(std::string_view code) { return std::unexpected(codeErr(code)); }

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// 1 to max bytes without NUL.
bool boundedText(std::string_view s, std::size_t max) { return !s.empty() && s.size() <= max && !hasNUL(s); }

// 1 to max characters without NUL.
bool boundedChars(std::string_view s, std::size_t max) {
  // The limit counts characters while boundedText counts bytes: 64 two-byte characters pass here
  // with max 64, though they take 128 bytes.
  return !s.empty() && !hasNUL(s) && base::RuneCount(s) <= max;
}

// Opens the check of the store and of the scoped requests. The version is tested first, so a
// record with another version reports the mismatch even when its scope is bad as well.
base::Status commonStart(std::uint32_t schema_version, std::string_view scope_binding) {
  if (schema_version != 1) return fail("MEMORY_LEARNING_PROTOCOL_MISMATCH");
  // The scope limit is in bytes: 1 to 256.
  if (scope_binding.empty() || scope_binding.size() > 256) return fail("MEMORY_LEARNING_INVALID_SCOPE");
  return base::OkStatus();
}

// The lists are function statics, so the returned reference stays valid after the call. Their
// order matters, because the proposal check compares the whole vector: reject before accept does
// not match.
const std::vector<proposalChoice>& choicesFor(proposalKind kind) {
  static const std::vector<proposalChoice> confirm = {proposalChoice::kAccept, proposalChoice::kReject};
  static const std::vector<proposalChoice> clarify = {proposalChoice::kKeepExisting, proposalChoice::kReplace,
                                                      proposalChoice::kAddSeparate, proposalChoice::kSkip};
  return kind == proposalKind::kConfirm ? confirm : clarify;
}

}  // namespace

// Empty text passes, so a caller that needs content must test for it. A NUL is reported with the
// same code as excess length. The limit is in UTF-16 units, so a character outside the basic plane
// takes two of them.
base::Status validateLearningText(std::string_view text, std::size_t max_utf16) {
  if (hasNUL(text) || utf16Len(text) > max_utf16) return fail("MEMORY_LEARNING_TOO_LARGE");
  return base::OkStatus();
}

base::Status validateSemanticKey(std::string_view key) {
  // The ranges are plain ASCII comparisons, independent of locale. "editor_theme2" passes;
  // "Editor" fails on its capital and "a-b" on its hyphen.
  const bool ok = !key.empty() && key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return ok ? base::OkStatus() : fail("MEMORY_LEARNING_INVALID_SEMANTIC_KEY");
}

// Accepts exactly 31 bytes: the 7 of the prefix and 24 lowercase hex digits. The colon is outside
// the alphabet of validateSemanticKey, so a key can match one of the two forms but not both.
bool isManualSemanticKey(std::string_view key) {
  constexpr std::string_view kManual = "manual:";
  // The size test comes first, which also keeps the later substr within the string.
  return key.size() == kManual.size() + 24 && key.starts_with(kManual) &&
         key.substr(kManual.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

base::Status validateStoredSemanticKey(std::string_view key) {
  return isManualSemanticKey(key) ? base::OkStatus() : validateSemanticKey(key);
}

base::Status validateProjectKeys(const std::vector<std::string>& keys) {
  // Too many keys and a bad single key give different codes; an empty list passes.
  if (keys.size() > 8) return fail("MEMORY_LEARNING_TOO_LARGE");
  for (const std::string& k : keys) {
    if (!boundedText(k, 128)) return fail("MEMORY_LEARNING_INVALID_ITEM");
  }
  return base::OkStatus();
}

base::Status validateProvenance(const learningProvenance& p) {
  if (p.task_ids.size() > 16 || p.conversation_refs.size() > 16) return fail("MEMORY_LEARNING_TOO_LARGE");
  // Walks pointers to the two lists, which applies one rule to both without copying them. Each
  // list has its own limit of 16, so together they may hold 32 entries.
  for (const auto* list : {&p.task_ids, &p.conversation_refs}) {
    for (const std::string& s : *list) {
      if (!boundedText(s, 256)) return fail("MEMORY_LEARNING_INVALID_ITEM");
    }
  }
  return base::OkStatus();
}

base::Status validateConfidence(double c) {
  // Written as a test for being inside the range so that NaN, for which both comparisons are
  // false, is refused.
  return c >= 0 && c <= 1 ? base::OkStatus() : fail("MEMORY_LEARNING_INVALID_CONFIDENCE");
}

// The rules items and candidates share, in their order: key, value, statement, confidence,
// project keys, provenance. A stored item may also be one the owner wrote in the memory
// editor: its manual key and its paragraph, bounded by the document, are kept as they are.
template <class Fact>
base::Status factRules(const Fact& f, bool stored) {
  // With stored set, the value limit rises from 2000 to 64000 units and the statement limit from
  // 512 to 64000. Confidence, project keys and provenance have the same limits either way.
  MOLVEK_RETURN_IF_ERROR(stored ? validateStoredSemanticKey(f.semantic_key) : validateSemanticKey(f.semantic_key));
  MOLVEK_RETURN_IF_ERROR(validateLearningText(f.value, stored ? kMaxStoredTextUTF16 : kMaxValueUTF16));
  MOLVEK_RETURN_IF_ERROR(validateLearningText(f.statement, stored ? kMaxStoredTextUTF16 : kMaxStatementUTF16));
  MOLVEK_RETURN_IF_ERROR(validateConfidence(f.confidence));
  MOLVEK_RETURN_IF_ERROR(validateProjectKeys(f.applicability.project_keys));
  return validateProvenance(f.provenance);
}

base::Status validate(const memoryItem& item) {
  if (!validUUID(item.id) || !validUUID(item.lineage_id)) return fail("MEMORY_LEARNING_INVALID_ITEM");
  MOLVEK_RETURN_IF_ERROR(factRules(item, true));
  // Tests whether stale_after_ms is present, not its value, so a time of 0 on an item of another
  // kind fails too. Equal observed and updated times pass, as on an item not changed since it was
  // seen.
  if ((item.stale_after_ms && item.kind != itemKind::kState) || item.updated_at_ms < item.observed_at_ms) {
    return fail("MEMORY_LEARNING_INVALID_ITEM");
  }
  return base::OkStatus();
}

std::size_t encodedUTF16(const memoryItemSnapshot& s) { return utf16Len(rsEncode(s)); }

// Counts are compared before any item is examined, so an oversized list costs little. With 64
// learned and 64 manual items the set is full at 128; 65 learned items fail even without manual
// ones.
base::Status validateItemSet(const std::vector<memoryItem>& items) {
  // Learned items keep their own bound; the owner's manual ones count only toward the editor's.
  const auto learned = std::count_if(items.begin(), items.end(), [](const memoryItem& i) { return !isManualSemanticKey(i.semantic_key); });
  if (items.size() > kMaxStoredItems || static_cast<std::size_t>(learned) > kMaxItems) {
    return fail("MEMORY_LEARNING_TOO_LARGE");
  }
  // Holds views of the keys in items, which outlives the set, so no key is copied.
  std::set<std::string_view> keys;
  for (const memoryItem& item : items) {
    MOLVEK_RETURN_IF_ERROR(validate(item));
    if (!keys.insert(item.semantic_key).second) return fail("MEMORY_LEARNING_DUPLICATE_SEMANTIC_KEY");
  }
  // Runs last since it copies and encodes the whole set. Items that pass one by one can still be
  // too much together: 40 values of 2000 units make 80,000, above the 60,000 allowed.
  memoryItemSnapshot snap;
  snap.items = items;
  if (encodedUTF16(snap) > kMaxSnapshotUTF16) return fail("MEMORY_LEARNING_TOO_LARGE");
  return base::OkStatus();
}

// Uses the strict fact rules, so a manual key is refused and the shorter text limits apply.
base::Status validate(const memoryCandidate& c) {
  if (!validUUID(c.candidate_id)) return fail("MEMORY_LEARNING_INVALID_CANDIDATE");
  MOLVEK_RETURN_IF_ERROR(factRules(c, false));
  if ((c.stale_after_ms && c.kind != itemKind::kState) || c.last_observed_at_ms < c.first_observed_at_ms) {
    return fail("MEMORY_LEARNING_INVALID_CANDIDATE");
  }
  // At least one task must stand behind a candidate. The loop below then refuses empty and
  // repeated ids, so the list's size is the number of distinct tasks.
  if (c.observed_task_ids.empty() || c.observed_task_ids.size() > 16) return fail("MEMORY_LEARNING_INVALID_CANDIDATE");
  std::set<std::string_view> tasks;
  for (const std::string& t : c.observed_task_ids) {
    if (t.empty() || !tasks.insert(t).second) return fail("MEMORY_LEARNING_INVALID_CANDIDATE");
  }
  if (c.observed_days.empty() || c.observed_days.size() > 16) return fail("MEMORY_LEARNING_INVALID_CANDIDATE");
  // Strictly rising days are both sorted and free of repeats: 100, 101, 105 passes, while 101, 101
  // fails. The loop starts at 1 to compare with the element before, and a single day passes
  // untested.
  for (std::size_t i = 1; i < c.observed_days.size(); ++i) {
    if (c.observed_days[i] <= c.observed_days[i - 1]) return fail("MEMORY_LEARNING_INVALID_CANDIDATE");
  }
  // Signals inferred from behaviour or repetition count only when the candidate's source is the
  // owner. The other signal classes accept any source.
  if ((c.signal_class == signalClass::kImplicit || c.signal_class == signalClass::kRecurrence) &&
      c.source != evidenceSource::kOwnerUser) {
    return fail("MEMORY_LEARNING_INVALID_CANDIDATE");
  }
  return base::OkStatus();
}

base::Status validate(const memoryCandidateDraft& d) {
  MOLVEK_RETURN_IF_ERROR(validateSemanticKey(d.semantic_key));
  // The quote may be absent; when present it shares the 512-unit limit of a statement.
  if (d.evidence_quote) MOLVEK_RETURN_IF_ERROR(validateLearningText(*d.evidence_quote, kMaxStatementUTF16));
  MOLVEK_RETURN_IF_ERROR(validateLearningText(d.value, kMaxValueUTF16));
  MOLVEK_RETURN_IF_ERROR(validateLearningText(d.statement, kMaxStatementUTF16));
  MOLVEK_RETURN_IF_ERROR(validateConfidence(d.confidence));
  MOLVEK_RETURN_IF_ERROR(validateProjectKeys(d.applicability.project_keys));
  // A draft reports its reference list with the draft code even for too many entries, unlike
  // provenance, which reports that as too large.
  if (d.conversation_refs.size() > 16) return fail("MEMORY_LEARNING_INVALID_DRAFT");
  for (const std::string& r : d.conversation_refs) {
    if (r.empty() || r.size() > 256) return fail("MEMORY_LEARNING_INVALID_DRAFT");
  }
  if (d.kind != itemKind::kState && d.stale_after_ms) return fail("MEMORY_LEARNING_INVALID_DRAFT");
  // A state with an explicit or short-term hint has to say when it goes stale. With an open-ended
  // or unknown hint the time may be given or left out.
  if (d.kind == itemKind::kState && (d.stale_hint == staleHint::kExplicit || d.stale_hint == staleHint::kShortTerm) &&
      !d.stale_after_ms) {
    return fail("MEMORY_LEARNING_INVALID_DRAFT");
  }
  return base::OkStatus();
}

base::Status validate(const memoryCandidateStore& s) {
  MOLVEK_RETURN_IF_ERROR(commonStart(s.schema_version, s.scope_binding));
  if (s.candidates.size() > kMaxCandidates) return fail("MEMORY_LEARNING_TOO_LARGE");
  std::set<std::string_view> keys;
  // Each candidate is checked on its own before its key is compared, so a malformed key is
  // reported as invalid and not as a duplicate.
  for (const memoryCandidate& c : s.candidates) {
    MOLVEK_RETURN_IF_ERROR(validate(c));
    if (!keys.insert(c.semantic_key).second) return fail("MEMORY_LEARNING_DUPLICATE_SEMANTIC_KEY");
  }
  // All three sizes are tested before any of these entries is examined. They are the limits the
  // push functions evict down to.
  if (s.pending_proposals.size() > kMaxPendingProposals || s.suppressions.size() > kMaxSuppressions ||
      s.undo_records.size() > kMaxUndoRecords) {
    return fail("MEMORY_LEARNING_TOO_LARGE");
  }
  // Ids and item keys are tracked apart: two proposals may share neither. pushPendingProposal
  // keeps both rules by removing entries that match on either one.
  std::set<std::string_view> ids;
  std::set<std::string_view> item_keys;
  for (const memoryPendingProposal& p : s.pending_proposals) {
    MOLVEK_RETURN_IF_ERROR(validate(p));
    if (!ids.insert(p.proposal.proposal_id).second) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
    if (!item_keys.insert(p.proposal.item.semantic_key).second) return fail("MEMORY_LEARNING_DUPLICATE_SEMANTIC_KEY");
  }
  for (const memoryProposalSuppression& sup : s.suppressions) MOLVEK_RETURN_IF_ERROR(validate(sup));
  // Undo records are told apart by write_id alone; several may name the same item or proposal.
  std::set<std::string_view> writes;
  for (const memoryProposalUndoRecord& u : s.undo_records) {
    MOLVEK_RETURN_IF_ERROR(validate(u));
    if (!writes.insert(u.write_id).second) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  }
  return base::OkStatus();
}

base::Status validate(const memoryProposal& p) {
  if (!validUUID(p.proposal_id)) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  if (p.task_id.empty() || p.task_id.size() > 256) return fail("MEMORY_LEARNING_INVALID_TASK");
  // Takes the stored form of a key, so a manual key passes this check.
  MOLVEK_RETURN_IF_ERROR(validateStoredSemanticKey(p.item.semantic_key));
  MOLVEK_RETURN_IF_ERROR(validateLearningText(p.item.statement, kMaxStatementUTF16));
  if (p.existing) {
    if (!validUUID(p.existing->item_id)) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
    // The statement of the stored item it would change, which the owner may have written long.
    MOLVEK_RETURN_IF_ERROR(validateLearningText(p.existing->statement, kMaxStoredTextUTF16));
  }
  // Size, members and order must all match the list for the kind, so a proposal cannot offer a
  // choice that belongs to the other kind.
  if (p.choices != choicesFor(p.kind)) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  if (p.kind == proposalKind::kClarify && (p.op != proposalOp::kUpdate || !p.existing)) {
    return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  }
  // An add must not name an existing item; an update and a forget must. A forget is further
  // limited to the confirm kind, whose answers are accept and reject.
  const bool op_ok = p.op == proposalOp::kForget   ? p.kind == proposalKind::kConfirm && p.existing.has_value()
                     : p.op == proposalOp::kUpdate ? p.existing.has_value()
                                                   : !p.existing.has_value();
  if (!op_ok) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  // The first test has to stay ahead of the sum in the last one. The expiry lies after creation by
  // at most the full lifetime: created at 1,000,000, a proposal may expire from 1,000,001 to
  // 605,800,000.
  if (p.created_at_ms > kMaxProposalCreatedMS || p.expires_at_ms <= p.created_at_ms ||
      p.expires_at_ms > p.created_at_ms + kProposalTTLMS) {
    return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  }
  // An absent or empty locale passes; only its length is limited.
  if (p.locale && base::RuneCount(*p.locale) > 35) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  return base::OkStatus();
}

base::Status validate(const memoryPendingProposal& p) {
  // An absent version is allowed. A present one must be exactly 64 hex digits, in either case, so
  // anything that compares it has to allow for both.
  if (p.expected_item_version) {
    const std::string& v = *p.expected_item_version;
    const bool hex = v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!hex) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  }
  MOLVEK_RETURN_IF_ERROR(validate(p.proposal));
  MOLVEK_RETURN_IF_ERROR(validate(p.candidate));
  // Each half is valid on its own by now; this ties them together, so the candidate kept beside a
  // proposal is about the same key.
  if (p.proposal.item.semantic_key != p.candidate.semantic_key) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  return base::OkStatus();
}

base::Status validate(const memoryProposalSuppression& s) {
  MOLVEK_RETURN_IF_ERROR(validateStoredSemanticKey(s.semantic_key));
  // The digest is treated as opaque text of 1 to 64 characters, with no test of its alphabet.
  if (!boundedChars(s.value_digest, 64)) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  return base::OkStatus();
}

base::Status validate(const memoryProposalUndoRecord& u) {
  if (!validUUID(u.write_id) || !validUUID(u.proposal_id) || !validUUID(u.item_id)) {
    return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  }
  if (!boundedChars(u.version, 128)) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  // An add had no earlier item, so it must not carry one. An update must carry the item as it was,
  // valid as a stored item and with the id the record names; otherwise it could describe putting
  // back a different item.
  if (u.op == writeOp::kAdd) {
    if (u.pre_image) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  } else {
    if (!u.pre_image) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
    MOLVEK_RETURN_IF_ERROR(validate(*u.pre_image));
    if (u.pre_image->id != u.item_id) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  }
  return base::OkStatus();
}

base::Status validate(const memoryLearningCaptureRequest& r) {
  MOLVEK_RETURN_IF_ERROR(commonStart(r.schema_version, r.scope_binding));
  if (r.task_id.empty() || r.task_id.size() > 256) return fail("MEMORY_LEARNING_INVALID_TASK");
  MOLVEK_RETURN_IF_ERROR(validateProjectKeys(r.current_project_keys));
  if (r.learning_mode) {
    // Trimming lets a blank mode pass like an absent one: " auto " passes, "Auto" does not. Code
    // that uses the field later has to trim it as well.
    const std::string_view mode = jsTrim(*r.learning_mode);
    if (!mode.empty() && mode != "auto" && mode != "confirm") return fail("MEMORY_LEARNING_INVALID_MODE");
  }
  if (r.transcript.size() > kMaxTranscriptMessages) return fail("MEMORY_LEARNING_TOO_LARGE");
  std::size_t total = 0;
  for (const learningTranscriptMessage& m : r.transcript) {
    // Stops once the earlier messages are over the limit, so later ones are not measured. The same
    // test after the loop is still needed for the last message: six messages of 8000 units fill
    // the limit exactly, and a seventh of one unit is caught there.
    if (total > kMaxTranscriptUTF16) return fail("MEMORY_LEARNING_TOO_LARGE");
    MOLVEK_RETURN_IF_ERROR(validateLearningText(m.content, kMaxMessageUTF16));
    total += utf16Len(m.content);
  }
  if (total > kMaxTranscriptUTF16) return fail("MEMORY_LEARNING_TOO_LARGE");
  return base::OkStatus();
}

base::Status validate(const memoryLearningStatusRequest& r) { return commonStart(r.schema_version, r.scope_binding); }

base::Status validate(const memoryLearningSuppressRequest& r) {
  MOLVEK_RETURN_IF_ERROR(commonStart(r.schema_version, r.scope_binding));
  if (r.semantic_keys.empty() || r.semantic_keys.size() > kMaxSuppressKeys) return fail("MEMORY_LEARNING_INVALID_REQUEST");
  // The strict rule applies, so a request cannot name a manual key.
  for (const std::string& k : r.semantic_keys) MOLVEK_RETURN_IF_ERROR(validateSemanticKey(k));
  return base::OkStatus();
}

base::Status validate(const memoryLearningMigrateRequest& r) {
  MOLVEK_RETURN_IF_ERROR(commonStart(r.schema_version, r.scope_binding));
  // Each file has the limit to itself, so the four may hold 192,000 units together. Empty files
  // pass.
  for (const std::string* f : {&r.legacy.user, &r.legacy.project, &r.legacy.feedback, &r.legacy.reference}) {
    MOLVEK_RETURN_IF_ERROR(validateLearningText(*f, kMaxLegacyFileUTF16));
  }
  return base::OkStatus();
}

base::Status validate(const migrateResult& r) {
  MOLVEK_RETURN_IF_ERROR(validateItemSet(r.plan.items));
  // Planned must equal the number of items, and total may exceed it by the entries left out. Total
  // 5 with 3 planned and 3 items passes, 0 with none passes, but 5 with none planned fails: a
  // non-empty source must yield an item.
  if (r.entries_total < r.entries_planned || r.entries_planned != r.plan.items.size() ||
      (r.entries_total != 0 && r.plan.items.empty())) {
    return fail("MEMORY_LEARNING_INVALID_MIGRATION");
  }
  return base::OkStatus();
}

base::Status validate(const learningModelRequest& r) {
  MOLVEK_RETURN_IF_ERROR(validateLearningText(r.prompt, kMaxPromptUTF16));
  // The field starts at 0, which is out of range, so a request must set it. An empty prompt
  // passes.
  if (r.max_tokens < 1 || r.max_tokens > kMaxModelTokens) return fail("MEMORY_LEARNING_INVALID_REQUEST");
  return base::OkStatus();
}

// Tests form only. Whether the answer is among the choices offered depends on the stored proposal,
// which this check does not see.
base::Status validate(const memoryProposalRespondRequest& r) {
  MOLVEK_RETURN_IF_ERROR(commonStart(r.schema_version, r.scope_binding));
  if (!validUUID(r.proposal_id)) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  return base::OkStatus();
}

base::Status validate(const memoryProposalUndoRequest& r) {
  MOLVEK_RETURN_IF_ERROR(commonStart(r.schema_version, r.scope_binding));
  if (!validUUID(r.proposal_id) || !validUUID(r.write_id)) return fail("MEMORY_LEARNING_INVALID_PROPOSAL");
  return base::OkStatus();
}

bool suppressionLapsed(const memoryProposalSuppression& s, std::uint64_t now_ms) { return now_ms >= s.until_ms; }

bool pendingProposalExpired(const memoryPendingProposal& p, std::uint64_t now_ms) {
  return now_ms >= p.proposal.expires_at_ms;
}

bool undoRecordExpired(const memoryProposalUndoRecord& u, std::uint64_t now_ms) {
  // The saturating sum keeps a creation time near the 64-bit limit from wrapping to an early end,
  // which would make a fresh record look expired.
  return now_ms >= satAddMS(u.created_at_ms, kUndoTTLMS);
}

bool implicitCandidateStale(const memoryCandidate& c, std::uint64_t now_ms) {
  if (c.signal_class != signalClass::kImplicit && c.signal_class != signalClass::kRecurrence) return false;
  // A last sighting later than now gives an age of 0 and so is not stale, where a plain unsigned
  // subtraction would give a huge age. Other signal classes returned above and do not age here.
  return satSubMS(now_ms, c.last_observed_at_ms) >= kImplicitCandidateTTLMS;
}

namespace {

// Removes the element that `before` orders first, the earliest in the list among equals,
// until the list holds at most max.
template <class T, class Before>
void evictDownTo(std::vector<T>& list, std::size_t max, Before before) {
  // A list above max has at least one element, so begin() + 1 is valid. The victim changes only on
  // a strict comparison, which keeps the earliest among equals. Erasing leaves the rest in order,
  // and after a push onto a full list one pass is enough.
  while (list.size() > max) {
    auto victim = list.begin();
    for (auto it = list.begin() + 1; it != list.end(); ++it) {
      if (before(*it, *victim)) victim = it;
    }
    list.erase(victim);
  }
}

}  // namespace

void pushPendingProposal(memoryCandidateStore& store, memoryPendingProposal p) {
  // May remove two entries, one matching by id and another by key. It must run before the move
  // below, because the predicate reads p.
  std::erase_if(store.pending_proposals, [&](const memoryPendingProposal& q) {
    return q.proposal.proposal_id == p.proposal.proposal_id ||
           q.proposal.item.semantic_key == p.proposal.item.semantic_key;
  });
  store.pending_proposals.push_back(std::move(p));
  // The new entry competes like the others: pushed onto 32 newer proposals, it is itself the
  // oldest and is removed at once. A caller cannot assume that it is in the store afterwards.
  evictDownTo(store.pending_proposals, kMaxPendingProposals,
              [](const memoryPendingProposal& a, const memoryPendingProposal& b) {
                if (a.proposal.created_at_ms != b.proposal.created_at_ms) {
                  return a.proposal.created_at_ms < b.proposal.created_at_ms;
                }
                return a.proposal.proposal_id < b.proposal.proposal_id;
              });
}

void pushUndoRecord(memoryCandidateStore& store, memoryProposalUndoRecord u) {
  // Replacement comes before eviction, so pushing a known write_id onto a full list replaces that
  // record and evicts none.
  std::erase_if(store.undo_records, [&](const memoryProposalUndoRecord& q) { return q.write_id == u.write_id; });
  store.undo_records.push_back(std::move(u));
  evictDownTo(store.undo_records, kMaxUndoRecords, [](const memoryProposalUndoRecord& a, const memoryProposalUndoRecord& b) {
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
    return a.write_id < b.write_id;
  });
}

void pushSuppression(memoryCandidateStore& store, std::string_view semantic_key, std::string_view value_digest,
                     std::uint64_t until_ms) {
  // The two views must not point into store.suppressions: erasing shifts and destroys its strings,
  // and the views are read again below to build the new entry.
  std::erase_if(store.suppressions, [&](const memoryProposalSuppression& s) {
    return s.semantic_key == semantic_key && s.value_digest == value_digest;
  });
  store.suppressions.push_back({std::string(semantic_key), std::string(value_digest), until_ms});
  // Ranks by end time, not by age, so a new entry that ends sooner than all of a full list is the
  // one dropped.
  evictDownTo(store.suppressions, kMaxSuppressions,
              [](const memoryProposalSuppression& a, const memoryProposalSuppression& b) { return a.until_ms < b.until_ms; });
}

}  // namespace molvek::memory
