/*
 * Runs tables of JSON text through normalisation, the schema check and the merging of defaults,
 * and compares what comes back with expected strings. Input text becomes a codec value in doc,
 * goes to the function under test, and describe flattens the result or its error into one string,
 * so a single comparison covers kind, value and message. The tests share no state, and each parses
 * its own documents.
 */
#include "internal/hooks/settings.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/base/json_writer.h"
#include "internal/hooks/hooks_file.h"
#include "internal/hooks/manifest.h"

namespace molvek::hooks {
namespace {

legacycodec::Any doc(std::string_view text) {
  auto d = parseDocument(text);
  // A parse failure is recorded without ending the test; the empty value returned below keeps a
  // failed parse from being dereferenced.
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : legacycodec::Any();
}

// The kind and value of a normalised value: i:10, f:10, s:"x", or the error.
std::string describe(const base::Result<boost::json::value>& v) {
  // The error comes first because the value may be read only when there is one.
  if (!v) return v.error().Message();
  // The prefix shows the stored kind: an unsigned 64-bit value would fall through to the last line
  // and print bare.
  if (v->is_int64()) return "i:" + std::to_string(v->as_int64());
  if (v->is_double()) return "f:" + boost::json::serialize(*v);
  return boost::json::serialize(*v);
}

// The rows sit on the edges of the number rules. 9223372036854775808 is one past the largest
// int64, so it becomes a float; 1e400 overflows and is refused, while 1e-400 underflows to zero
// and passes. A nested failure gains one position per level, outermost first.
TEST(Settings, Normalize) {
  struct {
    std::string_view in, want;
  } rows[] = {
      {"10", "i:10"},
      {"10.0", "f:1E1"},
      {"1e3", "f:1E3"},
      {"-0", "i:0"},
      {"9223372036854775808", "f:9.223372036854776E18"},
      {"1e400", R"(invalid numeric setting value "1e400")"},
      {"1e-400", "f:0E0"},
      {"null", "setting value cannot be null"},
      {R"(["a",[1,null]])", "[1]: [1]: setting value cannot be null"},
      {R"({"a":{"b":null}})", ".a: .b: setting value cannot be null"},
      {R"({"a":[true,"x",2.5]})", R"({"a":[true,"x",2.5E0]})"},
  };
  for (const auto& r : rows) EXPECT_EQ(describe(normalizeSettingValue(doc(r.in))), r.want) << r.in;
  EXPECT_EQ(describe(normalizeJSONValueAllowNull(doc(R"({"a":null,"b":[null]})"))), R"({"a":null,"b":[null]})");
  // Unlike the refusals above, this parse error carries no ".a" or "[0]" position.
  EXPECT_EQ(describe(normalizeJSONValueAllowNull(doc(R"({"a":[1e400]})"))),
            R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

TEST(Settings, SchemaNumbersAreCheckedWhenDecoded) {
  manifest m;
  // 1e999 is beyond a double, so decoding itself fails, before any setting is checked against the
  // schema.
  base::Status st = decodeManifest(
      doc(R"({"name":"a","version":"1","description":"d","settings_schema":{"properties":{"x":{"maximum":1e999}}}})"), m);
  // Must stop the test here on success, since the next line reads the error.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(settings_schema: strconv.ParseFloat: parsing "1e999": value out of range)");
}

TEST(Settings, Validate) {
  // Some entries are malformed on purpose: the 7 in "required" is passed over, and "free" and
  // "any", whose schemas are not objects, accept whatever they are given.
  constexpr std::string_view kSchema = R"({"properties":{
    "level":{"type":["integer","string"]},
    "n":{"type":"number","minimum":1000000},
    "ratio":{"exclusiveMinimum":0,"exclusiveMaximum":1,"maximum":0.5},
    "low":{"minimum":1e-05},
    "pick":{"enum":[1,2]},
    "nested":{"enum":[[1]]},
    "name":{"type":"string","minLength":2,"maxLength":3},
    "tags":{"type":"array","minItems":1,"maxItems":3,"items":{"type":"string"}},
    "obj":{"type":"object","required":["a",7],"properties":{"a":{"type":"boolean"},"free":true,
           "deep":{"properties":{"x":{"type":"integer"}}}}},
    "open":{"type":"object","additionalProperties":{"type":"integer"}},
    "any":5,
    "nul":{"type":"null"}}})";
  // Several rows pin an order or a subtle rule. {"zzz":1} reports the missing "a" before the
  // unknown "zzz", and a nested null fails in normalisation before the boolean type of "a" is
  // looked at. 2.0 equals the enum's 2, but [1.0] does not equal [1]. The three-character Japanese
  // name takes nine bytes in UTF-8 yet passes maxLength 3, so bytes are not what is counted.
  struct {
    std::string_view name, value, want;
  } rows[] = {
      {"level", "3", "i:3"},
      {"level", "3.0", "f:3E0"},
      {"level", R"("three")", R"("three")"},
      {"level", "3.5", R"(setting "level" does not match expected type [integer string])"},
      {"n", "5", R"(setting "n" must be >= 1e+06)"},
      {"n", "1000000", "i:1000000"},
      {"ratio", "0", R"(setting "ratio" must be > 0)"},
      {"ratio", "0.75", R"(setting "ratio" must be <= 0.5)"},
      {"ratio", "0.5", "f:5E-1"},
      {"low", "0", R"(setting "low" must be >= 1e-05)"},
      {"pick", "2.0", "f:2E0"},
      {"pick", "3", R"(setting "pick" value does not match allowed enum values)"},
      {"nested", "[1.0]", R"(setting "nested" value does not match allowed enum values)"},
      {"nested", "[1]", "[1]"},
      {"name", R"("日本語")", R"("日本語")"},
      {"name", R"("abcd")", R"(setting "name" length must be <= 3)"},
      {"name", R"("a")", R"(setting "name" length must be >= 2)"},
      {"tags", "[]", R"(setting "tags" must have at least 1 items)"},
      {"tags", R"(["a","b","c","d"])", R"(setting "tags" must have at most 3 items)"},
      {"tags", R"(["a","b",3])", R"(setting "tags[2]" does not match expected type [string])"},
      {"obj", R"({"zzz":1})", R"(setting "obj" missing required property "a")"},
      {"obj", R"({"a":true,"zzz":1})", R"(setting "obj" contains unknown property "zzz")"},
      {"obj", R"({"a":1})", R"(setting "obj.a" does not match expected type [boolean])"},
      {"obj", R"({"a":true,"free":[1],"deep":{"x":1.5}})", R"(setting "obj.deep.x" does not match expected type [integer])"},
      {"obj", R"({"a":true,"deep":{"y":1}})", R"(setting "obj.deep" contains unknown property "y")"},
      {"obj", R"({"a":{"b":null}})", R"(invalid value for setting "obj": .a: .b: setting value cannot be null)"},
      {"open", R"({"k":1,"m":"x"})", R"(setting "open.m" does not match expected type [integer])"},
      {"any", R"({"whatever":[1]})", R"({"whatever":[1]})"},
      {"nul", "1", R"(setting "nul" does not match expected type [null])"},
      {"undeclared", "1", R"(plugin setting "undeclared" is not defined in settings_schema)"},
      {"we\"ird", "1", R"(plugin setting "we\"ird" is not defined in settings_schema)"},
  };
  const legacycodec::Any schema = doc(kSchema);
  for (const auto& r : rows) {
    EXPECT_EQ(describe(validateSettingAgainstSchema(schema, r.name, doc(r.value))), r.want) << r.name << " " << r.value;
  }
}

// An undeclared "x" is accepted while no property is declared; a single declared one shuts it out
// unless additionalProperties lets it in. An object there becomes the schema for "x", and the
// number 3 there lets it through. A type list holding no strings matches nothing, whereas a type
// of 7 is ignored.
TEST(Settings, GoverningSchemaOfUndeclaredSettings) {
  struct {
    std::string_view schema, want;
  } rows[] = {
      {R"({})", "i:1"},
      {R"({"properties":{}})", "i:1"},
      {R"({"properties":{"a":{}}})", R"(plugin setting "x" is not defined in settings_schema)"},
      {R"({"properties":{"a":{}},"additionalProperties":true})", "i:1"},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"(plugin setting "x" is not defined in settings_schema)"},
      {R"({"additionalProperties":{"type":"string"}})", R"(setting "x" does not match expected type [string])"},
      {R"({"properties":{"a":{}},"additionalProperties":3})", "i:1"},
      {R"({"properties":{"x":{"type":[1,true]}}})", R"(setting "x" does not match expected type [])"},
      {R"({"properties":{"x":{"type":7}}})", "i:1"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(describe(validateSettingAgainstSchema(doc(r.schema), "x", doc("1"))), r.want) << r.schema;
  }
}

TEST(Settings, EffectiveSettings) {
  // One stored value overrides a default, one has no declaration and is kept, and the null one is
  // dropped.
  std::map<std::string, boost::json::value> stored{{"level", 5}, {"extra", "x"}, {"gone", nullptr}};
  auto eff = effectiveSchemaSettings(doc(R"({"properties":{"level":{"default":3},"mode":{"default":"a"},
                                              "none":{"default":null},"bad":4}})"),
                                     stored);
  boost::json::object o;
  // The map yields keys in sorted order and the JSON object keeps insertion order, so the
  // serialised text is predictable.
  for (auto& [k, v] : eff) o[k] = v;
  EXPECT_EQ(boost::json::serialize(o), R"({"extra":"x","level":5,"mode":"a"})");
  // No properties means no defaults, but the two non-null stored values remain.
  EXPECT_EQ(effectiveSchemaSettings(doc(R"({"type":"object"})"), stored).size(), 2u);
  // An empty schema discards even the stored values.
  EXPECT_TRUE(effectiveSchemaSettings(doc("{}"), stored).empty());
}

}  // namespace
}  // namespace molvek::hooks
