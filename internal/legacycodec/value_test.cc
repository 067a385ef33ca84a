/*
 * Checks the parser and the Object container through their public functions: what a parse keeps,
 * where it stops, how it fails and how deep it may go. Expected trees are built by hand and
 * compared with ==, which compares numbers as literal text, so a rewritten number would fail. Some
 * tests also write trees with ToString, and the nesting test parses the indented text again, which
 * ties the parser to the writer.
 */
#include "internal/legacycodec/value.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json_reader.h"
#include "internal/legacycodec/write.h"

namespace molvek::legacycodec {
namespace {

// Holds the literal as given. Any(1.50) would go through the JSON encoder and could not stand for
// the text "1.50".
Any N(const char* literal) { return Any(Number{literal}); }

TEST(LegacyParseTest, KeepsLiteralNumbersAndResolvesStrings) {
  auto v = Parse(R"( {"b":[1.50, 1E2, -0, 7], "a":"x\u00e9\n\ud83d\ude00", "c":null, "d":true, "e":{}} )");
  ASSERT_TRUE(v) << v.error().Message();
  const Any want = Object{{"a", "x\xC3\xA9\n\xF0\x9F\x98\x80"},
                          {"b", List{N("1.50"), N("1E2"), N("-0"), N("7")}},
                          {"c", nullptr},
                          {"d", true},
                          {"e", Object{}}};
  EXPECT_EQ(*v, want);
}

TEST(LegacyParseTest, LastDuplicateKeyWinsAndKeysAreInByteOrder) {
  auto v = Parse(R"({"b":1,"\u00e9":2,"a":3,"b":4,"Z":5})");
  ASSERT_TRUE(v);
  const Object& o = *v->AsObject();
  ASSERT_EQ(o.size(), 4u);
  std::string keys;
  for (const auto& [k, val] : o) keys += k + ",";
  // Byte order: Z is 0x5A, a is 0x61, and é starts with 0xC3. Five members went in, and the
  // repeated b leaves four.
  EXPECT_EQ(keys, "Z,a,b,\xC3\xA9,");
  EXPECT_EQ(*o.Find("b"), N("4"));
}

TEST(LegacyParseTest, StopsAfterTheFirstValue) {
  struct Case {
    const char* in;
    Any want;
  };
  // "01" gives 0 because a JSON number ends after a leading zero, so the 1 counts as following
  // text like the rest of these tails.
  const Case cases[] = {
      {"[1,2] [3]", List{N("1"), N("2")}},
      {"{\"a\":1} x", Object{{"a", N("1")}}},
      {"123abc", N("123")},
      {"truex", true},
      {"01", N("0")},
      {"\"a\"\"b\"", "a"},
      {"null]", nullptr},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.in;
  }
}

TEST(LegacyParseTest, InvalidUTF8AndLoneSurrogatesBecomeReplacementCharacters) {
  auto v = Parse("[\"a\xFF\xC3\", \"\\ud800x\", \"\\udc00\\ud800\\udc00\"]");
  ASSERT_TRUE(v);
  const List& l = *v->AsList();
  EXPECT_EQ(*l[0].AsString(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(*l[1].AsString(), "\xEF\xBF\xBDx");
  EXPECT_EQ(*l[2].AsString(), "\xEF\xBF\xBD\xF0\x90\x80\x80");
}

TEST(LegacyParseTest, ErrorTextsAndOffsets) {
  struct Case {
    std::string in;
    std::string message;
    std::size_t offset;
  };
  // For the end-of-input errors the offset equals the input's size; for the others it is the index
  // of the offending byte. In the nesting cases 1000 brackets open at offsets 0 to 999, so the one
  // at 1000 is refused.
  const Case cases[] = {
      {"", "EOF", 0},
      {" \n\t ", "EOF", 4},
      {"[1,2", "unexpected EOF", 4},
      {"{\"a\":", "unexpected EOF", 5},
      {"\"ab", "unexpected EOF", 3},
      {"\"\\u12", "unexpected EOF", 5},
      {"tru", "unexpected EOF", 3},
      {"1.", "unexpected EOF", 2},
      {"-", "unexpected EOF", 1},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 7},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"[\"a\nb\"]", "invalid character '\\n' in string literal", 3},
      {"[\"\\x\"]", "invalid character 'x' in string escape code", 3},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal", 3},
      {"[-a]", "invalid character 'a' in numeric literal", 2},
      {"[1e+]", "invalid character ']' in exponent of numeric literal", 4},
      {"[nulx]", "invalid character 'x' in literal null (expecting 'l')", 4},
      {std::string(1001, '['), "invalid character '[' exceeded max depth", 1000},
      {std::string(1000, '[') + "{", "invalid character '{' exceeded max depth", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    auto v = Parse(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.message);
    const auto* at = base::As<base::JsonSyntaxError>(v.error());
    // Stops this test before the dereference below if the detail is absent.
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->offset, c.offset);
  }
  EXPECT_TRUE(base::Is(Parse("  ").error(), ErrEOF()));
  EXPECT_TRUE(base::Is(Parse("[").error(), ErrUnexpectedEOF()));
  // The byte at offset 0 is wrong in itself, so this error must not pass for a truncated input.
  EXPECT_FALSE(base::Is(Parse("]").error(), ErrUnexpectedEOF()));
}

TEST(LegacyParseTest, ParseObject) {
  // null parses successfully but is not an object, so it gives nullopt like a failed parse.
  EXPECT_FALSE(ParseObject(" null "));
  EXPECT_FALSE(ParseObject("[]"));
  EXPECT_FALSE(ParseObject(""));
  EXPECT_FALSE(ParseObject(" \xE3\x80\x80 "));  // only an ideographic space
  EXPECT_FALSE(ParseObject("{"));
  EXPECT_FALSE(ParseObject("\"{}\""));
  auto empty = ParseObject(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Unicode white space around it is trimmed too.
  auto o = ParseObject("\xC2\xA0\xE3\x80\x80{\"a\":1}\xE2\x80\xA8");
  ASSERT_TRUE(o);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*o, (Object{{"a", N("1")}}));
}

TEST(LegacyParseTest, AsU64) {
  EXPECT_EQ(AsU64(N("18446744073709551615")), 18446744073709551615u);
  EXPECT_EQ(AsU64(N("0")), 0u);
  EXPECT_FALSE(AsU64(N("-1")));
  EXPECT_FALSE(AsU64(N("1.0")));
  // One above the 64-bit maximum is classed as a double, so no integer comes back, not even a
  // rounded or wrapped one.
  EXPECT_FALSE(AsU64(N("18446744073709551616")));
  EXPECT_FALSE(AsU64(Any("7")));
  EXPECT_FALSE(AsU64(Any()));
}

TEST(LegacyParseTest, ObjectEditing) {
  // The initialiser repeats b, so the constructor has to sort and keep 3, the later value.
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(*o.Find("b"), Any(3));
  // A literal picks the const char* constructor; without that overload the pointer would convert
  // to bool.
  o.Set("c", "x");
  // Replaces a number with a boolean in place: a member's kind is not fixed.
  o.Set("a", false);
  EXPECT_TRUE(o.Erase("b"));
  EXPECT_FALSE(o.Erase("b"));
  EXPECT_EQ(ToString(o), R"({"a":false,"c":"x"})");
}

TEST(LegacyParseTest, DeepNestingParsesWritesAndFrees) {
  std::string text;
  // Each round opens an object and an array, so 500 rounds reach the limit exactly.
  for (int i = 0; i < 500; ++i) text += R"({"a":[)";  // 1000 levels, the most allowed
  for (int i = 0; i < 500; ++i) text += "]}";
  auto v = Parse(text);
  ASSERT_TRUE(v) << v.error().Message();
  // The input is already compact and each object has one key, so the writer must give back the
  // same bytes.
  EXPECT_EQ(ToString(*v), text);
  auto again = Parse(ToStringPretty(*v));
  ASSERT_TRUE(again) << again.error().Message();
  // The copy and the comparison walk the whole depth, as does freeing the trees when the test
  // ends.
  const Any copy = *again;
  EXPECT_EQ(copy, *v);
}

}  // namespace
}  // namespace molvek::legacycodec
