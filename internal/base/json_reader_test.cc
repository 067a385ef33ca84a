#include "internal/base/json_reader.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <cmath>
#include <string>

#include "internal/base/json_writer.h"

namespace molvek::base {
namespace {

TEST(JsonReaderTest, SyntaxErrorsAsGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{]", "invalid character ']' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {R"({"a":1}})", "invalid character '}' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"\t\"", R"(invalid character '\t' in string literal)"},
      {std::string("\"\x00\"", 3), R"(invalid character '\x00' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\'")", R"(invalid character '\'' in string escape code)"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\u12)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},  // a BOM
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
  };
  for (const auto& c : cases) {
    Status st = ValidateJSON(c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
    EXPECT_NE(As<JsonSyntaxError>(st.error()), nullptr);
    auto parsed = ParseJSON(c.in);
    ASSERT_FALSE(parsed) << c.in;
    EXPECT_EQ(parsed.error().Message(), c.want) << c.in;
  }
}

TEST(JsonReaderTest, ValidTexts) {
  for (const char* in : {"0", "-0", "1.5e-3", "-12E+2", "\"\"", "true", "false", "null", "{}", "[]", " [ ] ",
                         R"({"a":[1,{"b":null}],"c":"\u00e9\/\b\f\n\r\t\\\""})", "\"\x7f\xff\""}) {
    EXPECT_TRUE(ValidJSON(in)) << in;
  }
}

TEST(JsonReaderTest, ErrorOffsets) {
  struct Case {
    const char* in;
    std::size_t offset;
  } cases[] = {{"[1 2]", 3}, {"  x", 2}, {"[1,", 3}, {R"({"a":1,})", 7}};
  for (const auto& c : cases) {
    Status st = ValidateJSON(c.in);
    ASSERT_FALSE(st);
    const auto* d = As<JsonSyntaxError>(st.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->offset, c.offset) << c.in;
  }
}

TEST(JsonReaderTest, NestingDepthLimit) {
  const int kMax = 10000;
  const std::string ok = std::string(kMax, '[') + std::string(kMax, ']');
  EXPECT_TRUE(ValidJSON(ok));
  const std::string deep = std::string(kMax + 1, '[') + std::string(kMax + 1, ']');
  Status st = ValidateJSON(deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid character '[' exceeded max depth");

  std::string objs;
  for (int i = 0; i <= kMax; ++i) objs += R"({"a":)";
  auto parsed = ParseJSON(objs);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "invalid character '{' exceeded max depth");

  // The deepest accepted document is built and written without recursion.
  auto doc = ParseJSON(ok);
  ASSERT_TRUE(doc);
  EXPECT_EQ(MarshalJSONValue(*doc).value_or("ERR"), ok);

  // The pull reader counts its own open containers into the limit of a skipped value.
  JsonReader r(deep);
  ASSERT_TRUE(r.BeginArray());
  ASSERT_TRUE(r.NextElement().value_or(false));
  auto skipped = r.SkipValue();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().Message(), "invalid character '[' exceeded max depth");
}

TEST(JsonReaderTest, PullsValuesWithExactSpans) {
  const std::string text = R"( {"id" : "7", "params" : {"b" : [1, 2], "a":"\u00e9"} , "n":-1.50e+3,
    "list":[true,null,"x"], "k\u00e9y": {}} )";
  JsonReader r(text);
  ASSERT_TRUE(r.BeginObject());
  std::string_view key;
  ASSERT_TRUE(r.NextKey(key).value_or(false));
  EXPECT_EQ(key, "id");
  EXPECT_EQ(r.Peek().value_or(JsonType::kNull), JsonType::kString);
  EXPECT_EQ(r.ReadString().value_or("ERR"), "7");

  ASSERT_TRUE(r.NextKey(key).value_or(false));
  EXPECT_EQ(key, "params");
  auto raw = r.SkipValue();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"b" : [1, 2], "a":"\u00e9"})");
  EXPECT_EQ(raw->data(), text.data() + text.find("{\"b\""));  // a view of the input
  EXPECT_EQ(r.offset(), text.find("} ,") + 1);

  ASSERT_TRUE(r.NextKey(key).value_or(false));
  EXPECT_EQ(r.ReadNumber().value_or("ERR"), "-1.50e+3");

  ASSERT_TRUE(r.NextKey(key).value_or(false));
  EXPECT_EQ(key, "list");
  ASSERT_TRUE(r.BeginArray());
  EXPECT_EQ(r.depth(), 2);
  ASSERT_TRUE(r.NextElement().value_or(false));
  EXPECT_EQ(r.ReadBool().value_or(false), true);
  ASSERT_TRUE(r.NextElement().value_or(false));
  EXPECT_EQ(r.Peek().value_or(JsonType::kBool), JsonType::kNull);
  ASSERT_TRUE(r.ReadNull());
  ASSERT_TRUE(r.NextElement().value_or(false));
  std::string s;
  ASSERT_TRUE(r.ReadString(s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(r.NextElement().value_or(true));

  ASSERT_TRUE(r.NextKey(key).value_or(false));
  EXPECT_EQ(key, "kéy");
  EXPECT_EQ(r.SkipValue().value_or("ERR"), "{}");
  EXPECT_FALSE(r.NextKey(key).value_or(true));
  EXPECT_EQ(r.depth(), 0);
  EXPECT_TRUE(r.Finish());
}

TEST(JsonReaderTest, PullErrorsInContext) {
  {
    JsonReader r(R"({"a":1 x})");
    std::string_view key;
    ASSERT_TRUE(r.BeginObject());
    ASSERT_TRUE(r.NextKey(key).value_or(false));
    ASSERT_TRUE(r.ReadNumber());
    auto next = r.NextKey(key);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Message(), "invalid character 'x' after object key:value pair");
  }
  {
    JsonReader r("[1] 2");
    ASSERT_TRUE(r.SkipValue());
    Status st = r.Finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid character '2' after top-level value");
  }
}

TEST(JsonReaderTest, DecodesStringsAsGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\u00e9\u4e16")", "é世"},
      {R"("\/\b\f\n\r\t\\\"")", "/\b\f\n\r\t\\\""},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"a\xc3\"", "a\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"h\xc3\xa9llo \xe2\x80\xa8\"", "h\xc3\xa9llo \xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.in);
    auto s = r.ReadString();
    ASSERT_TRUE(s) << c.in;
    EXPECT_EQ(*s, c.want) << c.in;
  }
}

// Strings are scanned many bytes at a time: each kind of byte that ends a plain run is found at
// every position of the first two blocks and past them, in plain and in non-ASCII text.
TEST(JsonReaderTest, StringBytesFoundAtEveryPosition) {
  for (const std::string filler : {"x", "\xc3\xa9"}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string prefix;
      while (prefix.size() < at) prefix += filler;
      const std::string tail = std::string(20, 'y');
      const std::string& decoded = prefix;
      {
        const std::string in = "\"" + prefix + "\\n" + tail + "\"";
        JsonReader r(in);
        auto got = r.ReadString();
        ASSERT_TRUE(got) << at;
        EXPECT_EQ(*got, decoded + "\n" + tail) << at;
      }
      {
        const std::string in = "\"" + prefix + "\xff" + tail + "\"";
        JsonReader r(in);
        auto got = r.ReadString();
        ASSERT_TRUE(got) << at;
        EXPECT_EQ(*got, decoded + "\xef\xbf\xbd" + tail) << at;
      }
      {
        const std::string in = "\"" + prefix + "\"" + tail;
        JsonReader r(in);
        auto got = r.ReadString();
        ASSERT_TRUE(got) << at;
        EXPECT_EQ(*got, decoded) << at;
      }
      {
        const std::string in = "\"" + prefix + "\x1f" + tail + "\"";
        Status st = ValidateJSON(in);
        ASSERT_FALSE(st) << at;
        const auto* d = As<JsonSyntaxError>(st.error());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->offset, 1 + prefix.size()) << at;
      }
      EXPECT_FALSE(ValidateJSON("\"" + prefix + tail)) << at;  // never closed
    }
  }
}

TEST(JsonReaderTest, ParsesDocuments) {
  auto v = ParseJSON(R"( {"i":-5, "u":18446744073709551615, "big":18446744073709551616, "f":1.0, "z":-0,
      "s":"x\u00e9", "a":[true,null,{}], "a2":1, "a2":2, "tiny":1e-400} )");
  ASSERT_TRUE(v) << v.error().Message();
  const boost::json::object& o = v->as_object();
  EXPECT_TRUE(o.at("i").is_int64());
  EXPECT_EQ(o.at("i").as_int64(), -5);
  EXPECT_TRUE(o.at("u").is_uint64());
  EXPECT_TRUE(o.at("big").is_double());
  EXPECT_TRUE(o.at("f").is_double());
  ASSERT_TRUE(o.at("z").is_double());
  EXPECT_TRUE(std::signbit(o.at("z").as_double()));
  EXPECT_EQ(o.at("s").as_string(), "xé");
  EXPECT_EQ(o.at("a2").as_int64(), 2);
  EXPECT_EQ(o.at("tiny").as_double(), 0);
  EXPECT_EQ(MarshalJSONValue(*v).value_or("ERR"),
            R"({"i":-5,"u":18446744073709551615,"big":18446744073709552000,"f":1,"z":-0,"s":"xé",)"
            R"("a":[true,null,{}],"a2":2,"tiny":0})");

  auto overflow = ParseJSON(R"([1e400, 2])");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().Message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // A syntax error anywhere outranks it.
  auto both = ParseJSON(R"([1e400, 2,])");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "invalid character ']' looking for beginning of value");
}

}  // namespace
}  // namespace molvek::base
