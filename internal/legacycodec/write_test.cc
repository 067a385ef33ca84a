/*
 * Pins the exact bytes of the writer: compact and indented layout, canonical numbers, string
 * escapes, and the detour of native values through FromNative. It also checks Any as a member of a
 * base record, and that written text parses back to an equal tree. P turns the literal documents
 * into trees for these checks.
 */
#include "internal/legacycodec/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "internal/base/json_reader.h"

namespace molvek::legacycodec {

// The fields are declared out of byte order, so the sorted keys expected from FromNative show that
// the tree, not the declaration, sets the order.
struct Sample {
  std::string zeta;
  double ratio = 0;
  std::vector<int> alpha;
  Any extra;
};

}  // namespace molvek::legacycodec

template <>
struct molvek::base::JsonFields<molvek::legacycodec::Sample> {
  using T = molvek::legacycodec::Sample;
  static constexpr std::string_view kName = "Sample";
  static constexpr auto kFields = std::make_tuple(JsonField("zeta", &T::zeta), JsonField("ratio", &T::ratio),
                                                  JsonField("alpha", &T::alpha), JsonField("extra", &T::extra));
};

namespace molvek::legacycodec {
namespace {

Any P(std::string_view text) {
  auto v = Parse(text);
  // A failed parse is recorded without stopping the test, and P then goes on with a null value.
  EXPECT_TRUE(v) << text;
  return v ? *v : Any();
}

TEST(LegacyWriteTest, CompactAndIndentedForms) {
  const Any v = Object{{"b", 1}, {"a", List{}}};
  EXPECT_EQ(ToString(v), R"({"a":[],"b":1})");
  EXPECT_EQ(ToStringPretty(Object{}), "{}");
  EXPECT_EQ(ToStringPretty(List{}), "[]");
  EXPECT_EQ(ToStringPretty(Object{{"a", List{1}}}), "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(ToStringPretty(Ordered{{"z", Object{}}, {"a", List{true, nullptr, Object{{"k", "v"}}}}}),
            "{\n"
            "  \"z\": {},\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Ordered keeps repeated keys and their places, unlike Object, whose members come out sorted.
  EXPECT_EQ(ToString(Ordered{{"z", 1}, {"a", 2}, {"z", 3}}), R"({"z":1,"a":2,"z":3})");
  EXPECT_EQ(ToString(Value{Ordered{{"v", Value{List{false}}}}}), R"({"v":[false]})");
  EXPECT_EQ(ToString(Ordered{}), "{}");
  // The writer only appends; a caller's prefix and unit are honoured.
  std::string out = "x=";
  // The prefix goes before each element and the closing bracket, but not before the opening one,
  // so the list starts right after "x=".
  WriteValue(out, List{1, 2}, "\t", "\n>");
  EXPECT_EQ(out, "x=[\n>\t1,\n>\t2\n>]");
}

TEST(LegacyWriteTest, NumbersInCanonicalText) {
  const Any v = P("[1.50, -0, 1E2, 7, -7, 18446744073709551616, 1e400, 0.000001]");
  // Integer literals keep their integer form, a fraction or exponent makes a double (1E2 becomes
  // 100.0), -0 keeps its sign, and 1e400, beyond the range of double, is written as null.
  EXPECT_EQ(ToString(v), "[1.5,-0.0,100.0,7,-7,1.8446744073709552e+19,null,1e-6]");
}

TEST(LegacyWriteTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control byte case gives its length of 3 explicitly, since its leading NUL would otherwise
  // end the string at once.
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/<>&\x7f", "\"/<>&\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9", "\"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\""},
      {"\xFF\xC3", "\"\xFF\xC3\""},  // bytes that start no sequence are copied too
  };
  for (const Case& c : cases) {
    std::string out;
    WriteString(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(ToString(Any(c.in)), c.out);
  }
}

TEST(LegacyWriteTest, FromNative) {
  // Records come out as objects with sorted keys; doubles take the encoding's form first.
  Sample s{"\xFF", 3.0, {2, 1}, Ordered{{"y", 1}, {"x", 2}}};
  // Even the Ordered in extra comes out sorted, because the encoded text is parsed back into a
  // plain Object. 3.0 loses its fraction and the byte 0xFF becomes U+FFFD on the same way.
  EXPECT_EQ(ToString(FromNative(s)), "{\"alpha\":[2,1],\"extra\":{\"x\":2,\"y\":1},\"ratio\":3,\"zeta\":\"\xEF\xBF\xBD\"}");
  s.ratio = std::numeric_limits<double>::quiet_NaN();
  // One NaN member turns the whole record into null, not just that member.
  EXPECT_TRUE(FromNative(s).IsNull());
  EXPECT_EQ(ToString(FromNative(std::map<std::string, int>{{"b", 1}, {"a", 2}})), R"({"a":2,"b":1})");
  EXPECT_EQ(ToString(FromNative(std::string("\xFF"))), "\"\xEF\xBF\xBD\"");
  // Without FromNative the string is never encoded and decoded, so the bad byte stays.
  EXPECT_EQ(ToString(Any(std::string("\xFF"))), "\"\xFF\"");

  struct Case {
    double d;
    const char* text;
  };
  const Case doubles[] = {
      {3.0, "3"}, {0.0, "0"}, {1e19, "10000000000000000000"}, {-0.0, "-0.0"}, {0.5, "0.5"},
      {1e20, "1e+20"}, {1e-7, "1e-7"}, {-5.0, "-5"}, {1e21, "1e+21"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : doubles) {
    EXPECT_EQ(ToString(FromNative(c.d)), c.text) << c.text;
    // An Any made directly from a double must give the same text as the route through the
    // encoding, infinity included.
    EXPECT_EQ(ToString(Any(c.d)), c.text) << c.text;
  }
  // The text is the shortest for a float; widened to double first, it would show digits such as
  // 0.10000000149011612.
  EXPECT_EQ(ToString(Any(0.1f)), "0.1");
  EXPECT_EQ(ToString(Any(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  // An int8_t must be taken as a number, not as a character.
  EXPECT_EQ(ToString(Any(std::int8_t{-5})), "-5");
}

TEST(LegacyWriteTest, AnyInsideBaseRecords) {
  auto decoded = base::FromJSON<Sample>(R"({"extra":{"b":1.50,"a":[null]}})");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->extra, P(R"({"a":[null],"b":1.50})"));
  auto bad = base::ToJSON(Sample{"", 0, {}, Number{"1x"}});
  ASSERT_FALSE(bad);
  // The codec passes number text on unchecked, so the bad literal first surfaces as an error of
  // ToJSON.
  EXPECT_EQ(bad.error().Message(), "json: invalid number literal \"1x\"");
}

TEST(LegacyWriteTest, RoundTripsKeepValues) {
  const char* docs[] = {
      R"({"b":[1,-2,1.5,"x\u0001y\"z",{"c":null,"a":true}],"a":{},"é":[[],{}]})",
      R"([0,-0,1e-6,1e+16,123456.789,18446744073709551615,-9223372036854775808])",
      R"("\ud83d\ude00\u2028\t")",
      "  false  ",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    const Any first = P(doc);
    const std::string compact = ToString(first);
    const std::string pretty = ToStringPretty(first);
    EXPECT_TRUE(base::ValidJSON(compact));
    EXPECT_TRUE(base::ValidJSON(pretty));
    const Any second = P(compact);
    // White space must be the only difference between the two forms, so both have to parse to
    // equal trees.
    EXPECT_EQ(P(pretty), second);
    EXPECT_EQ(ToString(second), compact);  // canonical numbers write back unchanged
  }
  // A canonical document keeps its literal bytes.
  const char* canonical = R"({"a":[1.5,-0.0,100.0,7,"\u001f"],"b":{"c":1e-6}})";
  EXPECT_EQ(ToString(P(canonical)), canonical);
}

}  // namespace
}  // namespace molvek::legacycodec
