/*
 * Runs the schema cleaning on small inputs and compares the exact output text, so a change in key
 * order, spacing or number format shows up as a failure. The limits for name length, depth and
 * size are each tested on both sides of the boundary. Most schema cases go through the public
 * entry point, while the regular expression helpers are also called directly for inputs that are
 * easier to read without JSON escaping.
 */
#include "internal/provider/schema_hygiene.h"

#include <gtest/gtest.h>

#include "internal/base/json_canonical.h"

namespace molvek::provider {
namespace {

const std::string kFallback(base::kEmptyObjectSchema);

// Nested(1) is "1" and Nested(2) is {"a":1}, so Nested(24) wraps the scalar in 23 objects. The
// text holds no white space.
std::string Nested(int depth) {
  // depth 1 is a scalar; each object level adds one.
  std::string s = "1";
  for (int i = 1; i < depth; ++i) s = "{\"a\":" + s + "}";
  return s;
}

// Of the seven names only two pass: the one of exactly 64 bytes and "Read_File-2". The others are
// too long, empty, or contain a dot, a space or bytes outside ASCII.
TEST(SchemaHygieneTest, ToolNames) {
  const std::string n64(64, 'a'), n65(65, 'a');
  std::vector<ToolSchema> tools = {{n64, "", base::RawJSON("{}")},        {n65, "", base::RawJSON("{}")},
                                   {"", "", base::RawJSON("{}")},         {"a.b", "", base::RawJSON("{}")},
                                   {"a b", "", base::RawJSON("{}")},      {"caf\xc3\xa9", "", base::RawJSON("{}")},
                                   {"Read_File-2", "d", base::RawJSON("{}")}};
  std::vector<ToolSchema> kept = SanitizeToolSchemas(tools);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Name, n64);
  EXPECT_EQ(kept[1].Name, "Read_File-2");
  EXPECT_EQ(kept[1].Description, "d");
  EXPECT_TRUE(SanitizeToolSchemas({}).empty());
}

TEST(SchemaHygieneTest, InputSchemas) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A row whose output equals its input checks that the bytes are kept, spaces included. A row
  // with an edit expects compact text with sorted keys. Nested(25) is measured in full, while
  // Nested(300) also passes the depth at which Build stops keeping nodes.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"null", " null ", " null "},
      {"array", "[1]", kFallback},
      {"string", "\"x\"", kFallback},
      {"undecodable", "{broken", "{broken"},
      {"untouched keeps bytes", "{ \"type\" : \"object\", \"b\":1.50 }", "{ \"type\" : \"object\", \"b\":1.50 }"},
      {"keywords removed, sorted, literal numbers",
       R"({"$schema":"x","type":"object","$comment":"c","properties":{"a":{"type":"number","minimum":1.50}}})",
       R"({"properties":{"a":{"minimum":1.50,"type":"number"}},"type":"object"})"},
      {"dynamic ref deep inside", R"({"properties":{"a":{"items":[{"$dynamicRef":"#x"}]}}})", kFallback},
      {"property named $id removed", R"({"properties":{"$id":{"type":"string"},"b":{}}})", R"({"properties":{"b":{}}})"},
      {"digit pattern stays", R"({"pattern":"\\d+"})", R"({"pattern":"\\d+"})"},
      {"look-behind removed", R"({"pattern":"(?<=a)b","type":"string"})", R"({"type":"string"})"},
      {"back-reference removed", R"({"pattern":"(a)\\1"})", R"({})"},
      {"property class removed", R"({"pattern":"\\p{L}"})", R"({})"},
      {"named group removed", R"j({"pattern":"(?P<n>a)"})j", R"({})"},
      {"nul escape rewritten", R"({"pattern":"a\\0b"})", R"({"pattern":"a\\x00b"})"},
      {"look-ahead pattern property removed", R"j({"patternProperties":{"(?!x)":{},"^a$":{}}})j",
       R"({"patternProperties":{"^a$":{}}})"},
      {"objects inside enum are nodes too", R"({"enum":[{"$comment":"x","v":1}]})", R"({"enum":[{"v":1}]})"},
      {"last repeated key wins", R"({"a":1,"$id":"x","a":2})", R"({"a":2})"},
      {"html not escaped", R"({"$id":"x","d":"<a&b>"})", R"({"d":"<a&b>"})"},
      {"depth 24 passes", Nested(24), Nested(24)},
      {"depth 25 falls back", Nested(25), kFallback},
      {"far too deep falls back", Nested(300), kFallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeToolInputSchema(base::RawJSON(c.in)).str(), c.want) << c.name;
  }
}

TEST(SchemaHygieneTest, SizeLimit) {
  // {"d":"xxx..."} is 8 bytes plus the string.
  const std::string at_limit = "{\"d\":\"" + std::string(kMaxToolSchemaBytes - 8, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxToolSchemaBytes);
  EXPECT_EQ(SanitizeToolInputSchema(base::RawJSON(at_limit)).str(), at_limit);
  const std::string over = "{\"d\":\"" + std::string(kMaxToolSchemaBytes - 7, 'x') + "\"}";
  EXPECT_EQ(SanitizeToolInputSchema(base::RawJSON(over)).str(), kFallback);
  // White space does not count.
  const std::string spaced = "{ \"d\" : \"" + std::string(kMaxToolSchemaBytes - 8, 'x') + "\" }";
  EXPECT_EQ(SanitizeToolInputSchema(base::RawJSON(spaced)).str(), spaced);
}

TEST(SchemaHygieneTest, RegexHelpers) {
  EXPECT_EQ(normalizeSchemaRegex("a\\0"), "a\\x00");
  // A lone backslash at the end escapes nothing; it is copied as it is and does not cause a
  // rejection.
  EXPECT_EQ(normalizeSchemaRegex("tail\\"), "tail\\");
  EXPECT_EQ(normalizeSchemaRegex("[(?=]"), std::nullopt);  // brackets are not understood
  EXPECT_EQ(normalizeSchemaRegex("\\(?=x"), "\\(?=x");       // an escaped parenthesis is no group
  EXPECT_TRUE(scanSchemaRegexDialect("(?=a)"));
  EXPECT_TRUE(scanSchemaRegexDialect("(?!a)"));
  EXPECT_TRUE(scanSchemaRegexDialect("\\P{L}"));
  // Non-capturing groups, class escapes and escaped punctuation must all stay accepted.
  EXPECT_FALSE(scanSchemaRegexDialect("(?:a)|\\w+\\$"));
}

}  // namespace
}  // namespace molvek::provider
