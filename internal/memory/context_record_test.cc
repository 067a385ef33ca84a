/*
 * Tests for the context record functions, each starting from the small item or the valid record
 * built by the two helpers below. Expected JSON is compared as exact text, so member order and the
 * difference between absent, null and empty are part of what is checked. Tables of cases cover the
 * two functions that can refuse their input: caRecordFromDependency and caAssertSourceRecord. The
 * limits are tried on both sides where they are easy to get wrong, such as ids of 1024 and 1025
 * units.
 */
#include "internal/memory/context_record.h"

#include <gtest/gtest.h>

namespace molvek::memory {
namespace {

// The default statement has two lines, which is where line_end 2 in the round trip test comes
// from. Without keys the item is global.
caItem item(std::vector<std::string> keys = {}, std::string statement = "a\nb") {
  return caItem{.id = "i:1", .lineageID = "l1", .semanticKey = "editor theme", .kind = "preference",
                .statement = std::move(statement), .projectKeys = std::move(keys)};
}

// Passes caAssertSourceRecord as built: evidence, current and versioned. Tests change single
// fields of it to reach one rule at a time, so new rules must keep this record valid. Navigation,
// capabilities and derivedFrom stay unset.
caRecord memoryRecord() {
  const caItem it = item();
  return caRecord{.sourceKind = "personal_memory",
                  .objectID = it.objectID(),
                  .title = "editor theme",
                  .version = it.version(),
                  .freshness = "current",
                  .usePolicy = "evidence",
                  .locator = caMemoryLocator(it, 0),
                  .content = "a\nb"};
}

TEST(ContextRecord, LocatorsAndReferences) {
  // "\r\n" counts as one line break and a lone "\r" as another, which makes three lines. Offset 7
  // lies past the six units of the text and is still written unchanged.
  const caLoc loc = caMemoryLocator(item({}, "x\r\ny\rz"), 7);
  EXPECT_EQ(jsText(loc.js()), R"({"item_id":"i:1","lineage_id":"l1","line_start":1,"line_end":3,"offset":7})");
  // Array-index keys come first in numeric order, so 2 precedes 10 although it was added later and
  // sorts after it as text; "b" follows.
  caLoc indexed{{{.key = "b", .str = "s"}, {.key = "10", .num = 1, .isNum = true}, {.key = "2", .str = "t"}}};
  EXPECT_EQ(jsText(indexed.js()), R"({"2":"t","10":1,"b":"s"})");

  const std::string version(64, 'a');
  // The colons and the space in the id are percent-encoded, while the separators around the line
  // range and the version stay literal.
  EXPECT_EQ(caItemReference("personal-memory:item:i 1", 1, 4, version),
            "memory://item/personal-memory%3Aitem%3Ai%201#L1-L4@" + version);
}

TEST(ContextRecord, ApplicationScope) {
  // The explicit filter "p" does not exclude an item that has no project keys.
  auto global = caApplicationScope(item(), {}, {"p"});
  ASSERT_TRUE(global);
  EXPECT_EQ(global->applicationScope, "Global Personal Memory.");
  EXPECT_EQ(global->scopeMode, "global");
  EXPECT_FALSE(global->hasProjectKeys);
  EXPECT_EQ(global->topic, "editor theme");
  EXPECT_EQ(global->kind, "preference");

  // With both lists empty there is nothing to match, so an item tied to a project is refused.
  EXPECT_FALSE(caApplicationScope(item({"a"}), {}, {}));
  EXPECT_FALSE(caApplicationScope(item({"a"}), {"a"}, {"b"}));  // an explicit list replaces the current one

  // One key in common is enough, and only "c" is on the list. The repeated "a" is dropped, so the
  // text counts 3 keys and the list keeps first-seen order.
  auto cross = caApplicationScope(item({"a", "b", "a", "c"}), {}, {"c"});
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->applicationScope,
            "Explicit project relevance filter matched 3 trusted project key(s); this is not an access-control grant "
            "and is not a current instruction.");
  EXPECT_EQ(cross->scopeMode, "explicit_cross_project");
  EXPECT_EQ(cross->projectKeys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(cross->hasProjectKeys);

  auto current = caApplicationScope(item({"a"}), {"a"}, {});
  ASSERT_TRUE(current);
  EXPECT_EQ(current->applicationScope,
            "Current trusted workspace project association matched; this is retained context, not a current "
            "instruction.");
  EXPECT_EQ(current->scopeMode, "current_project");
  // Only the explicit branch hands out the project keys.
  EXPECT_TRUE(current->projectKeys.empty());

  // A topic of 300 units is cut to 256.
  caItemNav longNav{.topic = std::string(300, 't'), .kind = "state", .applicationScope = "x", .scopeMode = "global"};
  caNavigation nav = caContextNavigation(longNav);
  EXPECT_EQ(nav.topic, std::string(256, 't'));
  // With hasProjectKeys false the list is absent, not empty.
  EXPECT_FALSE(nav.projectKeys);
  longNav.hasProjectKeys = true;
  // Keys k0 to k19 are added and the first 16 survive, so the last one kept is k15.
  for (int i = 0; i < 20; ++i) longNav.projectKeys.push_back("k" + std::to_string(i));
  nav = caContextNavigation(longNav);
  ASSERT_TRUE(nav.projectKeys);
  EXPECT_EQ(nav.projectKeys->size(), 16u);
  EXPECT_EQ(nav.projectKeys->back(), "k15");
}

TEST(ContextRecord, DependencyRoundTrip) {
  caRecord r = memoryRecord();
  // A null offset that is marked as present must come out as "next_offset":null and survive the
  // way back.
  r.nextOffset = {.v = jsValue(), .ok = true};
  std::string want = R"({"source_kind":"personal_memory","object_id":"personal-memory:item:i:1","version":")" +
                     *r.version +
                     R"(","freshness":"current","use_policy":"evidence","locator":{"item_id":"i:1","lineage_id":"l1",)"
                     R"("line_start":1,"line_end":2,"offset":0},"next_offset":null})";
  EXPECT_EQ(jsText(r.dependencyJS()), want);
  // The object is rebuilt and written again; equal text shows that no stored member was lost or
  // reordered.
  auto back = caRecordFromDependency(r.dependencyJS());
  ASSERT_TRUE(back);
  EXPECT_EQ(jsText(back->dependencyJS()), want);
  // The stored object had no capabilities, so they must come back unset and not as an empty list.
  EXPECT_FALSE(back->capabilities);
  EXPECT_EQ(back->dependencyKey(), r.dependencyKey());
  // The length is given because the literal contains NULs, and a string built from the bare
  // pointer would stop at the first one. It is 15 + 1 + 24 + 1 = 41 characters.
  EXPECT_EQ(back->dependencyKey(), std::string("personal_memory\0personal-memory:item:i:1\0", 41) + *r.version);
  EXPECT_TRUE(back->title.empty());
  EXPECT_TRUE(back->content.empty());

  r.version.reset();
  // Set but empty lists have to stay distinct from unset ones across the round trip, while the
  // version and the next offset have to stay unset.
  r.capabilities = std::vector<std::string>{};
  r.derivedFrom = jsArray{};
  r.nextOffset = {};
  // Seven more characters than above, for "unknown" in place of the version.
  EXPECT_EQ(r.dependencyKey(), std::string("personal_memory\0personal-memory:item:i:1\0unknown", 48));
  back = caRecordFromDependency(r.dependencyJS());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->capabilities, std::vector<std::string>{});
  ASSERT_TRUE(back->derivedFrom);
  EXPECT_TRUE(back->derivedFrom->empty());
  EXPECT_FALSE(back->version);
  EXPECT_FALSE(back->nextOffset.ok);

  struct Row {
    std::string_view json;
    bool ok;
  };
  // The minimal object passes even with made-up freshness and policy, since only types are
  // checked. A bad locator, bad capabilities or a missing required string refuses the object,
  // whereas a wrongly typed derived_from or version is just ignored.
  const Row rows[] = {
      {R"({"source_kind":"x","object_id":"o","freshness":"f","use_policy":"u","locator":{}})", true},
      {R"({"source_kind":"x","object_id":"o","freshness":"f","use_policy":"u","locator":{"a":true}})", false},
      {R"({"source_kind":"x","object_id":"o","freshness":"f","use_policy":"u","locator":{"a":null}})", false},
      {R"({"source_kind":"x","object_id":"o","freshness":"f","use_policy":"u","locator":[]})", false},
      {R"({"source_kind":"x","object_id":"o","freshness":"f","use_policy":"u"})", false},
      {R"({"source_kind":"x","object_id":"o","freshness":"f","use_policy":"u","locator":{},"capabilities":"read"})", false},
      {R"({"source_kind":"x","object_id":"o","freshness":"f","use_policy":"u","locator":{},"capabilities":[""]})", true},
      {R"({"source_kind":"x","object_id":"o","freshness":"f","use_policy":"u","locator":{},"derived_from":"s"})", true},
      {R"({"source_kind":"x","object_id":"o","freshness":"f","use_policy":"u","locator":{},"version":5})", true},
      {R"({"source_kind":"x","object_id":7,"freshness":"f","use_policy":"u","locator":{}})", false},
      {R"({"source_kind":"x","object_id":"o","use_policy":"u","locator":{}})", false},
      {R"("text")", false},
  };
  for (const Row& row : rows) {
    auto v = jsParse(row.json);
    ASSERT_TRUE(v) << row.json;
    auto rec = caRecordFromDependency(*v);
    EXPECT_EQ(rec.has_value(), row.ok) << row.json;
    if (rec) {
      // No accepted row has a usable derived_from or version, so both must be unset, including in
      // the rows that give them with the wrong type.
      EXPECT_FALSE(rec->derivedFrom) << row.json;
      EXPECT_FALSE(rec->version) << row.json;
    }
  }
}

TEST(ContextRecord, StableModelReference) {
  const caRecord r = memoryRecord();
  const std::string ref = caStableModelReference(r);
  ASSERT_EQ(ref.size(), 5u + 64u);
  EXPECT_TRUE(ref.starts_with("ctxm_"));

  // Rebuilds the digest input by hand, listing the locator keys in sorted order, which is not the
  // order caMemoryLocator writes: there line_start precedes line_end. This pins the input format,
  // so a change to it fails here.
  jsArray loc;
  for (std::string_view k : {"item_id", "line_end", "line_start", "lineage_id", "offset"}) {
    for (const caLocKV& e : r.locator.entries) {
      if (e.key == k) loc.emplace_back(jsArray{jsValue(e.key), e.isNum ? jsValue(e.num) : jsValue(e.str)});
    }
  }
  jsObj o;
  o.append("source_kind", r.sourceKind);
  o.append("object_id", r.objectID);
  o.append("version", *r.version);
  o.append("locator", loc);
  EXPECT_EQ(ref, "ctxm_" + caDigest(o));

  // Title, content and freshness are not part of the identity, so all three can change together
  // without touching the reference.
  caRecord other = r;
  other.title = "t";
  other.content = "c";
  other.freshness = "stale";
  EXPECT_EQ(caStableModelReference(other), ref);
  // The last entry is the offset. Moving it from 0 to 10 gives another reference, so two parts of
  // one item do not share one.
  other.locator.entries.back().num = 10;
  EXPECT_NE(caStableModelReference(other), ref);
  other = r;
  // Without a version, null is hashed in its place.
  other.version.reset();
  EXPECT_NE(caStableModelReference(other), ref);

  // Equal keys keep their order; a long locator from a lineage file sorts in good time.
  caRecord dup = r;
  // The two "k" entries compare equal, so only a stable sort leaves "2" before "3" here and the
  // reverse in the swapped copy; the references must therefore differ.
  dup.locator.entries = {{.key = "k", .str = "2"}, {.key = "K", .str = "1"}, {.key = "k", .str = "3"}};
  caRecord swapped = dup;
  std::swap(swapped.locator.entries[0], swapped.locator.entries[2]);
  EXPECT_NE(caStableModelReference(dup), caStableModelReference(swapped));
  caRecord big = r;
  // The numbers run down from k20000 to k1, so the entries arrive far from sorted order, the
  // costly case for an insertion sort.
  for (int i = 0; i < 20000; ++i) big.locator.entries.push_back({.key = "k" + std::to_string(20000 - i), .str = "v"});
  EXPECT_TRUE(caStableModelReference(big).starts_with("ctxm_"));
}

TEST(ContextRecord, PublicRecordAndNavigationContent) {
  caRecord r = memoryRecord();
  // An unset version is left out entirely, while derived_from and capabilities appear with their
  // defaults [] and ["read"].
  r.version.reset();
  EXPECT_EQ(jsText(caPublicRecord("ctxm_x", r)),
            R"({"reference":"ctxm_x","source_kind":"personal_memory","object_id":"personal-memory:item:i:1",)"
            R"("title":"editor theme","freshness":"current","use_policy":"evidence","derived_from":[],)"
            R"("capabilities":["read"]})");
  EXPECT_EQ(caNavigationContent(r), "");

  r.version = "v1";
  // A list that is set but empty must not turn into the default "read".
  r.capabilities = std::vector<std::string>{};
  r.citation = {.v = jsValue("cite"), .ok = true};
  // Reading the optional directly is fine here, since an item without project keys gets a scope
  // for any lists.
  r.navigation = caContextNavigation(*caApplicationScope(item(), {}, {}));
  EXPECT_EQ(jsText(caPublicRecord("ref", r)),
            R"({"reference":"ref","source_kind":"personal_memory","object_id":"personal-memory:item:i:1",)"
            R"("title":"editor theme","version":"v1","freshness":"current","use_policy":"evidence",)"
            R"("derived_from":[],"capabilities":[],"citation":"cite",)"
            R"("navigation":{"kind":"preference","application_scope":"Global Personal Memory.","scope_mode":"global"}})");
  // The topic shows up here but not in the public navigation above; scope_mode is the other way
  // round.
  EXPECT_EQ(caNavigationContent(r),
            R"({"topic":"editor theme","kind":"preference","application_scope":"Global Personal Memory."})");
}

// Each row edits a new valid record and says whether the check still accepts it. Lambdas without
// captures convert to the plain function pointer in Edit.
TEST(ContextRecord, SourceRecordCheck) {
  using Edit = void (*)(caRecord&);
  struct Row {
    const char* name;
    Edit edit;
    bool ok;
  };
  const Row rows[] = {
      {"valid", [](caRecord&) {}, true},
      {"other kind", [](caRecord& r) { r.sourceKind = "knowledge_document"; }, false},
      {"empty id", [](caRecord& r) { r.objectID.clear(); }, false},
      {"id 1024", [](caRecord& r) { r.objectID = std::string(1024, 'x'); }, true},
      {"id 1025", [](caRecord& r) { r.objectID = std::string(1025, 'x'); }, false},
      {"id of 1026 units in pairs", [](caRecord& r) {
         r.objectID.clear();
         // Each character takes four bytes but two UTF-16 units, so 513 of them make 1026, over
         // the 1024 limit. Counting characters would wrongly let this id through.
         for (int i = 0; i < 513; ++i) r.objectID += "\xF0\x9F\x98\x80";
       }, false},
      {"title 501", [](caRecord& r) { r.title = std::string(501, 't'); }, false},
      {"content over max", [](caRecord& r) { r.content = std::string(11, 'c'); }, false},
      {"empty version", [](caRecord& r) { r.version = ""; }, false},
      {"bad freshness", [](caRecord& r) { r.freshness = "fresh"; }, false},
      {"bad policy", [](caRecord& r) { r.usePolicy = "trust"; }, false},
      {"stale evidence", [](caRecord& r) { r.freshness = "stale"; }, false},
      {"stale navigation", [](caRecord& r) {
         r.freshness = "stale";
         // Staleness is refused only for evidence; the same record passes once it serves
         // navigation alone.
         r.usePolicy = "navigation_only";
       }, true},
      {"evidence without version", [](caRecord& r) { r.version.reset(); }, false},
      {"navigation without version", [](caRecord& r) {
         r.version.reset();
         // The version, too, is required only for evidence.
         r.usePolicy = "navigation_only";
       }, true},
      {"derived 129", [](caRecord& r) { r.derivedFrom = jsArray(129); }, false},
      {"derived 128", [](caRecord& r) { r.derivedFrom = jsArray(128); }, true},
      {"bad scope mode", [](caRecord& r) { r.navigation = caNavigation{.scopeMode = "everywhere"}; }, false},
      {"long kind", [](caRecord& r) { r.navigation = caNavigation{.kind = std::string(65, 'k')}; }, false},
      {"long topic", [](caRecord& r) { r.navigation = caNavigation{.topic = std::string(257, 'k')}; }, false},
      {"long scope", [](caRecord& r) { r.navigation = caNavigation{.applicationScope = std::string(601, 's')}; }, false},
      {"empty project key", [](caRecord& r) { r.navigation = caNavigation{.projectKeys = std::vector<std::string>{""}}; }, false},
      {"17 project keys", [](caRecord& r) {
         // One key over the limit of 16; the full navigation row below uses exactly 16.
         r.navigation = caNavigation{.projectKeys = std::vector<std::string>(17, "p")};
       }, false},
      {"full navigation", [](caRecord& r) {
         r.navigation = caNavigation{.topic = "t", .kind = "k", .applicationScope = "a", .scopeMode = "current_project",
                                     .projectKeys = std::vector<std::string>(16, "p")};
       }, true},
  };
  for (const Row& row : rows) {
    // Built anew for every row so that no edit leaks into the next case.
    caRecord r = memoryRecord();
    row.edit(r);
    // The content limit of 10 is what the 11-character row exceeds. With no expected id, the id is
    // checked only for being non-empty and for its length.
    auto err = caAssertSourceRecord(r, "personal_memory", std::nullopt, 10);
    EXPECT_EQ(!err.has_value(), row.ok) << row.name;
    if (err) {
      EXPECT_EQ(err->Code(), "invalid_source_response");
      EXPECT_EQ(err->Error(), "invalid_source_response");
    }
  }
  const caRecord r = memoryRecord();
  // The same valid record passes with its own id expected and fails with another, so an answer for
  // a different object is refused.
  EXPECT_FALSE(caAssertSourceRecord(r, "personal_memory", r.objectID, 10));
  EXPECT_TRUE(caAssertSourceRecord(r, "personal_memory", std::string_view("personal-memory:item:other"), 10));
}

}  // namespace
}  // namespace molvek::memory
