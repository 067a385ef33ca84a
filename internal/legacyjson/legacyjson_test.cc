#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "internal/legacyjson/decoder.h"
#include "internal/legacyjson/text.h"
#include "internal/legacyjson/typed.h"
#include "internal/legacyjson/writer.h"

namespace molvek::legacyjson {
namespace {

std::string ParseError(std::string_view input) {
  Value v;
  auto err = Parse(input, &v);
  return err ? err->Text() : "ok";
}

TEST(LegacyJSONParse, ErrorsCarryTheirTextAndPosition) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"2e2147483648", "number out of range at line 1 column 12"},
      {"\"a\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.input), c.want) << c.input;
}

// The browser's form of text holding a lone surrogate: read as U+FFFD when asked, pairs kept.
TEST(LegacyJSONParse, LoneSurrogatesCanBeReadAsReplacements) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\uD800")", "\"\xef\xbf\xbd\""},
      {R"("\uDC00x")", "\"\xef\xbf\xbdx\""},
      {R"("\uD800\u0041")", "\"\xef\xbf\xbd" "A\""},
      {R"("\uD800\uD800\uDC00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\""},
      {R"("\uD83D\uDE00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\uDBFF\\")", "\"\xef\xbf\xbd\\\\\""},
      {R"("\uD800\u12G4")", "invalid escape at line 1 column 13"},
      {R"("\uD800\u")", "EOF while parsing a string at line 1 column 10"},
  };
  for (const auto& [input, want] : cases) {
    Value v;
    auto err = ParseReplacingLoneSurrogates(input, &v);
    EXPECT_EQ(err ? err->Text() : Marshal(v), want) << input;
  }
}

TEST(LegacyJSONParse, NestingUpToTheLimitParses) {
  std::string nested = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(ParseError(nested), "ok");
}

TEST(LegacyJSONParse, NumbersAreClassifiedAndWrittenBack) {
  struct Case {
    std::string input;
    numKind kind;
    std::string written;
  } cases[] = {
      {"18446744073709551615", numKind::numU64, "18446744073709551615"},
      {"18446744073709551616", numKind::numF64, "1.8446744073709552e+19"},
      {"-9223372036854775808", numKind::numI64, "-9223372036854775808"},
      {"-9223372036854775809", numKind::numF64, "-9.223372036854776e+18"},
      {"-0", numKind::numF64, "-0.0"},
      {"1E2", numKind::numF64, "100.0"},
      {"7.038531e-26", numKind::numF64, "7.038530999999999e-26"},
      {"0e999", numKind::numF64, "0.0"},
      {"0e2147483648", numKind::numF64, "0.0"},
      {"1e-400", numKind::numF64, "0.0"},
      {"1e-2147483649", numKind::numF64, "0.0"},
      {"-1e-400", numKind::numF64, "-0.0"},
      {"12.5", numKind::numF64, "12.5"},
  };
  for (const auto& c : cases) {
    Value v;
    ASSERT_EQ(Parse(c.input, &v), nullptr) << c.input;
    ASSERT_EQ(v.Kind, Kind::NumberKind) << c.input;
    EXPECT_EQ(v.Num.Kind, c.kind) << c.input;
    EXPECT_EQ(Marshal(v), c.written) << c.input;
  }
}

TEST(LegacyJSONParse, StringsObjectsAndRepeatedKeys) {
  Value v;
  ASSERT_EQ(Parse(R"("\uD83D\uDE00\u0000\/")", &v), nullptr);
  EXPECT_EQ(v.Str, std::string("\xF0\x9F\x98\x80\0/", 6));
  ASSERT_EQ(Parse(R"({"a":1,"a":2})", &v), nullptr);
  ASSERT_EQ(v.Obj.size(), 1u);
  EXPECT_EQ(v.Obj["a"].Num.U, 2u);
}

TEST(LegacyJSONWriter, CompactSortedAndEscaped) {
  Value v;
  ASSERT_EQ(Parse("{\"b\": [1, -2, 3.5e20], \"a\": \"x\\u0001\\\"/\"}", &v), nullptr);
  EXPECT_EQ(Marshal(v), R"({"a":"x\u0001\"/","b":[1,-2,3.5e+20]})");
  EXPECT_EQ(Marshal(Value::MakeString("\b\t\n\f\r\\\x7f\xc3")), "\"\\b\\t\\n\\f\\r\\\\\x7f\xc3\"");
  EXPECT_EQ(Marshal(Value::MakeNumber(Number::FromF64(NAN))), "null");
}

// The compact form written as the text is read is Marshal's of Parse's value, byte for byte,
// and a text Parse refuses is refused with the same error at the same place.
TEST(LegacyJSONReencode, WritesWhatMarshalWritesOfTheValue) {
  const std::string inputs[] = {
      R"( {"b": 1, "a": [true, null, false]} )",
      R"({"a":1,"a":2})",
      R"({"b":1,"a":2,"b":3,"a":4})",
      R"({"\u0061":1,"a":2})",
      R"({"b":{"d":1,"c":[{"f":1,"e":2}]},"a":[3,{"z":0,"y":0,"z":5}]})",
      // Escaped keys sort by the bytes they stand for, not by their escapes.
      R"({"#":1,"\"":2,"\\":3,"\u0001":4,"\n":5,"a\u0000":6,"a":7,"\t":8,"\u001f":9})",
      R"({"b":"x,}]\"{","a":"[,\\","c":{"y":"}","x":"]"}})",
      R"({"b":"\\\"\\\\","a":"\\\\\"","c":{"\\\\":"\\","\"":"\\\\\\"}})",
      "{\"\xc3\xa9\":1,\"z\":2,\"\xf0\x9f\x98\x80\":3}",
      R"({"a":"a","a\u0000":"b","":"c"})",
      // A repeated key whose earlier value is long: the form is shorter than the text read.
      R"({"a":"a long value the later one replaces","a":1})",
      R"({"b":{"y":"a long value replaced","x":[1,2],"y":0},"a":[{"d":"another long one","c":{"f":1,"e":2},"d":2}]})",
      "{}", "[]", "[{}]", R"({"a":{}})", "[[],[[]],{}]",
      R"([1E15, -0, 18446744073709551616, -9223372036854775809, 7.038531e-26, 0e999, 12.5, 0, -1])",
      R"("\uD83D\uDE00\u0000\/\b\f\r")",
      std::string(127, '[') + std::string(127, ']'),
      std::string(60, '{') + "\"b\":1,\"a\":" + std::string(60, '{') + std::string(120, '}'),
      // Parse's refusals.
      "", "  ", "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", "{1:2}", "1 2", "{}{}", "01", "-", "1.e5", "1e400",
      "\"a\n\"", R"("\uD800")", R"("\uDC00")", "\"\xFF\"", "trUe", std::string(128, '['),
      std::string(10000, '[') + std::string(10000, ']'), R"({"b":1,"a":)", R"({"b":[1,2}, "a":1})", "x",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 80));
    for (const bool lone : {false, true}) {
      Value v;
      auto want_err = lone ? ParseReplacingLoneSurrogates(input, &v) : Parse(input, &v);
      Compact got;
      auto err = Reencode(input, 0, &got, lone);
      if (want_err) {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Text(), want_err->Text());
        EXPECT_EQ(got.text, "");
        continue;
      }
      ASSERT_FALSE(err) << err->Text();
      EXPECT_EQ(got.text, Marshal(v));
      EXPECT_EQ(got.size, got.text.size());
      EXPECT_FALSE(got.over);
      // Within a limit the form is the same; one byte short of it only its size is told.
      const size_t full = got.text.size();
      Compact at, under;
      ASSERT_FALSE(Reencode(input, full, &at, lone));
      EXPECT_EQ(at.text, got.text);
      EXPECT_FALSE(at.over);
      if (full > 1) {
        ASSERT_FALSE(Reencode(input, full - 1, &under, lone));
        EXPECT_TRUE(under.over);
        EXPECT_EQ(under.text, "");
        EXPECT_EQ(under.size, full);
      }
      // Wherever the limit falls, past it the size is the form's.
      for (size_t limit = 1; limit < full; ++limit) {
        Compact short_of;
        ASSERT_FALSE(Reencode(input, limit, &short_of, lone));
        EXPECT_TRUE(short_of.over) << limit;
        EXPECT_EQ(short_of.size, full) << limit;
      }
    }
  }
  Compact c;
  ASSERT_FALSE(Reencode(R"({"t":"\udbff x"})", 0, &c, true));
  EXPECT_EQ(c.text, "{\"t\":\"\xef\xbf\xbd x\"}");
}

TEST(LegacyJSONWriter, FloatForm) {
  struct Case {
    double f;
    std::string want;
  } cases[] = {
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"},       {0.00001, "0.00001"},
      {0.000001, "1e-6"},           {123456.789, "123456.789"}, {12.34, "12.34"},
      {1.5e-7, "1.5e-7"},           {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.5, "0.5"},                 {1.0, "1.0"},          {12340000000.0, "12340000000.0"},
      {-0.0, "-0.0"},               {NAN, "null"},         {INFINITY, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.f);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(LegacyJSONText, DebugQuotingUtf8AndIOErrors) {
  EXPECT_EQ(StrDebug("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(StrDebug("\x07"), "\"\\u{7}\"");
  EXPECT_EQ(StrDebug("\xc2\xa0"), "\"\\u{a0}\"");
  EXPECT_EQ(StrDebug(std::string("\0\t'\xff", 4)), "\"\\0\\t'\xef\xbf\xbd\"");
  EXPECT_EQ(StrDebug("fmt 中"), "\"fmt 中\"");

  auto r = Utf8Check("ab\xff");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.validUpTo, 2u);
  EXPECT_EQ(r.errorLen, 1u);
  EXPECT_EQ(Utf8ErrorString(r.validUpTo, r.errorLen), "invalid utf-8 sequence of 1 bytes from index 2");
  r = Utf8Check("ab\xe2\x82");
  EXPECT_EQ(r.validUpTo, 2u);
  EXPECT_EQ(r.errorLen, 0u);
  EXPECT_EQ(Utf8ErrorString(r.validUpTo, r.errorLen), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(Utf8Check("\xed\xa0\x80").errorLen, 1u);  // a surrogate's second byte
  EXPECT_EQ(Utf8Check("\xf0\x9f\x98x").errorLen, 3u);
  EXPECT_TRUE(Utf8Check("\xf4\x8f\xbf\xbf").ok);

  EXPECT_EQ(IOErrorString(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(IOErrorString(EACCES), "Permission denied (os error 13)");
}

std::string IgnoreError(std::string_view input) {
  Decoder d(input);
  auto err = d.IgnoreValue();
  if (!err) err = d.End();
  return err ? err->Text() : "ok";
}

TEST(LegacyJSONIgnore, ChecksShapeWithoutDepthLimit) {
  EXPECT_EQ(IgnoreError("[1,]"), "expected value at line 1 column 4");
  EXPECT_EQ(IgnoreError(R"({"a":1,})"), "key must be a string at line 1 column 8");
  EXPECT_EQ(IgnoreError(std::string(500, '[') + std::string(500, ']')), "ok");
  EXPECT_EQ(IgnoreError(R"({"a":[1,{"b":"\u0041"}],"c":null} )"), "ok");
  EXPECT_EQ(IgnoreError("1e999999999999"), "ok");  // shape only, no range check
  EXPECT_EQ(IgnoreError("01"), "invalid number at line 1 column 2");
  EXPECT_EQ(IgnoreError("1."), "invalid number at line 1 column 2");
  EXPECT_EQ(IgnoreError("[1 2]"), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(IgnoreError("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2");
}

// A record shaped like the shim's manifest head, for the typed decoders.
struct Head {
  uint32_t version = 0;
  std::string kind;
  std::vector<std::string> tags;
};

std::string DecodeHead(std::string_view input, Head* out = nullptr) {
  static constexpr std::string_view kFields[] = {"schemaVersion", "runtime", "entries"};
  static constexpr bool kRequired[] = {true, true, true};
  Head local;
  Head* h = out ? out : &local;
  Decoder d(input);
  auto err = DeStruct(d, "Manifest", kFields, kRequired, [h](Decoder& dd, size_t i) {
    switch (i) {
      case 0: return DeU32(dd, &h->version);
      case 1: return DeString(dd, &h->kind);
      default: return DeStringSeq(dd, &h->tags);
    }
  });
  if (!err) err = d.End();
  return err ? err->Text() : "ok";
}

TEST(LegacyJSONTyped, RecordErrors) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"{}", "missing field `schemaVersion` at line 1 column 2"},
      {"{\n\"schemaVersion\": 1\n}", "missing field `runtime` at line 3 column 1"},
      {"[]", "invalid length 0, expected struct Manifest with 3 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected struct Manifest with 3 elements at line 1 column 3"},
      {R"([1,"k",[],4])", "trailing characters at line 1 column 11"},
      {R"({"schemaVersion":1,"schemaVersion":1})", "duplicate field `schemaVersion` at line 1 column 34"},
      {R"({"schemaVersion":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 20"},
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"schemaVersion":null})", "invalid type: null, expected u32 at line 1 column 21"},
      {R"({"schemaVersion":[1]})", "invalid type: sequence, expected u32 at line 1 column 17"},
      {R"({"schemaVersion":"a\u0007"})", "invalid type: string \"a\\u{7}\", expected u32 at line 1 column 26"},
      {R"({"schemaVersion":true})", "invalid type: boolean `true`, expected u32 at line 1 column 21"},
      {R"("m")", "invalid type: string \"m\", expected struct Manifest at line 1 column 3"},
      {R"({"entries":[1]})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"runtime":[1,2]})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"x":[[[{"y":1}]]],"schemaVersion":1,"runtime":"r","entries":[]})", "ok"},
      {R"([1,"r",["a","b"]])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHead(c.input), c.want) << c.input;
}

std::string DecodeVariant(std::string_view input, int* index = nullptr) {
  static constexpr std::string_view kVariants[] = {"script", "module"};
  int local = -1;
  Decoder d(input);
  auto err = DeEnum(d, kVariants, index ? index : &local);
  if (!err) err = d.End();
  return err ? err->Text() : "ok";
}

TEST(LegacyJSONTyped, Variants) {
  int index = -1;
  EXPECT_EQ(DecodeVariant(R"("module")", &index), "ok");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(DecodeVariant(R"({"module":null})", &index), "ok");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(DecodeVariant(R"("exe")"), "unknown variant `exe`, expected `script` or `module` at line 1 column 5");
  EXPECT_EQ(DecodeVariant("5"), "expected value at line 1 column 1");
  EXPECT_EQ(DecodeVariant(R"({"module":1})"), "invalid type: integer `1`, expected unit at line 1 column 11");
  EXPECT_EQ(DecodeVariant(R"({"module":null,})"), "expected value at line 1 column 14");
  EXPECT_EQ(DecodeVariant("{}"), "expected value at line 1 column 2");

  static constexpr std::string_view kNone[] = {"a"};
  EXPECT_EQ(expectedVariants({}), "no variants");
  EXPECT_EQ(expectedVariants(kNone), "`a`");
  static constexpr std::string_view kThree[] = {"a", "b", "c"};
  EXPECT_EQ(expectedVariants(kThree), "one of `a`, `b`, `c`");
}

TEST(LegacyJSONTyped, MapsOptionalsAndDepth) {
  std::map<std::string, std::string> m;
  Decoder d(R"({"a":"1","a":"2"})");
  ASSERT_EQ(DeStringMap(d, &m), nullptr);
  EXPECT_EQ(m.at("a"), "2");
  Decoder bad(R"({"a":1})");
  auto err = DeStringMap(bad, &m);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "invalid type: integer `1`, expected a string at line 1 column 6");

  bool present = true;
  Decoder null_d(" null");
  ASSERT_EQ(DeOptional(null_d, [](Decoder& dd) { return DeString(dd, nullptr); }, &present), nullptr);
  EXPECT_FALSE(present);

  // Typed decoders spend the same depth budget as the parser.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  std::function<ErrorPtr(Decoder&)> nest = [&](Decoder& dd) -> ErrorPtr { return DeSeq(dd, nest); };
  Decoder ok_d(deep);
  EXPECT_EQ(nest(ok_d), nullptr);
  std::string deeper = std::string(128, '[') + std::string(128, ']');
  Decoder deep_d(deeper);
  err = nest(deep_d);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace molvek::legacyjson
