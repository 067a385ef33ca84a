/*
 * Checks the JSON parser, the writer, the orderings and the text helpers in two ways: against node
 * on generated inputs, and against fixed tables of expected results. The node test packs numbers,
 * strings, object texts and string pairs into one JSON document, pipes it through a script, reads
 * the reply with jsParse and compares the two sides by index. The lists must therefore keep their
 * order between building the input and checking the answer. Without node on the path that test is
 * skipped and the fixed tables still run.
 */
#include "internal/memory/js.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/utf8.h"

namespace molvek::memory {
namespace {

// Every code unit as \uXXXX, so node reads the input without our writer's help.
std::string asciiJSON(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    i += r.width;
    auto unit = [&](unsigned u) {
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    };
    // Code points past U+FFFF take two escapes, a surrogate pair. U+1F600 less 0x10000 is 0xF600,
    // whose upper bits give D83D and lower ten bits DE00.
    if (r.rune > 0xFFFF) {
      unit(0xD800 + ((r.rune - 0x10000) >> 10));
      unit(0xDC00 + ((r.rune - 0x10000) & 0x3FF));
    } else {
      unit(r.rune);
    }
  }
  return out + "\"";
}

std::string randomText(std::mt19937_64& rng, int max_len) {
  // The pool mixes characters the writer must escape with ones it must leave raw, such as U+2028.
  // U+FF21 and U+E000 beside U+1F600 matter for jsCmp: in UTF-16 the pair starting D83D sorts
  // below them, while in UTF-8 bytes it sorts above.
  static const char32_t kPool[] = {'a', 'B', 'z', 'Z', '0', '9', ' ', '"', '\\', '/', '\t', '\n', 0x01, 0x1f, 0x7f,
                                   '<', '&', 0xe9, 0xc9, 0x2028, 0x2029, 0xff21, 0xfffd, 0xe000, 0x1f600, 0x10ffff,
                                   0x4e2d, 0xbd, 0x00b2, 0x130, 0x3b1};
  std::string s;
  // The length counts code points, from none up to and including max_len, so empty strings occur
  // too.
  const int n = static_cast<int>(rng() % static_cast<unsigned>(max_len + 1));
  for (int i = 0; i < n; ++i) base::AppendRune(s, kPool[rng() % std::size(kPool)]);
  return s;
}

std::string randomKey(std::mt19937_64& rng) {
  static const char* const kKeys[] = {"0", "1", "2", "10", "007", "01", "-1", "1.0", "4294967294", "4294967295",
                                      "99999999999", "a", "b", "__proto__x", "length", "", "é", "12a"};
  if (rng() % 3 == 0) return randomText(rng, 3);
  // Values run up to 4999999999, so they fall on both sides of 4294967295, where a key stops being
  // an array index.
  if (rng() % 4 == 0) return std::to_string(rng() % 5000000000ULL);
  return kKeys[rng() % std::size(kKeys)];
}

double randomNumber(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0: {
      double d;
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      // NaN and the infinities are replaced because "%.17g" would print them as words that are not
      // JSON.
      return std::isfinite(d) ? d : 1.5;
    }
    // The random shift of 0 to 63 bits spreads the integers over many magnitudes. With no shift
    // the top bit may be set, which gives a negative number.
    case 1: return static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64)));
    case 2: return std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 120) - 60);
    // Up to five digits with the point moved by up to 11 places: 12345 with an exponent of 3 gives
    // 12.345.
    case 3: return static_cast<double>(rng() % 100000) / std::pow(10.0, static_cast<double>(rng() % 12));
    // Powers from 1e-30 to 1e29 cross both points where the number text changes to exponent form.
    default: return std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 60) - 30)) * ((rng() & 1) ? -1 : 1);
  }
}

// Numbers, strings, object member order and `<` against node on the same generated inputs.
TEST(JsNode, AgreesOnGeneratedInputs) {
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  // The fixed seed makes a build generate the same inputs on every run, so an index printed by a
  // failure can be reproduced.
  std::mt19937_64 rng(90);
  // These sit on the edges: 1e20 and 1e-6 are still written in full, 1e21 and 1e-7 with an
  // exponent, and 5e-324 and 1.7976931348623157e308 are the smallest and largest positive doubles.
  std::vector<double> numbers = {0.0, -0.0, 1e21, 1e20, 1e-6, 1e-7, 9007199254740992.0, 123456789012345678901234.0,
                                 5e-324, 1.7976931348623157e308, 0.1, -1.5e-10, 123.456};
  std::vector<std::string> strings;
  std::vector<std::string> objects;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 400; ++i) numbers.push_back(randomNumber(rng));
  for (int i = 0; i < 200; ++i) strings.push_back(randomText(rng, 12));
  for (int i = 0; i < 200; ++i) {
    std::string o = "{";
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
      if (k > 0) o += ",";
      char num[40];
      // Seventeen significant digits are enough to read back the same double. The longest text has
      // 24 characters, well within the buffer.
      std::snprintf(num, sizeof num, "%.17g", randomNumber(rng));
      // Keys are not made unique, so a repeated key tests the merge as well. Even members hold
      // numbers, odd ones strings.
      o += asciiJSON(randomKey(rng)) + ":" + (k % 2 ? asciiJSON(randomText(rng, 4)) : std::string(num));
    }
    objects.push_back(o + "}");
  }
  for (int i = 0; i < 300; ++i) {
    std::string a = randomText(rng, 4);
    // About a third of the pairs have the first string as a prefix of the second, and an empty
    // suffix makes them equal. Independent random texts would rarely reach those two cases.
    pairs.emplace_back(a, rng() % 3 == 0 ? a + randomText(rng, 2) : randomText(rng, 4));
  }
  std::string input = "{\"numbers\":[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", numbers[i]);
    input += (i ? "," : "") + std::string(buf);
  }
  input += "],\"strings\":[";
  for (std::size_t i = 0; i < strings.size(); ++i) input += (i ? "," : "") + asciiJSON(strings[i]);
  input += "],\"objects\":[";
  // Objects travel as strings holding JSON text, so that node and jsParse later start from the
  // very same text.
  for (std::size_t i = 0; i < objects.size(); ++i) input += (i ? "," : "") + asciiJSON(objects[i]);
  input += "],\"pairs\":[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    input += (i ? ",[" : "[") + asciiJSON(pairs[i].first) + "," + asciiJSON(pairs[i].second) + "]";
  }
  input += "]}";
  // The script joins its input chunk by chunk as text. That works because the input is pure ASCII,
  // so a chunk border cannot split a character.
  const char* script =
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const q=JSON.parse(s);"
      "process.stdout.write(JSON.stringify({numbers:q.numbers.map(n=>String(n)),"
      "strings:q.strings.map(x=>JSON.stringify(x)),"
      "keys:q.objects.map(o=>Object.keys(JSON.parse(o))),"
      "texts:q.objects.map(o=>JSON.stringify(JSON.parse(o))),"
      "cmp:q.pairs.map(([a,b])=>a<b?-1:a>b?1:0)}))})";
  base::SpawnOptions opts;
  opts.argv = {*node, "-e", script};
  auto run = base::RunCommand(base::Background(), opts, 16 << 20, input);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->status.code, 0) << run->err;
  // The reply is read by the parser under test, and its raw non-ASCII text exercises string
  // decoding too. The references taken below point into got.
  auto got = jsParse(run->out);
  ASSERT_TRUE(got.has_value()) << run->out;
  const jsObj& want = got->asObject();
  const jsArray& want_numbers = want.get("numbers")->asArray();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(jsNumber(numbers[i]), want_numbers[i].asString()) << i;
  }
  const jsArray& want_strings = want.get("strings")->asArray();
  for (std::size_t i = 0; i < strings.size(); ++i) {
    std::string out;
    writeJSString(out, strings[i]);
    EXPECT_EQ(out, want_strings[i].asString()) << i;
  }
  const jsArray& want_keys = want.get("keys")->asArray();
  const jsArray& want_texts = want.get("texts")->asArray();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto v = jsParse(objects[i]);
    ASSERT_TRUE(v.has_value()) << objects[i];
    // Keys are compared apart from the full text, so an ordering error can be told from a wrongly
    // written value.
    jsArray keys;
    for (const std::string& k : v->asObject().keys) keys.emplace_back(k);
    EXPECT_EQ(jsText(keys), jsText(want_keys[i])) << objects[i];
    EXPECT_EQ(jsText(*v), want_texts[i].asString()) << objects[i];
  }
  const jsArray& want_cmp = want.get("cmp")->asArray();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const long c = jsCmp(pairs[i].first, pairs[i].second);
    // jsCmp may return a length difference such as -2, so its result is reduced to a sign before
    // it is compared with node's.
    EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, want_cmp[i].asNumber()) << asciiJSON(pairs[i].first) << asciiJSON(pairs[i].second);
  }
}

TEST(JsParse, OrderMergeAndStrictness) {
  auto v = jsParse(R"({"b":1,"10":2,"a":3,"2":4})");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsText(*v), R"({"2":4,"10":2,"b":1,"a":3})");
  auto dup = jsParse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(jsText(*dup), R"({"a":3,"b":2})");
  EXPECT_TRUE(jsParse(" \n\t{\"a\":[1,2]}\r\n "));
  EXPECT_EQ(jsText(*jsParse("-0")), "0");
  // A number too small for a double becomes zero and is accepted, whereas 1e400 in the list below
  // is refused.
  EXPECT_EQ(jsText(*jsParse("1e-400")), "0");
  for (const char* bad : {"", "  ", "[1,2", "{}x", "{}{}", "1e400", "01", "+1", ".5", "[1,]", "{\"a\":1,}", "/*c*/1",
                          "nul", "\"a"}) {
    EXPECT_FALSE(jsParse(bad)) << bad;
  }
  // The brackets balance, so it is the depth of 600, past the limit of 512, that causes the
  // refusal and not the syntax.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(jsParse(deep));
}

TEST(JsWrite, NumbersAndStrings) {
  const std::pair<double, const char*> numbers[] = {
      {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {0.000001, "0.000001"}, {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"}, {123.456, "123.456"}, {9007199254740992.0, "9007199254740992"},
      {1234567890123456789012.0, "1.2345678901234568e+21"}, {NAN, "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
      {-0.0, "0"}, {-2.5, "-2.5"}};
  for (auto [n, want] : numbers) EXPECT_EQ(jsNumber(n), want) << want;
  std::string out;
  // The byte 0xFF cannot occur in UTF-8 and comes out as EF BF BD. The accented letter, the slash,
  // the angle brackets and U+2028 pass through unescaped.
  writeJSString(out, "\t\x1f\xc3\xa9\x1b\xff</>\u2028");
  EXPECT_EQ(out, "\"\\t\\u001f\xc3\xa9\\u001b\xef\xbf\xbd</>\u2028\"");
  // Both texts parse to the same double and are written as 1. The next check shows that member
  // order does count.
  EXPECT_TRUE(jsEqual(*jsParse("1"), *jsParse("1.0")));
  EXPECT_FALSE(jsEqual(*jsParse(R"({"a":1,"b":2})"), *jsParse(R"({"b":2,"a":1})")));
  EXPECT_EQ(jsStr(*jsParse(R"({"a":"x","b":1})"), "a").value_or("-"), "x");
  EXPECT_FALSE(jsStr(*jsParse(R"({"b":1})"), "b"));
}

TEST(JsCompare, OrdersAndIndexKeys) {
  EXPECT_LT(jsCmp("Z", "a"), 0);
  // UTF-8 byte order would give the opposite answer: EF is below F0, but the code unit FF21 is
  // above D83D.
  EXPECT_GT(jsCmp("\uff21", "\U0001F600"), 0);
  EXPECT_EQ(jsCmp("ab", "a"), 1);
  // The common prefix leaves lengths of 1 and 3 code units, hence -2.
  EXPECT_EQ(jsCmp("a", "a\U0001F600"), -2);
  // Case is the last tie-break: "a" comes before "B" by letter, and "Apple" before "apples"
  // because length decides first.
  const struct {
    const char* a;
    const char* b;
    int sign;
  } locale[] = {{"a", "A", -1}, {"a", "B", -1}, {"\xc3\xa9", "f", 1}, {"apple", "Apple", -1}, {"Apple", "apples", -1},
                {"b", "B", -1},  {"B", "c", -1}, {"#1", "1a", -1},      {"1a", "a1", -1},        {"\xc2\xbd", "a", -1},
                {"x", "x", 0}};
  for (const auto& c : locale) {
    const long r = localeCmp(c.a, c.b);
    EXPECT_EQ(r < 0 ? -1 : r > 0 ? 1 : 0, c.sign) << c.a << " " << c.b;
  }
  for (const char* k : {"0", "4294967294", "7", "42"}) EXPECT_TRUE(isArrayIndex(k)) << k;
  for (const char* k : {"", "01", "-1", "1.0", "4294967295", "99999999999", "1a"}) EXPECT_FALSE(isArrayIndex(k)) << k;
}

TEST(JsText, NormaliseDatesHashTime) {
  // CR LF has to be replaced before lone CRs. The other order would turn the CR CR LF here into
  // three line breaks instead of two.
  EXPECT_EQ(normalizeMemoryText("a\r\r\nb\rc"), "a\n\nb\nc");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // One unit for the letter, two for the surrogate pair and one for the invalid byte.
  EXPECT_EQ(utf16Len("a\U0001F600\xff"), 4u);
  EXPECT_EQ(jsTrim("\xe3\x80\x80 x \t\xef\xbb\xbf"), "x");
  const std::string now = nowISO();
  EXPECT_EQ(now.size(), 24u);
  EXPECT_TRUE(dateParseOK(now));
  // The day is not checked against the length of the month, hour 24 is accepted even with a
  // fraction, and a time may follow a bare year.
  for (const char* ok : {"2025", "2025-02-31", "2025T10:00", "+002025-03-07T24:00:00.5+05:30", "2025-03-07T09:30:15.123456Z",
                         "-000001-01", "2025-03-07T09:30-01:00"}) {
    EXPECT_TRUE(dateParseOK(ok)) << ok;
  }
  // A zone needs a time before it, a time needs minutes, fields need their full digits, and an
  // offset needs its colon and an hour below 24.
  for (const char* bad : {"2025-3-07", "2025-03-07Z", "2025-03-07T9:30", "2025-03-07T09:30+0530", "2025-03-07 09:30",
                          "2025-13", "2025-03-07T25:00", "2025-03-07T09", "2025-03-07T09:30:15.", "", " 2025",
                          "2025-03-07T09:30+24:00"}) {
    EXPECT_FALSE(dateParseOK(bad)) << bad;
  }
}

}  // namespace
}  // namespace molvek::memory
