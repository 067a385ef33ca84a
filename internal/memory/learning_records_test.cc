/*
 * Exercises the validation, expiry and eviction rules of the memory learning records. Most tests
 * take a record that passes validation, apply one edit to a copy and compare the resulting error
 * code, with an empty string standing for success. Where an edit breaks two rules at once, the
 * expected code pins which check answers first. The time rules are tried on both sides of their
 * boundaries, including the top of the 64-bit range. The last test builds up one store through
 * successive pushes, so its steps depend on the order in which they run.
 */
#include "internal/memory/learning_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "internal/memory/sync_records.h"

namespace molvek::memory {
namespace {

// Three different well-formed ids, so a row can tell an id that belongs to something else from
// text that is not an id at all.
constexpr std::string_view kU1 = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kU2 = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kU3 = "33333333-3333-4333-8333-333333333333";

// Folds a status into a string so that success and failure go through the same EXPECT_EQ, and a
// mismatch prints the code that came back.
std::string codeOfStatus(const base::Status& st) { return st ? "" : codeOf(st.error()); }

// Both timestamps are 10, which is accepted, so lowering updated_at_ms to 9 is enough to break
// their order. The kind is a preference, which may not carry a stale time; rows that need one
// switch to kState.
memoryItem validItem() {
  memoryItem i;
  i.id = kU1;
  i.lineage_id = kU2;
  i.semantic_key = "editor";
  i.kind = itemKind::kPreference;
  i.value = "vim";
  i.statement = "Uses vim.";
  i.confidence = 0.9;
  i.observed_at_ms = 10;
  i.updated_at_ms = 10;
  return i;
}

// Holds one task and one day, the least evidence that passes: clearing either list makes the
// candidate invalid. The semantic key equals the one in validProposal, because a pending proposal
// refuses a candidate whose key differs from its proposal's.
memoryCandidate validCandidate() {
  memoryCandidate c;
  c.candidate_id = kU1;
  c.semantic_key = "editor";
  c.value = "vim";
  c.statement = "Uses vim.";
  c.confidence = 1;
  c.observed_task_ids = {"t1"};
  c.observed_days = {3};
  return c;
}

// Leaves op at its default and existing unset. That default acts as an add: setting existing
// without changing op is refused.
memoryProposal validProposal() {
  memoryProposal p;
  p.proposal_id = kU2;
  p.task_id = "t1";
  p.item.semantic_key = "editor";
  p.item.statement = "Uses vim.";
  p.choices = {proposalChoice::kAccept, proposalChoice::kReject};
  p.created_at_ms = 100;
  // This is the latest expiry accepted for a creation time of 100; one millisecond more is
  // refused.
  p.expires_at_ms = 100 + kProposalTTLMS;
  return p;
}

// One edit and the code it must lead to. The edit is given a copy of the base, so rows do not
// affect one another and can be added or reordered freely.
template <class T>
struct Row {
  std::string name;
  std::function<void(T&)> change;
  std::string want;  // "" for success
};

// Validates the untouched base first, since a base that already failed would make every expected
// error meaningless. A failed ASSERT leaves only this helper, so the calling test still goes on to
// its later tables. Callers that pass the base as a braced list must name T, because it cannot be
// deduced from one.
template <class T>
void runRows(const T& base, const std::vector<Row<T>>& rows) {
  ASSERT_EQ(codeOfStatus(validate(base)), "");
  for (const Row<T>& r : rows) {
    T v = base;
    r.change(v);
    EXPECT_EQ(codeOfStatus(validate(v)), r.want) << r.name;
  }
}

TEST(LearningRecordsTest, SharedRules) {
  EXPECT_EQ(codeOfStatus(validateLearningText(std::string(2000, 'a'), 2000)), "");
  EXPECT_EQ(codeOfStatus(validateLearningText(std::string(2001, 'a'), 2000)), "MEMORY_LEARNING_TOO_LARGE");
  // Each of these characters takes four bytes in UTF-8 but two units in UTF-16. A thousand of them
  // are 4000 bytes yet exactly 2000 units, so they fit, and a single added letter makes 2001. A
  // limit counted in bytes would refuse the first string.
  std::string astral;
  for (int i = 0; i < 1000; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_EQ(codeOfStatus(validateLearningText(astral, 2000)), "");
  EXPECT_EQ(codeOfStatus(validateLearningText(astral + "a", 2000)), "MEMORY_LEARNING_TOO_LARGE");
  // The explicit length keeps the NUL in the string; built from the literal alone it would end
  // after "a". Three units are far below 512, so the NUL itself causes the refusal, which shares
  // its code with oversized text.
  EXPECT_EQ(codeOfStatus(validateLearningText(std::string("a\0b", 3), 512)), "MEMORY_LEARNING_TOO_LARGE");
  EXPECT_EQ(codeOfStatus(validateLearningText(std::string(2000, '\xFF'), 2000)), "");  // one unit per bad byte

  // Covers both ends of the accepted length, 1 and 128, along with a digit and an underscore.
  for (std::string k : {std::string("a"), std::string("x_1"), std::string(128, 'k')}) {
    EXPECT_EQ(codeOfStatus(validateSemanticKey(k)), "") << k;
  }
  // Each key breaks one rule: empty, upper case, a hyphen, 129 characters, a letter outside ASCII,
  // and a trailing NUL kept by the explicit length.
  for (std::string k : {std::string(""), std::string("A"), std::string("a-b"), std::string(129, 'k'),
                        std::string("\xC3\xA9"), std::string("a\0", 2)}) {
    EXPECT_EQ(codeOfStatus(validateSemanticKey(k)), "MEMORY_LEARNING_INVALID_SEMANTIC_KEY") << k;
  }

  // Nine keys are too many and the first is also empty, so the size code shows that the count is
  // checked before the entries. Dropping the last leaves eight, a permitted count, and the empty
  // key at the front is then reported.
  std::vector<std::string> nine(9, "p");
  nine[0] = "";
  EXPECT_EQ(codeOfStatus(validateProjectKeys(nine)), "MEMORY_LEARNING_TOO_LARGE");
  nine.pop_back();
  EXPECT_EQ(codeOfStatus(validateProjectKeys(nine)), "MEMORY_LEARNING_INVALID_ITEM");
  EXPECT_EQ(codeOfStatus(validateProjectKeys({std::string(128, 'p')})), "");
  EXPECT_EQ(codeOfStatus(validateProjectKeys({std::string(129, 'p')})), "MEMORY_LEARNING_INVALID_ITEM");

  // Again two faults at once: 17 references and an empty task id. The reference count is what gets
  // reported.
  learningProvenance prov;
  prov.conversation_refs.assign(17, "r");
  prov.task_ids = {""};
  EXPECT_EQ(codeOfStatus(validateProvenance(prov)), "MEMORY_LEARNING_TOO_LARGE");
  prov.conversation_refs = {std::string(257, 'r')};
  EXPECT_EQ(codeOfStatus(validateProvenance(prov)), "MEMORY_LEARNING_INVALID_ITEM");

  for (double c : {0.0, 1.0, 0.5}) EXPECT_EQ(codeOfStatus(validateConfidence(c)), "");
  // NaN compares false with everything, so a check written as "below 0 or above 1" would let it
  // through. Keep this case when changing the range test.
  for (double c : {-0.0001, 1.0001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(codeOfStatus(validateConfidence(c)), "MEMORY_LEARNING_INVALID_CONFIDENCE");
  }
}

TEST(LearningRecordsTest, ItemAndItemSet) {
  // Rows with two faults fix the order of checks: id before key, text length before confidence,
  // confidence before project keys. A manual key needs exactly 24 lower-case hex digits after its
  // prefix, so 23 digits or upper-case letters fail. A stale time of 5 passes on a state even
  // though the item was observed at 10, so the two are not compared.
  runRows<memoryItem>(validItem(), {
      {"id", [](auto& i) { i.id = "x"; }, "MEMORY_LEARNING_INVALID_ITEM"},
      {"lineage", [](auto& i) { i.lineage_id = ""; }, "MEMORY_LEARNING_INVALID_ITEM"},
      {"id before key", [](auto& i) { i.id = "x"; i.semantic_key = "A"; }, "MEMORY_LEARNING_INVALID_ITEM"},
      {"key", [](auto& i) { i.semantic_key = "A"; }, "MEMORY_LEARNING_INVALID_SEMANTIC_KEY"},
      // The memory editor's keys and paragraphs are read as they are.
      {"manual key", [](auto& i) { i.semantic_key = "manual:0123456789abcdef01234567"; }, ""},
      {"manual key too short", [](auto& i) { i.semantic_key = "manual:0123456789abcdef0123456"; },
       "MEMORY_LEARNING_INVALID_SEMANTIC_KEY"},
      {"manual key upper", [](auto& i) { i.semantic_key = "manual:0123456789ABCDEF01234567"; },
       "MEMORY_LEARNING_INVALID_SEMANTIC_KEY"},
      {"long paragraph", [](auto& i) { i.statement = i.value = std::string(64000, 's'); }, ""},
      {"NUL statement", [](auto& i) { i.statement = std::string("a\0", 2); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"value", [](auto& i) { i.value = std::string(64001, 'v'); i.confidence = 2; }, "MEMORY_LEARNING_TOO_LARGE"},
      {"confidence", [](auto& i) { i.confidence = 2; i.applicability.project_keys = {""}; },
       "MEMORY_LEARNING_INVALID_CONFIDENCE"},
      {"projects", [](auto& i) { i.applicability.project_keys = {""}; }, "MEMORY_LEARNING_INVALID_ITEM"},
      {"stale on preference", [](auto& i) { i.stale_after_ms = 5; }, "MEMORY_LEARNING_INVALID_ITEM"},
      {"stale on state", [](auto& i) { i.stale_after_ms = 5; i.kind = itemKind::kState; }, ""},
      {"updated before observed", [](auto& i) { i.updated_at_ms = 9; }, "MEMORY_LEARNING_INVALID_ITEM"},
  });

  // All 65 share one key and the first has a bad id, yet the size code comes back: the count is
  // taken before items are checked or compared.
  std::vector<memoryItem> items(65, validItem());
  items[0].id = "bad";
  EXPECT_EQ(codeOfStatus(validateItemSet(items)), "MEMORY_LEARNING_TOO_LARGE");
  // With the bad id repaired, two identical items remain, and their shared key is the only fault
  // left.
  items.resize(2);
  items[0] = validItem();
  EXPECT_EQ(codeOfStatus(validateItemSet(items)), "MEMORY_LEARNING_DUPLICATE_SEMANTIC_KEY");
  items[1].semantic_key = "other";
  EXPECT_EQ(codeOfStatus(validateItemSet(items)), "");
  // 64 learned items beside 64 the owner wrote; one more of either kind is too many.
  items.assign(128, validItem());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The first 64 keys are k0 to k63. The others pad the index with zeros to 24 digits, so 64
    // becomes 22 zeros and "64"; decimal digits are also valid lower-case hex.
    items[i].semantic_key = i < 64 ? "k" + std::to_string(i) : "manual:" + std::string(24 - std::to_string(i).size(), '0') + std::to_string(i);
    // One-character texts keep the encoded snapshot small, so the counts decide the result and not
    // the size.
    items[i].statement = items[i].value = "s";
  }
  EXPECT_EQ(codeOfStatus(validateItemSet(items)), "");
  // Making k0 a manual key gives 63 learned and 65 manual items. The extra learned item added next
  // brings the learned side back to 64, so the manual side is the one over its limit.
  items[0].semantic_key = "manual:" + std::string(24, 'f');
  items.push_back(items[1]);
  items.back().semantic_key = "extra";
  EXPECT_EQ(codeOfStatus(validateItemSet(items)), "MEMORY_LEARNING_TOO_LARGE");
  items.pop_back();
  items[0].semantic_key = "k0";
  // Now 65 items are learned and 63 are manual. The total is still 128, which shows that unused
  // room on one side cannot be used by the other.
  items[64].semantic_key = "k64";
  EXPECT_EQ(codeOfStatus(validateItemSet(items)), "MEMORY_LEARNING_TOO_LARGE");

  // Individually valid items whose snapshot passes 60,000 units.
  std::vector<memoryItem> big;
  // The values alone come to 31 times 2000, or 62,000 units, while 31 items are well within the
  // count limit.
  for (int i = 0; i < 31; ++i) {
    memoryItem it = validItem();
    it.semantic_key = "k" + std::to_string(i);
    it.value = std::string(2000, 'v');
    big.push_back(it);
  }
  // Measuring the snapshot directly shows that the refusal which follows comes from its encoded
  // size.
  memoryItemSnapshot snap{1, big};
  EXPECT_GT(encodedUTF16(snap), kMaxSnapshotUTF16);
  EXPECT_EQ(codeOfStatus(validateItemSet(big)), "MEMORY_LEARNING_TOO_LARGE");
  // Twenty-five items carry 50,000 units of values, leaving enough room for the other fields and
  // the encoding around them.
  big.resize(25);
  EXPECT_EQ(codeOfStatus(validateItemSet(big)), "");
}

TEST(LearningRecordsTest, CandidateAndDraft) {
  // Observed days must rise strictly: 3, 4 passes, while 3, 3 and 4, 3 do not. Task ids must be
  // present, non-empty and distinct.
  runRows<memoryCandidate>(validCandidate(), {
      {"id", [](auto& c) { c.candidate_id = "x"; }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"key", [](auto& c) { c.semantic_key = "a-b"; }, "MEMORY_LEARNING_INVALID_SEMANTIC_KEY"},
      {"provenance", [](auto& c) { c.provenance.task_ids.assign(17, "t"); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"stale", [](auto& c) { c.stale_after_ms = 1; }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"last before first", [](auto& c) { c.first_observed_at_ms = 2; c.last_observed_at_ms = 1; },
       "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"no tasks", [](auto& c) { c.observed_task_ids.clear(); }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"17 tasks", [](auto& c) {
         // The base already holds t1. Without this clear the loop would repeat it, and the row
         // could fail for the repetition instead of the count.
         c.observed_task_ids.clear();
         for (int i = 0; i < 17; ++i) c.observed_task_ids.push_back("t" + std::to_string(i));
       }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"repeated task", [](auto& c) { c.observed_task_ids = {"t", "t"}; }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"empty task", [](auto& c) { c.observed_task_ids = {""}; }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"days 3 3", [](auto& c) { c.observed_days = {3, 3}; }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"days 4 3", [](auto& c) { c.observed_days = {4, 3}; }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"days 3 4", [](auto& c) { c.observed_days = {3, 4}; }, ""},
      {"no days", [](auto& c) { c.observed_days.clear(); }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"recurrence from assistant", [](auto& c) {
         // The source matters only together with the signal class: a recurrence may not come from
         // the assistant, while an explicit signal from the same source passes in the next row.
         c.signal_class = signalClass::kRecurrence;
         c.source = evidenceSource::kAssistant;
       }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"explicit from assistant", [](auto& c) { c.signal_class = signalClass::kExplicit; c.source = evidenceSource::kAssistant; }, ""},
  });

  memoryCandidateDraft d;
  d.semantic_key = "editor";
  d.value = "vim";
  d.statement = "Uses vim.";
  d.confidence = 0.5;
  // Seventeen references give the draft's own code here, whereas a candidate with 17 provenance
  // task ids gives the size code. For a state, the explicit hint needs a stale time, while the
  // open-ended hint passes without one. The first row has a bad confidence too, so the key is
  // checked earlier.
  runRows<memoryCandidateDraft>(d, {
      {"key", [](auto& x) { x.semantic_key = ""; x.confidence = 3; }, "MEMORY_LEARNING_INVALID_SEMANTIC_KEY"},
      {"quote", [](auto& x) { x.evidence_quote = std::string(513, 'q'); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"refs", [](auto& x) { x.conversation_refs.assign(17, "r"); }, "MEMORY_LEARNING_INVALID_DRAFT"},
      {"empty ref", [](auto& x) { x.conversation_refs = {""}; }, "MEMORY_LEARNING_INVALID_DRAFT"},
      {"stale on preference", [](auto& x) { x.stale_after_ms = 1; }, "MEMORY_LEARNING_INVALID_DRAFT"},
      {"state explicit without stale", [](auto& x) { x.kind = itemKind::kState; x.stale_hint = staleHint::kExplicit; },
       "MEMORY_LEARNING_INVALID_DRAFT"},
      {"state short term", [](auto& x) { x.kind = itemKind::kState; x.stale_hint = staleHint::kShortTerm; x.stale_after_ms = 9; }, ""},
      {"state open ended", [](auto& x) { x.kind = itemKind::kState; x.stale_hint = staleHint::kOpenEnded; }, ""},
  });
  // The JSON leaves out the origin and the evidence quote. Decoding must still succeed, with the
  // extractor as origin and no quote set.
  memoryCandidateDraft read;
  ASSERT_TRUE(rsDecodeText(R"({"semantic_key":"k","kind":"state","value":"v","statement":"s",)"
                           R"("applicability":{},"signal_class":"explicit","source":"owner_user",)"
                           R"("temporal_scope":"durable","stale_hint":"unknown","confidence":1})",
                           read)
                  .has_value());
  EXPECT_EQ(read.origin, learningOrigin::kExtractor);
  EXPECT_FALSE(read.evidence_quote.has_value());
}

TEST(LearningRecordsTest, ProposalsSuppressionsUndo) {
  memoryProposal p = validProposal();
  // Expiry must fall after creation and at most kProposalTTLMS later. With creation at UINT64_MAX
  // - kProposalTTLMS, expiry at UINT64_MAX is exactly the full span and passes. Creation one
  // millisecond later is refused although the span is shorter, because creation plus the full span
  // no longer fits in 64 bits. The 35-character locale is 36 bytes long, so its limit is not
  // counted in bytes.
  runRows<memoryProposal>(p, {
      {"id", [](auto& x) { x.proposal_id = ""; x.task_id = ""; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"task", [](auto& x) { x.task_id = std::string(257, 't'); }, "MEMORY_LEARNING_INVALID_TASK"},
      {"key", [](auto& x) { x.item.semantic_key = "K"; }, "MEMORY_LEARNING_INVALID_SEMANTIC_KEY"},
      {"existing id", [](auto& x) { x.op = proposalOp::kUpdate; x.existing = proposalExisting{"x", "s"}; },
       "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"existing statement", [](auto& x) { x.op = proposalOp::kUpdate; x.existing = proposalExisting{std::string(kU3), std::string(64001, 's')}; },
       "MEMORY_LEARNING_TOO_LARGE"},
      {"choices order", [](auto& x) { x.choices = {proposalChoice::kReject, proposalChoice::kAccept}; },
       "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"clarify add", [](auto& x) {
         // The list of choices is right for a clarification, but op is still an add with nothing
         // existing. The next row keeps the same list and passes once it is an update with an
         // existing item.
         x.kind = proposalKind::kClarify;
         x.choices = {proposalChoice::kKeepExisting, proposalChoice::kReplace, proposalChoice::kAddSeparate, proposalChoice::kSkip};
       }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"clarify update", [](auto& x) {
         x.kind = proposalKind::kClarify;
         x.op = proposalOp::kUpdate;
         x.existing = proposalExisting{std::string(kU3), "old"};
         x.choices = {proposalChoice::kKeepExisting, proposalChoice::kReplace, proposalChoice::kAddSeparate, proposalChoice::kSkip};
       }, ""},
      {"forget without existing", [](auto& x) { x.op = proposalOp::kForget; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"forget", [](auto& x) { x.op = proposalOp::kForget; x.existing = proposalExisting{std::string(kU3), "old"}; }, ""},
      {"add with existing", [](auto& x) { x.existing = proposalExisting{std::string(kU3), "old"}; },
       "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"expires at creation", [](auto& x) { x.expires_at_ms = x.created_at_ms; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"expires one past", [](auto& x) { x.expires_at_ms = x.created_at_ms + kProposalTTLMS + 1; },
       "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"expires one after", [](auto& x) { x.expires_at_ms = x.created_at_ms + 1; }, ""},
      {"created at the edge", [](auto& x) { x.created_at_ms = UINT64_MAX - kProposalTTLMS; x.expires_at_ms = UINT64_MAX; }, ""},
      {"created past the edge", [](auto& x) { x.created_at_ms = UINT64_MAX - kProposalTTLMS + 1; x.expires_at_ms = UINT64_MAX; },
       "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"locale 35", [](auto& x) { x.locale = std::string(34, 'l') + "\xC3\xA9"; }, ""},
      {"locale 36", [](auto& x) { x.locale = std::string(36, 'l'); }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"locale empty", [](auto& x) { x.locale = ""; }, ""},
  });

  // Both fixtures use the key "editor", as a pending proposal requires. The expected version may
  // be absent; when given it must be 64 hex digits, in either case.
  memoryPendingProposal pp{std::nullopt, validProposal(), validCandidate()};
  runRows<memoryPendingProposal>(pp, {
      {"version short", [](auto& x) { x.expected_item_version = std::string(63, 'a'); }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"version hex", [](auto& x) { x.expected_item_version = std::string(32, 'A') + std::string(32, 'f'); }, ""},
      {"version non-hex", [](auto& x) { x.expected_item_version = std::string(63, 'a') + "g"; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"candidate", [](auto& x) { x.candidate.observed_days.clear(); }, "MEMORY_LEARNING_INVALID_CANDIDATE"},
      {"keys differ", [](auto& x) { x.candidate.semantic_key = "other"; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
  });

  // The first row also empties the digest, so the key is checked before it. A digest may be
  // neither empty nor 65 characters long, nor contain a NUL.
  runRows<memoryProposalSuppression>({"editor", "0123456789abcdef", 5}, {
      {"key", [](auto& x) { x.semantic_key = "E"; x.value_digest = ""; }, "MEMORY_LEARNING_INVALID_SEMANTIC_KEY"},
      {"empty digest", [](auto& x) { x.value_digest = ""; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"65 digest", [](auto& x) { x.value_digest = std::string(65, 'a'); }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"NUL digest", [](auto& x) { x.value_digest = std::string("a\0", 2); }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
  });

  memoryProposalUndoRecord u{std::string(kU1), std::string(kU2), std::string(kU3), "v1", writeOp::kAdd, 1, 2, std::nullopt};
  memoryItem pre = validItem();
  // Matches the third id in the undo record. A pre-image with a different id is refused as
  // belonging to another item.
  pre.id = kU3;
  // An add has nothing to restore and must not carry a pre-image, while an update must have one.
  runRows<memoryProposalUndoRecord>(u, {
      {"write id", [](auto& x) { x.write_id = "w"; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"version", [](auto& x) { x.version = std::string(129, 'v'); }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"add with pre-image", [&](auto& x) { x.pre_image = pre; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"update without", [](auto& x) { x.op = writeOp::kUpdate; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"update", [&](auto& x) { x.op = writeOp::kUpdate; x.pre_image = pre; }, ""},
      {"bad pre-image", [&](auto& x) {
         x.op = writeOp::kUpdate;
         x.pre_image = pre;
         // This confidence and the foreign id below are both wrong. The confidence code shows that
         // the pre-image is validated as an item before its id is compared with the record.
         x.pre_image->confidence = -1;
         x.pre_image->id = kU1;
       }, "MEMORY_LEARNING_INVALID_CONFIDENCE"},
      {"pre-image of another", [&](auto& x) { x.op = writeOp::kUpdate; x.pre_image = pre; x.pre_image->id = kU1; },
       "MEMORY_LEARNING_INVALID_PROPOSAL"},
  });
}

TEST(LearningRecordsTest, StoreInOrder) {
  memoryCandidateStore s;
  s.scope_binding = "scope";
  s.candidates = {validCandidate()};
  // Differs from the stored candidate only in its key, so a second pending proposal can be built
  // without also repeating the first one's key.
  memoryCandidate c2 = validCandidate();
  c2.semantic_key = "shell";
  // The oversized lists of candidates, pending proposals and undo records hold identical entries,
  // yet they give the size code, so counts come before the search for repeats. Version is likewise
  // checked before scope.
  runRows<memoryCandidateStore>(s, {
      {"version", [](auto& x) { x.schema_version = 2; x.scope_binding = ""; }, "MEMORY_LEARNING_PROTOCOL_MISMATCH"},
      {"scope", [](auto& x) { x.scope_binding = std::string(257, 's'); }, "MEMORY_LEARNING_INVALID_SCOPE"},
      {"129 candidates", [](auto& x) { x.candidates.assign(129, memoryCandidate{}); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"bad candidate", [](auto& x) { x.candidates[0].confidence = 7; }, "MEMORY_LEARNING_INVALID_CONFIDENCE"},
      {"duplicate key", [](auto& x) { x.candidates.push_back(x.candidates[0]); }, "MEMORY_LEARNING_DUPLICATE_SEMANTIC_KEY"},
      {"33 pending", [](auto& x) { x.pending_proposals.resize(33); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"129 suppressions", [](auto& x) { x.suppressions.resize(129); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"33 undo", [](auto& x) { x.undo_records.resize(33); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"repeated proposal id", [&](auto& x) {
         memoryPendingProposal a{std::nullopt, validProposal(), validCandidate()};
         memoryPendingProposal b{std::nullopt, validProposal(), c2};
         // The key must change here as well as in c2, or this entry would fail on differing keys
         // before its repeated proposal id mattered.
         b.proposal.item.semantic_key = "shell";
         x.pending_proposals = {a, b};
       }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"repeated proposal key", [&](auto& x) {
         memoryPendingProposal a{std::nullopt, validProposal(), validCandidate()};
         memoryPendingProposal b = a;
         // A fresh id leaves the shared key as the only clash, which has a code of its own.
         b.proposal.proposal_id = kU3;
         x.pending_proposals = {a, b};
       }, "MEMORY_LEARNING_DUPLICATE_SEMANTIC_KEY"},
      {"repeated suppressions", [](auto& x) { x.suppressions.assign(2, {"k", "d", 1}); }, ""},
      {"bad suppression", [](auto& x) { x.suppressions.assign(1, {"k", "", 1}); }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"repeated write id", [](auto& x) {
         // Two copies of one record repeat its write id, which is refused. Repeated suppressions,
         // by contrast, pass validation.
         memoryProposalUndoRecord u{std::string(kU1), std::string(kU2), std::string(kU3), "v", writeOp::kAdd, 1, 2, std::nullopt};
         x.undo_records = {u, u};
       }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
  });
}

TEST(LearningRecordsTest, Requests) {
  memoryLearningCaptureRequest cap;
  cap.scope_binding = "s";
  cap.task_id = "t";
  // Spaces around the mode are ignored and a blank mode passes, but "Auto" and "off" are refused.
  // The version is checked before the scope.
  runRows<memoryLearningCaptureRequest>(cap, {
      {"version first", [](auto& x) { x.schema_version = 2; x.scope_binding = ""; }, "MEMORY_LEARNING_PROTOCOL_MISMATCH"},
      {"scope", [](auto& x) { x.scope_binding = ""; }, "MEMORY_LEARNING_INVALID_SCOPE"},
      {"task", [](auto& x) { x.task_id = ""; }, "MEMORY_LEARNING_INVALID_TASK"},
      {"projects", [](auto& x) { x.current_project_keys.assign(9, "p"); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"mode padded", [](auto& x) { x.learning_mode = " confirm "; }, ""},
      {"mode blank", [](auto& x) { x.learning_mode = "  "; }, ""},
      {"mode Auto", [](auto& x) { x.learning_mode = "Auto"; }, "MEMORY_LEARNING_INVALID_MODE"},
      {"mode off", [](auto& x) { x.learning_mode = "off"; }, "MEMORY_LEARNING_INVALID_MODE"},
      {"40 messages", [](auto& x) { x.transcript.resize(40); }, ""},
      {"41 messages", [](auto& x) { x.transcript.resize(41); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"six full", [](auto& x) { x.transcript.assign(6, {transcriptRole::kUser, std::string(8000, 'm')}); }, ""},
      {"seventh", [](auto& x) {
         // Six messages of 8000 units reach the 48,000 total exactly, so the single letter that
         // follows is one too many, even though each message is within its own limit.
         x.transcript.assign(6, {transcriptRole::kUser, std::string(8000, 'm')});
         x.transcript.push_back({transcriptRole::kUser, "m"});
       }, "MEMORY_LEARNING_TOO_LARGE"},
      {"message over", [](auto& x) { x.transcript.assign(1, {transcriptRole::kUser, std::string(8001, 'm')}); },
       "MEMORY_LEARNING_TOO_LARGE"},
  });

  memoryLearningSuppressRequest sup{1, "s", {"k"}};
  // Too many keys give the request code here, not the size code used for most other long lists.
  runRows<memoryLearningSuppressRequest>(sup, {
      {"none", [](auto& x) { x.semantic_keys.clear(); }, "MEMORY_LEARNING_INVALID_REQUEST"},
      {"129", [](auto& x) { x.semantic_keys.assign(129, "k"); }, "MEMORY_LEARNING_INVALID_REQUEST"},
      {"Bad", [](auto& x) { x.semantic_keys = {"Bad"}; }, "MEMORY_LEARNING_INVALID_SEMANTIC_KEY"},
  });

  memoryLearningMigrateRequest mig{1, "s", {}, 0};
  runRows<memoryLearningMigrateRequest>(mig, {
      {"user", [](auto& x) { x.legacy.user = std::string(48001, 'u'); }, "MEMORY_LEARNING_TOO_LARGE"},
      {"reference", [](auto& x) { x.legacy.reference = std::string(48000, 'r'); }, ""},
  });

  migrateResult res;
  // A plan may cover only part of the entries: two in total with one planned and one item passes.
  // Claiming two planned with one item fails, as does a total of five with nothing planned.
  runRows<migrateResult>(res, {
      {"five and empty", [](auto& x) { x.entries_total = 5; }, "MEMORY_LEARNING_INVALID_MIGRATION"},
      {"planned 2 of 1", [](auto& x) { x.plan.items = {validItem()}; x.entries_total = 2; x.entries_planned = 2; },
       "MEMORY_LEARNING_INVALID_MIGRATION"},
      {"one of two", [](auto& x) { x.plan.items = {validItem()}; x.entries_total = 2; x.entries_planned = 1; }, ""},
      {"bad item", [](auto& x) { x.plan.items = {validItem()}; x.plan.items[0].id = ""; }, "MEMORY_LEARNING_INVALID_ITEM"},
  });

  learningModelRequest model{modelPurpose::kExtract, "p", 1};
  // The token limit runs from 1 to 4096. The last row also sets it to zero, so the prompt length
  // is checked first.
  runRows<learningModelRequest>(model, {
      {"0", [](auto& x) { x.max_tokens = 0; }, "MEMORY_LEARNING_INVALID_REQUEST"},
      {"4097", [](auto& x) { x.max_tokens = 4097; }, "MEMORY_LEARNING_INVALID_REQUEST"},
      {"4096", [](auto& x) { x.max_tokens = 4096; }, ""},
      {"prompt", [](auto& x) { x.prompt = std::string(48001, 'p'); x.max_tokens = 0; }, "MEMORY_LEARNING_TOO_LARGE"},
  });

  runRows<memoryProposalRespondRequest>({1, "s", std::string(kU1), proposalChoice::kAccept, 0}, {
      {"id", [](auto& x) { x.proposal_id = "p"; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
      {"scope first", [](auto& x) { x.proposal_id = "p"; x.scope_binding = ""; }, "MEMORY_LEARNING_INVALID_SCOPE"},
  });
  runRows<memoryProposalUndoRequest>({1, "s", std::string(kU1), std::string(kU2)}, {
      {"write id", [](auto& x) { x.write_id = "w"; }, "MEMORY_LEARNING_INVALID_PROPOSAL"},
  });
  EXPECT_EQ(codeOfStatus(validate(memoryLearningStatusRequest{2, ""})), "MEMORY_LEARNING_PROTOCOL_MISMATCH");
}

TEST(LearningRecordsTest, TimeRules) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  // Plain unsigned addition would wrap this to 3, and the subtraction below would wrap to the
  // maximum. Clamping keeps a far-off deadline from turning into one long past.
  EXPECT_EQ(satAddMS(kMax - 1, 5), kMax);
  EXPECT_EQ(satAddMS(kMax, 0), kMax);
  EXPECT_EQ(satAddMS(1, 2), 3u);
  EXPECT_EQ(satSubMS(1, 2), 0u);

  // A deadline equal to now counts as lapsed, including 0 at time 0, so zero does not mean "no
  // end". Suppressions and pending proposals share these cases because they must agree at the
  // boundary.
  struct Case {
    std::uint64_t end, now;
    bool lapsed;
  };
  // Suppressions and pending proposals lapse once now reaches their end.
  for (const Case& c : {Case{100, 99, false}, Case{100, 100, true}, Case{100, 101, true}, Case{0, 0, true},
                        Case{kMax, kMax - 1, false}, Case{kMax, kMax, true}}) {
    EXPECT_EQ(suppressionLapsed({"k", "d", c.end}, c.now), c.lapsed) << c.end << " " << c.now;
    memoryPendingProposal p;
    p.proposal.expires_at_ms = c.end;
    EXPECT_EQ(pendingProposalExpired(p, c.now), c.lapsed) << c.end << " " << c.now;
  }
  // Undo records lapse seven days after creation, the sum saturating.
  struct Created {
    std::uint64_t created, now;
    bool lapsed;
  };
  // A record made at 5 is still live at kUndoTTLMS + 4 and lapses one millisecond later. One made
  // at kMax - 10 has its end clamped to kMax, so it is live at kMax - 1; a wrapped sum would have
  // expired it already.
  for (const Created& c : {Created{0, kUndoTTLMS - 1, false}, Created{0, kUndoTTLMS, true}, Created{5, kUndoTTLMS + 4, false},
                           Created{kMax - 10, kMax - 1, false}, Created{kMax - 10, kMax, true}, Created{kMax, kMax, true}}) {
    memoryProposalUndoRecord u;
    u.created_at_ms = c.created;
    EXPECT_EQ(undoRecordExpired(u, c.now), c.lapsed) << c.created << " " << c.now;
  }
  // Implicit candidates drop 30 days after their last observation; a future one stays.
  for (const Created& c : {Created{0, kImplicitCandidateTTLMS - 1, false}, Created{0, kImplicitCandidateTTLMS, true},
                           Created{kMax, 0, false}, Created{0, kMax, true}}) {
    memoryCandidate cand = validCandidate();
    cand.signal_class = signalClass::kImplicit;
    cand.last_observed_at_ms = c.created;
    EXPECT_EQ(implicitCandidateStale(cand, c.now), c.lapsed) << c.created << " " << c.now;
    // The same times with an explicit signal must never be stale: only implicit candidates age
    // out.
    cand.signal_class = signalClass::kExplicit;
    EXPECT_FALSE(implicitCandidateStale(cand, c.now));
  }
}

// Zero padding to eight digits makes string order follow numeric order for non-negative n, so
// hexID(99) sorts before hexID(100). The eviction checks rely on this. The text is 36 characters
// plus its terminator, within the 40-byte buffer.
std::string hexID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

TEST(LearningRecordsTest, InsertReplaceAndEvict) {
  memoryCandidateStore s;
  // Suppressions: a repeated pair moves to the end with its new time.
  pushSuppression(s, "a", "d1", 50);
  pushSuppression(s, "b", "d1", 40);
  pushSuppression(s, "a", "d1", 60);
  ASSERT_EQ(s.suppressions.size(), 2u);
  EXPECT_EQ(s.suppressions[0].semantic_key, "b");
  EXPECT_EQ(s.suppressions[1].until_ms, 60u);
  // The 129th evicts the smallest until, the first among equals.
  s.suppressions.clear();
  // Entries 7 and 9 end at 5 and the rest at 100. The next push also ends at 5, making a three-way
  // tie that the earliest entry, k7, loses; k8 then slides into slot 7.
  for (int i = 0; i < 128; ++i) pushSuppression(s, "k" + std::to_string(i), "d", i == 7 || i == 9 ? 5 : 100);
  pushSuppression(s, "new", "d", 5);
  ASSERT_EQ(s.suppressions.size(), 128u);
  EXPECT_EQ(s.suppressions[7].semantic_key, "k8");
  EXPECT_EQ(s.suppressions.back().semantic_key, "new");
  pushSuppression(s, "newer", "d", 4);
  EXPECT_EQ(s.suppressions.back().semantic_key, "new");  // the new entry itself went

  // Pending proposals: the oldest goes, by id among equal times; same key replaces.
  for (int i = 0; i < 32; ++i) {
    memoryPendingProposal p;
    // Ids fall as i rises: k0 gets 100 and k1 gets 99. Both were created at 1, so the smaller id
    // makes k1 the one to go when the list overflows.
    p.proposal.proposal_id = hexID(100 - i);
    p.proposal.item.semantic_key = "k" + std::to_string(i);
    p.proposal.created_at_ms = i < 2 ? 1 : 10;
    pushPendingProposal(s, p);
  }
  memoryPendingProposal extra;
  extra.proposal.proposal_id = hexID(1000);
  extra.proposal.item.semantic_key = "extra";
  extra.proposal.created_at_ms = 20;
  pushPendingProposal(s, extra);
  ASSERT_EQ(s.pending_proposals.size(), 32u);
  EXPECT_EQ(s.pending_proposals[0].proposal.item.semantic_key, "k0");  // k1 had the smaller id
  memoryPendingProposal same_key = extra;
  same_key.proposal.proposal_id = hexID(2000);
  // Reusing k0's key removes the old k0 and appends this entry, so the size stays at 32 with
  // nothing else evicted and k2 moves to the front.
  same_key.proposal.item.semantic_key = "k0";
  pushPendingProposal(s, same_key);
  EXPECT_EQ(s.pending_proposals.size(), 32u);
  EXPECT_EQ(s.pending_proposals.back().proposal.proposal_id, hexID(2000));
  EXPECT_EQ(s.pending_proposals[0].proposal.item.semantic_key, "k2");

  // Undo records: the oldest goes, by write id among equals; same write id replaces.
  for (int i = 0; i < 33; ++i) {
    memoryProposalUndoRecord u;
    // Ids run from 50 down to 18 with equal times, so the 33rd push, 18, is itself the smallest
    // and is dropped at once. That leaves 19 at the end.
    u.write_id = hexID(50 - i);
    u.created_at_ms = 7;
    pushUndoRecord(s, u);
  }
  ASSERT_EQ(s.undo_records.size(), 32u);
  // All made in the same millisecond: the smallest id, the newest entry here, goes.
  EXPECT_EQ(s.undo_records.back().write_id, hexID(19));
  memoryProposalUndoRecord again;
  // This id belongs to the first record pushed, which is still stored. Pushing it again replaces
  // that record and puts the new one last, without evicting another.
  again.write_id = hexID(50);
  again.created_at_ms = 9;
  pushUndoRecord(s, again);
  EXPECT_EQ(s.undo_records.size(), 32u);
  EXPECT_EQ(s.undo_records.back().created_at_ms, 9u);
}

}  // namespace
}  // namespace molvek::memory
