/*
 * Checks the splitting helpers, the migration plan and the encoded items object against exact
 * expected output. The first test feeds small texts to the helpers directly. The second follows
 * one request through sections, duplicates, keys and warnings, then plans it again with case
 * flagging on. The third covers an empty request, a cut entry and refused requests, and hands the
 * cut plan's items to buildItemsObject. Expected keys contain hashes of normalized text, so a
 * change to normalization, section names or hashing shows up here.
 */
#include "internal/memory/learning_migrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/memory/learning_codec.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {
namespace {

using Lines = std::vector<std::string>;

TEST(LegacyEntries, SplitsListsParagraphsAndWholeTexts) {
  struct Case {
    std::string text;
    Lines want;
  };
  // The cases run through the three ways of reading a section. "3.5 apples grow" is dropped beside
  // a real list entry, yet becomes a paragraph when no line is a list entry. Heading-only text
  // comes back whole.
  const std::vector<Case> cases = {
      {"", {""}},
      {"# Only\n## Headings", {"# Only\n## Headings"}},
      {"intro\n- one\n* two \n\u2013 three\nprose", {"one", "two", "three"}},
      {"12. twelve\n3.5 apples grow\n1234. long", {"twelve"}},
      {"3.5 apples grow\nmore", {"3.5 apples grow more"}},
      {"first para\n\nsecond para\n# Head\nthird", {"first para second para", "third"}},
      {"  -  spaced\r\n", {"spaced"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLegacyEntries(c.text), c.want) << c.text;

  // Empty text has no lines, while a lone line feed has one empty line. In the last case only the
  // final feed goes, so the empty line before it survives.
  EXPECT_EQ(legacyLines(""), Lines{});
  EXPECT_EQ(legacyLines("\n"), Lines{""});
  EXPECT_EQ(legacyLines("a\r\n\n"), (Lines{"a", ""}));

  // The emoji takes two units: limit 2 has room for "a" alone, limit 3 for both, and "abc" at
  // exactly its limit does not count as cut.
  EXPECT_EQ(truncateUTF16("a\U0001F600b", 2), std::make_pair(std::string("a"), true));
  EXPECT_EQ(truncateUTF16("a\U0001F600b", 3), std::make_pair(std::string("a\U0001F600"), true));
  EXPECT_EQ(truncateUTF16("abc", 3), std::make_pair(std::string("abc"), false));
}

// Writes one line per warning in plan order, with "-" for a missing key, so a single string
// comparison also checks the order.
std::string warningsOf(const migrateResult& r) {
  std::string out;
  for (const migrationWarning& w : r.plan.warnings) {
    out += w.code + "|" + w.semantic_key.value_or("-") + "|" + w.detail + "\n";
  }
  return out;
}

TEST(LegacyPlan, PlansItemsAndWarningsInSectionOrder) {
  memoryLearningMigrateRequest req;
  req.scope_binding = "s1";
  req.now_ms = 1700000000000;
  // The first two entries become equal once the double space is collapsed and the capitals are
  // lowered, so the second merges into the first. The heading is no entry, because the section has
  // list lines.
  req.legacy.user = "# About me\n- Prefers  Dark Mode\n- prefers dark mode\n* uses vim\n";
  // A section of white space must add neither entries nor a kind warning.
  req.legacy.feedback = " \n ";
  req.legacy.project = "1. ship on fridays";
  req.legacy.reference = "See RFC 9110";
  auto plan = planLegacyMigration(req);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Three user entries, one project and one reference entry make five; the merged duplicate leaves
  // four planned.
  EXPECT_EQ(plan->entries_total, 5u);
  EXPECT_EQ(plan->entries_planned, 4u);
  // The reference section is absent because its kind is not marked as inferred and its entry needs
  // no other warning.
  EXPECT_EQ(warningsOf(*plan),
            "LEGACY_KIND_INFERRED|-|user section kind inferred from source file; review before commit\n"
            "LEGACY_DUPLICATE_MERGED|legacy_user_06a2230c88950c2b|user section duplicate entry content\n"
            "LEGACY_KIND_INFERRED|-|project section kind inferred from source file; review before commit\n"
            "LEGACY_AUTHORITATIVE_DEDUP_REQUIRED|legacy_project_577319cf10d3df24|project section entry requires "
            "authoritative-source dedup check\n");
  std::vector<std::string> keys;
  for (const memoryItem& item : plan->plan.items) keys.push_back(item.semantic_key);
  EXPECT_EQ(keys, (Lines{"legacy_user_06a2230c88950c2b", "legacy_user_19ecc49e6e61ef11",
                         "legacy_project_577319cf10d3df24", "legacy_reference_9ab5c05c49bb4524"}));
  const memoryItem& first = plan->plan.items[0];
  EXPECT_EQ(first.kind, itemKind::kProfile);
  EXPECT_EQ(first.value, "prefers dark mode");
  EXPECT_EQ(first.statement, "prefers dark mode");
  EXPECT_EQ(first.confidence, 0.9);
  EXPECT_EQ(first.observed_at_ms, req.now_ms);
  EXPECT_EQ(first.updated_at_ms, req.now_ms);
  // Ids come from newUUID, so the test can check only their form and that the two differ.
  EXPECT_TRUE(validUUID(first.id) && validUUID(first.lineage_id) && first.id != first.lineage_id);
  EXPECT_EQ(plan->plan.items[3].kind, itemKind::kReference);

  // Asked for, each planned entry whose capitals went gets its own warning after the others.
  auto flagged = planLegacyMigration(req, /*flag_case_folded=*/true);
  ASSERT_TRUE(flagged);
  const std::string w = warningsOf(*flagged);
  EXPECT_NE(w.find("LEGACY_CASE_FOLDED|legacy_user_06a2230c88950c2b|user section entry #1 lost its capitals to "
                   "normalization\n"),
            std::string::npos);
  // The reference entry is number 5 because the merged duplicate was counted too.
  EXPECT_NE(w.find("LEGACY_CASE_FOLDED|legacy_reference_9ab5c05c49bb4524|reference section entry #5"),
            std::string::npos);
  EXPECT_EQ(w.find("legacy_user_19ecc49e6e61ef11"), std::string::npos);  // already lower case
}

TEST(LegacyPlan, CutsRefusalsAndEmptyPlans) {
  memoryLearningMigrateRequest req;
  req.scope_binding = "s1";
  auto empty = planLegacyMigration(req);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->plan.items.empty() && empty->plan.warnings.empty());
  EXPECT_EQ(rsEncode(*empty), R"({"plan":{"items":[],"warnings":[]},"entries_total":0,"entries_planned":0})");

  // 600 characters exceed the statement's cap of 512 but fit the value's, so just the statement is
  // shortened. The kind warning comes first, which puts the cut at index 1.
  req.legacy.project = std::string(600, 'x');
  auto cut = planLegacyMigration(req);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->plan.warnings.size(), 3u);
  EXPECT_EQ(cut->plan.warnings[1].code, "LEGACY_TRUNCATED");
  EXPECT_EQ(cut->plan.warnings[2].code, "LEGACY_AUTHORITATIVE_DEDUP_REQUIRED");
  EXPECT_EQ(cut->plan.items[0].statement.size(), 512u);
  EXPECT_EQ(cut->plan.items[0].value.size(), 600u);

  struct Refusal {
    std::string name;
    memoryLearningMigrateRequest req;
    std::string code;
  };
  // Each refused request is a copy of one that was just accepted, with a single thing made wrong.
  // Here the project text is cleared so that the 65 list entries are what counts. That is below
  // kMaxLegacyItems, so the refusal comes from validation and not from the planner's own skipping.
  memoryLearningMigrateRequest big = req;
  big.legacy.project.clear();
  for (int i = 0; i < 65; ++i) big.legacy.user += "- entry " + std::to_string(i) + "\n";
  memoryLearningMigrateRequest nul = req;
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "a".
  nul.legacy.reference = std::string("a\0b", 3);
  memoryLearningMigrateRequest version = req;
  version.schema_version = 2;
  memoryLearningMigrateRequest scope = req;
  scope.scope_binding.clear();
  for (const Refusal& r : std::vector<Refusal>{{"65 items", big, "MEMORY_LEARNING_TOO_LARGE"},
                                               {"NUL", nul, "MEMORY_LEARNING_TOO_LARGE"},
                                               {"version", version, "MEMORY_LEARNING_PROTOCOL_MISMATCH"},
                                               {"scope", scope, "MEMORY_LEARNING_INVALID_SCOPE"}}) {
    auto got = planLegacyMigration(r.req);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().Message(), r.code) << r.name;
  }

  auto obj = buildItemsObject(cut->plan.items);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->first, "personal-memory:items:v2");
  // Only the start is compared, since the id that follows differs from run to run.
  EXPECT_TRUE(obj->second.starts_with(R"({"schema_version":1,"items":[{"id":")"));
}

}  // namespace
}  // namespace molvek::memory
