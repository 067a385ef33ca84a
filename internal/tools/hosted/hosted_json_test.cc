/*
 * Pins the exact text that ordered JSON values produce: number spellings, member order, escapes,
 * and the inputs that are refused. Most checks parse or build a value and compare its compact
 * text, so a change in spelling shows up even where the numeric value stays the same.
 */
#include "internal/tools/hosted/hosted_json.h"

#include <gtest/gtest.h>

namespace molvek::tools {
namespace {

// The cases sit on the borders between the number paths: the largest unsigned and smallest signed
// 64-bit integers stay exact, the next larger literal goes through a double, 1e21 is the first to
// keep an exponent, and 1e400 is out of range.
TEST(OrderedJSONTest, NumberCanon) {
  const std::pair<std::string, std::string> cases[] = {
      {"7", "7"},
      {"-0", "0"},
      {"1.0", "1"},
      {"1e3", "1000"},
      {"-0.0", "-0"},
      {"2.50", "2.5"},
      {"0.000001", "1e-6"},
      {"1e21", "1e21"},
      {"-1.5e300", "-1.5e300"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"99999999999999999999", "100000000000000000000"},
      {"123456789012345678901.0", "123456789012345683968"},
      {"1e400", "null"},
      {"-1e400", "null"},
      {"123.456", "123.456"},
  };
  for (const auto& [lit, want] : cases) EXPECT_EQ(ojNumberText(lit), want) << lit;
}

TEST(OrderedJSONTest, ReadsAndWritesInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {" {} \n", "{}"},
      {"[]", "[]"},
      {R"([1.0, "x", true, null, {"k": [2.50]}])", R"([1,"x",true,null,{"k":[2.5]}])"},
      {"\"\\u2028<b>&\\u0001\\ud800\"", "\"\u2028<b>&\\u0001\uFFFD\""},
      {"\"a\xff\"", "\"a\uFFFD\""},
  };
  for (const auto& [in, want] : cases) {
    auto v = parseOrdered(in);
    ASSERT_TRUE(v) << in << ": " << v.error().Message();
    EXPECT_EQ(v->json(), want) << in;
  }
  // A bad byte given straight to ojString comes out as a six-character escape. In the parsed case
  // above, the replacement character itself is written instead.
  EXPECT_EQ(ojString("a\xff" "b"), "\"a\\ufffdb\"");
  for (std::string_view bad : {R"({"a":1} {"b":2})", "1 x", "[1] 2", R"({1:2})", R"({"a" 1})", "[1}", "", "[",
                               R"({"a":)"}) {
    EXPECT_FALSE(parseOrdered(bad)) << bad;
  }
  EXPECT_EQ(parseOrdered("1 2").error().Message(), "invalid json");
  // Deep nesting is refused, not recursed into.
  EXPECT_FALSE(parseOrdered(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(OrderedJSONTest, BuildGetSetClone) {
  ojValue obj = ojObjV({{"b", ojIntV(1)}, {"a", ojStrV("x")}, {"b", ojIntV(2)}});
  EXPECT_EQ(obj.json(), R"({"b":2,"a":"x"})");
  ojValue copy = obj.clone();
  // Changing the copy and then checking obj again shows that clone shares nothing with its source.
  copy.set("a", ojArrV({ojBoolV(false), ojNullV()}));
  copy.set("c", ojNullV());
  EXPECT_EQ(copy.json(), R"({"b":2,"a":[false,null],"c":null})");
  EXPECT_EQ(obj.json(), R"({"b":2,"a":"x"})");
  ASSERT_NE(obj.get("a"), nullptr);
  EXPECT_TRUE(obj.get("a")->isStr());
  EXPECT_EQ(obj.get("z"), nullptr);
  ojValue s = ojStrV("s");
  s.set("k", ojIntV(1));
  EXPECT_EQ(s.json(), R"("s")");
  EXPECT_EQ(ojArrV({}).get("0"), nullptr);
  EXPECT_TRUE(ojValue{}.isNull());

  // Many members: the last value of a key, in its first place.
  std::string big = "{";
  // Forty members go well past the size at which the reader switches to its index. k3 was stored
  // before the switch and k39 after it, so the two repeats check that both kinds of member can be
  // found and replaced.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += R"("k3":"late","k39":"last"})";
  auto v = parseOrdered(big);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->fields.size(), 40u);
  EXPECT_EQ(v->fields[3].val.str, "late");
  EXPECT_EQ(v->fields[39].val.str, "last");
}

}  // namespace
}  // namespace molvek::tools
