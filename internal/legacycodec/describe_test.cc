/*
 * Pins the exact texts that the codec's error messages are built from: quoted strings, value
 * descriptions, type errors and name lists. The tables pair an input with its full output, so a
 * change in escaping or number formatting shows up here directly.
 */
#include "internal/legacycodec/describe.h"

#include <gtest/gtest.h>

namespace molvek::legacycodec {
namespace {

TEST(LegacyDescribeTest, DebugQuotedStrings) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The last input is split as "a\xFF" "b" because a hex escape takes in every hex digit that
  // follows, and b is one.
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"q\"b\\s'", R"("q\"b\\s'")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\xA0", R"("\u{a0}")"},              // no-break space: a separator
      {"e\xCC\x81", R"("e\u{301}")"},           // combining acute accent (Mn)
      {"\xE2\x83\x9D", R"("\u{20dd}")"},        // enclosing circle (Me)
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", R"("\u{2028}")"},        // line separator
      {"\xE2\x80\x8B", R"("\u{200b}")"},        // zero width space (Cf)
      {"\xEE\x80\x80", R"("\u{e000}")"},        // private use
      {"\xE0\xA4\x83", "\"\xE0\xA4\x83\""},     // a spacing mark (Mc) is printable
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},  // an invalid byte reads as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(LegacyDebugStr(c.in), c.out) << c.in;
  // The explicit length keeps the NUL inside the view; built from the bare literal, it would end
  // after "a".
  EXPECT_EQ(LegacyDebugStr(std::string_view("a\0b", 3)), R"("a\0b")");
}

TEST(LegacyDescribeTest, Unexpected) {
  struct Case {
    Any v;
    const char* text;
  };
  // A Number holds its literal, and the description is derived from that text: "1E2" comes out as
  // `100.0`, and 18446744073709551616, one above the unsigned 64-bit maximum, as floating point.
  const Case cases[] = {
      {Any(), "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {Number{"7"}, "integer `7`"},
      {Number{"-9223372036854775808"}, "integer `-9223372036854775808`"},
      {Number{"1.5"}, "floating point `1.5`"},
      {Number{"1E2"}, "floating point `100.0`"},
      {Number{"-0"}, "floating point `-0.0`"},
      {Number{"18446744073709551616"}, "floating point `1.8446744073709552e+19`"},
      {List{}, "sequence"},
      {"a\"b", R"(string "a\"b")"},
      {Object{}, "map"},
      {Ordered{}, "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(Unexpected(c.v), c.text);
}

TEST(LegacyDescribeTest, TypeErrAndBackticked) {
  EXPECT_EQ(TypeErr(Any(), "a string").Message(), "invalid type: null, expected a string");
  EXPECT_EQ(TypeErr(Number{"1.5"}, "u32").Message(), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(TypeErr(Object{}, "struct MatcherGroup").Message(), "invalid type: map, expected struct MatcherGroup");
  EXPECT_EQ(Backticked({"a"}), "`a`");
  EXPECT_EQ(Backticked({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(Backticked({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(Backticked({}), "one of ");
}

}  // namespace
}  // namespace molvek::legacycodec
