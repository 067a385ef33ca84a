/*
 * Checks the context coordinator from creation to governed change, mostly against the in-process
 * backend and clock of the fixture. The usual path is search, which hands out references to
 * navigation excerpts, then read, which turns a reference into a body in bounded slices, then
 * manage, which changes only what was read. Around that path the tests pin the budgets, the
 * eviction order, the lineage and manifest files, and the error codes. Methods whose names end in
 * Locked, and the state behind stateLocked, are mostly used here with the run's lock held. The
 * last two tests work as a pair of processes over a real local store.
 */
#include "internal/memory/context/context_coordinator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include <signal.h>
#include <unistd.h>

#include "internal/base/process.h"
#include "internal/memory/context/context_coordinator_fixture.h"
#include "internal/memory/context/context_test_util.h"
#include "internal/memory/governance/controlled_change.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using namespace molvek::memory::testing;

// The SessionHash of session "sess-1". It names the lineage file, sessions/<hash>.json, and stands
// in the manifest as session_id_hash, so a change in how it is computed would leave stored
// lineages unfound.
constexpr std::string_view kSessionHash = "abe633f3a47a2758174eabe9160daf36c4b1a33e8642ebf96e8f91c3fcbd5f9c";


TEST(ContextCoordinator, CreationScopeAndList) {
  auto backend = std::make_shared<FakeBackend>();
  FakeClock clock;
  // No scope binding is given, so creation itself fails. The error has a message and an empty
  // code, which caReason later turns into source_unavailable.
  auto bad = NewContextCoordinator({.SessionID = "s"}, backend, clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "scope_unavailable");
  EXPECT_EQ(bad.error().code, "");
  // The same scope and session twice: the session hash is stable, while each coordinator takes a
  // fresh UUID from the clock as its run id.
  auto a = NewContextCoordinator({.ScopeBinding = "scope-a", .SessionID = "sess-1"}, backend, clock);
  auto b = NewContextCoordinator({.ScopeBinding = "scope-a", .SessionID = "sess-1"}, backend, clock);
  EXPECT_EQ((*a)->SessionHash(), kSessionHash);
  EXPECT_EQ((*a)->SessionHash(), (*b)->SessionHash());
  EXPECT_NE((*a)->RunID(), (*b)->RunID());

  CoordRun run;
  // Memory switched off is an ordinary answer: List succeeds, marks the source unavailable and
  // records no event. The failed load further down also succeeds as a call but leaves a failure
  // event.
  run.backend->enabled = false;
  EXPECT_EQ(jsText(run.list()),
            R"({"kind":"context_result","operation":"list","sources":[{"source_kind":"personal_memory",)"
            R"("title":"Personal Memory","available":false,"reason":"memory_disabled"}]})");
  EXPECT_TRUE(run.c->stateLocked().events.empty());
  run.backend->enabled = true;
  // The backend's own text "disk gone" must not reach the answer or the event. Both carry
  // source_unavailable, and the title falls back to the raw source kind.
  run.backend->loadError = "disk gone";
  EXPECT_EQ(jsText(run.list()),
            R"({"kind":"context_result","operation":"list","sources":[{"source_kind":"personal_memory",)"
            R"("title":"personal_memory","available":false,"reason":"source_unavailable"}]})");
  ASSERT_EQ(run.c->stateLocked().events.size(), 1u);
  EXPECT_EQ(jsText(jsValue(run.c->stateLocked().events[0])),
            R"({"operation":"failure","source":"personal_memory","reason":"source_unavailable"})");

  run.backend->loadError.reset();
  run.backend->setItems({item("a", "Prefers dark mode")});
  // The expected version is computed by the item parser from the same JSON, so this check follows
  // the version rule instead of pinning a hash.
  const std::string version = caParseItem(*jsParse(item("a", "Prefers dark mode")))->version();
  EXPECT_EQ(jsText(run.list()),
            R"({"kind":"context_result","operation":"list","sources":[{"source_kind":"personal_memory",)"
            R"("title":"Personal Memory","available":true,"revision":"rev-1:0:)" + sha256Hex("") +
                R"(","resources":[{"source_kind":"personal_memory","object_id":"personal-memory:item:a",)"
                R"("title":"Personal Memory","version":")" + version +
                R"(","freshness":"current","capabilities":["read","govern_update","govern_forget"],)"
                R"("derived_from":[]}],"truncated":false}]})");

  // A context cancelled beforehand ends the call with the code cancelled, although the backend
  // could have answered.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(run.c->List(ctx).error().code, "cancelled");
  // A different scope and no scope at all are treated alike: the run is bound to scope-a, and
  // everything else is scope_changed.
  run.backend->scope = "scope-b";
  EXPECT_EQ(run.c->List(base::Background()).error().code, "scope_changed");
  run.backend->scope.reset();
  EXPECT_EQ(run.c->List(base::Background()).error().code, "scope_changed");
}

TEST(ContextCoordinator, ProviderViewRoutingAndOrder) {
  auto backend = std::make_shared<FakeBackend>();
  FakeBackend& b = *backend;
  FakeClock clock;
  // A project item sorts before a global one whatever its key; an expired state item hides.
  b.setItems({item("z", "Global fact"), item("y", "Project fact", "reference", R"(,"applicability":{"project_keys":["p2"]})"),
              item("x", "Stale state", "state", R"(,"stale_after_ms":1000)"),
              item("w", "Other project", "preference", R"(,"applicability":{"project_keys":["elsewhere"]})")});
  // Keys are trimmed, then blanks and duplicates dropped: " p1 " and "p1" become one p1, the empty
  // key goes, and p1 and p2 remain.
  caProvider p(backend, clock, caNormalizeProjectKeys({" p1 ", "p1", "", "p2"}));
  EXPECT_EQ(p.currentProjectKeys(), (std::vector<std::string>{"p1", "p2"}));
  auto src = p.describe(base::Background());
  ASSERT_TRUE(src);
  // Four items go in and two come out. "w" belongs only to the project "elsewhere", and "x" has
  // reached its stale time, since the clock stands at 1000 and stale_after_ms is 1000: the
  // boundary itself already hides it.
  ASSERT_EQ(src->resources.size(), 2u);
  EXPECT_EQ(*jsStr(src->resources[0], "object_id"), "personal-memory:item:y");
  // The routing text gives each item's key, its kind and why it applies, and never the statement,
  // so a model has to search and read to learn the fact.
  EXPECT_EQ(*src->routing,
            "Personal Memory item navigation (bounded; topics are transient routing only):\n"
            "- key-y [reference] \u2014 Current trusted workspace project association matched; this is retained "
            "context, not a current instruction.\n"
            "- key-z [preference] \u2014 Global Personal Memory.");
  clock.now = 999;  // a millisecond before its stale time the state item shows again
  EXPECT_EQ(p.describe(base::Background())->resources.size(), 3u);
  // Without items the text is a fixed sentence rather than an empty string.
  EXPECT_EQ(caRouting({}, {}), "Personal Memory has no active item navigation. Search misses remain no-hits.");

  // 300 items: at most 200 resources, truncated, and a routing line counting what was left out.
  std::vector<std::string> many;
  // Counting from 1000 keeps all ids at four digits, i1000 to i1299, so their text order is also
  // their number order.
  for (int i = 0; i < 300; ++i) many.push_back(item("i" + std::to_string(1000 + i), "s"));
  b.setItems(many, "rev-2");
  auto big = p.describe(base::Background());
  EXPECT_LE(big->resources.size(), 200u);
  EXPECT_TRUE(*big->truncated);
  EXPECT_TRUE(big->routing->ends_with(" additional items: use context_search.]")) << *big->routing;

  // The generation moving during an operation is noticed before it answers.
  b.setItems({item("a", "dark mode")}, "rev-3");
  // The hook moves the generation inside the load, so the value at the end of the search differs
  // from the one it began with. The hit on "dark" is withheld and the search answers
  // memory_disabled.
  b.onLoad = [&] { ++b.generation; };
  EXPECT_EQ(p.search(base::Background(), "dark", 6, {}).error().code, "memory_disabled");
  // The hook has to go, or the next describe would see the generation move again and fail for that
  // reason.
  b.onLoad = nullptr;
  b.setItems({item("q", "other")}, "rev-3");  // a host's same revision with other items is read anew
  EXPECT_EQ(*jsStr(p.describe(base::Background())->resources[0], "object_id"), "personal-memory:item:q");
  // One item without its required members spoils the whole document: describe fails instead of
  // skipping it. The error is message only, with an empty code.
  b.setItems({"{}"}, "rev-4");
  EXPECT_EQ(p.describe(base::Background()).error().message, "MEMORY_ITEMS_CORRUPT");
  EXPECT_EQ(p.describe(base::Background()).error().code, "");
}

// The selection holds at most eight records and a bounded number of characters. These cases fix
// who leaves when a record is added, and then the limits on candidates and events, which live in
// the same state.
TEST(ContextCoordinator, SelectionEviction) {
  FakeClock clock;
  // Ten characters by default, so eight or nine records stay far from the character budget and
  // only the count decides in the table.
  auto rec = [](std::string id, std::size_t chars = 10) {
    return caRecord{.sourceKind = "personal_memory", .objectID = std::move(id), .version = "v",
                    .freshness = "current", .usePolicy = "evidence", .content = std::string(chars, 'c')};
  };
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, bool>> before;  // ref, read (ref "s*" is standing)
    std::string add;
    bool read;
    std::string evicted;
  };
  // Each row starts with eight records, so the ninth forces out exactly one. For an ordinary read
  // body the order is oldest excerpt, oldest standing, oldest read: in the first row e1 goes
  // although r1 is older. A newcomer may also be the one to leave: an excerpt among read bodies,
  // or a standing record when no other standing one is there, even with the excerpt e1 at hand.
  const Row rows[] = {
      {"oldest excerpt goes", {{"r1", true}, {"e1", false}, {"s1", true}, {"r2", true}, {"e2", false}, {"r3", true},
                               {"r4", true}, {"r5", true}}, "r9", true, "e1"},
      {"then the oldest standing", {{"r1", true}, {"s1", true}, {"r2", true}, {"s2", true}, {"r3", true}, {"r4", true},
                                    {"r5", true}, {"r6", true}}, "r9", true, "s1"},
      {"then the oldest read", {{"r1", true}, {"r2", true}, {"r3", true}, {"r4", true}, {"r5", true}, {"r6", true},
                                {"r7", true}, {"r8", true}}, "r9", true, "r1"},
      {"an excerpt never evicts a body", {{"r1", true}, {"r2", true}, {"r3", true}, {"r4", true}, {"r5", true},
                                          {"r6", true}, {"r7", true}, {"r8", true}}, "e9", false, "e9"},
      {"standing evicts standing", {{"r1", true}, {"e1", false}, {"s1", true}, {"r2", true}, {"r3", true}, {"r4", true},
                                    {"r5", true}, {"r6", true}}, "s9", true, "s1"},
      {"standing without another goes", {{"r1", true}, {"e1", false}, {"r2", true}, {"r3", true}, {"r4", true},
                                         {"r5", true}, {"r6", true}, {"r7", true}}, "s9", true, "s9"},
  };
  for (const Row& r : rows) {
    caState st;
    for (const auto& [ref, read] : r.before) {
      // selectRecord has no argument for standing, so the reference must be in standingRefs before
      // the call, or the record would be weighed as an ordinary one.
      if (ref[0] == 's') st.standingRefs.insert(ref);
      st.selectRecord(ref, rec(ref), read);
    }
    if (r.add[0] == 's') st.standingRefs.insert(r.add);
    st.selectRecord(r.add, rec(r.add), r.read);
    EXPECT_EQ(st.selected.size(), 8u) << r.name;
    ASSERT_FALSE(st.events.empty()) << r.name;
    // The newest event names who left. For the rows where the newcomer loses, that is the
    // reference just added.
    EXPECT_EQ(jsText(jsValue(st.events.back())), R"({"operation":"exclude","ref":")" + r.evicted + R"(","reason":"budget"})")
        << r.name;
  }

  caState st;
  // The same reference is selected twice, first as a body and then as an excerpt. The record stays
  // one and keeps its read mark.
  st.selectRecord("r1", rec("same"), true);
  st.selectRecord("r1", rec("same"), false);  // an excerpt never replaces a read body
  EXPECT_TRUE(st.selected[0].read);
  st.selectRecord("e1", rec("x"), false);
  st.selectRecord("e2", rec("x"), false);  // two excerpts of one version: the older goes
  st.selectRecord("r2", rec("x"), true);   // a read body beside an excerpt stays
  // Left are r1, e2 and r2. The last event is still the one for e1, which shows that adding r2
  // pushed nothing out.
  ASSERT_EQ(st.selected.size(), 3u);
  EXPECT_EQ(jsText(jsValue(st.events.back())), R"({"operation":"exclude","ref":"e1","reason":"same_object_version"})");
  st.selectRecord("big", rec("big", 30000), true);  // over the character budget
  EXPECT_EQ(st.selected.back().ref, "big");
  // The three small records all go, and the newcomer stays even though it is left alone with 30000
  // characters.
  EXPECT_EQ(st.selected.size(), 1u);

  // Candidates: the same record keeps its reference; the 201st distinct one is refused.
  caState cands;
  auto first = cands.register_(rec("o0"), clock);
  EXPECT_EQ(*cands.register_(rec("o0"), clock), *first);
  // With o0 already registered, 1 to 199 bring the count to 200. Registering o0 a second time took
  // no place, otherwise the last of these would fail.
  for (int i = 1; i < 200; ++i) ASSERT_TRUE(cands.register_(rec("o" + std::to_string(i)), clock));
  EXPECT_EQ(cands.register_(rec("o200"), clock).error().code, "candidate_budget_exhausted");

  // The event cap: after 513 events the marker leads the latest 511.
  caState ev;
  for (int i = 0; i < 513; ++i) ev.failure("personal_memory", std::to_string(i));
  // The events carry the reasons "0" to "512". The cap is 512 including the marker, so the two
  // oldest go: the marker stands first, then "2" to "512", which are 511 events.
  ASSERT_EQ(ev.events.size(), 512u);
  EXPECT_EQ(jsText(jsValue(ev.events[0])), R"({"operation":"failure","reason":"manifest_truncated"})");
  EXPECT_EQ(*jsStr(jsValue(ev.events[1]), "reason"), "2");
  EXPECT_EQ(*jsStr(jsValue(ev.events[511]), "reason"), "512");
}

TEST(ContextCoordinator, SearchValidationOutcomesAndManifest) {
  CoordRun run;
  run.backend->setItems({item("a", "Prefers dark mode"), item("b", "Dark roast coffee")});
  struct Row {
    std::string query;
    double limit;
    std::optional<std::vector<std::string>> sources;
    caSearchOptions opts;
    // The expected error message, or an empty string when the search must succeed.
    std::string want;
  };
  const std::string q500(500, 'q');
  // The limit is a whole number from 1 to 12, and the query has at most 500 characters, counted
  // with its trailing space: q500 passes and q500 plus a space does not. The wide space U+3000
  // counts as blank. For sources, {} means none were named and is fine, while a vector that is
  // present but empty is refused. Project keys and crossProject are valid only together, and a key
  // of 257 characters is too long.
  const Row rows[] = {
      {q500, 6, {}, {}, ""},
      {q500 + " ", 6, {}, {}, "invalid_query"},
      {" \u3000 ", 6, {}, {}, "invalid_query"},
      {"dark", 0, {}, {}, "invalid_query"},
      {"dark", 13, {}, {}, "invalid_query"},
      {"dark", 2.5, {}, {}, "invalid_query"},
      {"dark", std::numeric_limits<double>::infinity(), {}, {}, "invalid_query"},
      {"dark", std::nan(""), {}, {}, "invalid_query"},
      {"dark", -1, {}, {}, "invalid_query"},
      {"dark", -std::numeric_limits<double>::infinity(), {}, {}, "invalid_query"},
      {"dark", 1, {}, {}, ""},
      {"dark", 12, {}, {}, ""},
      {"dark", 6, std::vector<std::string>{}, {}, "invalid_source"},
      {"dark", 6, std::vector<std::string>{"web"}, {}, "invalid_source"},
      {"dark", 6, {}, {.projectKeys = {}, .crossProject = true}, "invalid_project_scope"},
      {"dark", 6, {}, {.projectKeys = {"p"}, .crossProject = false}, "invalid_project_scope"},
      {"dark", 6, {}, {.projectKeys = {" "}, .crossProject = true}, "invalid_project_scope"},
      {"dark", 6, {}, {.projectKeys = {std::string(257, 'k')}, .crossProject = true}, "invalid_project_scope"},
      {"dark", 6, {}, {.projectKeys = {"../../etc"}, .crossProject = true}, ""},
  };
  for (const Row& r : rows) {
    // A run of its own for every row, so no row spends another's search budget or meets its
    // selection.
    CoordRun fresh;
    fresh.backend->setItems({item("a", "Prefers dark mode")});
    // The message shows the query's length instead of its text, which keeps a failure on the
    // 500-character rows readable.
    EXPECT_EQ(errorOf(fresh.search(r.query, r.limit, r.sources, r.opts)), r.want) << r.query.size() << " " << r.limit;
  }

  auto got = run.search("dark", 6);
  ASSERT_TRUE(got) << got.error().message;
  const jsValue answer = *jsParse(*got);
  // The member order is part of the check, since the answer is compared as text elsewhere.
  EXPECT_EQ(answer.asObject().keys,
            (std::vector<std::string>{"kind", "operation", "items", "outcome", "sources", "message"}));
  EXPECT_EQ(*jsStr(answer, "outcome"), "hits");
  EXPECT_EQ(jsText(*answer.asObject().get("sources")), R"([{"source":"personal_memory","outcome":"hits"}])");
  const jsValue& first = answer.asObject().get("items")->asArray()[0];
  // An excerpt is marked navigation_only. Reading the same item later gives the use policy
  // evidence.
  EXPECT_EQ(*jsStr(first, "use_policy"), "navigation_only");
  EXPECT_TRUE(jsStr(first, "reference")->starts_with("ctxm_"));
  // Excerpts carry navigation only, never the statement.
  EXPECT_EQ(run.c->stateLocked().selected[0].record.content,
            R"({"topic":"key-a","kind":"preference","application_scope":"Global Personal Memory."})");
  // One search leaves one event. The query is stored as a hash and the session as its hash, so the
  // words searched for do not appear in the file. The run id is the first UUID of this run's
  // clock.
  EXPECT_EQ(run.manifest(),
            R"({"schema_version":1,"scope_binding":"scope-a","session_id_hash":")" + std::string(kSessionHash) +
                R"(","run_id":"00000001-0000-4000-8000-000000000000","events":[{"operation":"search",)"
                R"("source":"personal_memory","query_hash":"21cdf011a2d93f45c231fa5c28316d3e7c2aab9f7f393e9f2a59c3b11a02400c",)"
                R"("reason":"hits"}]})");

  // Knowledge asked for in a run without it: unavailable with source_disabled.
  auto disabled = *jsParse(*run.search("dark", 6, std::vector<std::string>{"knowledge_document"}));
  // A known source that is switched off is an answer with the outcome unavailable, unlike the
  // unknown name "web" above, which fails the whole call with invalid_source.
  EXPECT_EQ(*jsStr(disabled, "outcome"), "unavailable");
  EXPECT_EQ(jsText(*disabled.asObject().get("sources")),
            R"([{"source":"knowledge_document","outcome":"unavailable","failures":[{"code":"source_disabled"}]}])");
  // The ninth search of a source is refused without asking it.
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(run.search("dark"));
  // The first search and the seven in the loop make eight; the knowledge search counted against
  // its own source. Were the backend asked a ninth time, this error would show up as
  // source_unavailable, so the budget code below proves that it was not.
  run.backend->loadError = "never asked";
  auto ninth = *jsParse(*run.search("dark"));
  EXPECT_EQ(jsText(*ninth.asObject().get("sources")),
            R"([{"source":"personal_memory","outcome":"unavailable","failures":[{"code":"source_search_budget_exhausted"}]}])");
}

// Builds a complete knowledge record with the extra members last. A member repeated there replaces
// the earlier one, and the record tests use that to swap the locator or the title.
std::string knowledgeItem(std::string_view kind, std::string_view id, std::string_view extra = "") {
  return R"({"source_kind":")" + std::string(kind) + R"(","object_id":")" + std::string(id) +
         R"(","version":"v1","title":"T","content":"body )" + std::string(id) +
         R"(","freshness":"current","use_policy":"evidence","locator":{"offset":0},"derived_from":[])" +
         std::string(extra) + "}";
}

TEST(ContextCoordinator, KnowledgeSearchMergeAndBudgets) {
  // Knowledge sources are off unless asked for. With this set, a search without named sources
  // covers personal memory, the documents and the compiled wiki.
  CoordRun run({.EnterpriseKnowledge = true});
  run.backend->setItems({item("a", "dark one"), item("b", "dark two")});
  // Captured by reference in the handler, so the test can change what the document source answers
  // between two searches.
  std::string docOutcome = "hits";
  run.backend->knowledge = [&](const jsObj& req) -> base::Result<std::string> {
    // Checked on every request: the coordinator sends the run's scope binding along.
    EXPECT_EQ(*jsStr(jsValue(req), "scope_binding"), "scope-a");
    const std::string source(*jsStr(jsValue(req), "source"));
    const std::string op(*jsStr(jsValue(req), "operation"));
    if (op == "sources") return std::string(R"({"outcome":"available","spaces":[{"id":"s1"}]})");
    if (op == "read") {
      const jsValue params = *req.get("params");
      // The read request is built from the record the search returned, with its object id, version
      // and locator offset, plus the character limit passed to Read.
      EXPECT_EQ(jsText(params), R"({"object_id":"d1","version":"v1","offset":0,"max_chars":6000})");
      return knowledgeItem("knowledge_document", "d1", R"(,"next_offset":40)");
    }
    // One failure has a code and one does not. Only the one with a code reaches the answer, as the
    // check on the wiki entry below shows.
    if (source == "compiled_wiki") return std::string(R"({"items":[],"outcome":"no_hits","failures":[{"code":"slow"},{"x":1}]})");
    if (docOutcome == "forbid") return std::string(R"({"items":[],"outcome":"no_authorized_spaces"})");
    return R"({"items":[)" + knowledgeItem("knowledge_document", "d1") + "," +
           knowledgeItem("knowledge_document", "d2") + R"(],"outcome":"hits"})";
  };
  const jsValue list = run.list();
  // The documents come second in the list, after personal memory, and their spaces are passed on
  // as the service gave them.
  EXPECT_EQ(jsText(list.asObject().get("sources")->asArray()[1]),
            R"({"source_kind":"knowledge_document","title":"Organization Documents","available":true,"spaces":[{"id":"s1"}]})");

  // Four records match, two from memory and two documents, but the limit is 3. Taking turns by
  // rank gives a, d1, b, and d2 falls off the end.
  auto got = run.search("dark", 3);
  ASSERT_TRUE(got) << got.error().message;
  const jsValue answer = *jsParse(*got);
  std::vector<std::string> ids;
  for (const jsValue& i : answer.asObject().get("items")->asArray()) ids.emplace_back(*jsStr(i, "object_id"));
  // Interleaved by rank: memory's first, the documents' first, then memory's second.
  EXPECT_EQ(ids, (std::vector<std::string>{"personal-memory:item:a", "d1", "personal-memory:item:b"}));
  EXPECT_EQ(jsText(answer.asObject().get("sources")->asArray()[2]),
            R"({"source":"compiled_wiki","outcome":"no_hits","failures":[{"code":"slow"}]})");

  // A knowledge read with a numeric next_offset continues through a cursor at that offset.
  const std::string docRef(*jsStr(answer.asObject().get("items")->asArray()[1], "reference"));
  auto read = run.c->Read(base::Background(), docRef, std::nullopt, 6000);
  ASSERT_TRUE(read) << read.error().message;
  // The fake's next_offset of 40 is not shown as such. The model gets an opaque cursor, and the
  // run keeps the offset behind it.
  const std::string cursor(*jsStr(*jsParse(*read), "next_cursor"));
  EXPECT_EQ(jsText(jsValue(run.c->stateLocked().cursors.at(cursor).locator.js())), R"({"offset":40})");

  // Two more empty wiki searches are allowed; the fourth is refused without a request.
  ASSERT_TRUE(run.search("dark", 3, std::vector<std::string>{"compiled_wiki"}));
  ASSERT_TRUE(run.search("dark", 3, std::vector<std::string>{"compiled_wiki"}));
  // Taken after the third empty wiki search; the first was part of the search over all sources. An
  // unchanged count afterwards shows the fourth was refused without a request.
  const int calls = run.backend->knowledgeCalls;
  auto fourth = *jsParse(*run.search("dark", 3, std::vector<std::string>{"compiled_wiki"}));
  EXPECT_EQ(run.backend->knowledgeCalls, calls);
  EXPECT_NE(jsText(fourth).find("search_budget_exhausted"), std::string::npos);
  // The service's no_authorized_spaces becomes forbidden in the answer.
  docOutcome = "forbid";
  EXPECT_NE(run.search("x", 3, std::vector<std::string>{"knowledge_document"})->find("\"forbidden\""), std::string::npos);
  // The service would give hits again, yet the source stays forbidden: a refusal holds for the
  // rest of the run.
  docOutcome = "hits";
  EXPECT_NE(run.search("x", 3, std::vector<std::string>{"knowledge_document"})->find("\"forbidden\""), std::string::npos);
}

TEST(ContextCoordinator, ReadsInBoundedSlicesWithCursors) {
  CoordRun run;
  // A read body starts with this line before the statement. It is plain ASCII, so its size in
  // bytes is also its length in UTF-16 units, and subtracting it makes the whole body 30000 units.
  const std::string prefix = "Application scope: Global Personal Memory.\n\n";
  std::string statement(30000 - prefix.size(), 'x');
  // Two bytes of x become four bytes of one emoji. The string grows by two bytes, but the emoji is
  // two UTF-16 units, so the body is still 30000 units long.
  statement.replace(11999 - prefix.size(), 2, "\xf0\x9f\x98\x80");  // a pair on units 11999 and 12000 of the body
  run.backend->setItems({item("a", statement)});
  const std::string ref = run.refs(*run.search("key-a"))[0];
  // Correctly formed but never handed out: being in the run is what counts, not the form.
  EXPECT_EQ(errorOf(run.c->Read(base::Background(), "ctxm_" + std::string(64, '0'), std::nullopt, 6000)),
            "reference_not_in_run");
  const double inf = std::numeric_limits<double>::infinity();
  // The size has to be a finite whole number within the range. 12001 is refused here, while 12000
  // is used below.
  for (double bad : {255.0, 12001.0, 300.5, 0.0, -1.0, -6000.0, std::nan(""), inf, -inf}) {
    EXPECT_EQ(errorOf(run.c->Read(base::Background(), ref, std::nullopt, bad)), "invalid_range") << bad;
  }
  // Only references and cursors the run handed out are followed, never paths or memory links.
  for (const std::string& hostile : std::vector<std::string>{"../../../etc/passwd", "runs/" + run.c->RunID() + ".json", "/etc/passwd",
                              "memory://item/personal-memory%3Aitem%3Aa#L1-L1@x", ""}) {
    EXPECT_EQ(errorOf(run.c->Read(base::Background(), hostile, std::nullopt, 6000)), "reference_not_in_run")
        << hostile;
  }
  // The reference is good and the cursor is not, so the error names the cursor.
  EXPECT_EQ(errorOf(run.c->Read(base::Background(), ref, std::string("../../sessions/x"), 6000)), "invalid_cursor");
  // An empty cursor counts as none and reads from the start.
  auto one = run.c->Read(base::Background(), ref, std::string(""), 12000);
  ASSERT_TRUE(one) << one.error().message;
  const jsValue a = *jsParse(*one);
  ASSERT_TRUE(a.asObject().has("next_cursor"));
  const std::string cursor(*jsStr(a, "next_cursor"));
  // The cut moved back before the pair: 11999 units, and the event counts UTF-16 units.
  EXPECT_EQ(utf16Len(run.c->stateLocked().selected.back().record.content), 11999u);
  EXPECT_EQ(*jsStr(a.asObject().get("items")->asArray()[0], "use_policy"), "evidence");
  EXPECT_EQ(jsText(jsValue(run.c->stateLocked().events.back())).find(R"("chars":11999)") != std::string::npos, true);

  // A cursor belongs to the reference it was returned with. Even a genuine one fails under another
  // reference, and the answer is invalid_cursor rather than reference_not_in_run.
  EXPECT_EQ(errorOf(run.c->Read(base::Background(), "ctx_other", cursor, 12000)), "invalid_cursor");
  EXPECT_EQ(errorOf(run.c->Read(base::Background(), ref, std::string("nope"), 12000)), "invalid_cursor");
  // Continues at unit 11999, so the pair now opens this slice whole. It takes 12000 units and ends
  // at 23999.
  auto two = run.c->Read(base::Background(), ref, cursor, 12000);
  ASSERT_TRUE(two) << two.error().message;
  const jsValue b = *jsParse(*two);
  const std::string secondRef(*jsStr(b.asObject().get("items")->asArray()[0], "reference"));
  EXPECT_NE(secondRef, ref);  // a continuation has a reference of its own
  // The cursor from the second slice goes with the second slice's reference, not with the first
  // one.
  auto three = run.c->Read(base::Background(), secondRef, std::string(*jsStr(b, "next_cursor")), 12000);
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_FALSE(jsParse(*three)->asObject().has("next_cursor"));
  // What is left is 30000 - 11999 - 12000 = 6001 units, and with nothing after it there is no
  // next_cursor.
  EXPECT_EQ(utf16Len(run.c->stateLocked().selected.back().record.content), 30000u - 11999u - 12000u);

  // A changed item is noticed; resolveReference finds the record shown under a reference.
  EXPECT_EQ(run.c->resolveReference(ref)->objectID, "personal-memory:item:a");
  // The reference was shown for the earlier version of the item. The read compares it with the
  // current one and refuses, so a model never gets new text under an old reference.
  run.backend->setItems({item("a", "changed")}, "rev-2");
  EXPECT_EQ(errorOf(run.c->Read(base::Background(), ref, std::nullopt, 6000)), "version_changed");
}

TEST(ContextCoordinator, StandingItemsAndLineage) {
  CoordRun run({.HasUntrackedHistory = false, .LegacyScopeBindings = {"old-scope"}});
  // Of the three kinds, profile and constraint are standing and reference is not. The constraint
  // is 13000 characters long, so it cannot fit into one slice.
  run.backend->setItems({item("p", "Likes tea", "profile"), item("r", "A link", "reference"),
                         item("c", std::string(13000, 'c'), "constraint")});
  {
    // primeStandingLocked and stateLocked need the run's lock. The block ends before the next part
    // so that the lock is free again.
    auto lock = run.c->lock();
    ASSERT_TRUE(run.c->primeStandingLocked(base::Background()));
    auto& st = run.c->stateLocked();
    ASSERT_EQ(st.selected.size(), 2u);  // the reference kind is not standing
    EXPECT_EQ(st.standingRefs.size(), 2u);
    EXPECT_TRUE(st.selected[0].read);
    EXPECT_EQ(utf16Len(st.selected[0].record.content), 12000u);  // constraint "c" sorts first
    // The 12000 units selected are only the first part of the body, so the record keeps where the
    // rest begins.
    EXPECT_FALSE(st.selected[0].record.nextLocator.empty());
  }

  const std::string key = "sessions/" + std::string(kSessionHash) + ".json";
  const std::string rev(64, 'a');
  struct Row {
    std::string text;
    std::string want;  // error message, or "ok"
  };
  // 64 dependencies are the most a lineage may hold. The second string adds one more, an empty
  // object, to go over that.
  std::string deps64 = "[", deps65;
  for (int i = 0; i < 64; ++i) deps64 += std::string(i ? "," : "") + R"({"object_id":"o"})";
  deps65 = deps64 + R"(,{}])";
  deps64 += "]";
  // Text that does not parse gives "lineage JSON"; text that parses into the wrong shape gives
  // invalid_context_storage. redact_history is required and routing_revisions is not: an empty
  // object or an empty array passes, while null or a filled array does not. A revision in
  // upper-case A is refused, as is the source "web" with a valid one. The old-scope row passes
  // with members that would otherwise be refused, because a legacy binding is taken over without
  // them. The last row is over the size limit and is refused before it is parsed.
  const Row rows[] = {
      {R"({"scope_binding":"scope-a","redact_history":false,"dependencies":[]})", "ok"},
      {"not json", "lineage JSON"},
      {R"([])", "invalid_context_storage"},
      {R"({"scope_binding":"scope-a","dependencies":[]})", "invalid_context_storage"},
      {R"({"scope_binding":"other","redact_history":false,"dependencies":[]})", "invalid_context_storage"},
      {R"({"scope_binding":"scope-a","redact_history":false,"dependencies":)" + deps64 + "}", "ok"},
      {R"({"scope_binding":"scope-a","redact_history":false,"dependencies":)" + deps65 + "}",
       "invalid_context_storage"},
      {R"({"scope_binding":"scope-a","redact_history":false,"dependencies":[],"routing_revisions":{}})", "ok"},
      {R"({"scope_binding":"scope-a","redact_history":false,"dependencies":[],"routing_revisions":[]})", "ok"},
      {R"({"scope_binding":"scope-a","redact_history":false,"dependencies":[],"routing_revisions":[1]})",
       "invalid_context_storage"},
      {R"({"scope_binding":"scope-a","redact_history":false,"dependencies":[],"routing_revisions":null})",
       "invalid_context_storage"},
      {R"({"scope_binding":"scope-a","redact_history":false,"dependencies":[],"routing_revisions":{"personal_memory":")" +
           std::string(64, 'A') + R"("}})",
       "invalid_context_storage"},
      {R"({"scope_binding":"scope-a","redact_history":false,"dependencies":[],"routing_revisions":{"web":")" + rev +
           R"("}})",
       "invalid_context_storage"},
      {R"({"scope_binding":"old-scope","redact_history":false,"dependencies":[1,2],"routing_revisions":7})", "ok"},
      {std::string(256001, ' '), "invalid_context_storage"},
  };
  for (const Row& r : rows) {
    run.backend->files[key] = r.text;
    // Taken anew in each pass and released at its end.
    auto lock = run.c->lock();
    auto got = run.c->readLineageLocked();
    EXPECT_EQ(got ? "ok" : got.error().message, r.want) << r.text.substr(0, 120);
  }
  // Exactly 256000 bytes is read (and parsed: here it is white space around an object).
  std::string padded = R"({"scope_binding":"scope-a","redact_history":true,"dependencies":[{"version":"v"}]})";
  // The padding is white space after the object, so the text is exactly at the limit and still
  // valid JSON.
  padded.append(256000 - padded.size(), ' ');
  run.backend->files[key] = padded;
  {
    auto lock = run.c->lock();
    auto got = run.c->readLineageLocked();
    ASSERT_TRUE(got && *got);
    // The key joins three members with zero bytes, and a missing one is written as "undefined".
    // The length 21 is 9 + 1 + 9 + 1 + 1; without it the string would end at the first zero byte.
    EXPECT_EQ((*got)->dependencies[0].key, std::string("undefined\0undefined\0v", 21));
  }
  // The legacy takeover.
  run.backend->files[key] = rows[13].text;
  {
    auto lock = run.c->lock();
    auto got = run.c->readLineageLocked();
    // Row 13 is the old-scope one, so adding a row before it shifts this index. The takeover
    // writes the current scope, sets redact_history although the file said false, and drops the
    // old dependencies and revisions.
    EXPECT_EQ(jsText(jsValue((*got)->js())),
              R"({"scope_binding":"scope-a","redact_history":true,"dependencies":[],"routing_revisions":{}})");
  }
  // A lineage that is not JSON fails the preparation, and the next one reads the file again.
  run.backend->files[key] = "{";
  {
    auto lock = run.c->lock();
    EXPECT_EQ(run.c->initializeLocked(false).error().message, "lineage JSON");
    // The failed attempt leaves the state uninitialized. Were it marked done, the next call would
    // skip the file and go on without a lineage.
    EXPECT_FALSE(run.c->stateLocked().initialized);
    run.backend->files.erase(key);
    // With the file gone, the call with true succeeds and gives a lineage whose history is to be
    // redacted.
    ASSERT_TRUE(run.c->initializeLocked(true));
    EXPECT_TRUE(run.c->stateLocked().lineage->redactHistory);
  }
}

TEST(ContextCoordinator, KnowledgeRecordsCitationsAndViewURLs) {
  struct Row {
    std::string extra;
    bool ok;
  };
  // next_offset may be absent or null, but a string of digits is no number. The locator has to
  // hold an offset, and true does not count as one. In the last two rows the extra locator
  // replaces the usual one.
  const Row rows[] = {
      {"", true},
      {R"(,"next_offset":null)", true},
      {R"(,"next_offset":"10")", false},
      {R"(,"locator":{"offset":true})", false},
      {R"(,"locator":{"page":1})", false},
  };
  for (const Row& r : rows) {
    auto v = jsParse(knowledgeItem("compiled_wiki", "w1", r.extra));
    ASSERT_TRUE(v) << r.extra;
    EXPECT_EQ(caKnowledgeRecord(*v, "compiled_wiki").has_value(), r.ok) << r.extra;
  }
  std::string many = "[";
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "1";
  EXPECT_FALSE(caKnowledgeRecord(*jsParse(R"({"source_kind":"compiled_wiki","object_id":"w","version":"v","title":"t",)"
                                          R"("content":"","freshness":"current","use_policy":"evidence",)"
                                          R"("locator":{"offset":0},"derived_from":)" + many + "]}"),
                                 "compiled_wiki"));
  // The record says compiled_wiki while the documents were asked, so it is refused: a source may
  // answer only with its own kind.
  EXPECT_FALSE(caKnowledgeRecord(*jsParse(knowledgeItem("compiled_wiki", "w1")), "knowledge_document"));
  auto next = caKnowledgeRecord(*jsParse(knowledgeItem("knowledge_document", "d", R"(,"next_offset":40,"title":")" +
                                                                                       std::string(600, 't') + "\"")),
                                "knowledge_document");
  ASSERT_TRUE(next);
  // A title over the limit is cut to 500 units instead of failing the record.
  EXPECT_EQ(utf16Len(next->title), 500u);
  EXPECT_EQ(jsText(jsValue(next->nextLocator.js())), R"({"offset":40})");

  caRecord wiki{.sourceKind = "compiled_wiki"};
  // With stable_view_url null, viewUrl is used. It is trimmed, its host is lowered and the missing
  // slash added. pageId is accepted as another spelling of page_id.
  wiki.citation = {.v = *jsParse(R"({"stable_view_url":null,"viewUrl":" https://Wiki.Example.COM ","pageId":"p",)"
                                 R"("space_id":"s"})"),
                   .ok = true};
  EXPECT_EQ(jsText(jsValue(caCitationMetadata(wiki))),
            R"({"type":"compiled_wiki","stable_view_url":"https://wiki.example.com/","page_id":"p","space_id":"s"})");
  caRecord doc{.sourceKind = "knowledge_document"};
  // A stable_view_url that is present but not a string gives null and does not fall back to
  // viewUrl, unlike the null above. A page has to be a whole number, so 2.5 becomes null too.
  doc.citation = {.v = *jsParse(R"({"stable_view_url":5,"viewUrl":"https://a.example/","page":2.5})"), .ok = true};
  EXPECT_EQ(jsText(jsValue(caCitationMetadata(doc))),
            R"({"type":"knowledge_document","source_system":null,"stable_view_url":null,"page":null,"space_id":null})");
  doc.citation.v = *jsParse(R"({"page":3})");
  EXPECT_NE(jsText(jsValue(caCitationMetadata(doc))).find(R"("page":3)"), std::string::npos);
  EXPECT_EQ(jsText(jsValue(caCitationMetadata(caRecord{.sourceKind = "personal_memory"}))),
            R"({"type":"personal_memory"})");

  struct URLRow {
    std::string in;
    std::optional<std::string> out;
  };
  // Only https with a proper host passes. The scheme and host are lowered; path, query and
  // fragment stay. An explicit port is refused even when it is 443, and so are user info,
  // localhost names and loopback addresses. Query names that hold credentials are recognised
  // whatever their case and after percent decoding: Pass%77ord reads as Password, since %77 is w.
  // A value starting with Bearer is refused under any name, as the parameter x shows.
  const URLRow urls[] = {
      {"https://Docs.Example.com", "https://docs.example.com/"},
      {"HTTPS://docs.example.com/p?q=1#f", "https://docs.example.com/p?q=1#f"},
      {"https://[2001:DB8::1]/x", "https://[2001:db8::1]/x"},
      {"http://docs.example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,<script>alert(1)</script>", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https://docs.example.com:443/", std::nullopt},
      {"https://user:pw@docs.example.com/", std::nullopt},
      {"https://localhost/", std::nullopt},
      {"https://wiki.localhost/", std::nullopt},
      {"https://127.0.0.1/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://docs.example.com/?Access_Token=x", std::nullopt},
      {"https://docs.example.com/?x=Bearer%20y", std::nullopt},
      {"https://docs.example.com/d?api_key=AIzaSyA1", std::nullopt},
      {"https://docs.example.com/d?id=7&key=AIzaSyA1", std::nullopt},
      {"https://docs.example.com/d?Pass%77ord=hunter2", std::nullopt},
      {"https://docs.example.com/d?id=7&page=2", "https://docs.example.com/d?id=7&page=2"},
      {"https:///path", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const URLRow& u : urls) EXPECT_EQ(caSanitizeStableViewURL(u.in), u.out) << u.in;
}

// The coordinator's own failures: which carry a code and which only a message.
TEST(ContextCoordinator, ErrorTable) {
  // Creation accepts this id as it is; the refusal comes only when the id is needed to write the
  // manifest.
  struct BadClock : FakeClock {
    std::string UUID() override { return "RUN-NOT-A-UUID"; }
  };
  struct Row {
    std::string name;
    // Run by the loop below, not when the table is built, so the rows share the backend and clock
    // in table order.
    std::function<ContextError()> raise;
    std::string message;
    bool messageOnly;
    std::string code = "";  // when it differs from the message
  };
  auto backend = std::make_shared<FakeBackend>();
  FakeClock clock;
  BadClock bad;
  const std::string lineageKey = "sessions/" + std::string(kSessionHash) + ".json";
  // The backend's text is kept as the message, while the code becomes context_storage_failed. This
  // is the one row where the two differ.
  struct FailingWrites : FakeBackend {
    base::Status WriteContext(std::string_view, std::string_view) override {
      return base::Unexpected(base::Error("context storage write failed: disk full"));
    }
  };
  auto failing = std::make_shared<FailingWrites>();
  // Stores the text as the session's lineage and returns how a new coordinator fails on it. The
  // lock is declared after the coordinator and so is released before the coordinator is destroyed.
  auto lineage = [&](std::string text) {
    backend->files[lineageKey] = std::move(text);
    auto c = std::move(*NewContextCoordinator({.ScopeBinding = "scope-a", .SessionID = "sess-1"}, backend, clock));
    auto lock = c->lock();
    return c->initializeLocked(false).error();
  };
  const Row rows[] = {
      {"empty scope", [&] { return NewContextCoordinator({}, backend, clock).error(); }, "scope_unavailable", true},
      {"bad run id",
       [&] {
         auto c = std::move(*NewContextCoordinator({.ScopeBinding = "scope-a"}, backend, bad));
         auto lock = c->lock();
         return c->writeManifestLocked().error();
       },
       "invalid_run_id", false},
      {"storage failure",
       [&] {
         auto c = std::move(*NewContextCoordinator({.ScopeBinding = "scope-a"}, failing, clock));
         auto lock = c->lock();
         return c->writeManifestLocked().error();
       },
       "context storage write failed: disk full", false, "context_storage_failed"},
      {"manifest after the scope changed",
       [&] {
         // A backend of its own, since the scope changes between creation and write and the other
         // rows still need scope-a.
         auto moved = std::make_shared<FakeBackend>();
         auto c = std::move(*NewContextCoordinator({.ScopeBinding = "scope-a"}, moved, clock));
         moved->scope = "scope-b";
         auto lock = c->lock();
         auto err = c->writeManifestLocked().error();
         EXPECT_TRUE(moved->files.empty());  // nothing is written for another scope
         return err;
       },
       "scope_changed", false},
      {"lineage not JSON", [&] { return lineage("{"); }, "lineage JSON", true},
      {"lineage of another scope",
       [&] { return lineage(R"({"scope_binding":"x","redact_history":false,"dependencies":[]})"); },
       "invalid_context_storage", false},
      {"items corrupt",
       [&] {
         backend->files.clear();
         backend->setItems({"{}"});
         auto c = std::move(*NewContextCoordinator({.ScopeBinding = "scope-a"}, backend, clock));
         auto lock = c->lock();
         caProvider p(backend, clock, {});
         return p.search(base::Background(), "x", 6, {}).error();
       },
       "MEMORY_ITEMS_CORRUPT", true},
  };
  for (const Row& r : rows) {
    const ContextError e = r.raise();
    EXPECT_EQ(e.message, r.message) << r.name;
    // Three cases: a message-only error has an empty code, a code given in the row wins, and
    // otherwise the code repeats the message, as with invalid_run_id.
    const std::string code = r.messageOnly ? "" : r.code.empty() ? r.message : r.code;
    EXPECT_EQ(e.code, code) << r.name;
    // caReason gives what answers and events may show. Errors without a code all become
    // source_unavailable, so their messages stay inside.
    EXPECT_EQ(caReason(e), r.messageOnly ? "source_unavailable" : code) << r.name;
  }
}

TEST(ContextCoordinator, ManageRefusals) {
  CoordRun run;
  const std::string wide = "\xf0\x9f\x98\x80";  // two UTF-16 units
  // 2000 emoji make 4000 UTF-16 units in 8000 bytes, which is right at the limit for a quoted
  // text.
  std::string widest;
  for (int i = 0; i < 2000; ++i) widest += wide;
  run.backend->setItems({item("a", "Prefers dark mode in editors"), item("b", "aaa"), item("c", widest),
                         item("d", "Uses vim")});
  const std::string a = readItem(run, "a"), b = readItem(run, "b"), c = readItem(run, "c");
  // Item d is searched but never read, so this reference stands for an excerpt.
  std::string navigationOnly;
  for (const std::string& r : run.refs(*run.search("key-d"))) {
    if (run.c->resolveReference(r)->objectID == "personal-memory:item:d") navigationOnly = r;
  }
  {
    // A knowledge record shown to the model cannot be changed through memory governance.
    auto lock = run.c->lock();
    // A copy of a real candidate with only its source kind changed, so the refusal can come from
    // nothing but the kind.
    caRecord k = run.c->stateLocked().candidates.front().record;
    k.sourceKind = "knowledge_document";
    run.c->stateLocked().candidates.push_back({"ctx_knowledge", k});
  }
  jsObj notString = manageParams("update", a, "dark");
  notString.append("replacement", 5.0);
  jsObj refNumber;
  refNumber.append("operation", "forget");
  refNumber.append("ref", 1.0);
  refNumber.append("text", "dark");
  struct Row {
    std::string name;
    jsObj params;
    std::string code;
  };
  // The size rows cut one emoji, 4 bytes or 2 units, from 4000 units: 3998 plus "xxx" is 4001 and
  // refused for its size, plus "xx" is 4000 and goes on, to fail only because the statement does
  // not contain it. "aa" occurs in "aaa" at positions 0 and 1; overlapping finds count as two, so
  // the change is ambiguous. The last row passes every check and meets the backend's missing
  // handler.
  const Row rows[] = {
      {"update without replacement", manageParams("update", a, "dark"), "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
      {"blank replacement", manageParams("update", a, "dark", "   "), "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
      {"replacement not a string", notString, "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
      {"ref not a string", refNumber, "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
      {"unknown operation", manageParams("delete", a, "dark"), "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
      {"blank text", manageParams("forget", a, " \t"), "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
      {"no text", manageParams("forget", a, std::nullopt), "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
      {"4001 units", manageParams("forget", c, widest.substr(4) + "xxx"), "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
      {"4000 units pass the check", manageParams("forget", c, widest.substr(4) + "xx"), "MEMORY_STALE_REFERENCE"},
      {"long replacement", manageParams("update", a, "dark", std::string(4001, 'x')),
       "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
      {"made-up reference", manageParams("forget", "ctxm_" + std::string(64, '0'), "dark"),
       "CONTEXT_GOVERNANCE_NOT_COMPLETED"},
      {"a memory reference never shown",
       manageParams("forget", "memory://item/personal-memory%3Aitem%3Aa#L1-L1@x", "dark"),
       "CONTEXT_GOVERNANCE_NOT_COMPLETED"},
      {"a path out of the context folder", manageParams("forget", "../../../etc/passwd", "dark"),
       "CONTEXT_GOVERNANCE_NOT_COMPLETED"},
      {"search excerpt", manageParams("forget", navigationOnly, "vim"), "CONTEXT_GOVERNANCE_REFERENCE_NOT_MUTABLE"},
      {"knowledge record", manageParams("forget", "ctx_knowledge", "dark"), "CONTEXT_GOVERNANCE_SOURCE_READ_ONLY"},
      {"text not in the statement", manageParams("forget", a, "light"), "MEMORY_STALE_REFERENCE"},
      {"overlapping occurrence", manageParams("forget", b, "aa"), "MEMORY_AMBIGUOUS_CHANGE"},
      {"backend error names its code", manageParams("forget", a, "dark"), "CONTEXT_HOST_UNAVAILABLE"},
  };
  for (const Row& r : rows) EXPECT_EQ(failureCode(run.c->Manage(base::Background(), r.params)), r.code) << r.name;
  EXPECT_EQ(run.backend->manageRequests.size(), 1u);  // only the last row reached the backend

  // The code sits inside a longer sentence. Only the code is passed on; the words around it are
  // dropped.
  run.backend->manage = [](const jsObj&) -> base::Result<jsValue> {
    return base::Unexpected(base::Error("sync write failed: MEMORY_SYNC_PENDING (lease held)"));
  };
  EXPECT_EQ(failureCode(run.c->Manage(base::Background(), manageParams("forget", a, "dark"))), "MEMORY_SYNC_PENDING");

  // The memory document moved on after the read, lost its items object or broke.
  const SyncLocalState kept = run.backend->state;
  // The new statement still contains "dark", so the refusal comes from the item having changed and
  // not from a missing quote.
  run.backend->setItems({item("a", "Prefers dark mode in all editors")}, "rev-2");
  EXPECT_EQ(failureCode(run.c->Manage(base::Background(), manageParams("forget", a, "dark"))),
            "MEMORY_STALE_REFERENCE");
  // A missing items object counts as a stale reference, whereas one that is present but cannot be
  // read as items counts as corrupt.
  run.backend->state.Objects = {};
  EXPECT_EQ(failureCode(run.c->Manage(base::Background(), manageParams("forget", a, "dark"))),
            "MEMORY_STALE_REFERENCE");
  // Broken in three ways: no JSON, JSON that is not an object, and an object whose items are not
  // an array.
  for (std::string broken : {"{", "[]", R"({"items":{}})"}) {
    run.backend->state.Objects = {{std::string(kItemsObjectID), broken}};
    EXPECT_EQ(failureCode(run.c->Manage(base::Background(), manageParams("forget", a, "dark"))),
              "MEMORY_ITEMS_CORRUPT")
        << broken;
  }
  // This error's text is itself a code, so it comes through unchanged.
  run.backend->loadError = "MEMORY_STORE_NOT_CONFIGURED";
  EXPECT_EQ(failureCode(run.c->Manage(base::Background(), manageParams("forget", a, "dark"))),
            "MEMORY_STORE_NOT_CONFIGURED");
  run.backend->loadError.reset();
  // The state is restored first, so in the next check only the scope can be the cause.
  run.backend->state = kept;
  // Another scope took over the memory store: the run's references no longer apply.
  run.backend->scope = "scope-b";
  EXPECT_EQ(failureCode(run.c->Manage(base::Background(), manageParams("forget", a, "dark"))),
            "CONTEXT_GOVERNANCE_NOT_COMPLETED");
  // Still the two requests from before: a changed or broken document and a changed scope are
  // noticed before the backend is asked to change anything.
  EXPECT_EQ(run.backend->manageRequests.size(), 2u);
}

TEST(ContextCoordinator, ManageRequestsAndReceipts) {
  CoordRun run;
  // Item a is a fact followed by labelled explanation lines; the second line of b carries no
  // label. That difference decides below how much a forget removes.
  run.backend->setItems({item("a", "Prefers dark mode\nWhy: eyes\nHow to apply: editors"), item("b", "Uses vim\nsometimes")});
  const std::string a = readItem(run, "a"), b = readItem(run, "b");
  const caRecord ra = *run.c->resolveReference(a);
  // Captured by reference, so a later assignment changes what the backend answers. The member
  // "extra" has to be missing from the receipt.
  jsValue answer = *jsParse(R"({"status":"committed","operationId":"op-1","contextReset":true,"extra":1})");
  // The backend may wait for the user: the run's other context operations go on meanwhile.
  run.backend->manage = [&](const jsObj&) -> base::Result<jsValue> {
    // Called while Manage waits for the backend. It could not finish if Manage held on to anything
    // List needs during that call.
    EXPECT_TRUE(run.c->List(base::Background()));
    return answer;
  };

  ManageResult upd = run.c->Manage(base::Background(), manageParams("update", a, "dark", "light"));
  EXPECT_FALSE(upd.IsError);
  EXPECT_EQ(upd.Text, R"({"kind":"context_governance_receipt","status":"committed","source_kind":"personal_memory",)"
                      R"("operation":"update","operationId":"op-1","contextReset":true})");
  const std::string refA = caItemReference(ra.objectID, 1, 3, *ra.version);
  // The model's "update" is sent as "correct", and the replacement is the whole statement with the
  // quote exchanged, not just the new word. The backend therefore needs no search of its own.
  EXPECT_EQ(run.backend->manageRequests.back(),
            R"({"session_id":"sess-1","run_id":")" + run.c->RunID() +
                R"(","operation":"correct","changes":[{"ref":")" + refA +
                R"(","replacement":"Prefers light mode\nWhy: eyes\nHow to apply: editors"}]})");
  // The parsed reference is the one the governed change accepts.
  EXPECT_TRUE(parseMemoryItemReference(refA));

  // The fact of an explained statement goes with its explanation; elsewhere only the quote.
  ASSERT_FALSE(run.c->Manage(base::Background(), manageParams("forget", a, "Prefers dark mode")).IsError);
  // Only the first line was quoted, yet all three are removed. Otherwise the reasons for a
  // forgotten fact would stay behind.
  EXPECT_NE(run.backend->manageRequests.back().find(R"("operation":"forget","changes":[{"ref":")" + refA +
                                                    R"(","remove":"Prefers dark mode\nWhy: eyes\nHow to apply: editors"}]})"),
            std::string::npos)
      << run.backend->manageRequests.back();
  ASSERT_FALSE(run.c->Manage(base::Background(), manageParams("forget", b, "vim")).IsError);
  EXPECT_NE(run.backend->manageRequests.back().find(R"("remove":"vim"})"), std::string::npos);

  // Receipt forms: cancelled, a receipt without members, an answer that is not an object.
  struct Row {
    std::string answer;
    std::string text;
  };
  // A cancelled answer is cut down to its status, even when an operation id came with it. A
  // missing status is written as null, and an array is treated like an empty object, so neither is
  // presented as a committed change.
  const Row rows[] = {
      {R"({"status":"cancelled","operationId":"x"})", R"({"kind":"context_governance_receipt","status":"cancelled"})"},
      {R"({"status":"cleanup_pending","operationId":"op-2","contextReset":true})",
       R"({"kind":"context_governance_receipt","status":"cleanup_pending","source_kind":"personal_memory",)"
       R"("operation":"forget","operationId":"op-2","contextReset":true})"},
      {"{}", R"({"kind":"context_governance_receipt","status":null,"source_kind":"personal_memory","operation":"forget"})"},
      {"[1]", R"({"kind":"context_governance_receipt","status":null,"source_kind":"personal_memory","operation":"forget"})"},
  };
  for (const Row& r : rows) {
    answer = *jsParse(r.answer);
    // The same forget can be repeated because the fake only answers and never changes its items.
    ManageResult got = run.c->Manage(base::Background(), manageParams("forget", b, "vim"));
    EXPECT_FALSE(got.IsError) << r.answer;
    EXPECT_EQ(got.Text, r.text);
  }

  // With host-kept history a committed change must not pass as an unchanged source.
  answer = *jsParse(R"({"status":"committed","operationId":"op-3","contextReset":true})");
  // From here on a commit comes back as an error, since the host's own history may still hold the
  // old text. A cancelled change altered nothing and still passes as a normal receipt.
  run.c->TrackHostedHistory();
  EXPECT_EQ(failureCode(run.c->Manage(base::Background(), manageParams("forget", b, "vim"))), "CONTEXT_SOURCE_CHANGED");
  answer = *jsParse(R"({"status":"cancelled"})");
  EXPECT_FALSE(run.c->Manage(base::Background(), manageParams("forget", b, "vim")).IsError);
}

TEST(ContextCoordinator, ForgetRemovalAndFailureCodes) {
  struct Removal {
    std::string statement, quoted, removed;
  };
  // The whole statement goes only when the quote is its entire first line and the lines after it
  // are blank or labelled explanations, with at least one such label. Labels match in any case,
  // with a hyphen, with a space before the colon, with the wide colon, and in Chinese. "Also
  // light" has no label and "Why eyes" no colon, so there only the quote goes. Line ends may be
  // \n, \r\n or \r, and the removed text keeps them as they were.
  const Removal removals[] = {
      {"Uses vim", "Uses vim", "Uses vim"},
      {"Uses vim daily", "vim", "vim"},
      {"Prefers dark\r\nwhy: eyes\rHow-to apply : all", "Prefers dark", "Prefers dark\r\nwhy: eyes\rHow-to apply : all"},
      {"Prefers dark\n\n  Because： tired  \n", "Prefers dark", "Prefers dark\n\n  Because： tired  \n"},
      {"喜欢深色\n原因：护眼", "喜欢深色", "喜欢深色\n原因：护眼"},
      {"Prefers dark\nWhy: eyes\nAlso light", "Prefers dark", "Prefers dark"},
      {"Prefers dark mode\nWhy: eyes", "dark", "dark"},
      {"Prefers dark\nWhy: eyes", "Why: eyes", "Why: eyes"},
      {"Prefers dark\n\n", "Prefers dark", "Prefers dark"},
      {"Prefers dark\nWhy eyes", "Prefers dark", "Prefers dark"},
  };
  for (const Removal& r : removals) EXPECT_EQ(caForgetRemoval(r.statement, r.quoted), r.removed) << r.statement;

  // The first code in the text wins, so MEMORY_X is ignored in the second row. A code has to start
  // at a word boundary, which xMEMORY_SYNC_PENDING does not. Without a code the answer is
  // CONTEXT_GOVERNANCE_NOT_COMPLETED.
  const std::pair<std::string, std::string> codes[] = {
      {"MEMORY_STALE_REFERENCE", "MEMORY_STALE_REFERENCE"},
      {"write failed: CONTEXT_HOST_UNAVAILABLE then MEMORY_X", "CONTEXT_HOST_UNAVAILABLE"},
      {"xMEMORY_SYNC_PENDING", "CONTEXT_GOVERNANCE_NOT_COMPLETED"},
      {"reference_not_in_run", "CONTEXT_GOVERNANCE_NOT_COMPLETED"},
      {"", "CONTEXT_GOVERNANCE_NOT_COMPLETED"},
  };
  for (const auto& [text, code] : codes) {
    const ManageResult r = governanceFailure(text);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Text, R"({"kind":"context_governance_receipt","status":"not_committed","code":")" + code + R"("})");
  }
}

// Child side: a coordinator over a real local store rewrites its manifest, forever.
TEST(ContextCoordinatorChild, ManifestForever) {
  const char* root = std::getenv("CONTEXT_TEST_MANIFEST_ROOT");
  // An ordinary run of all tests has no such variable and has to skip this one, since the loop
  // below has no end of its own.
  if (root == nullptr) GTEST_SKIP() << "run by ContextCoordinatorProcesses";
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, root, "scope-a"));
  auto backend = NewContextBackendWithOptions(m, base::Background(), "scope-a", true, std::nullopt, "req", {});
  // A fresh clock makes the first id fixed, so the parent knows the manifest's name without being
  // told.
  FakeClock clock;
  auto c = NewContextCoordinator({.ScopeBinding = "scope-a", .SessionID = "sess-1"}, *backend, clock);
  // Held for the whole loop, as both calls in it need the lock.
  auto lock = (*c)->lock();
  for (int i = 0;; ++i) {
    (*c)->stateLocked().failure("personal_memory", std::string(400, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE((*c)->writeManifestLocked());
    // Announced only after the first write has succeeded, so a whole manifest exists before the
    // parent can kill this process.
    if (i == 0) testing::announceWriting();
  }
}

TEST(ContextCoordinatorProcesses, KilledManifestWriterLeavesAWholeManifest) {
  testutil::TempDir dir;
  // Starts this test program's child test alone, with the variable that keeps it from skipping.
  auto child = testing::spawnWritingChild("ContextCoordinatorChild.ManifestForever",
                                          "CONTEXT_TEST_MANIFEST_ROOT=" + dir.Path());
  ASSERT_TRUE(child);
  ::usleep(20000);
  // SIGKILL cannot be caught, so the writer gets no chance to finish or tidy up.
  ASSERT_TRUE(child->Signal(SIGKILL));
  // The child has to be gone before the file is read, or a later rewrite could hide a torn one.
  ASSERT_TRUE(child->Wait(base::Background()));
  auto got = readContextFile(dir.Path(), "runs/00000001-0000-4000-8000-000000000000.json");
  ASSERT_TRUE(got && *got);
  auto v = jsParse(**got);
  // The kill can fall anywhere in a rewrite. A manifest that parses and has its run id and events
  // shows that a reader finds either the old file or the new one, never a part.
  ASSERT_TRUE(v && v->isObject()) << "a torn manifest";
  EXPECT_EQ(*jsStr(*v, "run_id"), "00000001-0000-4000-8000-000000000000");
  EXPECT_FALSE(v->asObject().get("events")->asArray().empty());
}

}  // namespace
}  // namespace molvek::memory
