/*
 * Feeds raw schema texts through the whole cleaning and validation path and compares the result as
 * text: either the cleaned schema with its keys sorted or the validation message behind an "error:
 * " prefix. The cases cover what cleaning removes or rewrites, which structural mistakes are
 * reported and in what words, the exact size and depth limits, and the regular-expression dialect.
 * Size expectations are computed from the provider's schema limit, while the depth limit and the
 * escaped-size case are written out as numbers.
 */
#include "internal/mcp/schema.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/json_writer.h"
#include "internal/provider/schema_hygiene.h"

namespace molvek::mcp {
namespace {

// Sorting makes the expected strings independent of the order in which members were read or
// inserted. The result is dereferenced unchecked, so this is for values that can be encoded.
std::string Sorted(const boost::json::object& o) {
  base::JsonWriteOptions w;
  w.sort_keys = true;
  return *base::MarshalJSONValue(boost::json::value(o), w);
}

// The cleaned schema (keys sorted) or "error: " and the validation text.
std::string Listed(std::string_view raw) {
  auto r = sanitizeListedSchema(raw);
  return r ? Sorted(*r) : "error: " + r.error().Message();
}

// Keys stand in sorted order here because this is compared with the output of Sorted.
constexpr std::string_view kOpen = R"({"properties":{},"type":"object"})";

TEST(Schema, Cleaning) {
  // Removal goes by key at any level, so even a property named "$comment" disappears and leaves
  // "properties" empty. A dynamic reference opens the whole schema, even inside an enum value,
  // while a refused pattern costs only that pattern or that patternProperties member.
  const std::pair<std::string, std::string> cases[] = {
      {"", std::string(kOpen)},
      {"null", std::string(kOpen)},
      {"[1]", std::string(kOpen)},
      {"\"x\"", std::string(kOpen)},
      {"{not json", std::string(kOpen)},
      {R"({"$schema":"s","$id":"i","type":"object","properties":{"$comment":{"$anchor":"a","type":"string"}},"default":{"$vocabulary":{}}})",
       R"({"default":{},"properties":{},"type":"object"})"},
      {R"({"type":"object","properties":{"e":{"enum":[{"$dynamicRef":"#x"}]}}})", std::string(kOpen)},
      {R"({"type":"string","pattern":"a\\0b"})", R"({"pattern":"a\\x00b","type":"string"})"},
      {R"({"type":"object","properties":{"a":{"type":"string","pattern":"(?<=x)y"},"b":{"pattern":"(a)\\1"}},"required":["a"]})",
       R"({"properties":{"a":{"type":"string"},"b":{}},"required":["a"],"type":"object"})"},
      {R"({"type":"object","patternProperties":{"\\p{L}+":{},"^x_\\0$":{}}})",
       R"({"patternProperties":{"^x_\\0$":{}},"type":"object"})"},
      {R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":["string","null"],"maximum":1.0}}})",
       R"({"additionalProperties":false,"properties":{"n":{"maximum":1,"type":["string","null"]}},"type":"object"})"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(Listed(raw), want) << raw;
  // Past the listed-schema text limit a schema is the open one, read without a parse; within
  // it, a pretty-printed schema whose cleaned form fits is kept.
  std::string pretty = "{\"type\": \"object\", \"properties\": {";
  // "properties" comes before "type" because the cleaned form is sorted. The names p1000 to p2999
  // all have four digits, so their byte order is the loop's order and no reordering is needed.
  std::string compact = R"({"properties":{)";
  for (int i = 1000; i < 3000; ++i) {
    pretty += (i > 1000 ? "," : "") + std::string(150, ' ') + "\"p" + std::to_string(i) + "\": {\"type\": \"string\"}";
    compact += (i > 1000 ? "," : "") + std::string("\"p") + std::to_string(i) + R"(":{"type":"string"})";
  }
  pretty += "}}";
  compact += R"(},"type":"object"})";
  // The two bounds put the text, about 356,000 bytes, under the eightfold text limit but well over
  // four times the schema limit, so it passes only if size is judged after cleaning. The compact
  // form is about 52,000 bytes.
  ASSERT_LT(pretty.size(), kMaxListedSchemaTextBytes);
  ASSERT_GT(pretty.size(), 4 * provider::kMaxToolSchemaBytes);
  std::string numbers = R"({"type":"object","enum":[0)";
  while (numbers.size() < (std::size_t{60} << 20)) numbers += ",0";
  numbers += "]}";
  // The text before the x's takes 32 bytes and the closing quote and brace 2, so limit - 33 + 34
  // is one byte past the limit.
  const std::string just_past = R"({"type":"object","description":")" +
                                std::string(kMaxListedSchemaTextBytes - 33, 'x') + "\"}";
  ASSERT_EQ(just_past.size(), kMaxListedSchemaTextBytes + 1);
  const std::pair<std::string, std::string> sized[] = {
      {pretty, compact},
      {numbers, std::string(kOpen)},
      {just_past, std::string(kOpen)},
  };
  for (const auto& [raw, want] : sized) EXPECT_EQ(Listed(raw), want) << raw.size();
}

TEST(Schema, Validation) {
  const std::string prefix = "error: input schema is not valid JSON Schema: ";
  // Two renderings occur: type and pattern problems quote a string value, while the "is not of
  // type" texts print it bare, as in a for "a". An empty anyOf gets the same text as one that is
  // no array.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"any"})", R"("any" is not valid under any of the schemas listed in the 'anyOf' keyword)"},
      {R"({"type":["string",5]})", "5 is not valid under any of the schemas listed in the 'anyOf' keyword"},
      {R"({"type":{"a":[1,true]}})", "map[a:[1 true]] is not valid under any of the schemas listed in the 'anyOf' keyword"},
      {R"({"type":"object","properties":{"a":{"pattern":"["}}})", R"("[" is not a "regex")"},
      {R"({"pattern":"(x{1000}){1000}"})", R"("(x{1000}){1000}" is not a "regex")"},
      {R"({"pattern":7})", R"(7 is not of type "string")"},
      {R"({"required":"a"})", R"(a is not of type "array")"},
      {R"({"required":["a",null]})", R"(<nil> is not of type "string")"},
      {R"({"properties":[]})", R"([] is not of type "object")"},
      {R"({"patternProperties":{"(":{}}})", R"("(" is not a "regex")"},
      {R"({"anyOf":[]})", R"([] is not of type "array")"},
      {R"({"oneOf":{}})", R"(map[] is not of type "array")"},
      {R"({"additionalProperties":"no"})", R"(no is not of types "boolean", "object")"},
      {R"({"items":[{},1e6]})", R"(1e+06 is not of types "boolean", "object")"},
      {R"({"$defs":{"x":{"type":"nope"}}})", R"("nope" is not valid under any of the schemas listed in the 'anyOf' keyword)"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(Listed(raw), prefix + want) << raw;
  // Values under enum and const are data, not schemas, so an unknown type or a broken pattern
  // there must not be reported.
  for (std::string_view ok : {R"({"type":["string","null"]})", R"({"additionalProperties":true})",
                              R"({"items":{"type":"string"},"enum":[{"type":"nope"}],"const":{"pattern":"["}})"}) {
    EXPECT_TRUE(sanitizeListedSchema(ok)) << ok;
  }
}

std::string Deep(int depth) {
  // An object nested depth-1 times around a scalar member: depth levels in all.
  std::string s;
  // Deep(3) gives {"a":{"a":1}}: two objects and the scalar, three levels.
  for (int i = 1; i < depth; ++i) s += R"({"a":)";
  s += "1";
  for (int i = 1; i < depth; ++i) s += "}";
  return s;
}

TEST(Schema, Limits) {
  EXPECT_EQ(schemaDepth(boost::json::parse("{}")), 1);
  EXPECT_EQ(schemaDepth(boost::json::parse(R"({"a":1})")), 2);
  EXPECT_EQ(schemaDepth(boost::json::parse("[[]]")), 2);
  EXPECT_EQ(Listed(Deep(24)), Deep(24));
  EXPECT_EQ(Listed(Deep(25)), kOpen);
  // With 100,001 open brackets the text must come back as the open schema instead of exhausting
  // the stack.
  EXPECT_EQ(Listed("[" + std::string(100000, '[') + std::string(100001, ']')), kOpen);

  // Measured encoded with sorted keys and HTML escapes: each "<" counts six bytes.
  std::string over = R"({"d":")" + std::string(10921, '<') + "xx" + R"("})";  // 65536 bytes encoded
  ASSERT_EQ(over.size() + 10921 * 5, provider::kMaxToolSchemaBytes);
  EXPECT_NE(Listed(over), kOpen);
  // Offset 6 is just past {"d":" and so inside the string value; the text stays valid JSON and
  // only its size changes.
  over.insert(6, "y");  // one byte more
  EXPECT_EQ(Listed(over), kOpen);
}

TEST(Schema, RegexDialect) {
  // No value means the pattern is dropped. An escaped backslash before 0 is not a NUL escape and
  // stays, and "[" passes because this step checks the dialect only; validation reports the bad
  // syntax.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a\\0", "a\\x00"}, {"\\\\0", "\\\\0"},  {"ab\\", "ab\\"},     {"(?=x)", std::nullopt}, {"(?!x)", std::nullopt},
      {"(?<n>x)", std::nullopt}, {"(?P<n>x)", std::nullopt}, {"\\1", std::nullopt}, {"\\p{L}", std::nullopt},
      {"(?:x)", "(?:x)"}, {"(?P=n)", "(?P=n)"},  {"[", "["},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeRegex(in), want) << in;
  EXPECT_FALSE(regexDialectIssue("(?"));
}

}  // namespace
}  // namespace molvek::mcp
