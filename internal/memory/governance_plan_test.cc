/*
 * Drives the plan method with JSON text and compares whole answers, then checks the published
 * schema document. Small builders assemble requests and expected results, and their defaults
 * (scope "s", generation 0, revision "rev", version "v") must agree with each other for the rows
 * to match. One table covers limits, refusals and successful plans against a single governance
 * instance. The schema is tested twice: by an external validator when node and ajv are installed,
 * and by a structural check that needs neither.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/memory/governance.h"
#include "internal/memory/governance_test_util.h"
#include "internal/memory/js.h"

namespace molvek::memory {
namespace {

using testing::Answer;
using testing::call;
using testing::err;
using testing::ok;

// The id and version are pasted in unescaped, so tests must pass values that need no JSON
// escaping.
std::string obj(std::string_view id, std::string_view content, std::string_view version = "v") {
  std::string out = R"({"object_id":")" + std::string(id) + R"(","version":")" + std::string(version) +
                    R"(","content":)";
  // Content goes through the JSON writer because the rows use line breaks, which may not stand raw
  // inside a JSON string.
  writeJSString(out, content);
  return out + "}";
}

// tail is raw JSON for further members after the reference, normally built by replace or removal.
// The default version equals that of obj, so a change is current unless a row passes another one.
std::string change(std::string_view id, int start, int end, std::string_view tail = {}, std::string_view version = "v") {
  std::string out = R"({"reference":{"object_id":")" + std::string(id) + R"(","version":")" + std::string(version) +
                    R"(","line_start":)" + std::to_string(start) + R"(,"line_end":)" + std::to_string(end) + "}";
  // The comma is written only with a tail, since JSON allows no trailing comma.
  if (!tail.empty()) out += "," + std::string(tail);
  return out + "}";
}

// Gives a bare member without braces, meant as the tail of change. It can be combined with removal
// by a comma, as the row "correct with remove" does.
std::string replace(std::string_view text) {
  std::string out = R"("replacement":)";
  writeJSString(out, text);
  return out;
}

std::string removal(std::string_view text) {
  std::string out = R"("remove":)";
  writeJSString(out, text);
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // An empty out marks the first part, which works because the parts joined here are non-empty
  // JSON objects.
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A plan request; changes == "-" leaves the key out.
std::string planParams(std::string_view op, const std::vector<std::string>& objects,
                       const std::vector<std::string>& changes, std::string_view scope = "s",
                       std::uint64_t generation = 0) {
  std::string out = R"({"schema_version":1,"scope_binding":")" + std::string(scope) +
                    R"(","authorization_generation":)" + std::to_string(generation) +
                    R"(,"source_revision":"rev","operation":")" + std::string(op) + R"(","objects":[)" +
                    join(objects) + "]";
  // An empty vector still writes "changes":[], so the single "-" is needed to test a request
  // without the key.
  if (!(changes.size() == 1 && changes[0] == "-")) out += R"(,"changes":[)" + join(changes) + "]";
  return out + "}";
}

// The scope, generation and revision are fixed to the defaults of planParams; a successful row
// that changes one of them would need its own expected text.
std::string planResult(std::string_view op, std::string_view mutations, std::string_view preview) {
  return R"({"schema_version":1,"scope_binding":"s","authorization_generation":0,"source_revision":"rev","operation":")" +
         std::string(op) + R"(","mutations":)" + std::string(mutations) + R"(,"preview":)" + std::string(preview) + "}";
}

TEST(GovernancePlan, EdgeCases) {
  // Five short lines under id "a", the common source for rows about ranges and overlaps.
  const std::string five = obj("a", "l1\nl2\nl3\nl4\nl5");
  // One more than the 12 changes allowed. The count is checked before the changes are looked at,
  // so it does not matter that they all target the same line.
  std::vector<std::string> thirteen(13, change("a", 1, 1, replace("x")));
  std::vector<std::string> many_objects;
  // Ids o0 to o32 are distinct and empty content is valid, leaving the count of 33 as the only
  // reason for refusal.
  for (int i = 0; i < 33; ++i) many_objects.push_back(obj("o" + std::to_string(i), ""));
  // The name is printed when a row fails, as the loop below gives no other hint of which one it
  // was.
  struct Row {
    std::string name, params;
    Answer want;
  };
  const std::vector<Row> rows = {
      {"clear two", planParams("clear", {obj("A", "x", "va"), obj("B", "y", "vb")}, {}),
       ok(planResult("clear",
                     R"([{"object_id":"A","expected_version":"va","content":null},{"object_id":"B","expected_version":"vb","content":null}])",
                     "[]"))},
      {"clear with a change", planParams("clear", {five}, {change("a", 1, 1)}), err(-2, "MEMORY_INVALID_CHANGES")},
      {"clear of nothing", planParams("clear", {}, {"-"}), ok(planResult("clear", "[]", "[]"))},
      {"correct without changes", planParams("correct", {five}, {"-"}), err(-2, "MEMORY_INVALID_CHANGES")},
      {"thirteen changes", planParams("correct", {five}, thirteen), err(-2, "MEMORY_INVALID_CHANGES")},
      {"overlap", planParams("forget", {five}, {change("a", 2, 3), change("a", 3, 4)}),
       err(-2, "MEMORY_OVERLAPPING_CHANGES")},
      {"bottom up", planParams("forget", {five}, {change("a", 2, 3), change("a", 4, 5)}),
       ok(planResult("forget", R"([{"object_id":"a","expected_version":"v","content":"l1"}])",
                     R"([{"object_id":"a","line_start":4,"line_end":5,"before":"l4\nl5","after":""},)"
                     R"({"object_id":"a","line_start":2,"line_end":3,"before":"l2\nl3","after":""}])"))},
      {"ids in order", planParams("correct", {obj("a", "x"), obj("b", "y")}, {change("b", 1, 1, replace("Y")), change("a", 1, 1, replace("X\r\nX2"))}),
       ok(planResult("correct",
                     R"([{"object_id":"a","expected_version":"v","content":"X\nX2"},{"object_id":"b","expected_version":"v","content":"Y"}])",
                     R"([{"object_id":"a","line_start":1,"line_end":1,"before":"x","after":"X\nX2"},)"
                     R"({"object_id":"b","line_start":1,"line_end":1,"before":"y","after":"Y"}])"))},
      {"blank replacement", planParams("correct", {five}, {change("a", 1, 1, replace(" \n\t"))}),
       err(-2, "MEMORY_INVALID_REPLACEMENT")},
      {"correct without replacement", planParams("correct", {five}, {change("a", 1, 1)}),
       err(-2, "MEMORY_INVALID_REPLACEMENT")},
      {"correct with remove", planParams("correct", {five}, {change("a", 1, 1, replace("x") + "," + removal("l"))}),
       err(-2, "MEMORY_INVALID_REPLACEMENT")},
      {"forget with replacement", planParams("forget", {five}, {change("a", 1, 1, replace("x"))}),
       err(-2, "MEMORY_INVALID_REMOVAL")},
      {"blank removal", planParams("forget", {five}, {change("a", 1, 1, removal(" "))}), err(-2, "MEMORY_INVALID_REMOVAL")},
      {"twice", planParams("forget", {obj("a", "ab ab")}, {change("a", 1, 1, removal("ab"))}),
       err(-2, "MEMORY_AMBIGUOUS_REMOVAL")},
      {"absent", planParams("forget", {obj("a", "ab")}, {change("a", 1, 1, removal("zz"))}),
       err(-2, "MEMORY_AMBIGUOUS_REMOVAL")},
      {"aaa less aa", planParams("forget", {obj("a", "aaa")}, {change("a", 1, 1, removal("aa"))}),
       ok(planResult("forget", R"([{"object_id":"a","expected_version":"v","content":"a"}])",
                     R"([{"object_id":"a","line_start":1,"line_end":1,"before":"aaa","after":"a"}])"))},
      {"forget all", planParams("forget", {obj("a", "x\r\ny")}, {change("a", 1, 2)}),
       ok(planResult("forget", R"([{"object_id":"a","expected_version":"v","content":null}])",
                     R"([{"object_id":"a","line_start":1,"line_end":2,"before":"x\ny","after":""}])"))},
      {"crlf", planParams("correct", {obj("a", "x\r\ny\rz")}, {change("a", 2, 2, replace("Y"))}),
       ok(planResult("correct", R"([{"object_id":"a","expected_version":"v","content":"x\nY\nz"}])",
                     R"([{"object_id":"a","line_start":2,"line_end":2,"before":"y","after":"Y"}])"))},
      {"past the end", planParams("forget", {five}, {change("a", 5, 6)}), err(-2, "MEMORY_INVALID_LINE_RANGE")},
      {"line zero", planParams("forget", {five}, {change("a", 0, 1)}), err(-2, "MEMORY_INVALID_LINE_RANGE")},
      {"end before start", planParams("forget", {five}, {change("a", 3, 2)}), err(-2, "MEMORY_INVALID_LINE_RANGE")},
      {"blank range", planParams("forget", {obj("a", "x\n \ny")}, {change("a", 2, 2)}), err(-2, "MEMORY_INVALID_REPLACEMENT")},
      {"unknown object", planParams("forget", {five}, {change("z", 1, 1)}), err(-2, "MEMORY_INVALID_REFERENCE")},
      {"stale version", planParams("forget", {five}, {change("a", 1, 1, {}, "old")}), err(-2, "MEMORY_STALE_REFERENCE")},
      {"long after", planParams("correct", {five}, {change("a", 1, 1, replace(std::string(4001, 'x')))}),
       err(-2, "MEMORY_INVALID_REPLACEMENT")},
      {"nul after", planParams("correct", {five}, {change("a", 1, 1, replace(std::string("a\0b", 3)))}),
       err(-2, "MEMORY_INVALID_REPLACEMENT")},
      {"review too large",
       planParams("correct", {obj("a", std::string(4000, 'x') + "\n" + std::string(4000, 'y'))},
                  {change("a", 1, 1, replace(std::string(2000, 'X'))), change("a", 2, 2, replace(std::string(2001, 'Y')))}),
       err(-2, "MEMORY_REVIEW_TOO_LARGE")},
      {"33 objects", planParams("clear", many_objects, {}), err(-2, "MEMORY_GOVERNANCE_INVALID_SOURCE")},
      {"one id twice", planParams("clear", {obj("a", ""), obj("a", "")}, {}), err(-2, "MEMORY_GOVERNANCE_INVALID_SOURCE")},
      {"empty version", planParams("clear", {obj("a", "", "")}, {}), err(-2, "MEMORY_GOVERNANCE_INVALID_SOURCE")},
      {"scope 257", planParams("clear", {}, {}, std::string(257, 's')), err(-2, "MEMORY_GOVERNANCE_INVALID_SOURCE")},
      {"256000 units", planParams("clear", {obj("a", std::string(255998, 'x') + "\U0001F600")}, {}),
       ok(planResult("clear", R"([{"object_id":"a","expected_version":"v","content":null}])", "[]"))},
      {"one unit more", planParams("clear", {obj("a", std::string(255999, 'x') + "\U0001F600")}, {}),
       err(-2, "MEMORY_GOVERNANCE_SOURCE_TOO_LARGE")},
      {"variant", planParams("Correct", {five}, {}),
       err(-2, "invalid memory.governance.plan params: unknown variant `Correct`, expected one of `correct`, `forget`, `clear`")},
      {"no params", "null", err(-2, "memory.governance.plan requires params")},
      {"missing objects", R"({"schema_version":1,"scope_binding":"s","authorization_generation":0,"source_revision":"r","operation":"clear"})",
       err(-2, "invalid memory.governance.plan params: missing field `objects`")},
      {"unknown nested key", planParams("forget", {five}, {change("a", 1, 1, R"("extra":1)")}),
       err(-2, "invalid memory.governance.plan params: unknown field `extra`")},
      {"stale generation", planParams("clear", {five}, {}, "s", 7), err(-4, "MEMORY_CONTEXT_CHANGED")},
      {"stale generation and bad envelope", planParams("clear", {obj("a", "", "")}, {}, "s", 7),
       err(-2, "MEMORY_GOVERNANCE_INVALID_SOURCE")},
  };
  // The rows share one instance, whose scope "s" is at generation 0. That is why a request with
  // generation 7 is answered as changed.
  auto gov = NewGovernance();
  // EXPECT and not ASSERT, so one failing row does not hide the others.
  for (const Row& row : rows) EXPECT_EQ(call(*gov, "plan", row.params), row.want) << row.name;
  // Planning must not advance the generation, however many plans succeeded or failed above.
  EXPECT_EQ(gov->currentGeneration("s"), 0u);
}

// The schema document checked by an independent validator: it must be valid 2020-12 and
// accept and refuse what the method handlers accept and refuse.
TEST(GovernanceSchema, ValidatesUnderAjv) {
  // The validator is an optional tool: without node or the ajv package the test is skipped, not
  // failed.
  const auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const std::string root = MOLVEK_SOURCE_DIR;
  if (!std::filesystem::exists(root + "/node_modules/ajv/package.json")) {
    GTEST_SKIP() << "ajv is not installed (scripts/setup installs it)";
  }
  base::SpawnOptions o;
  // The script receives the source root as its argument, the same directory in which the ajv
  // package was just looked for.
  o.argv = {*node, std::string(MOLVEK_TESTDATA_DIR) + "/governance_schema_check.js", root};
  const auto run = base::RunCommand(base::Background(), o, 1 << 20, governanceSchemaJSON());
  // Must be an ASSERT, because the lines below dereference run.
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  // The script's verdict is its exit status; both output streams are added to the message so that
  // its complaints can be read in the test log.
  EXPECT_TRUE(run->status.Success()) << run->out << run->err;
  // A successful exit alone is not enough: the output must also contain this word, so a script
  // that ends early without reporting its work fails the test.
  EXPECT_NE(run->out.find("checked "), std::string::npos) << run->out;
}

// Guards the layout of the schema text, which is kept by hand. Names are compared as plain
// strings, so a name sorts before a longer one that starts with it: MemoryGovernancePlan comes
// before MemoryGovernancePlanRequest.
TEST(GovernanceSchema, DefinitionsAndPropertiesInNameOrder) {
  auto doc = jsParse(governanceSchemaJSON());
  // Stops here when the text does not parse, since everything below reads the parsed object.
  ASSERT_TRUE(doc && doc->isObject());
  const jsObj& defs = doc->asObject();
  // Adding or removing a top-level definition means updating this count.
  ASSERT_EQ(defs.size(), 7u);
  EXPECT_TRUE(std::is_sorted(defs.keys.begin(), defs.keys.end()));
  // keys and vals are parallel, so index i gives a definition's name and its body.
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const jsObj& def = defs.vals[i].asObject();
    // The title repeats the key, so a definition that is copied and renamed must be changed in
    // both places.
    EXPECT_EQ(*jsStr(defs.vals[i], "title"), defs.keys[i]);
    EXPECT_EQ(*jsStr(defs.vals[i], "$schema"), "https://json-schema.org/draft/2020-12/schema");
    // get is tested before its result is used, and the ASSERT ends the test if the member is
    // absent or not a boolean.
    ASSERT_TRUE(def.get("additionalProperties") && def.get("additionalProperties")->isBool());
    EXPECT_FALSE(def.get("additionalProperties")->asBool());
    const auto& props = def.get("properties")->asObject().keys;
    // Covers the properties of the top-level definitions only; the copies nested under "$defs" are
    // not visited.
    EXPECT_TRUE(std::is_sorted(props.begin(), props.end())) << defs.keys[i];
  }
}

}  // namespace
}  // namespace molvek::memory
