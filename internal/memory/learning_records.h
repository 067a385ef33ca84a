// The records of memory learning: the candidate store of a scope with its candidates,
// pending proposals, suppressions and undo records, the memory items, the requests and
// results of the learning methods and the model requests, with the checks every writer
// applies before a record is stored, sent or trusted. Each check returns nothing or an error
// whose text is one code ("MEMORY_LEARNING_TOO_LARGE"), stopping at the first failure.
//
//   memoryCandidateStore store;
//   MOLVEK_RETURN_IF_ERROR(rsDecodeText(text, store));
//   MOLVEK_RETURN_IF_ERROR(validate(store));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/memory/learning_codec.h"

namespace molvek::memory {

// Enumerations: each enumerator's value is the index of its variant name.
enum class itemKind { kProfile, kPreference, kConstraint, kState, kReference };
// Recurrence and implicit are handled apart from the rest: they require the owner as source and go
// stale 30 days after the last sighting.
enum class signalClass { kCorrection, kExplicit, kDecision, kRecurrence, kImplicit };
// Used twice in a candidate: as its own source, which the signal rule reads, and as the source in
// its provenance.
enum class evidenceSource { kOwnerUser, kAssistant, kExternalContent, kAuthoritativeSource };
enum class temporalScope { kDurable, kTaskLocal, kProspective };
// For a state draft, explicit and short-term require stale_after_ms; the other two leave it
// optional. The finished candidate is not held to this.
enum class staleHint { kExplicit, kShortTerm, kOpenEnded, kUnknown };
enum class taskOutcome { kCompleted, kCancelled, kFailed };
enum class candidateLifecycle { kPending, kEligible };
enum class transcriptRole { kUser, kReferencedUser, kAssistant, kTool };
enum class modelPurpose { kExtract, kConsolidate };
enum class learningOrigin { kTool, kExtractor, kImplicitPromotion };
// Selects the exact choice list a proposal must carry: accept and reject for confirm, the other
// four for clarify.
enum class proposalKind { kConfirm, kClarify };
// Decides whether a proposal names an existing item: absent for add, required for update and
// forget.
enum class proposalOp { kAdd, kUpdate, kForget };
enum class proposalScope { kGlobal, kCurrentProject };
enum class proposalChoice { kAccept, kReject, kKeepExisting, kReplace, kAddSeparate, kSkip };
// Has no forget, so the undo check can treat everything but an add as an update with an earlier
// item to keep.
enum class writeOp { kAdd, kUpdate };

// An upper limit and not a fixed term: a proposal stores its own expiry, which may come sooner.
inline constexpr std::uint64_t kProposalTTLMS = 604'800'000;  // 7 days
// Added when an undo record is tested, not stored with it. Changing this value therefore also
// changes how long existing records last.
inline constexpr std::uint64_t kUndoTTLMS = 604'800'000;
// Counted from the last sighting and not the first, so each new observation that updates
// last_observed_at_ms restarts the term.
inline constexpr std::uint64_t kImplicitCandidateTTLMS = 2'592'000'000;  // 30 days
inline constexpr std::uint64_t kDayMS = 86'400'000;
// Keys are unique within a store, so this is also the largest number of distinct semantic keys
// among its candidates.
inline constexpr std::size_t kMaxCandidates = 128;
// Both the store check and pushPendingProposal read it. If it is lowered, a store saved with more
// proposals fails its check on loading, since eviction happens only on a push.
inline constexpr std::size_t kMaxPendingProposals = 32;
inline constexpr std::size_t kMaxSuppressions = 128;
inline constexpr std::size_t kMaxUndoRecords = 32;
// Limits learned items only; manual ones count toward kMaxStoredItems.
inline constexpr std::size_t kMaxItems = 64;
// Applies to the encoded set as a whole, on top of the limits on each text.
inline constexpr std::size_t kMaxSnapshotUTF16 = 60'000;
inline constexpr std::size_t kMaxValueUTF16 = 2000;
// Also limits the evidence quote of a draft and the statement a proposal puts forward.
inline constexpr std::size_t kMaxStatementUTF16 = 512;
// Stored items include those saved from the memory editor, bounded by its document limits.
inline constexpr std::size_t kMaxStoredItems = 128;
// Covers the value and statement of a stored item, and the existing statement quoted in a
// proposal, which must be able to hold what the item holds.
inline constexpr std::size_t kMaxStoredTextUTF16 = 64000;
inline constexpr std::size_t kMaxTranscriptMessages = 40;
inline constexpr std::size_t kMaxMessageUTF16 = 8000;
// Lower than the count and message limits multiplied, 40 × 8000 = 320,000, so a transcript of long
// messages meets this limit first: six full ones fill it.
inline constexpr std::size_t kMaxTranscriptUTF16 = 48'000;
// Per file, not for the four files together.
inline constexpr std::size_t kMaxLegacyFileUTF16 = 48'000;
inline constexpr std::size_t kMaxPromptUTF16 = 48'000;
inline constexpr std::uint32_t kMaxModelTokens = 4096;
// Equal to kMaxSuppressions but limits something else: the keys in one request, where the other
// limits the pairs of key and digest in a store.
inline constexpr std::size_t kMaxSuppressKeys = 128;

// Holds at most 8 keys of 1 to 128 bytes; an empty list is valid.
struct memoryApplicability {
  std::vector<std::string> project_keys;
};

struct learningProvenance {
  evidenceSource source = evidenceSource::kOwnerUser;
  // This list and the next take up to 16 entries each, of 1 to 256 bytes without NUL. Either may
  // be empty.
  std::vector<std::string> task_ids;
  std::vector<std::string> conversation_refs;
};

// A default-built item does not pass its check: both ids must be UUIDs and the key must not be
// empty.
struct memoryItem {
  std::string id;
  // Unique within an item set. May be a manual key, which candidates cannot have.
  std::string semantic_key;
  itemKind kind = itemKind::kProfile;
  std::string value;
  std::string statement;
  memoryApplicability applicability;
  // From 0 to 1 inclusive; NaN is refused.
  double confidence = 0;
  std::uint64_t observed_at_ms = 0;
  // Must not be earlier than observed_at_ms.
  std::uint64_t updated_at_ms = 0;
  // May be set only when kind is kState. Changing an item to another kind means clearing it too.
  std::optional<std::uint64_t> stale_after_ms;
  learningProvenance provenance;
  // Must be a UUID like id; no rule requires the two to differ or to match.
  std::string lineage_id;
};

struct memoryItemSnapshot {
  std::uint32_t schema_version = 1;
  std::vector<memoryItem> items;
};

// A fact gathered from one or more tasks, with the tasks and days it was seen. The key, value,
// statement, confidence, project keys and provenance follow the same rules as an item, with the
// tighter limits.
struct memoryCandidate {
  std::string candidate_id;
  std::string semantic_key;
  itemKind kind = itemKind::kProfile;
  std::string value;
  std::string statement;
  memoryApplicability applicability;
  signalClass signal_class = signalClass::kCorrection;
  // Must be kOwnerUser for implicit and recurrence signals. The check reads this field and not
  // provenance.source.
  evidenceSource source = evidenceSource::kOwnerUser;
  temporalScope temporal_scope = temporalScope::kDurable;
  staleHint stale_hint = staleHint::kExplicit;
  double confidence = 0;
  std::uint64_t first_observed_at_ms = 0;
  // Not before first_observed_at_ms. The 30-day staleness test measures from here.
  std::uint64_t last_observed_at_ms = 0;
  // From 1 to 16 ids, none empty and none repeated, so a task seen again must not be appended
  // twice.
  std::vector<std::string> observed_task_ids;
  // From 1 to 16 values in strictly rising order. Adding a day that is already the last one would
  // break the rule, so test before appending.
  std::vector<std::uint64_t> observed_days;
  std::optional<std::uint64_t> stale_after_ms;
  learningProvenance provenance;
  candidateLifecycle lifecycle = candidateLifecycle::kPending;
  learningOrigin origin = learningOrigin::kExtractor;
};

// A candidate before it has an identity or a history: no id, no observation times, tasks or days,
// and plain conversation references where the candidate has full provenance. Turning it into a
// candidate means supplying those.
struct memoryCandidateDraft {
  std::optional<std::string> evidence_quote;
  std::string semantic_key;
  itemKind kind = itemKind::kProfile;
  std::string value;
  std::string statement;
  memoryApplicability applicability;
  signalClass signal_class = signalClass::kCorrection;
  evidenceSource source = evidenceSource::kOwnerUser;
  temporalScope temporal_scope = temporalScope::kDurable;
  // Starts as kExplicit, so a state draft left at this default also needs stale_after_ms.
  staleHint stale_hint = staleHint::kExplicit;
  double confidence = 0;
  std::optional<std::uint64_t> stale_after_ms;
  std::vector<std::string> conversation_refs;
  learningOrigin origin = learningOrigin::kExtractor;
};

// No validate overload takes this wrapper; the draft overload takes its elements one at a time, so
// one bad draft need not condemn the others.
struct learningExtraction {
  std::vector<memoryCandidateDraft> candidates;
};

// Carries a scope of global or current project in place of the project key list an item has.
struct proposalItem {
  std::string semantic_key;
  itemKind kind = itemKind::kProfile;
  std::string statement;
  proposalScope scope = proposalScope::kGlobal;
};

// The stored item a proposal would change, by id and current statement. The statement has the
// large stored limit, unlike the one proposed beside it.
struct proposalExisting {
  std::string item_id;
  std::string statement;
};

// A question put to the owner. The check ties kind, op, existing and choices together, so changing
// one of them usually means changing others.
struct memoryProposal {
  std::string proposal_id;
  // From 1 to 256 bytes; a bad value has its own error code.
  std::string task_id;
  proposalKind kind = proposalKind::kConfirm;
  proposalOp op = proposalOp::kAdd;
  proposalItem item;
  // Present for update and forget, absent for add; clarify proposals always have it because they
  // must be updates.
  std::optional<proposalExisting> existing;
  // Must equal the list for kind, order included. Starts empty, which matches neither kind, so it
  // has to be filled.
  std::vector<proposalChoice> choices;
  std::uint64_t created_at_ms = 0;
  // The first instant at which the proposal no longer stands; later than created_at_ms by at most
  // kProposalTTLMS.
  std::uint64_t expires_at_ms = 0;
  std::uint64_t authorization_generation = 0;
  std::optional<std::string> locale;
};

// Keeps the proposal with the candidate behind it; both must have the same semantic key. A store
// holds at most one pending proposal per key.
struct memoryPendingProposal {
  // 64 hex digits when present.
  std::optional<std::string> expected_item_version;
  memoryProposal proposal;
  memoryCandidate candidate;
};

// Identified by key and digest together, so one key may have several entries for different values,
// each with its own end.
struct memoryProposalSuppression {
  std::string semantic_key;
  std::string value_digest;
  // The suppression no longer holds at this instant. It also ranks eviction: the smallest goes
  // first.
  std::uint64_t until_ms = 0;
};

// Ties a write to the proposal and item it came from. Told apart by write_id, and expired seven
// days after created_at_ms.
struct memoryProposalUndoRecord {
  std::string write_id;
  std::string proposal_id;
  std::string item_id;
  std::string version;
  writeOp op = writeOp::kAdd;
  std::uint64_t generation = 0;
  std::uint64_t created_at_ms = 0;
  // The item before the write: absent for an add, required for an update, where its id must equal
  // item_id. Checked by the stored rules, so a manual key or long text is accepted.
  std::optional<memoryItem> pre_image;
};

// All of one scope's learning state. Beyond the rules of each entry, candidate keys, proposal ids,
// proposal item keys and undo write ids must each be unique within their own list.
struct memoryCandidateStore {
  std::uint32_t schema_version = 1;
  // From 1 to 256 bytes. Starts empty, so a new store fails its check until this is set.
  std::string scope_binding;
  std::vector<memoryCandidate> candidates;
  std::vector<memoryPendingProposal> pending_proposals;
  std::vector<memoryProposalSuppression> suppressions;
  std::vector<memoryProposalUndoRecord> undo_records;
};

// A loaded store with the revision token to hand back on the next store.
struct candidateDocument {
  std::string revision;
  memoryCandidateStore store;
};

// Has the same write, item, version, op and generation fields as an undo record, without the
// earlier item, creation time or proposal id.
struct proposalCommittedWrite {
  std::string write_id;
  std::string item_id;
  std::string version;
  writeOp op = writeOp::kAdd;
  std::uint64_t generation = 0;
};

struct learningTranscriptMessage {
  transcriptRole role = transcriptRole::kUser;
  // Up to 8000 units; empty content passes and adds nothing to the transcript total.
  std::string content;
};

struct memoryLearningCaptureRequest {
  std::uint32_t schema_version = 1;
  std::string scope_binding;
  std::string task_id;
  taskOutcome outcome = taskOutcome::kCompleted;
  std::uint64_t observed_at_ms = 0;
  std::vector<std::string> current_project_keys;
  std::vector<learningTranscriptMessage> transcript;
  // After trimming, blank, "auto" or "confirm"; absent is valid as well.
  std::optional<std::string> learning_mode;
};

struct memoryLearningStatusRequest {
  std::uint32_t schema_version = 1;
  std::string scope_binding;
};

struct memoryLearningSuppressRequest {
  std::uint32_t schema_version = 1;
  std::string scope_binding;
  // From 1 to 128 keys in the strict form. A repeated key passes the check.
  std::vector<std::string> semantic_keys;
};

// The texts start empty, and empty passes, so a scope without one of these files needs no special
// marking.
struct legacyMemoryFiles {
  std::string user;
  std::string project;
  std::string feedback;
  std::string reference;
};

struct memoryLearningMigrateRequest {
  std::uint32_t schema_version = 1;
  std::string scope_binding;
  legacyMemoryFiles legacy;
  std::uint64_t now_ms = 0;
};

struct migrationWarning {
  // May be absent, for a warning that cannot be tied to a key.
  std::optional<std::string> semantic_key;
  std::string code;
  std::string detail;
};

// The items must pass validateItemSet as a whole when the result is checked; warnings are not
// examined.
struct migrationPlan {
  std::vector<memoryItem> items;
  std::vector<migrationWarning> warnings;
};

struct migrateResult {
  migrationPlan plan;
  // Counts the entries found, and may exceed entries_planned. If it is not 0 the plan must hold at
  // least one item.
  std::uint64_t entries_total = 0;
  std::uint64_t entries_planned = 0;
};

struct learningModelRequest {
  modelPurpose purpose = modelPurpose::kExtract;
  std::string prompt;
  // Must be set to 1 to 4096; the initial 0 fails the check.
  std::uint32_t max_tokens = 0;
};

struct learningModelResponse {
  std::string text;
};

struct memoryProposalRespondRequest {
  std::uint32_t schema_version = 1;
  std::string scope_binding;
  std::string proposal_id;
  // Starts as kAccept, so code that fills in this request by hand must set the real answer.
  proposalChoice answer = proposalChoice::kAccept;
  std::uint64_t authorization_generation = 0;
};

struct memoryProposalUndoRequest {
  std::uint32_t schema_version = 1;
  std::string scope_binding;
  std::string proposal_id;
  std::string write_id;
};

struct captureResult {
  std::uint64_t captured_candidates = 0;
  std::uint64_t eligible_candidates = 0;
  std::uint64_t rejected_candidates = 0;
  std::uint64_t expired_candidates = 0;
  std::uint64_t consolidations = 0;
  std::uint64_t promoted = 0;
  std::uint64_t noop = 0;
  std::uint64_t held = 0;
  std::uint64_t proposed = 0;
  // Optional, so that no commit stays distinct from a commit at generation 0.
  std::optional<std::uint64_t> committed_generation;
};

struct captureResponse {
  std::string outcome;
  std::optional<captureResult> result;
  std::optional<std::string> status;
  std::optional<std::string> task_id;
  std::vector<memoryProposal> proposals;
};

struct learningStatus {
  std::uint64_t pending = 0;
  std::uint64_t eligible = 0;
};

struct suppressResult {
  std::uint64_t suppressed = 0;
};

struct proposalListResult {
  std::vector<memoryProposal> proposals;
};

// Both commit fields may be absent, so a caller must test them before reading.
struct proposalRespondResult {
  std::string status;
  std::optional<std::uint64_t> committed_generation;
  std::optional<proposalCommittedWrite> committed_write;
};

struct proposalUndoResult {
  std::string status;
  std::optional<std::uint64_t> committed_generation;
};

// Shared rules.
base::Status validateLearningText(std::string_view text, std::size_t max_utf16);
base::Status validateSemanticKey(std::string_view key);
// The semantic-key rule, or the "manual:" key of an item saved from the memory editor.
bool isManualSemanticKey(std::string_view key);
// The looser of the two key rules, for keys that may belong to an item from the memory editor.
// Candidates, drafts and suppress requests use the strict one.
base::Status validateStoredSemanticKey(std::string_view key);
base::Status validateProjectKeys(const std::vector<std::string>& keys);
base::Status validateProvenance(const learningProvenance& p);
base::Status validateConfidence(double c);

base::Status validate(const memoryItem& item);
// Adds to the check of each item the rules that need the whole list: counts, unique keys and
// encoded size.
base::Status validateItemSet(const std::vector<memoryItem>& items);
// The UTF-16 length of the snapshot's encoding.
std::size_t encodedUTF16(const memoryItemSnapshot& s);
base::Status validate(const memoryCandidate& c);
base::Status validate(const memoryCandidateDraft& d);
// Runs the checks of everything the store holds, so its entries need no separate call.
base::Status validate(const memoryCandidateStore& s);
base::Status validate(const memoryProposal& p);
base::Status validate(const memoryPendingProposal& p);
base::Status validate(const memoryProposalSuppression& s);
base::Status validate(const memoryProposalUndoRecord& u);

base::Status validate(const memoryLearningCaptureRequest& r);
base::Status validate(const memoryLearningStatusRequest& r);
base::Status validate(const memoryLearningSuppressRequest& r);
base::Status validate(const memoryLearningMigrateRequest& r);
base::Status validate(const migrateResult& r);
base::Status validate(const learningModelRequest& r);
base::Status validate(const memoryProposalRespondRequest& r);
base::Status validate(const memoryProposalUndoRequest& r);

// Saturating millisecond arithmetic: a + b, capped at the largest unsigned 64-bit value.
constexpr std::uint64_t satAddMS(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above b, so the test itself cannot overflow. With a 10 below the
  // limit and b = 20, a is greater than the limit minus 20 and the result is capped.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// a - b, or 0 when b is later.
constexpr std::uint64_t satSubMS(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Expiry at now: each lapses once now reaches its end.
bool suppressionLapsed(const memoryProposalSuppression& s, std::uint64_t now_ms);
bool pendingProposalExpired(const memoryPendingProposal& p, std::uint64_t now_ms);
bool undoRecordExpired(const memoryProposalUndoRecord& u, std::uint64_t now_ms);
// An implicit or recurrence candidate last seen 30 days or more before now.
bool implicitCandidateStale(const memoryCandidate& c, std::uint64_t now_ms);

// Inserts with replacement (same proposal id or item semantic key) and eviction of the
// oldest by creation time, the smaller proposal id among equals, down to 32.
void pushPendingProposal(memoryCandidateStore& store, memoryPendingProposal p);
// Inserts with replacement (same write id) and eviction of the oldest by creation time, the
// smaller write id among equals, down to 32.
void pushUndoRecord(memoryCandidateStore& store, memoryProposalUndoRecord u);
// Inserts with replacement (same key and digest) and eviction of the one that lapses soonest,
// the first in list order among equals, down to 128.
void pushSuppression(memoryCandidateStore& store, std::string_view semantic_key, std::string_view value_digest,
                     std::uint64_t until_ms);

}  // namespace molvek::memory

// The names must stay in the order of the enumerators, as each value is an index into this list.
// Swapping two would give stored records another meaning without any compile error.
MOLVEK_RS_ENUM(itemKind, molvek::memory::kNoDefault, "profile", "preference", "constraint", "state", "reference");
MOLVEK_RS_ENUM(signalClass, molvek::memory::kNoDefault, "correction", "explicit", "decision", "recurrence", "implicit");
MOLVEK_RS_ENUM(evidenceSource, molvek::memory::kNoDefault, "owner_user", "assistant", "external_content",
               "authoritative_source");
MOLVEK_RS_ENUM(temporalScope, molvek::memory::kNoDefault, "durable", "task_local", "prospective");
MOLVEK_RS_ENUM(staleHint, molvek::memory::kNoDefault, "explicit", "short_term", "open_ended", "unknown");
MOLVEK_RS_ENUM(taskOutcome, molvek::memory::kNoDefault, "completed", "cancelled", "failed");
MOLVEK_RS_ENUM(candidateLifecycle, molvek::memory::kNoDefault, "pending", "eligible");
MOLVEK_RS_ENUM(transcriptRole, molvek::memory::kNoDefault, "user", "referenced_user", "assistant", "tool");
MOLVEK_RS_ENUM(modelPurpose, molvek::memory::kNoDefault, "extract", "consolidate");
// Here the second argument is an index where the other enums pass kNoDefault: 1 is "extractor",
// the same value the origin members start with. Keep it in step if names are inserted before it.
MOLVEK_RS_ENUM(learningOrigin, 1, "tool", "extractor", "implicit_promotion");
MOLVEK_RS_ENUM(proposalKind, molvek::memory::kNoDefault, "confirm", "clarify");
MOLVEK_RS_ENUM(proposalOp, molvek::memory::kNoDefault, "add", "update", "forget");
MOLVEK_RS_ENUM(proposalScope, molvek::memory::kNoDefault, "global", "current_project");
MOLVEK_RS_ENUM(proposalChoice, molvek::memory::kNoDefault, "accept", "reject", "keep_existing", "replace", "add_separate",
               "skip");
MOLVEK_RS_ENUM(writeOp, molvek::memory::kNoDefault, "add", "update");

// The strings are the names used in the encoded records. A member can be renamed freely as long as
// its string stays; changing a string breaks with records already stored.
MOLVEK_RS_RECORD(memoryApplicability, rsField("project_keys", &R::project_keys, kRsDefault));
MOLVEK_RS_RECORD(learningProvenance, rsField("source", &R::source), rsField("task_ids", &R::task_ids, kRsDefault),
                 rsField("conversation_refs", &R::conversation_refs, kRsDefault));
// This encoding is what encodedUTF16 measures, so a new field here uses up part of the 60,000
// units allowed for an item set.
MOLVEK_RS_RECORD(memoryItem, rsField("id", &R::id), rsField("semantic_key", &R::semantic_key), rsField("kind", &R::kind),
                 rsField("value", &R::value), rsField("statement", &R::statement),
                 rsField("applicability", &R::applicability), rsField("confidence", &R::confidence),
                 rsField("observed_at_ms", &R::observed_at_ms), rsField("updated_at_ms", &R::updated_at_ms),
                 rsField("stale_after_ms", &R::stale_after_ms), rsField("provenance", &R::provenance),
                 rsField("lineage_id", &R::lineage_id));
MOLVEK_RS_RECORD(memoryItemSnapshot, rsField("schema_version", &R::schema_version), rsField("items", &R::items));
// Of these fields only origin carries kRsDefault; stale_after_ms does not, although it is optional
// in the struct.
MOLVEK_RS_RECORD(memoryCandidate, rsField("candidate_id", &R::candidate_id), rsField("semantic_key", &R::semantic_key),
                 rsField("kind", &R::kind), rsField("value", &R::value), rsField("statement", &R::statement),
                 rsField("applicability", &R::applicability), rsField("signal_class", &R::signal_class),
                 rsField("source", &R::source), rsField("temporal_scope", &R::temporal_scope),
                 rsField("stale_hint", &R::stale_hint), rsField("confidence", &R::confidence),
                 rsField("first_observed_at_ms", &R::first_observed_at_ms),
                 rsField("last_observed_at_ms", &R::last_observed_at_ms),
                 rsField("observed_task_ids", &R::observed_task_ids), rsField("observed_days", &R::observed_days),
                 rsField("stale_after_ms", &R::stale_after_ms), rsField("provenance", &R::provenance),
                 rsField("lifecycle", &R::lifecycle), rsField("origin", &R::origin, kRsDefault));
MOLVEK_RS_RECORD(memoryCandidateDraft, rsField("evidence_quote", &R::evidence_quote, kRsDefault),
                 rsField("semantic_key", &R::semantic_key), rsField("kind", &R::kind), rsField("value", &R::value),
                 rsField("statement", &R::statement), rsField("applicability", &R::applicability),
                 rsField("signal_class", &R::signal_class), rsField("source", &R::source),
                 rsField("temporal_scope", &R::temporal_scope), rsField("stale_hint", &R::stale_hint),
                 rsField("confidence", &R::confidence), rsField("stale_after_ms", &R::stale_after_ms),
                 rsField("conversation_refs", &R::conversation_refs, kRsDefault),
                 rsField("origin", &R::origin, kRsDefault));
MOLVEK_RS_RECORD(learningExtraction, rsField("candidates", &R::candidates));
MOLVEK_RS_RECORD(proposalItem, rsField("semantic_key", &R::semantic_key), rsField("kind", &R::kind),
                 rsField("statement", &R::statement), rsField("scope", &R::scope));
MOLVEK_RS_RECORD(proposalExisting, rsField("item_id", &R::item_id), rsField("statement", &R::statement));
// The two optional fields, existing and locale, carry both kRsDefault and kRsSkip; every other
// field has neither.
MOLVEK_RS_RECORD(memoryProposal, rsField("proposal_id", &R::proposal_id), rsField("task_id", &R::task_id),
                 rsField("kind", &R::kind), rsField("op", &R::op), rsField("item", &R::item),
                 rsField("existing", &R::existing, kRsDefault | kRsSkip), rsField("choices", &R::choices),
                 rsField("created_at_ms", &R::created_at_ms), rsField("expires_at_ms", &R::expires_at_ms),
                 rsField("authorization_generation", &R::authorization_generation),
                 rsField("locale", &R::locale, kRsDefault | kRsSkip));
MOLVEK_RS_RECORD(memoryPendingProposal, rsField("expected_item_version", &R::expected_item_version, kRsDefault | kRsSkip),
                 rsField("proposal", &R::proposal), rsField("candidate", &R::candidate));
MOLVEK_RS_RECORD(memoryProposalSuppression, rsField("semantic_key", &R::semantic_key),
                 rsField("value_digest", &R::value_digest), rsField("until_ms", &R::until_ms));
MOLVEK_RS_RECORD(memoryProposalUndoRecord, rsField("write_id", &R::write_id), rsField("proposal_id", &R::proposal_id),
                 rsField("item_id", &R::item_id), rsField("version", &R::version), rsField("op", &R::op),
                 rsField("generation", &R::generation), rsField("created_at_ms", &R::created_at_ms),
                 rsField("pre_image", &R::pre_image, kRsDefault | kRsSkip));
// The version, scope and candidates are plain fields, while the other three lists carry
// kRsDefault. The struct starts these lists empty, which is a valid state for the store check.
MOLVEK_RS_RECORD(memoryCandidateStore, rsField("schema_version", &R::schema_version),
                 rsField("scope_binding", &R::scope_binding), rsField("candidates", &R::candidates),
                 rsField("pending_proposals", &R::pending_proposals, kRsDefault),
                 rsField("suppressions", &R::suppressions, kRsDefault),
                 rsField("undo_records", &R::undo_records, kRsDefault));
MOLVEK_RS_RECORD(proposalCommittedWrite, rsField("write_id", &R::write_id), rsField("item_id", &R::item_id),
                 rsField("version", &R::version), rsField("op", &R::op), rsField("generation", &R::generation));
MOLVEK_RS_RECORD(learningTranscriptMessage, rsField("role", &R::role), rsField("content", &R::content));
MOLVEK_RS_RECORD(memoryLearningCaptureRequest, rsField("schema_version", &R::schema_version),
                 rsField("scope_binding", &R::scope_binding), rsField("task_id", &R::task_id),
                 rsField("outcome", &R::outcome), rsField("observed_at_ms", &R::observed_at_ms),
                 rsField("current_project_keys", &R::current_project_keys, kRsDefault | kRsSkip),
                 rsField("transcript", &R::transcript), rsField("learning_mode", &R::learning_mode, kRsDefault | kRsSkip));
MOLVEK_RS_RECORD(memoryLearningStatusRequest, rsField("schema_version", &R::schema_version),
                 rsField("scope_binding", &R::scope_binding));
MOLVEK_RS_RECORD(memoryLearningSuppressRequest, rsField("schema_version", &R::schema_version),
                 rsField("scope_binding", &R::scope_binding), rsField("semantic_keys", &R::semantic_keys));
// All four texts carry kRsDefault, in line with empty text being valid for each of them.
MOLVEK_RS_RECORD(legacyMemoryFiles, rsField("user", &R::user, kRsDefault), rsField("project", &R::project, kRsDefault),
                 rsField("feedback", &R::feedback, kRsDefault), rsField("reference", &R::reference, kRsDefault));
MOLVEK_RS_RECORD(memoryLearningMigrateRequest, rsField("schema_version", &R::schema_version),
                 rsField("scope_binding", &R::scope_binding), rsField("legacy", &R::legacy),
                 rsField("now_ms", &R::now_ms));
MOLVEK_RS_RECORD(migrationWarning, rsField("semantic_key", &R::semantic_key), rsField("code", &R::code),
                 rsField("detail", &R::detail));
MOLVEK_RS_RECORD(migrationPlan, rsField("items", &R::items), rsField("warnings", &R::warnings));
MOLVEK_RS_RECORD(migrateResult, rsField("plan", &R::plan), rsField("entries_total", &R::entries_total),
                 rsField("entries_planned", &R::entries_planned));
MOLVEK_RS_RECORD(learningModelRequest, rsField("purpose", &R::purpose), rsField("prompt", &R::prompt),
                 rsField("max_tokens", &R::max_tokens));
MOLVEK_RS_RECORD(learningModelResponse, rsField("text", &R::text));
MOLVEK_RS_RECORD(memoryProposalRespondRequest, rsField("schema_version", &R::schema_version),
                 rsField("scope_binding", &R::scope_binding), rsField("proposal_id", &R::proposal_id),
                 rsField("answer", &R::answer), rsField("authorization_generation", &R::authorization_generation));
MOLVEK_RS_RECORD(memoryProposalUndoRequest, rsField("schema_version", &R::schema_version),
                 rsField("scope_binding", &R::scope_binding), rsField("proposal_id", &R::proposal_id),
                 rsField("write_id", &R::write_id));
// Among the counters only proposed carries kRsDefault.
MOLVEK_RS_RECORD(captureResult, rsField("captured_candidates", &R::captured_candidates),
                 rsField("eligible_candidates", &R::eligible_candidates),
                 rsField("rejected_candidates", &R::rejected_candidates),
                 rsField("expired_candidates", &R::expired_candidates), rsField("consolidations", &R::consolidations),
                 rsField("promoted", &R::promoted), rsField("noop", &R::noop), rsField("held", &R::held),
                 rsField("proposed", &R::proposed, kRsDefault), rsField("committed_generation", &R::committed_generation));
MOLVEK_RS_RECORD(captureResponse, rsField("outcome", &R::outcome), rsField("result", &R::result),
                 rsField("status", &R::status, kRsDefault | kRsSkip), rsField("task_id", &R::task_id, kRsDefault | kRsSkip),
                 rsField("proposals", &R::proposals, kRsDefault | kRsSkip));
MOLVEK_RS_RECORD(learningStatus, rsField("pending", &R::pending), rsField("eligible", &R::eligible));
MOLVEK_RS_RECORD(suppressResult, rsField("suppressed", &R::suppressed));
MOLVEK_RS_RECORD(proposalListResult, rsField("proposals", &R::proposals));
MOLVEK_RS_RECORD(proposalRespondResult, rsField("status", &R::status),
                 rsField("committed_generation", &R::committed_generation, kRsDefault | kRsSkip),
                 rsField("committed_write", &R::committed_write, kRsDefault | kRsSkip));
MOLVEK_RS_RECORD(proposalUndoResult, rsField("status", &R::status),
                 rsField("committed_generation", &R::committed_generation, kRsDefault | kRsSkip));
