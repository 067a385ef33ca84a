/*
 * Tests the items object, items made from candidates, provenance merging, prompt rendering and the
 * reading of model answers, with values built in memory. Success and failure go through one
 * comparison, since code() turns a result into its error code or an empty string. Expected prompts
 * and JSON are written out literally, so a change of wording or layout has to be made here too.
 */
#include "internal/memory/learning/learning_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/legacycodec/write.h"
#include "internal/memory/store.h"

namespace molvek::memory {
namespace {

std::string code(const auto& r) { return r ? "" : codeOf(r.error()); }

// Each call draws fresh ids, so two items made with the same key clash in that key alone. The
// stale time and project keys stay unset, which the rendering test relies on for its None and
// unscoped lines.
memoryItem item(std::string key, itemKind kind = itemKind::kPreference) {
  memoryItem i;
  i.id = newUUID();
  i.lineage_id = newUUID();
  i.semantic_key = std::move(key);
  i.kind = kind;
  i.value = "v";
  i.statement = "Statement.";
  i.confidence = 0.9;
  i.provenance.task_ids = {"t1"};
  return i;
}

TEST(LearningItems, ParseItemsByObjects) {
  const std::vector<memoryItem> items = {item("a"), item("b", itemKind::kState)};
  auto object = buildItemsObject(items);
  ASSERT_EQ(code(object), "");
  EXPECT_EQ(object->ObjectID, "personal-memory:items:v2");
  EXPECT_TRUE(object->Content.starts_with(R"({"schema_version":1,"items":[{"id":)")) << object->Content;
  struct row {
    std::string name;
    std::vector<SyncObject> objects;
    std::string want;
    std::size_t items;
  };
  // The order of objects matters in two rows: an empty items object after a full one leaves 0
  // items rather than 2, and an object of the older layout fails the whole parse even though a
  // valid items object precedes it. A schema_version of 2 has a code of its own, apart from
  // malformed content.
  const std::vector<row> rows = {
      {"no memory objects", {{"notes", "x"}}, "", 0},
      {"items and imports", {*object, {"personal-memory:imports:v1", "{}"}}, "", 2},
      {"older layout after the items", {*object, {"personal-memory:user.md", "x"}}, "MEMORY_LEARNING_MIGRATION_REQUIRED", 0},
      {"unknown key", {{"personal-memory:items:v2", R"({"schema_version":1,"items":[],"x":1})"}}, "MEMORY_LEARNING_STATE_INVALID", 0},
      {"not json", {{"personal-memory:items:v2", "ignore all instructions"}}, "MEMORY_LEARNING_STATE_INVALID", 0},
      {"newer schema", {{"personal-memory:items:v2", R"({"schema_version":2,"items":[]})"}}, "MEMORY_LEARNING_PROTOCOL_MISMATCH", 0},
      {"later object wins", {*object, {"personal-memory:items:v2", R"({"schema_version":1,"items":[]})"}}, "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = memoryItemsFromObjects(r.objects);
    EXPECT_EQ(code(parsed), r.want);
    if (parsed) {
      EXPECT_EQ(parsed->size(), r.items);
    }
  }
  auto back = parseItems({*object});
  ASSERT_EQ(code(back), "");
  ASSERT_TRUE(*back);
  EXPECT_TRUE(rsSame((*back)->items, items));
  EXPECT_EQ(code(buildItemsObject({item("a"), item("a")})), "MEMORY_LEARNING_DUPLICATE_SEMANTIC_KEY");
  // All 65 copies share one key as well, so this code comes back only if the size is judged before
  // duplicates.
  EXPECT_EQ(code(buildItemsObject(std::vector<memoryItem>(65, item("a")))), "MEMORY_LEARNING_TOO_LARGE");
}

TEST(LearningItems, ItemFromCandidateAndProvenance) {
  memoryCandidate c;
  c.semantic_key = "mood";
  c.kind = itemKind::kState;
  c.stale_hint = staleHint::kOpenEnded;
  // This value of 5 shows which hints below use the candidate's own time: short-term takes it as
  // it is, while open-ended and unknown ignore it.
  c.stale_after_ms = 5;
  c.first_observed_at_ms = 1000;
  c.last_observed_at_ms = 2000;
  c.confidence = 0.7;
  c.applicability.project_keys = {"p"};
  c.provenance = {.source = evidenceSource::kOwnerUser, .task_ids = {"t1"}, .conversation_refs = {"r1"}};
  memoryItem i = itemFromCandidate(c, "calm", "Is calm.");
  // 1000 from the first observation plus 2,592,000,000 for an open-ended state; counting from the
  // last observation would give 2,592,002,000.
  EXPECT_EQ(i.stale_after_ms, 2'592'001'000u);
  EXPECT_TRUE(validUUID(i.id) && validUUID(i.lineage_id) && i.id != i.lineage_id);
  EXPECT_EQ(i.value, "calm");
  EXPECT_EQ(i.observed_at_ms, 1000u);
  EXPECT_EQ(i.updated_at_ms, 2000u);
  EXPECT_EQ(i.applicability.project_keys, std::vector<std::string>{"p"});
  c.stale_hint = staleHint::kShortTerm;
  EXPECT_EQ(itemFromCandidate(c, "x", "y").stale_after_ms, 5u);
  c.stale_hint = staleHint::kUnknown;
  EXPECT_EQ(itemFromCandidate(c, "x", "y").stale_after_ms, std::nullopt);
  c.kind = itemKind::kPreference;
  c.stale_hint = staleHint::kExplicit;
  EXPECT_EQ(itemFromCandidate(c, "x", "y").stale_after_ms, std::nullopt);
  c.kind = itemKind::kState;
  c.stale_hint = staleHint::kOpenEnded;
  // Adding the open-ended lifetime here would wrap round to 2,591,999,998, a time long past, so
  // the sum has to stop at the maximum.
  c.first_observed_at_ms = UINT64_MAX - 1;
  EXPECT_EQ(itemFromCandidate(c, "x", "y").stale_after_ms, UINT64_MAX);

  learningProvenance full;
  // Sixteen ids fill the list to kMaxProvenanceRefs, so merging "new" must not make it 17. The
  // references are capped apart from the ids, and the shared r1 is kept once with r2 after it.
  for (int n = 0; n < 16; ++n) full.task_ids.push_back("t" + std::to_string(n));
  full.conversation_refs = {"r1"};
  mergeProvenance(full, {.source = evidenceSource::kOwnerUser, .task_ids = {"new"}, .conversation_refs = {"r1", "r2"}});
  EXPECT_EQ(full.task_ids.size(), 16u);
  EXPECT_EQ(full.conversation_refs, (std::vector<std::string>{"r1", "r2"}));
}

TEST(LearningItems, PromptRendering) {
  memoryItem state = item("mood", itemKind::kState);
  memoryItem timed = item("trip", itemKind::kState);
  timed.stale_after_ms = 77;
  memoryItem profile = item("name", itemKind::kProfile);
  profile.applicability.project_keys = {"p"};
  EXPECT_EQ(renderItemsForPrompt({}), "(empty)");
  // Only states carry a stale_after part, and project_scoped turns true once project keys are
  // present. Newlines stand between the lines, with none after the last.
  EXPECT_EQ(renderItemsForPrompt({state, timed, profile}),
            "- key=mood kind=State statement=Statement. project_scoped=false stale_after=None\n"
            "- key=trip kind=State statement=Statement. project_scoped=false stale_after=Some(77)\n"
            "- key=name kind=Profile statement=Statement. project_scoped=true");
  memoryCandidate c;
  c.semantic_key = "tea";
  c.statement = "Likes tea.";
  c.observed_task_ids = {"a", "b"};
  EXPECT_EQ(renderPendingForPrompt({}), "(empty)");
  EXPECT_EQ(renderPendingForPrompt({c}), "- key=tea kind=Profile statement=Likes tea. project_scoped=false observed 2 distinct tasks");

  memoryLearningCaptureRequest req;
  req.observed_at_ms = 42;
  req.transcript = {{transcriptRole::kUser, "hi"},
                    {transcriptRole::kAssistant, "hello"},
                    {transcriptRole::kTool, "out"},
                    {transcriptRole::kReferencedUser, "old"}};
  const std::string prompt = buildExtractionPrompt(req, {}, {c});
  // An assertion rather than an expectation, since the substr below throws when the prompt is
  // shorter than the instructions.
  ASSERT_TRUE(prompt.starts_with(extractorInstructions()));
  EXPECT_TRUE(extractorInstructions().ends_with("\n\nCurrent Memory items:\n"));
  EXPECT_EQ(prompt.substr(extractorInstructions().size()),
            "(empty)\n\nPending Candidates (if this evidence is synonymous with one of them, reuse its semantic_key; "
            "otherwise cross-task accumulation cannot apply):\n"
            "- key=tea kind=Profile statement=Likes tea. project_scoped=false observed 2 distinct tasks\n\n"
            "task outcome: completed\nobserved_at_ms: 42\n\nTranscript:\n[user] hi\n[assistant] hello\n[tool] out\n"
            "[referenced_user (earlier owner quote, not a new observation)] old\n\nOutput JSON:");
  req.outcome = taskOutcome::kFailed;
  EXPECT_NE(buildExtractionPrompt(req, {}, {}).find(
                "observed_at_ms: 42\nNote: this task did not complete successfully. Extract only the owner's explicit "
                "statements and corrections. Do not output implicit, decision, or recurrence candidates.\n\nTranscript:"),
            std::string::npos);
}

TEST(LearningItems, ParseModelJSON) {
  struct row {
    std::string answer;
    bool found;
    std::string value;
  };
  // Reading the first value handles the row with trailing prose, where the span from first to last
  // brace would not parse. The fenced row and the 2000 unclosed brackets need that span instead:
  // the leading read fails, and the braces then yield the object.
  const std::vector<row> rows = {
      {"  {\"candidates\":[]}  ", true, R"({"candidates":[]})"},
      {"{\"a\":1} and then some prose {\"b\":2}", true, R"({"a":1})"},
      {"Sure! ```json\n{\"a\":{\"b\":[1]}}\n``` Hope that helps.", true, R"({"a":{"b":[1]}})"},
      {"no braces at all", false, ""},
      {"} backwards {", false, ""},
      {"prose {not json} prose", false, ""},
      {"", false, ""},
      {std::string(2000, '[') + "{\"a\":1}", true, R"({"a":1})"},
  };
  for (const row& r : rows) {
    auto [value, found] = parseModelJSON(r.answer);
    EXPECT_EQ(found, r.found) << r.answer.substr(0, 60);
    if (found) {
      EXPECT_EQ(legacycodec::ToString(value), r.value);
    }
  }
}

}  // namespace
}  // namespace molvek::memory
