/*
 * Checks the JSON reader through its three entry points: validation of a whole text, the pull
 * reader, and parsing into a boost::json document. Several tests walk a table of inputs with their
 * expected outcome, so a new case there is a new row. The syntax tests fix wording and offsets,
 * and the string tests fix which bytes are replaced and when a result still points into the input.
 * The memory tests first parse without a limit to learn a text's peak, then use that peak as the
 * bound of later parses, so the figures they compare come from the run itself.
 */
#include "internal/base/json_reader.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"

namespace molvek::base {
namespace {

// A text that ends early has two wordings. Cut between tokens or inside the plain bytes of a
// string, it is an unexpected end; cut inside a number, literal or escape that cannot stop there,
// the end is reported as if a space followed. So "[1,2" is an unexpected end, since 2 is already a
// whole number, while "-" complains of ' ' in a numeric literal.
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
    // Validation and parsing must refuse a text with the same message, so each row runs through
    // both and a difference between the two paths shows up here.
    Status st = ValidateJSON(c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
    // Callers tell syntax errors from other failures by this detail and not by the message, so it
    // has to be attached as well.
    EXPECT_NE(As<JsonSyntaxError>(st.error()), nullptr);
    auto parsed = ParseJSON(c.in);
    ASSERT_FALSE(parsed) << c.in;
    EXPECT_EQ(parsed.error().Message(), c.want) << c.in;
  }
}

// Strictness about string bytes stops at control characters: the last row holds a raw 0x7F and a
// raw 0xFF, which is not UTF-8, and still validates.
TEST(JsonReaderTest, ValidTexts) {
  for (const char* in : {"0", "-0", "1.5e-3", "-12E+2", "\"\"", "true", "false", "null", "{}", "[]", " [ ] ",
                         R"({"a":[1,{"b":null}],"c":"\u00e9\/\b\f\n\r\t\\\""})", "\"\x7f\xff\""}) {
    EXPECT_TRUE(ValidJSON(in)) << in;
  }
}

// Offsets count bytes from 0 and name the offending byte itself: in "[1 2]" that is the 2 at index
// 3, and leading blanks count too. When the text ends early the offset is its length, as with
// "[1,", which gives 3.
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
  // The limit is inclusive: 10000 open containers are accepted and the opening of number 10001 is
  // refused.
  const int kMax = 10000;
  const std::string ok = std::string(kMax, '[') + std::string(kMax, ']');
  EXPECT_TRUE(ValidJSON(ok));
  const std::string deep = std::string(kMax + 1, '[') + std::string(kMax + 1, ']');
  Status st = ValidateJSON(deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid character '[' exceeded max depth");

  // These 10001 objects are never closed, yet the expected error is the depth and not an
  // unexpected end: the limit has to strike at the opening brace, before the end of the text is
  // reached.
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
  // The value skipped here nests exactly 10000 arrays and would pass on its own; with the one
  // already open it makes 10001.
  auto skipped = r.SkipValue();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().Message(), "invalid character '[' exceeded max depth");
}

// One document is walked front to back, and each call relies on the one before it having consumed
// its value. The value_or fallbacks are chosen to differ from the expected result, so a failed
// read cannot pass as a match.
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
  // The span runs from the first byte of the value to its last: inner blanks and the undecoded
  // escape stay, while the blanks on either side are left out.
  EXPECT_EQ(*raw, R"({"b" : [1, 2], "a":"\u00e9"})");
  EXPECT_EQ(raw->data(), text.data() + text.find("{\"b\""));  // a view of the input
  // The reader stops right behind the closing brace and has not yet consumed the blank or the
  // comma; a caller may use offset() as the end of the value.
  EXPECT_EQ(r.offset(), text.find("} ,") + 1);

  ASSERT_TRUE(r.NextKey(key).value_or(false));
  // A number is handed out as its literal text, so the trailing zero and the explicit plus survive
  // and the caller decides how to convert it.
  EXPECT_EQ(r.ReadNumber().value_or("ERR"), "-1.50e+3");

  ASSERT_TRUE(r.NextKey(key).value_or(false));
  EXPECT_EQ(key, "list");
  ASSERT_TRUE(r.BeginArray());
  // The outer object and this list are both open.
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
  // False means the closing bracket has been consumed as well. There is no separate call to end
  // the array, and NextKey below goes on in the outer object.
  EXPECT_FALSE(r.NextElement().value_or(true));

  ASSERT_TRUE(r.NextKey(key).value_or(false));
  // Keys are decoded like string values, so a lookup compares against the real character and not
  // against its escape.
  EXPECT_EQ(key, "kéy");
  EXPECT_EQ(r.SkipValue().value_or("ERR"), "{}");
  EXPECT_FALSE(r.NextKey(key).value_or(true));
  EXPECT_EQ(r.depth(), 0);
  // Finish accepts the blank that ends the text; anything else there would be an error.
  EXPECT_TRUE(r.Finish());
}

// The wording depends on where the reader stands, so a pull reader has to remember its context
// between calls to report what validation of the whole text would.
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
    // Skipping the first value succeeds although the text is invalid as a whole. Only Finish
    // notices the 2, so a caller that leaves it out accepts trailing text.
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

// The runes of a string are checked as it is scanned: a string is handed out as it lies exactly
// when its bytes are valid UTF-8, for every lead byte followed by the boundary values of the
// continuation ranges (overlong forms, surrogates, runes past U+10FFFF, cut sequences).
TEST(JsonReaderTest, StringKeptExactlyWhenValidUTF8) {
  // The values sit on both sides of each edge in the UTF-8 table: 0x7F/0x80 and 0xBF/0xC0 bound
  // all continuation bytes, while 0x8F/0x90 and 0x9F/0xA0 bound the second byte after E0, ED, F0
  // and F4. F4 8F BF BF is the last rune, U+10FFFF, and F4 90 already lies past it.
  const unsigned char follow[] = {'x', 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  for (int lead = 0x80; lead <= 0xff; ++lead) {
    for (unsigned char b : follow) {
      for (unsigned char c : follow) {
        for (unsigned char d : follow) {
          const std::string body = {static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c),
                                    static_cast<char>(d), 'z'};
          const std::string in = "\"" + body + "\"";
          JsonReader r(in);
          auto got = r.ReadString();
          ASSERT_TRUE(got) << in;
          if (ValidUTF8(body)) {
            // Equal pointers prove that the string was not copied: the view starts right behind
            // the opening quote.
            ASSERT_EQ(got->data(), in.data() + 1) << in;
            ASSERT_EQ(*got, body) << in;
          } else {
            ASSERT_TRUE(ValidUTF8(*got)) << in;
            // No input contains EF BF BD, because 0xBD is not among the following bytes, so a
            // replacement found here was put there by the reader.
            ASSERT_NE(got->find("\xef\xbf\xbd"), std::string_view::npos) << in;
          }
        }
      }
    }
  }
}

// Strings are scanned many bytes at a time: each kind of byte that ends a plain run is found at
// every position of the first two blocks and past them, in plain and in non-ASCII text.
TEST(JsonReaderTest, StringBytesFoundAtEveryPosition) {
  for (const std::string filler : {"x", "\xc3\xa9"}) {
    // The two-byte filler overshoots odd lengths: for 5 the prefix has 6 bytes. Non-ASCII text
    // therefore tests even positions only, and the checks below use prefix.size() and not `at`.
    for (std::size_t at = 0; at < 40; ++at) {
      std::string prefix;
      while (prefix.size() < at) prefix += filler;
      const std::string tail = std::string(20, 'y');
      // Neither filler has anything to decode, so the expected output starts with the prefix
      // unchanged.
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
        // The quote ends the string early and the tail is left behind it. ReadString must succeed
        // without looking at those bytes, which only a later call would refuse.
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
        // The 1 counts the opening quote. An exact offset shows that the scan stopped at the
        // control byte and not at the edge of a block.
        EXPECT_EQ(d->offset, 1 + prefix.size()) << at;
      }
      EXPECT_FALSE(ValidateJSON("\"" + prefix + tail)) << at;  // never closed
    }
  }
}

// The spelling and size of a number pick its type. 18446744073709551615 is 2^64 - 1 and still fits
// uint64, one more becomes a double; 1.0 is a double because of its fraction, and -0 because
// integers have no negative zero. The second a2 replaces the first, and 1e-400 quietly becomes 0.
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
  // Writing does not keep the original spelling: 1.0 comes out as 1, and 2^64 as its shortest
  // round-trip digits padded with zeros. The sign of -0 does survive.
  EXPECT_EQ(MarshalJSONValue(*v).value_or("ERR"),
            R"({"i":-5,"u":18446744073709551615,"big":18446744073709552000,"f":1,"z":-0,"s":"xé",)"
            R"("a":[true,null,{}],"a2":2,"tiny":0})");

  // Too large is an error where too small was not, since a double has no finite value near 1e400.
  // The literal is valid JSON, so validation alone would accept it.
  auto overflow = ParseJSON(R"([1e400, 2])");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().Message(), "expected a number from -1.8e308 to 1.8e308, got 1e400");
  // A syntax error anywhere outranks it.
  auto both = ParseJSON(R"([1e400, 2,])");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "invalid character ']' looking for beginning of value");
}

// Puts the separator between items only: "[", "0", ",", "]" and 3 give [0,0,0], and a count of 0
// gives just the opening and closing text.
std::string Repeat(std::string_view open, std::string_view item, std::string_view sep, std::string_view close,
                   std::size_t n) {
  std::string s(open);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s.append(sep);
    s.append(item);
  }
  s.append(close);
  return s;
}

// Every shape parses at the peak it needed and is refused one byte under it, never holding
// more than the bound; the bound ends with the parse.
TEST(JsonReaderTest, ParsesWithinMemoryBound) {
  std::string nested;
  for (int i = 0; i < 2000; ++i) nested += R"({"k":)";
  nested += "1";
  for (int i = 0; i < 2000; ++i) nested += "}";
  std::string keys = "{";
  // The keys are distinct, so each stays a member of its own and the object really grows to 20000
  // entries.
  for (int i = 0; i < 20000; ++i) keys += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i % 10);
  keys += "}";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"dense small numbers", Repeat("[", "0", ",", "]", 200000)},
      {"dense empty arrays", Repeat("[", "[]", ",", "]", 100000)},
      {"objects of one member", Repeat("[", R"({"a":1})", ",", "]", 30000)},
      {"nested objects", nested},
      {"long strings", Repeat("[", "\"" + std::string(100000, 'x') + "\"", ",", "]", 20)},
      {"many small keys", keys},
  };
  for (const auto& c : cases) {
    // This run without a limit measures the text; its peak is the bound for the two runs that
    // follow.
    JsonParseStats free_stats;
    auto free = ParseJSON(c.text, SIZE_MAX, &free_stats);
    ASSERT_TRUE(free) << c.name << ": " << free.error().Message();
    const std::size_t peak = free_stats.peak;
    // What is kept is what the finished document still holds, and the peak also covers memory
    // needed only on the way, so it can be larger but not smaller.
    EXPECT_GE(peak, free_stats.kept) << c.name;
    EXPECT_GT(free_stats.kept, 0u) << c.name;
    std::printf("%s: peak %.2f times the text\n", c.name, double(peak) / double(c.text.size()));

    JsonParseStats at_stats;
    auto at = ParseJSON(c.text, peak, &at_stats);
    ASSERT_TRUE(at) << c.name << ": " << at.error().Message();
    // The bound must not change how memory is used: the same text reaches the same peak with and
    // without one.
    EXPECT_EQ(at_stats.peak, peak) << c.name;
    EXPECT_EQ(*at, *free) << c.name;

    JsonParseStats past_stats;
    auto past = ParseJSON(c.text, peak - 1, &past_stats);
    ASSERT_FALSE(past) << c.name;
    // The error detail carries the bound and what was held when it struck. Held stays at or below
    // the bound because the request that would have crossed it is refused and not counted.
    const auto* d = As<JsonMemoryBoundError>(past.error());
    ASSERT_NE(d, nullptr) << c.name << ": " << past.error().Message();
    EXPECT_EQ(d->bound, peak - 1) << c.name;
    EXPECT_LE(d->held, peak - 1) << c.name;
    EXPECT_LE(past_stats.peak, peak - 1) << c.name;
    EXPECT_EQ(past.error().Message(), "json: document too large to parse: it needs more than " +
                                          std::to_string(peak - 1) + " bytes of memory")
        << c.name;

    // A small bound is refused early rather than after building most of the document.
    JsonParseStats tiny_stats;
    auto tiny = ParseJSON(c.text, 4096, &tiny_stats);
    ASSERT_FALSE(tiny) << c.name;
    EXPECT_LE(tiny_stats.peak, 4096u) << c.name;

    // The finished document grows past its bound freely.
    boost::json::value grown = std::move(*at);
    // The nested and the many-key texts have an object at the root and the others an array, so
    // both kinds are grown. `at` was parsed with no byte to spare over its peak.
    if (grown.is_array()) {
      for (int i = 0; i < 1000; ++i) grown.as_array().emplace_back(std::string(1000, 'y'));
    } else {
      for (int i = 0; i < 1000; ++i) grown.as_object()["new" + std::to_string(i)] = std::string(1000, 'y');
    }
  }
}

// Parses run on several threads while their documents are copied, grown and freed on another:
// each parse counts only its own memory, so it needs what it needs alone, to the byte.
TEST(JsonReaderTest, ParsesCountOnlyTheirOwnMemoryAcrossThreads) {
  const std::string text = Repeat("[", R"({"a":"some text","b":[1,2,3]})", ",", "]", 300);
  // Measured before any other thread starts, this is the figure each concurrent parse has to match
  // exactly.
  JsonParseStats alone;
  ASSERT_TRUE(ParseJSON(text, SIZE_MAX, &alone));
  std::mutex mu;
  std::condition_variable cv;
  // The queue and parsers_left are both guarded by mu, and cv announces changes to either.
  std::deque<boost::json::value> handed;
  int parsers_left = 4;
  // Each parser writes only its own slot, so no lock is needed; the slots are read after the
  // parsers have been joined.
  std::vector<std::string> faults[4];
  std::jthread freer([&] {
    for (;;) {
      std::unique_lock lock(mu);
      // The freer wakes for a document or when the last parser is done. It returns only on an
      // empty queue, so whatever is still waiting at the end gets processed first.
      cv.wait(lock, [&] { return !handed.empty() || parsers_left == 0; });
      if (handed.empty()) return;
      boost::json::value v = std::move(handed.front());
      handed.pop_front();
      // Copying, growing and freeing happen outside the lock, so they really overlap with the
      // parses instead of taking turns with them.
      lock.unlock();
      boost::json::value copy = v;
      copy.as_array().emplace_back(std::string(5000, 'z'));
    }
  });
  {
    // The threads join when this vector goes out of scope, so all parsing is over before the freer
    // is joined.
    std::vector<std::jthread> parsers;
    for (int t = 0; t < 4; ++t) {
      parsers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          JsonParseStats st;
          // With the exact peak as its bound, a parse fails as soon as a single byte from another
          // thread is counted against it.
          auto v = ParseJSON(text, alone.peak, &st);
          if (!v || st.peak != alone.peak || st.kept != alone.kept) faults[t].push_back("parse " + std::to_string(i));
          // The opposite error is caught here: memory freed by another thread and credited to this
          // parse would let it succeed one byte short.
          if (ParseJSON(text, alone.peak - 1)) faults[t].push_back("under the peak " + std::to_string(i));
          if (!v) continue;
          std::lock_guard lock(mu);
          handed.push_back(std::move(*v));
          cv.notify_one();
        }
        std::lock_guard lock(mu);
        --parsers_left;
        // The last parser may leave the queue empty; without this wake-up the freer could wait
        // forever.
        cv.notify_one();
      });
    }
  }
  freer.join();
  for (const auto& f : faults) EXPECT_TRUE(f.empty()) << f.front();
}

// Without a bound of the caller's, text parses and dense structure past a few times its size is
// refused; the pull reader's documents take the bound of the rest of their input.
TEST(JsonReaderTest, DefaultMemoryBoundFollowsTheText) {
  // Empty text still gets 1 MiB, 10 MiB of text gets sixteen times its size, and a size whose
  // multiple does not fit saturates at SIZE_MAX instead of wrapping round to a small bound.
  EXPECT_EQ(DefaultJSONParseBound(0), std::size_t{1} << 20);
  EXPECT_EQ(DefaultJSONParseBound(std::size_t{10} << 20), std::size_t{160} << 20);
  EXPECT_EQ(DefaultJSONParseBound(SIZE_MAX / 2), SIZE_MAX);

  const std::string text = Repeat("[", "\"" + std::string(1000, 'x') + "\"", ",", "]", 4000);
  JsonParseStats stats;
  // A bound of 0 asks for the default one, as stats.bound confirms below; it does not mean that no
  // memory is allowed.
  auto v = ParseJSON(text, 0, &stats);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(stats.bound, DefaultJSONParseBound(text.size()));

  // Two bytes of text per number make 2097153 bytes in all. Each number becomes a full boost::json
  // value, far larger than its text, which is what uses up the default bound.
  const std::string dense = Repeat("[", "0", ",", "]", 1 << 20);
  auto refused = ParseJSON(dense);
  ASSERT_FALSE(refused);
  EXPECT_EQ(As<JsonMemoryBoundError>(refused.error())->bound, DefaultJSONParseBound(dense.size()));

  JsonReader r(R"({"a":[1,2,3],"b":true})");
  ASSERT_TRUE(r.BeginObject());
  std::string_view key;
  ASSERT_TRUE(r.NextKey(key).value_or(false));
  boost::json::value a;
  ASSERT_TRUE(r.ReadValue(a));
  EXPECT_EQ(a, boost::json::parse("[1,2,3]"));
  ASSERT_TRUE(r.NextKey(key).value_or(false));
  boost::json::value b;
  // A bound passed by the caller replaces the default, and one byte is too little even for `true`.
  auto small = r.ReadValue(b, 1);
  ASSERT_FALSE(small);
}

}  // namespace
}  // namespace molvek::base
