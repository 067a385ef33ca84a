/*
 * Pins the codec's exact output bytes and decode error texts, with small local records for the
 * kinds and field orders under test and the learning records for the rest. The registrations must
 * stand before the first encode or decode of the local types, since the templates find a record's
 * fields through them. sampleCandidate and the two literals after it describe one and the same
 * record, so a change to the candidate's fields or initial values has to reach all three. The
 * error cases start from the declared literal, which candidateWith alters by one key at a time.
 */
#include "internal/memory/learning_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/memory/js.h"
#include "internal/memory/learning_records.h"

namespace molvek::memory {

// Kinds the learning records do not use, to pin the codec's treatment of each.
struct rsKinds {
  // Written as a plain integer, but its decoder is rsIgnore, so a decoded record keeps 0 here.
  std::int64_t signed_value = 0;
  // std::int32_t matches no branch of the writer and falls to the last else: 7 is written as null.
  std::int32_t small = 0;
  std::vector<std::string> listed;
  std::vector<std::string> skipped;
  std::optional<std::string> maybe;
  std::optional<std::string> maybe_skipped;
  legacycodec::Any dynamic;
  // Written through appendMap; rsDecoder has no branch for maps, so reading ignores the value.
  std::map<std::string, int> table;
  // Registered under the key "", which keyed() refuses, so "x" must not appear in an encoding;
  // dashed does the same for the key "-".
  std::string hidden = "x";
  std::string dashed = "y";
};

// One record declared in two field orders.
struct rsPairAB {
  std::string a = "1";
  std::uint64_t b = 2;
};
// The members stand in the same order as in rsPairAB. Only the rsField lists differ, so differing
// output comes from the registration and not from the struct layout.
struct rsPairBA {
  std::string a = "1";
  std::uint64_t b = 2;
};

}  // namespace molvek::memory

MOLVEK_RS_RECORD(rsPairAB, rsField("a", &R::a), rsField("b", &R::b));
MOLVEK_RS_RECORD(rsPairBA, rsField("b", &R::b), rsField("a", &R::a));
// kRsSkip stands on one of the two lists and one of the two optionals, so each marked field has an
// unmarked twin to compare with.
MOLVEK_RS_RECORD(rsKinds, rsField("signed_value", &R::signed_value), rsField("small", &R::small),
                 rsField("listed", &R::listed), rsField("skipped", &R::skipped, kRsSkip), rsField("maybe", &R::maybe),
                 rsField("maybe_skipped", &R::maybe_skipped, kRsSkip), rsField("dynamic", &R::dynamic),
                 rsField("table", &R::table), rsField("", &R::hidden), rsField("-", &R::dashed));

namespace molvek::memory {
namespace {

// Fields not set here, such as source, temporal_scope and origin, keep the record's own initial
// values, which both literals spell out.
memoryCandidate sampleCandidate() {
  memoryCandidate c;
  c.candidate_id = "c1";
  c.semantic_key = "editor";
  c.kind = itemKind::kPreference;
  c.value = "vim";
  c.statement = "Uses vim.";
  c.signal_class = signalClass::kExplicit;
  c.stale_hint = staleHint::kUnknown;
  c.confidence = 1;
  c.first_observed_at_ms = 5;
  c.last_observed_at_ms = 6;
  c.observed_task_ids = {"t1"};
  c.observed_days = {0};
  c.lifecycle = candidateLifecycle::kEligible;
  return c;
}

// confidence is a double, so 1 is written 1.0. stale_after_ms is an absent optional without
// kRsSkip, so its key stays with null.
constexpr std::string_view kCandidateDeclared =
    R"({"candidate_id":"c1","semantic_key":"editor","kind":"preference","value":"vim","statement":"Uses vim.",)"
    R"("applicability":{"project_keys":[]},"signal_class":"explicit","source":"owner_user","temporal_scope":"durable",)"
    R"("stale_hint":"unknown","confidence":1.0,"first_observed_at_ms":5,"last_observed_at_ms":6,)"
    R"("observed_task_ids":["t1"],"observed_days":[0],"stale_after_ms":null,)"
    R"("provenance":{"source":"owner_user","task_ids":[],"conversation_refs":[]},"lifecycle":"eligible",)"
    R"("origin":"extractor"})";

// Sorting reaches nested objects: provenance now starts with conversation_refs, which is last in
// the declared form.
constexpr std::string_view kCandidateSorted =
    R"({"applicability":{"project_keys":[]},"candidate_id":"c1","confidence":1.0,"first_observed_at_ms":5,)"
    R"("kind":"preference","last_observed_at_ms":6,"lifecycle":"eligible","observed_days":[0],)"
    R"("observed_task_ids":["t1"],"origin":"extractor",)"
    R"("provenance":{"conversation_refs":[],"source":"owner_user","task_ids":[]},"semantic_key":"editor",)"
    R"("signal_class":"explicit","source":"owner_user","stale_after_ms":null,"stale_hint":"unknown",)"
    R"("statement":"Uses vim.","temporal_scope":"durable","value":"vim"})";

TEST(LearningCodecTest, EncodesStoreInDeclaredOrderAndSortedForm) {
  memoryCandidateStore store;
  store.scope_binding = "s";
  store.candidates = {sampleCandidate()};
  const std::string declared = std::string(R"({"schema_version":1,"scope_binding":"s","candidates":[)") +
                               std::string(kCandidateDeclared) +
                               R"(],"pending_proposals":[],"suppressions":[],"undo_records":[]})";
  EXPECT_EQ(rsEncode(store), declared);
  const std::string sorted = std::string(R"({"candidates":[)") + std::string(kCandidateSorted) +
                             R"(],"pending_proposals":[],"schema_version":1,"scope_binding":"s","suppressions":[],)"
                             R"("undo_records":[]})";
  EXPECT_EQ(rsSorted(store).value(), sorted);
  // The hash covers the declared form, so moving an rsField in a registration changes the digest
  // even when no value changes.
  EXPECT_EQ(rsDigest(store), sha256Hex(declared));
  EXPECT_EQ(rsDigest(store).size(), 64u);

  // The digest follows the declared order; the sorted form does not.
  EXPECT_EQ(rsEncode(rsPairAB{}), R"({"a":"1","b":2})");
  EXPECT_EQ(rsEncode(rsPairBA{}), R"({"b":2,"a":"1"})");
  EXPECT_NE(rsDigest(rsPairAB{}), rsDigest(rsPairBA{}));
  EXPECT_EQ(rsSorted(rsPairAB{}).value(), rsSorted(rsPairBA{}).value());
  memoryCandidateStore reordered = store;
  // rsSame compares encodings, so a copy is equal, and one changed double further down is enough
  // to make it differ.
  EXPECT_TRUE(rsSame(store, reordered));
  reordered.candidates[0].confidence = 0;
  EXPECT_FALSE(rsSame(store, reordered));
  EXPECT_NE(rsEncode(reordered).find(R"("confidence":0.0)"), std::string::npos);

  // A decoded copy writes the same bytes.
  memoryCandidateStore back;
  ASSERT_TRUE(rsDecodeText(declared, back).has_value());
  EXPECT_EQ(rsEncode(back), declared);
  // back still holds the first result; recordDecoder resets the target to T{} before reading, so
  // nothing carries over. Keys are matched by name, so sorted input works and is written back in
  // declared order.
  ASSERT_TRUE(rsDecodeText(sorted, back).has_value());
  EXPECT_EQ(rsEncode(back), declared);
  auto value = rsValue(store);
  ASSERT_TRUE(value.has_value());
  ASSERT_NE(value->AsObject(), nullptr);
  // The parser keeps a number as its text, hence the comparison with "1" rather than with an
  // integer.
  EXPECT_EQ(*value->AsObject()->Find("schema_version")->AsNumber(), legacycodec::Number{"1"});
}

TEST(LearningCodecTest, KindsMarkersAndSkippedKeys) {
  rsKinds k;
  k.signed_value = -3;
  k.small = 7;
  k.table = {{"b", 2}, {"a", 1}};
  // skipped and maybe_skipped are empty and marked, so their keys vanish, while the unmarked
  // listed and maybe remain as [] and null. The table comes out with a before b.
  EXPECT_EQ(rsEncode(k),
            R"({"signed_value":-3,"small":null,"listed":[],"maybe":null,"dynamic":null,"table":{"a":1,"b":2}})");
  k.skipped = {"s"};
  k.maybe_skipped = "m";
  // Inside the dynamic value y is written before z, although the record around it keeps its
  // declared order.
  k.dynamic = legacycodec::Object{{"z", 1}, {"y", legacycodec::List{true}}};
  k.table.clear();
  EXPECT_EQ(rsEncode(k), R"({"signed_value":-3,"small":null,"listed":[],"skipped":["s"],"maybe":null,)"
                         R"("maybe_skipped":"m","dynamic":{"y":[true],"z":1},"table":{}})");

  // Signed and unknown kinds are not read; the dynamic value is kept as parsed.
  rsKinds back;
  // maybe and maybe_skipped may be missing because they are optionals. skipped has to be present
  // even though it is empty: kRsSkip acts only on writing, and a list without kRsDefault is a
  // required field. The ignored fields need their keys too, whatever the value.
  ASSERT_TRUE(rsDecodeText(R"({"signed_value":"x","small":[1],"listed":[],"skipped":[],"dynamic":{"q":1.50},"table":7})", back)
                  .has_value());
  EXPECT_EQ(back.signed_value, 0);
  EXPECT_EQ(back.small, 0);
  // Writing the parsed value normalises the number, so 1.50 comes back as 1.5.
  EXPECT_EQ(legacycodec::ToString(back.dynamic), R"({"q":1.5})");
  EXPECT_TRUE(back.table.empty());

  // Floats take the shared float form.
  memoryItem item;
  item.confidence = 0.85;
  // The comma in the searched text pins the end of the number, so a longer form such as
  // 0.8500000001 would not match.
  EXPECT_NE(rsEncode(item).find(R"("confidence":0.85,)"), std::string::npos);
  item.confidence = 1e16;
  EXPECT_NE(rsEncode(item).find(R"("confidence":1e+16,)"), std::string::npos);
  // NaN has no JSON number and becomes null. This does not round-trip, since rsFloat refuses null.
  item.confidence = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(rsEncode(item).find(R"("confidence":null,)"), std::string::npos);
}

TEST(LearningCodecTest, OmitsEmptySkippedFieldsAndReadsDefaults) {
  memoryPendingProposal p;
  p.proposal.proposal_id = "p";
  p.proposal.choices = {proposalChoice::kAccept, proposalChoice::kReject};
  const std::string text = rsEncode(p);
  // The bare name is searched without quotes, so its appearance anywhere in the text, even in a
  // value, would fail the check.
  EXPECT_EQ(text.find("expected_item_version"), std::string::npos);
  EXPECT_EQ(text.find("existing"), std::string::npos);
  EXPECT_EQ(text.find("locale"), std::string::npos);
  EXPECT_NE(text.find(R"("stale_after_ms":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("choices":["accept","reject"])"), std::string::npos);

  // Missing defaulted lists read as empty and are written back.
  memoryCandidateStore store;
  // candidates is given, while the three lists after it are left out and filled as empty.
  ASSERT_TRUE(rsDecodeText(R"({"schema_version":1,"scope_binding":"s","candidates":[]})", store).has_value());
  EXPECT_EQ(rsEncode(store), R"({"schema_version":1,"scope_binding":"s","candidates":[],"pending_proposals":[],)"
                             R"("suppressions":[],"undo_records":[]})");

  // A candidate without origin reads as extractor.
  std::string no_origin(kCandidateDeclared);
  // erase with one argument cuts to the end of the string, closing brace included, which is why
  // the brace is added again.
  no_origin.erase(no_origin.find(R"(,"origin":"extractor")"));
  no_origin += "}";
  memoryCandidate c;
  // Starts from a value other than the default, so the check shows that decoding sets origin and
  // does not merely leave it alone.
  c.origin = learningOrigin::kTool;
  ASSERT_TRUE(rsDecodeText(no_origin, c).has_value());
  EXPECT_EQ(c.origin, learningOrigin::kExtractor);
  EXPECT_EQ(rsEncode(c), kCandidateDeclared);

  // Records also read from the list of their field values in declared order.
  learningTranscriptMessage m;
  // Values are matched by position here: "tool" goes to role and "out" to content. Reordering the
  // fields of a record therefore changes what such a list means.
  ASSERT_TRUE(rsDecodeText(R"(["tool","out"])", m).has_value());
  EXPECT_EQ(m.role, transcriptRole::kTool);
  EXPECT_EQ(m.content, "out");
}

// Returns the sample candidate with key set to the JSON text raw, or without key when raw is
// empty. raw must parse by itself, so a string needs its own quotes: "\"5\"" is a string, "-1" a
// number.
std::string candidateWith(std::string_view key, std::string_view raw) {
  auto v = legacycodec::Parse(kCandidateDeclared).value();
  legacycodec::Object o = *v.AsObject();
  if (raw.empty()) o.Erase(key);
  else o.Set(std::string(key), legacycodec::Parse(raw).value());
  return legacycodec::ToString(o);
}

TEST(LearningCodecTest, DecodeErrorTexts) {
  // The names stand in declared order, as the unknown-field error lists them, although the input
  // keys are visited sorted.
  const std::string candidate_keys =
      "`candidate_id`, `semantic_key`, `kind`, `value`, `statement`, `applicability`, `signal_class`, `source`, "
      "`temporal_scope`, `stale_hint`, `confidence`, `first_observed_at_ms`, `last_observed_at_ms`, "
      "`observed_task_ids`, `observed_days`, `stale_after_ms`, `provenance`, `lifecycle`, `origin`";
  struct Case {
    std::string text;
    std::string want;
  };
  // The number cases turn on how the text is classified. 2.0 is a float although it is whole, -0
  // is a float printed as -0.0, and 18446744073709551616 is one above the u64 maximum and becomes
  // a float, so all three are type errors. -1 is an integer outside the range, so it is a value
  // error. A null origin is refused because a default stands in only for a missing key. The
  // invalid byte 0xFF is reported as U+FFFD.
  const Case cases[] = {
      {"", "EOF"},
      {"{", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"{}", "missing field `candidate_id`"},
      {"null", "invalid type: null, expected struct MemoryCandidate"},
      {candidateWith("first_observed_at_ms", "2.0"), "invalid type: floating point `2.0`, expected u64"},
      {candidateWith("first_observed_at_ms", "-1"), "invalid value: integer `-1`, expected u64"},
      {candidateWith("first_observed_at_ms", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {candidateWith("first_observed_at_ms", "-0"), "invalid type: floating point `-0.0`, expected u64"},
      {candidateWith("first_observed_at_ms", "\"5\""), "invalid type: string \"5\", expected u64"},
      {candidateWith("observed_days", "[1,-2]"), "invalid value: integer `-2`, expected u64"},
      {candidateWith("observed_days", "null"), "invalid type: null, expected a sequence"},
      {candidateWith("confidence", "null"), "invalid type: null, expected f64"},
      {candidateWith("confidence", "true"), "invalid type: boolean `true`, expected f64"},
      {candidateWith("kind", "\"habit\""),
       "unknown variant `habit`, expected one of `profile`, `preference`, `constraint`, `state`, `reference`"},
      {candidateWith("value", "1"), "invalid type: integer `1`, expected a string"},
      {candidateWith("x", "1"), "unknown field `x`, expected one of " + candidate_keys},
      // Keys are visited in sorted order: the unknown "a..." key comes before the bad value.
      {candidateWith("aa", "1"), "unknown field `aa`, expected one of " + candidate_keys},
      {candidateWith("kind", ""), "missing field `kind`"},
      {candidateWith("provenance", R"({"source":"owner_user","task_ids":{}})"),
       "invalid type: map, expected a sequence"},
      {candidateWith("provenance", R"({"task_ids":[]})"), "missing field `source`"},
      {candidateWith("origin", "null"), "invalid type: null, expected string or map"},
      {candidateWith("stale_after_ms", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {std::string(2000, '['), "invalid character '[' exceeded max depth"},
      {"\"\xff\"", "invalid type: string \"\xEF\xBF\xBD\", expected struct MemoryCandidate"},
  };
  for (const Case& c : cases) {
    // A fresh target for each case, because a failed decode leaves partial values behind.
    memoryCandidate target;
    auto st = rsDecodeText(c.text, target);
    // ASSERT rather than EXPECT: the next line reads error(), which needs a failed status.
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().Message(), c.want) << c.text;
  }

  // Both kind and value missing: the first declared is reported.
  std::string both = candidateWith("kind", "");
  // both already lacks kind; the lambda parses it, removes value as well and returns the object to
  // be written as text again.
  both = legacycodec::ToString([&] {
    auto o = *legacycodec::Parse(both).value().AsObject();
    o.Erase("value");
    return o;
  }());
  memoryCandidate target;
  EXPECT_EQ(rsDecodeText(both, target).error().Message(), "missing field `kind`");

  // A 32-bit field refuses values above its range.
  memoryItemSnapshot snap;
  // 4294967296 is 2^32, one above the u32 maximum. It still is an integer, so the error is about
  // the value and not the type.
  EXPECT_EQ(rsDecodeText(R"({"schema_version":4294967296,"items":[]})", snap).error().Message(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(rsDecodeText(R"({"schema_version":1,"items":null})", snap).error().Message(),
            "invalid type: null, expected a sequence");
  // Defaulted lists refuse null too.
  memoryCandidateStore store;
  EXPECT_EQ(rsDecodeText(R"({"schema_version":1,"scope_binding":"s","candidates":[],"suppressions":null})", store)
                .error()
                .Message(),
            "invalid type: null, expected a sequence");
  learningExtraction ex;
  // The candidates of an extraction are a different record from memoryCandidate: the first missing
  // field is semantic_key, not candidate_id.
  EXPECT_EQ(rsDecodeText(R"({"candidates":[{}]})", ex).error().Message(), "missing field `semantic_key`");
  // Nesting up to the parser's limit is refused by type, without deeper recursion.
  EXPECT_EQ(rsDecodeText(R"({"candidates":[)" + std::string(990, '[') + std::string(990, ']') + "]}", ex)
                .error()
                .Message(),
            "invalid type: sequence, expected a string");
  learningTranscriptMessage m;
  EXPECT_EQ(rsDecodeText(R"(["tool","out","x"])", m).error().Message(),
            "invalid length 3, expected fewer elements in array");
  // With only two known fields the text reads "`role` or `content`" instead of "one of" and a
  // list.
  EXPECT_EQ(rsDecodeText(R"({"role":"tool","content":"x","role2":1})", m).error().Message(),
            "unknown field `role2`, expected `role` or `content`");
}

TEST(LearningCodecTest, HugeListsDecodeAndEncodeLinearly) {
  std::string text = R"({"schema_version":1,"items":[)";
  memoryItem item;
  // The input is joined from the codec's own output, without white space and in declared order, so
  // the final encoding can be compared with it byte for byte.
  const std::string one = rsEncode(item);
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) text += ',';
    text += one;
  }
  text += "]}";
  memoryItemSnapshot snap;
  ASSERT_TRUE(rsDecodeText(text, snap).has_value());
  EXPECT_EQ(snap.items.size(), 20000u);
  EXPECT_EQ(rsEncode(snap), text);
}

}  // namespace
}  // namespace molvek::memory
