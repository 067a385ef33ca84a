/*
 * Drives the context tools through their Run callbacks, as a model call would, against a
 * coordinator from the CoordRun fixture. The first test pins the tool texts to a golden file and
 * tries the schemas on sample arguments. The second walks failing calls and compares the whole
 * answer, and the third shows that accepted arguments change the result. Tools are picked by their
 * position in Tools(), so reordering that list breaks the tables here. References are valid only
 * within the run that showed them, so reads that should get past that check search first on the
 * same CoordRun.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/memory/context/context_coordinator.h"
#include "internal/memory/context/context_coordinator_fixture.h"
#include "internal/tools/schema_lite.h"

namespace molvek::memory {
namespace {

using namespace molvek::memory::testing;

// Begins with the quote that closes the code value, so it must directly follow the code.
constexpr std::string_view kUnavailableTail =
    R"(","message":"This source was not verified. Do not interpret an error as no matching information."})";

// Written out by hand instead of calling caUnavailableResult, so a change of wording or key order
// there fails the tests. The code is inserted without escaping and must be plain text.
std::string unavailable(std::string_view code) {
  return R"({"kind":"context_result","outcome":"unavailable","code":")" + std::string(code) +
         std::string(kUnavailableTail);
}

// Renders a tool for the golden file. Run has no text form and is left out. Changing a label or
// line break here changes the golden as much as changing a tool does.
std::string describe(const ContextTool& t) {
  std::string out = "name: " + t.Name + "\ndescription: " + t.Description + "\nschema: " + t.Schema + "\ntags:";
  for (const std::string& tag : t.Tags) out += " " + tag;
  out += "\nsnippet: " + t.PromptSnippet + "\nguidelines:\n";
  for (const std::string& g : t.PromptGuidelines) out += "- " + g + "\n";
  out += std::string("write: ") + (t.Write ? "true" : "false") + "\n\n";
  return out;
}

// Compares with a golden file; MOLVEK_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(MOLVEK_TESTDATA_DIR) + "/" + name;
  // Only the presence of the variable is tested, so a value of 0 rewrites the file too.
  if (std::getenv("MOLVEK_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(path, got));
  }
  // Runs after a rewrite as well, so an update also proves that the file can be read back equal. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  auto want = base::ReadFile(path, 1 << 20);
  ASSERT_TRUE(want) << path;
  EXPECT_EQ(got, *want) << name;
}

TEST(ContextTools, SpecsMatchGoldensAndTheirSchemasCheck) {
  CoordRun readOnly;
  std::vector<std::string> names;
  // The default fixture has memory control off, so this also proves that context_manage is not
  // listed.
  for (const ContextTool& t : readOnly.c->Tools()) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"context_list", "context_search", "context_read"}));

  CoordRun control({.AllowMemoryControl = true});
  const std::vector<ContextTool> tools = control.c->Tools();
  // Must be an ASSERT: the rows below index tools up to 3.
  ASSERT_EQ(tools.size(), 4u);
  std::string all;
  for (const ContextTool& t : tools) all += describe(t);
  expectGolden("context_tools.golden", all);

  // The schemas as the model sees them, checked by the lite validator against arguments
  // each accepts or refuses.
  struct Row {
    std::size_t tool;
    std::string input;
    bool valid;
  };
  // The first number is the position in Tools(). Bounds are tried from both sides where it
  // matters: max_chars 256 passes and 255 fails, limit 12 passes and 0 fails. These rows judge the
  // schema alone, so an argument refused here may still be handled by the run function.
  const Row rows[] = {
      {0, "{}", true},
      {0, R"({"x":1})", false},
      {1, R"({"query":"dark mode"})", true},
      {1, R"({"query":"q","sources":["personal_memory","compiled_wiki"],"limit":12,"project_keys":["p"],)"
          R"("cross_project":true})",
       true},
      {1, R"({})", false},
      {1, R"({"query":""})", false},
      {1, R"({"query":"q","sources":["web"]})", false},
      {1, R"({"query":"q","sources":[]})", false},
      {1, R"({"query":"q","limit":0})", false},
      {1, R"({"query":"q","project_keys":[""]})", false},
      {1, R"({"query":"q","other":1})", false},
      {2, R"({"ref":"ctxm_x","cursor":"c","max_chars":256})", true},
      {2, R"({"ref":"ctxm_x","max_chars":255})", false},
      {2, R"({"cursor":"c"})", false},
      {3, R"({"operation":"update","ref":"r","text":"a","replacement":"b"})", true},
      {3, R"({"operation":"forget","ref":"r","text":"a"})", true},
      {3, R"({"operation":"delete","ref":"r","text":"a"})", false},
      {3, R"({"operation":"forget","ref":"r","text":""})", false},
      {3, R"({"operation":"forget","ref":"r"})", false},
      {3, R"({"operation":"forget","ref":"r","text":"a","confirmed":true})", false},
  };
  for (const Row& r : rows) {
    auto schema = tools::DecodeJSONValue(tools[r.tool].Schema);
    ASSERT_TRUE(schema && schema->AsMap()) << tools[r.tool].Name;
    // The input must decode before it is judged, so that a typo in a row cannot pass as a schema
    // refusal.
    auto value = tools::DecodeJSONValue(r.input);
    ASSERT_TRUE(value) << r.input;
    EXPECT_EQ(tools::SchemaObjectValid(*schema->AsMap(), *value, *schema->AsMap()), r.valid)
        << tools[r.tool].Name << " " << r.input;
  }
}

TEST(ContextTools, EveryFailureAnswersTheUnavailableText) {
  struct Row {
    std::string name;
    std::size_t tool;  // 0 list, 1 search, 2 read
    std::string input;
    // Runs once the coordinator exists and its item is loaded, just before the call, so a row can
    // change the backend under a live run.
    std::function<void(CoordRun&)> before;
    std::string code;
  };
  auto none = [](CoordRun&) {};
  // Builds ["k0",...,"k16"], one key more than kMaxProjectKeys allows. The comma goes before each
  // key but the first.
  std::string keys17 = "[";
  for (int i = 0; i < 17; ++i) keys17 += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\"";
  keys17 += "]";
  // Some rows stop at the shape checks of the run functions. Others pass them and are refused by
  // the coordinator: the null limit, "13", the blank query, the empty sources list, the scope
  // changes and the unknown reference or cursor. Both kinds must give the same text apart from the
  // code.
  const Row rows[] = {
      {"search input not JSON", 1, "{query", none, "invalid_query"},
      {"search input null", 1, "null", none, "invalid_query"},
      {"query not a string", 1, R"({"query":5})", none, "invalid_query"},
      {"project keys without cross_project", 1, R"({"query":"q","project_keys":["p"]})", none, "invalid_query"},
      {"cross_project with no keys", 1, R"({"query":"q","cross_project":true,"project_keys":[]})", none,
       "invalid_query"},
      {"cross_project without keys", 1, R"({"query":"q","cross_project":true})", none, "invalid_query"},
      {"cross_project not a bool", 1, R"({"query":"q","cross_project":"yes","project_keys":["p"]})", none,
       "invalid_query"},
      {"17 project keys", 1, R"({"query":"q","cross_project":true,"project_keys":)" + keys17 + "}", none,
       "invalid_query"},
      {"a blank project key", 1, R"({"query":"q","cross_project":true,"project_keys":["p"," \t"]})", none,
       "invalid_query"},
      {"a number as project key", 1, R"({"query":"q","cross_project":true,"project_keys":[1]})", none,
       "invalid_query"},
      {"an unknown source", 1, R"({"query":"q","sources":["personal_memory","web"]})", none, "invalid_query"},
      {"sources not an array", 1, R"({"query":"q","sources":"personal_memory"})", none, "invalid_query"},
      {"an empty sources list reaches the search", 1, R"({"query":"q","sources":[]})", none, "invalid_source"},
      {"limit null reaches the search as 0", 1, R"({"query":"q","limit":null})", none, "invalid_query"},
      {"limit past 12", 1, R"({"query":"q","limit":"13"})", none, "invalid_query"},
      {"blank query", 1, R"({"query":"   "})", none, "invalid_query"},
      {"search after a scope change", 1, R"({"query":"q"})", [](CoordRun& r) { r.backend->scope = "scope-b"; },
       "scope_changed"},
      {"read input not JSON", 2, "[", none, "invalid_reference"},
      {"read without ref", 2, R"({"cursor":"c"})", none, "invalid_reference"},
      {"ref not a string", 2, R"({"ref":7})", none, "invalid_reference"},
      {"cursor null", 2, R"({"ref":"ctxm_x","cursor":null})", none, "invalid_reference"},
      {"a reference never shown", 2, R"({"ref":"ctxm_x"})", none, "reference_not_in_run"},
      {"an unknown cursor", 2, R"({"ref":"ctxm_x","cursor":"c"})", none, "invalid_cursor"},
      {"a path for a reference", 2, R"({"ref":"../../etc/passwd"})", none, "reference_not_in_run"},
      {"list after a scope change", 0, "{}", [](CoordRun& r) { r.backend->scope.reset(); }, "scope_changed"},
  };
  for (const Row& r : rows) {
    // A fresh run for each row, so a changed scope does not leak into the next one.
    CoordRun run;
    run.backend->setItems({item("a", "Uses vim", "reference")});
    r.before(run);
    // Tools() returns a temporary that lives to the end of this statement, long enough for the
    // call; the result is kept by value.
    const ContextToolResult got = run.c->Tools()[r.tool].Run(base::Background(), r.input);
    EXPECT_TRUE(got.IsError) << r.name;
    EXPECT_EQ(got.Text, unavailable(r.code)) << r.name;
  }

  // A backend failure of a read is an unavailable source, never an empty answer.
  CoordRun run;
  run.backend->setItems({item("a", "Uses vim", "reference")});
  // The search has to come first. Without a reference shown in this run the read would answer
  // reference_not_in_run and never reach the failing load.
  const std::vector<std::string> refs = run.refs(*run.search("key-a"));
  ASSERT_EQ(refs.size(), 1u);
  run.backend->loadError = "disk gone";
  const ContextToolResult failed = run.c->Tools()[2].Run(base::Background(), R"({"ref":")" + refs[0] + R"("})");
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(failed.Text, unavailable("source_unavailable"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the tool sees a context that is already done.
  cancel();
  EXPECT_EQ(run.c->Tools()[0].Run(ctx, "{}").Text, unavailable("cancelled"));
  // Covers both fallbacks at once: the empty code is replaced, and MEMORY_X must not show up in
  // the text.
  EXPECT_EQ(caUnavailableResult(ContextError{.code = {}, .message = "MEMORY_X"}).Text,
            unavailable("source_unavailable"));
}

TEST(ContextTools, ArgumentsReachTheCoordinator) {
  CoordRun run({.AllowMemoryControl = true});
  std::vector<std::string> items;
  // Five items stay below the default limit of 6, so a count of 5 means nothing was cut, while 3
  // and 4 below can only come from the limit argument.
  for (int i = 0; i < 5; ++i) {
    items.push_back(item("i" + std::to_string(i), "Fact " + std::to_string(i), "reference"));
  }
  run.backend->setItems(items);
  const std::vector<ContextTool> tools = run.c->Tools();
  // Returns 0 on an error rather than parsing a text that has no items, so the caller's
  // expectation fails too instead of crashing.
  auto count = [&](std::string_view input) {
    const ContextToolResult got = tools[1].Run(base::Background(), input);
    EXPECT_FALSE(got.IsError) << got.Text;
    return got.IsError ? 0u : jsParse(got.Text)->asObject().get("items")->asArray().size();
  };
  EXPECT_EQ(count(R"({"query":"key"})"), 5u);
  // The schema asks for an integer, but the run function does not consult it: caNumberOf turns "3"
  // into 3.
  EXPECT_EQ(count(R"({"query":"key","limit":"3"})"), 3u);
  EXPECT_EQ(count(R"({"query":"key","limit":2,"limit":4})"), 4u);  // the last of a repeated key
  // An explicit false counts as no cross-project search, so it needs no keys.
  EXPECT_EQ(count(R"({"query":"key","cross_project":false})"), 5u);
  // The list tool takes no arguments and ignores its input, so even broken JSON succeeds.
  const ContextToolResult list = tools[0].Run(base::Background(), "not even JSON");
  EXPECT_FALSE(list.IsError);
  EXPECT_EQ(*jsStr(*jsParse(list.Text), "operation"), "list");

  // Searches on the same run that the tools belong to, which makes the reference readable in the
  // next line.
  const std::vector<std::string> refs = run.refs(*run.search("key-i1"));
  const ContextToolResult read = tools[2].Run(base::Background(), R"({"ref":")" + refs[0] + R"("})");
  ASSERT_FALSE(read.IsError) << read.Text;
  // manage answers its own receipts, never the unavailable text.
  const ContextToolResult manage = tools[3].Run(base::Background(), "{bad");
  EXPECT_TRUE(manage.IsError);
  EXPECT_EQ(manage.Text,
            R"({"kind":"context_governance_receipt","status":"not_committed","code":"CONTEXT_GOVERNANCE_INVALID_PROPOSAL"})");

  // Both inputs are valid JSON but not objects, and decode to the same empty object as a parse
  // failure.
  EXPECT_EQ(decodeParams("null").size(), 0u);
  EXPECT_EQ(decodeParams("[1]").size(), 0u);
  const jsObj p = decodeParams(R"({"a":1,"b":"x","a":2})");
  // A repeated key keeps its first position but takes its last value: a stays before b and reads
  // 2.
  EXPECT_EQ(p.keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.get("a")->asNumber(), 2);
}

}  // namespace
}  // namespace molvek::memory
