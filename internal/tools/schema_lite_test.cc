/*
 * Runs schemas and values, written as JSON text, through the validator and compares the answers
 * with the expected ones. Tables of cases go through RunCases, which decodes both texts by way of
 * Valid and uses the schema as its own root. The last two tests call the helpers directly for what
 * a table can't show, such as bytes that are not UTF-8 and pointer identity. The only state that
 * outlives a test is the process-wide pattern cache.
 */
#include "internal/tools/schema_lite.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <thread>
#include <vector>

namespace molvek::tools {
namespace {

JSONValue Decode(std::string_view text) {
  auto v = DecodeJSONValue(text);
  EXPECT_TRUE(v) << text << ": " << v.error().Message();
  return v ? std::move(*v) : JSONValue();
}

bool Valid(std::string_view schema_text, std::string_view value_text) {
  const JSONValue schema = Decode(schema_text);
  EXPECT_TRUE(schema.IsMap()) << schema_text;
  // EXPECT_TRUE records a failure and goes on, so this return keeps a schema of another kind from
  // reaching the dereference below.
  if (!schema.IsMap()) return false;
  return SchemaObjectValid(*schema.AsMap(), Decode(value_text), *schema.AsMap());
}

struct Case {
  std::string_view schema;
  std::string_view value;
  bool want;
};

void RunCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(Valid(c.schema, c.value), c.want) << c.schema << " with " << c.value;
}

TEST(SchemaLiteTest, References) {
  constexpr std::string_view kId = R"({"$ref":"#/$defs/Id","$defs":{"Id":{"type":"string","pattern":"^[a-z]+$"}}})";
  // {"type":"array","items":{"$ref":"#"}} comes back to the root schema at each level but with a
  // different element, so no pair repeats and the walk ends at the innermost list.
  // {"$ref":"#","type":"string"} returns to the root with the same value and is refused before
  // type is looked at.
  RunCases({
      {kId, R"("word")", true},
      {kId, R"("WORD")", false},
      {kId, "5", false},
      {R"({"$ref":"#/$defs/Missing","$defs":{}})", "1", false},
      {R"({"$ref":"other.json#/$defs/Id","$defs":{"Id":{}}})", "1", false},
      // Escaped pieces, targets of every kind, the root itself.
      {R"({"$ref":"#/a~1b/c~0d","a/b":{"c~d":{"type":"integer"}}})", "2", true},
      {R"({"$ref":"#/a~1b/c~0d","a/b":{"c~d":{"type":"integer"}}})", "2.5", false},
      {R"({"$ref":"#/d/f","d":{"f":false}})", "1", false},
      {R"({"$ref":"#/d/t","d":{"t":7}})", "1", true},
      {R"({"$ref":"#/d/t/x","d":{"t":7}})", "1", false},
      {R"({"$ref":"#","type":"string"})", R"("x")", false},  // endless self-reference is refused
      {R"({"type":"array","items":{"$ref":"#"}})", "[[],[[]]]", true},
      {R"({"type":"array","items":{"$ref":"#"}})", "[[],[1]]", false},
      // Keywords beside $ref are still checked.
      {R"({"$ref":"#/d/any","d":{"any":{}},"type":"string"})", "1", false},
  });
}

TEST(SchemaLiteTest, TypesConstEnumNotOneOf) {
  // "abc" fails the oneOf of string and minLength because both branches accept it; 5 passes
  // because minLength looks at strings only, so that branch alone accepts. The empty enum refuses
  // null too, since enum is tested before null leaves the check.
  RunCases({
      {R"({"type":["string","null"]})", R"("s")", true},
      {R"({"type":["string","null"]})", "null", true},
      {R"({"type":["string","null"]})", "1", false},
      {R"({"type":[]})", "1", false},
      {R"({"type":[5,"number"]})", "1", true},
      {R"({"type":5})", "1", true},
      {R"({"type":"integer"})", "2", true},
      {R"({"type":"integer"})", "2.0", true},
      {R"({"type":"integer"})", "2.5", false},
      {R"({"type":"integer"})", "1e2", true},
      {R"({"type":"number"})", "-0.5", true},
      {R"({"type":"object"})", "{}", true},
      {R"({"type":"array"})", "{}", false},
      {R"({"type":"boolean"})", "false", true},
      {R"({"type":"text"})", R"("s")", false},
      {R"({"const":{"a":[1,2]}})", R"({"a":[1.0,2]})", true},
      {R"({"const":{"a":[1,2]}})", R"({"a":[2,1]})", false},
      {R"({"const":1})", "1e0", true},
      {R"({"const":1})", R"("1")", false},
      {R"({"const":null})", "null", true},
      {R"({"enum":[]})", "null", false},
      {R"({"enum":["a",2]})", "2.0", true},
      {R"({"enum":["a",2]})", R"("b")", false},
      {R"({"enum":"a"})", R"("b")", true},  // not a list: ignored
      {R"({"not":{"type":"null"}})", "null", false},
      {R"({"not":{"type":"null"}})", "1", true},
      {R"({"not":null})", "1", false},
      {R"({"not":false})", "1", true},
      {R"({"oneOf":[{"type":"string"},{"minLength":1}]})", R"("abc")", false},
      {R"({"oneOf":[{"type":"string"},{"minLength":1}]})", "5", true},
      {R"({"oneOf":[{"type":"string"},false]})", R"("a")", true},
      {R"({"oneOf":[]})", R"("a")", false},
  });
}

TEST(SchemaLiteTest, NumbersObjectsListsStrings) {
  // The 7 in required is no key and is skipped, so only a is demanded; a is then also the one key
  // allowed.
  constexpr std::string_view kObj =
      R"({"type":"object","required":["a",7],"properties":{"a":{"type":"string"}},"additionalProperties":false})";
  // 1.50000000000000000001 lies closer to 1.5 than to the next long double, which is about 1.1e-19
  // higher, so it rounds to 1.5 and meets the minimum.
  RunCases({
      {R"({"minimum":1})", "0.5", false},
      {R"({"minimum":1})", "1", true},
      {R"({"minimum":1.5})", "1.50000000000000000001", true},
      {R"({"maximum":1})", "5", true},  // not honoured
      {R"({"minimum":"1"})", "0", true},
      {kObj, R"({"a":"x"})", true},
      {kObj, "{}", false},
      {kObj, R"({"a":1})", false},
      {kObj, R"({"a":"x","b":1})", false},
      {R"({"additionalProperties":{"type":"integer"}})", R"({"a":1,"b":2})", true},
      {R"({"additionalProperties":{"type":"integer"}})", R"({"a":1,"b":"2"})", false},
      {R"({"properties":[],"additionalProperties":7})", R"({"a":1})", true},
      {R"({"required":["a"]})", "null", true},  // null passes what only looks at kinds
      {R"({"type":"array","items":{"type":"string"},"maxItems":2})", R"(["a","b","c"])", false},
      {R"({"type":"array","items":{"type":"string"},"maxItems":2})", R"(["a",1])", false},
      {R"({"type":"array","items":{"type":"string"},"maxItems":2})", R"(["a","b"])", true},
      {R"({"minItems":1.9})", "[]", false},  // cut toward zero: 1
      {R"({"minItems":1e30})", "[1]", false},  // clamped to the largest int64
      {R"({"items":[{"type":"string"}]})", "[1]", true},
      {R"({"minLength":2,"maxLength":2})", R"("中文")", true},
      {R"({"minLength":2,"maxLength":2})", R"("中文字")", false},
      {R"({"pattern":"b+"})", R"("abbbc")", true},
      {R"({"pattern":"^b+$"})", R"("abbbc")", false},
      {R"({"pattern":"\\p{Han}"})", R"("x中")", true},
      {R"({"pattern":"("})", R"("x")", false},
      {R"({"pattern":"("})", "5", true},
      {R"({"pattern":7})", R"("x")", true},
  });
}

TEST(SchemaLiteTest, LoopingAndExplodingReferencesAreRefused) {
  // In the third case a leads to b and b back to a with the same value, so the fourth nested pair
  // repeats the second.
  RunCases({
      {R"({"oneOf":[{"$ref":"#"},{"$ref":"#"}]})", "1", false},
      {R"({"not":{"$ref":"#"}})", "1", false},  // a loop inside not is no pass
      {R"({"$ref":"#/d/a","d":{"a":{"$ref":"#/d/b"},"b":{"$ref":"#/d/a"}}})", "1", false},
  });
  // Two branches per level of a deep list would take 2^300 checks.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Each list level keeps three pairs active (root, items, branch), which makes 3 * 299 + 1 = 898
  // at the innermost list and stays under kMaxDepth, so the step limit is what ends this.
  EXPECT_FALSE(Valid(R"({"items":{"oneOf":[{"$ref":"#"},{"not":false,"$ref":"#"}]}})", deep));
  // Deep but linear is fine.
  const std::string deep_ok = std::string(200, '[') + std::string(200, ']');
  // Here a level adds two pairs, 2 * 199 + 1 = 399 in all, which is also the number of steps.
  EXPECT_TRUE(Valid(R"({"type":"array","items":{"$ref":"#"}})", deep_ok));
}

TEST(SchemaLiteTest, Helpers) {
  const JSONValue schema = Decode(R"({"n":2.9,"neg":-2.9,"s":"3","big":-1e40})");
  EXPECT_EQ(SchemaIntField(*schema.AsMap(), "n"), 2);
  EXPECT_EQ(SchemaIntField(*schema.AsMap(), "neg"), -2);
  EXPECT_EQ(SchemaIntField(*schema.AsMap(), "s"), std::nullopt);
  EXPECT_EQ(SchemaIntField(*schema.AsMap(), "missing"), std::nullopt);
  EXPECT_EQ(SchemaIntField(*schema.AsMap(), "big"), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(JSONValuesEqual(JSONValue(std::int64_t{1}), JSONValue(JSONNumber{"1.0"})));
  // Text that starts with neither a digit nor a minus has no value, so the two are unequal
  // although their texts agree.
  EXPECT_FALSE(JSONValuesEqual(JSONValue(JSONNumber{"x"}), JSONValue(JSONNumber{"x"})));
  // Each byte of invalid UTF-8 counts as one character.
  const JSONValue max2 = Decode(R"({"maxLength":2})");
  EXPECT_TRUE(SchemaObjectValid(*max2.AsMap(), JSONValue(std::string("\xff\xfe")), *max2.AsMap()));
  EXPECT_FALSE(SchemaObjectValid(*max2.AsMap(), JSONValue(std::string("\xff\xfe\xfd")), *max2.AsMap()));
  const RefTarget root = ResolveLocalRef(*schema.AsMap(), "#");
  EXPECT_TRUE(root.found);
  EXPECT_EQ(root.root, schema.AsMap());
}

TEST(SchemaLiteTest, PatternCacheIsSharedAcrossThreads) {
  EXPECT_EQ(CompileSchemaPattern("("), nullptr);
  const auto first = CompileSchemaPattern("^[a-z]+$");
  // Without a stop here, null results from the threads would equal a null first and pass.
  ASSERT_NE(first, nullptr);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and nothing reallocates; the
  // joins make those writes visible to the loop that reads them.
  std::vector<std::shared_ptr<const re2::RE2>> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = CompileSchemaPattern("^[a-z]+$"); });
  for (auto& t : threads) t.join();
  // first was cached before the threads started, so each finds that entry and returns the same
  // object, not merely an equal pattern.
  for (const auto& re : seen) EXPECT_EQ(re, first);
}

}  // namespace
}  // namespace molvek::tools
