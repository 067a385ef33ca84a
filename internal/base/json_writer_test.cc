/*
 * Compares the writer's output and error messages with fixed texts, mostly through tables of cases
 * run in a loop. Where two functions have to agree, one test holds both to the same expected text:
 * the counted size and the written literal, escaping in place and escaping while compacting,
 * pretty writing and indenting. Many inputs sit where the output changes form, such as 1e-6, 1e21
 * and malformed UTF-8.
 */
#include "internal/base/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <cmath>
#include <limits>

#include "internal/base/json_escape.h"
#include "internal/base/json_reader.h"

namespace molvek::base {
namespace {

// Invalid UTF-8 is replaced byte by byte, so a lone E2 80 gives two escapes and an encoded
// surrogate three. The case with \x00 passes its length, since the string would otherwise end at
// the zero byte.
TEST(JsonWriterTest, StringsEscapeAsGo) {
  struct Case {
    std::string in;
    std::string want;       // escape_html off
    std::string want_html;  // escape_html on; empty when the same
  } cases[] = {
      {"", R"("")", ""},
      {"plain text", R"("plain text")", ""},
      {"a\"b\\c", R"("a\"b\\c")", ""},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", ""},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")", ""},
      {"\x7f/", "\"\x7f/\"", ""},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")", ""},
      {"\xff", R"("\ufffd")", ""},
      {"a\xc3", R"("a\ufffd")", ""},
      {"\xe2\x80", R"("\ufffd\ufffd")", ""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", ""},  // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\ufffd\ufffd")", ""},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", ""},         // a real U+FFFD stays
      {"héllo 世界 😀", "\"héllo 世界 😀\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteJSON(c.in), c.want) << c.in;
    // An empty want_html stands for want, so those rows also check that escape_html leaves other
    // text alone.
    EXPECT_EQ(QuoteJSON(c.in, true), c.want_html.empty() ? c.want : c.want_html) << c.in;
    // The size is counted as the literal is written.
    EXPECT_EQ(JSONStringSize(c.in), c.want.size()) << c.in;
    EXPECT_EQ(JSONStringSize(c.in, true), (c.want_html.empty() ? c.want : c.want_html).size()) << c.in;
  }
}

// 1e20 and 0.000001 are still written plainly, 1e21 and 1e-7 with an exponent. 9007199254740993
// has no double of its own: the literal is already rounded to the even neighbour before the writer
// sees it.
TEST(JsonWriterTest, Float64AsGo) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1.234e-100, "1.234e-100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJSONFloat(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
  }
}

// The digits must be the shortest for a float, so a third ends after eight of them; widened to
// double it would need more. 16777216 uses up all its digits before the point, while 1e20 is
// filled up with twenty zeros.
TEST(JsonWriterTest, Float32AsGo) {
  struct Case {
    float in;
    const char* want;
  } cases[] = {
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {1.0f / 3, "0.33333334"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-10f, "1.5e-10"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJSONFloat32(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, NonFiniteFloatsFail) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.BeginArray();
    w.Double(c.in);
    // Writing goes on after the failed Double: this call fails as well and the array still closes,
    // yet a single error is reported.
    w.Float(static_cast<float>(c.in));
    w.EndArray();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Message(), c.want);
  }
}

TEST(JsonWriterTest, CompactOutput) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("id");
  w.Null();
  w.Key("n");
  w.Int(-42);
  w.Key("u");
  w.Uint(18446744073709551615u);
  w.Key("ok");
  w.Bool(true);
  // The list ends in an empty object and an empty array, so the comma after each closing bracket
  // is checked, within the list and before the next key.
  w.Key("list");
  w.BeginArray();
  w.String("a");
  // The literal must come out as given, not reformatted as 1500.
  w.Number("1.50e3");
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("<k>");
  w.Double(2.5);
  w.EndObject();
  ASSERT_TRUE(w.status());
  EXPECT_EQ(out, R"({"id":null,"n":-42,"u":18446744073709551615,"ok":true,"list":["a",1.50e3,{},[]],"<k>":2.5})");
}

TEST(JsonWriterTest, NumberLiteralMustBeValid) {
  // The empty text, `+1` and `NaN` are refused on their first character; `01`, `1.` and `1 ` begin
  // like numbers and are refused only with the scan.
  for (const char* bad : {"", "01", "1.", "+1", "NaN", "1 "}) {
    std::string out;
    JsonWriter w(out);
    w.Number(bad);
    EXPECT_FALSE(w.ok()) << bad;
  }
}

TEST(JsonWriterTest, CompactRemovesOnlyInsignificantSpace) {
  struct Case {
    std::string in, want, want_html;
  } cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } , \"c\":[\r\n] }\n", R"({"a":[1,2],"b":{},"c":[]})", ""},
      {R"({"k": "a  b\u00e9\n <>&", "z" : 1})", R"({"k":"a  b\u00e9\n <>&","z":1})",
       R"({"k":"a  b\u00e9\n \u003c\u003e\u0026","z":1})"},
      {"[1.0, 1E5, -0, 1e-07]", "[1.0,1E5,-0,1e-07]", ""},
      {"\"\xe2\x80\xa8\"", "\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\"\xff\"", "\"\xff\"", ""},  // string bytes are copied as they are
      {" true ", "true", ""},
      // Past sixteen bytes, and a lead byte of U+2028 that begins another character.
      {"[\"0123456789abcdef<0123456789abcdef&\", \"\xe2\x82\xac\xe2\x80\xa9>\"]",
       "[\"0123456789abcdef<0123456789abcdef&\",\"\xe2\x82\xac\xe2\x80\xa9>\"]",
       R"(["0123456789abcdef\u003c0123456789abcdef\u0026",")" "\xe2\x82\xac" R"(\u2029\u003e"])"},
  };
  for (const auto& c : cases) {
    // A failure turns into ERR, which no row expects, so it shows up as an ordinary mismatch.
    EXPECT_EQ(CompactJSON(c.in).value_or("ERR"), c.want) << c.in;
    const std::string html = c.want_html.empty() ? c.want : c.want_html;
    EXPECT_EQ(CompactJSON(c.in, true).value_or("ERR"), html) << c.in;
    // The same escaping done in place on the compact text, past what stands before it.
    std::string in_place = "<&" + c.want;
    // Starting at 2, the call must leave the leading `<&` alone, although it would rewrite both
    // characters further on.
    EscapeHTMLInCompactJSON(in_place, 2);
    EXPECT_EQ(in_place, "<&" + html) << c.in;
  }
}

TEST(JsonWriterTest, CompactRefusesInvalidJSON) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
  };
  for (const auto& c : cases) {
    // Text already in the string shows that a failure takes back only what the call added. `{} x`
    // fails after a complete value has been scanned, and nothing of that value may remain.
    std::string out = "keep";
    Status st = AppendCompactJSON(out, c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(out, "keep");
  }
}

TEST(JsonWriterTest, RawMembers) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("params");
  w.Raw(" {\"b\" : [1, 2], \"a\":\"x\\u003c<\"}\r\n");
  w.Key("empty");
  w.Raw("");
  w.EndObject();
  ASSERT_TRUE(w.status());
  EXPECT_EQ(out, R"({"params":{"b":[1,2],"a":"x\u003c<"},"empty":null})");

  std::string html;
  JsonWriter h(html, JsonWriteOptions{.escape_html = true});
  h.Raw(R"({"a":"<b>"})");
  EXPECT_EQ(html, R"({"a":"\u003cb\u003e"})");

  std::string bad;
  JsonWriter b(bad);
  b.Raw("{\"a\":}");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(),
            "invalid raw JSON: invalid character '}' looking for beginning of "
            "value");
  ASSERT_NE(b.error().Cause(), nullptr);
  // The syntax error is wrapped rather than replaced, so it must still be found by its type.
  EXPECT_NE(As<JsonSyntaxError>(b.error()), nullptr);
}

TEST(JsonWriterTest, IndentAsGo) {
  const std::string compact = R"({"a":[1,2],"b":{},"c":[],"d":{"e":null,"f":"x: [y, z]"}})";
  EXPECT_EQ(IndentJSON(compact, "", "  ").value_or("ERR"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null,\n"
            "    \"f\": \"x: [y, z]\"\n"
            "  }\n"
            "}");
  // White space does not count as content, so the brackets close up, and without a line break the
  // prefix does not appear.
  EXPECT_EQ(IndentJSON("[ ]", ">", "\t").value_or("ERR"), "[]");
  // The prefix begins every line but the first, including the one with the last closing bracket.
  EXPECT_EQ(IndentJSON("[1,[2]]", ">", "\t").value_or("ERR"), "[\n>\t1,\n>\t[\n>\t\t2\n>\t]\n>]");
}

TEST(JsonWriterTest, PrettyWriterMatchesIndent) {
  std::string out;
  JsonWriter w(out, JsonWriteOptions{.pretty = true});
  w.BeginObject();
  w.Key("id");
  w.String("1");
  w.Key("params");
  // The value's own spacing is dropped and it is laid out anew from depth 1, which puts x behind
  // four spaces.
  w.Raw(R"( {"x": [1, {}], "y": {"z": []}} )");
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.EndObject();
  ASSERT_TRUE(w.status());
  const std::string want =
      "{\n"
      "  \"id\": \"1\",\n"
      "  \"params\": {\n"
      "    \"x\": [\n"
      "      1,\n"
      "      {}\n"
      "    ],\n"
      "    \"y\": {\n"
      "      \"z\": []\n"
      "    }\n"
      "  },\n"
      "  \"empty\": {},\n"
      "  \"list\": [\n"
      "    1,\n"
      "    []\n"
      "  ]\n"
      "}";
  EXPECT_EQ(out, want);
  // The same as indenting the compact form, which is what Go does.
  auto compact = CompactJSON(out);
  // Success here also shows that the pretty text is valid JSON, since compacting scans all of it.
  ASSERT_TRUE(compact);
  EXPECT_EQ(IndentJSON(*compact, "", "  ").value_or("ERR"), want);
}

TEST(JsonWriterTest, DocumentsInStoredOrSortedOrder) {
  boost::json::value v = {{"b", 1}, {"a", {{"d", 1}, {"c", nullptr}}}, {"A", boost::json::array{true, 2.5, "s"}}};
  EXPECT_EQ(MarshalJSONValue(v).value_or("ERR"), R"({"b":1,"a":{"d":1,"c":null},"A":[true,2.5,"s"]})");
  // Sorting goes by byte, so A comes before a. It reaches the nested object, where c moves ahead
  // of d, while array elements keep their order.
  EXPECT_EQ(MarshalJSONValue(v, {.sort_keys = true}).value_or("ERR"), R"({"A":[true,2.5,"s"],"a":{"c":null,"d":1},"b":1})");
  // The largest uint64 does not fit an int64, so this needs the unsigned branch.
  EXPECT_EQ(MarshalJSONValue(boost::json::value(std::numeric_limits<std::uint64_t>::max())).value_or("ERR"),
            "18446744073709551615");
  EXPECT_EQ(MarshalJSONValue(boost::json::value(1e21)).value_or("ERR"), "1e+21");
  // The line separator is escaped even with escape_html off, while the angle brackets stay.
  EXPECT_EQ(MarshalJSONValue(boost::json::value("<\xe2\x80\xa8>")).value_or("ERR"), R"("<\u2028>")");
  // The error is recorded inside the writer, so this checks that it comes out through the returned
  // Result.
  auto nan = MarshalJSONValue(boost::json::value(std::nan("")));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace molvek::base
