#include "internal/legacycodec/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace molvek::legacycodec {
namespace {

Any P(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Any();
}

std::string Fails(const base::Status& st) { return st ? std::string("<ok>") : st.error().Message(); }

struct Hook {
  std::string command;
  std::optional<std::uint64_t> timeout;
};

Decoder HookDecoder(Hook& h) {
  return [&h](const Any& v) {
    return DecodeStruct(v, "struct Hook", true,
                        {Required("command", String(h.command)), Option("timeout", OptUint(h.timeout, "u64", kU64Max))});
  };
}

struct Group {
  std::string matcher;
  bool enabled = false;
  std::optional<std::string> note;
  std::uint32_t weight = 0;
  std::vector<Hook> hooks;
};

base::Status DecodeGroup(const Any& v, Group& g, bool deny = true) {
  return DecodeStruct(v, "struct MatcherGroup", deny,
                      {Required("matcher", String(g.matcher)), Option("enabled", Bool(g.enabled)),
                       Option("note", OptString(g.note)), Option("weight", Uint(g.weight, "u32", kU32Max)),
                       Required("hooks", Vec(g.hooks, HookDecoder))});
}

TEST(LegacyDecodeTest, ObjectForm) {
  Group g;
  ASSERT_TRUE(DecodeGroup(P(R"({"hooks":[{"command":"a"},{"command":"b","timeout":30}],"matcher":"x",
                                "note":null,"weight":4294967295,"enabled":true})"),
                          g));
  EXPECT_EQ(g.matcher, "x");
  EXPECT_TRUE(g.enabled);
  EXPECT_FALSE(g.note);
  EXPECT_EQ(g.weight, 4294967295u);
  ASSERT_EQ(g.hooks.size(), 2u);
  EXPECT_EQ(g.hooks[1].command, "b");
  EXPECT_EQ(g.hooks[1].timeout, 30u);
  // Unknown keys pass when they are not refused.
  Group lenient;
  EXPECT_TRUE(DecodeGroup(P(R"({"matcher":"x","hooks":[],"extra":1})"), lenient, false));
}

TEST(LegacyDecodeTest, ObjectFormErrors) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      // Keys are walked in byte order: a comes before b.
      {R"({"b":1,"matcher":1})", "unknown field `b`, expected one of `matcher`, `enabled`, `note`, `weight`, `hooks`"},
      {R"({"zz":1,"matcher":1})", "invalid type: integer `1`, expected a string"},
      // A wrong value is reported before a missing key.
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"matcher":"x"})", "missing field `hooks`"},
      {R"({"hooks":[]})", "missing field `matcher`"},
      {R"({"matcher":null,"hooks":[]})", "invalid type: null, expected a string"},
      {R"({"matcher":"x","hooks":{}})", "invalid type: map, expected a sequence"},
      {R"({"matcher":"x","hooks":[{"command":"a"},{}]})", "missing field `command`"},
      {R"({"matcher":"x","hooks":[{"command":"a","x":1}]})", "unknown field `x`, expected `command` or `timeout`"},
      {R"({"matcher":"x","hooks":[],"weight":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"matcher":"x","hooks":[],"weight":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"matcher":"x","hooks":[],"weight":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"matcher":"x","hooks":[],"weight":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"matcher":"x","hooks":[{"command":"a","timeout":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"matcher":"x","hooks":[{"command":"a","timeout":1.0}]})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"matcher":"x","hooks":[{"command":"a","timeout":18446744073709551616}]})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"null", "invalid type: null, expected struct MatcherGroup"},
      {R"("x")", "invalid type: string \"x\", expected struct MatcherGroup"},
  };
  for (const Case& c : cases) {
    Group g;
    EXPECT_EQ(Fails(DecodeGroup(P(c.in), g)), c.error) << c.in;
  }
}

TEST(LegacyDecodeTest, FailedDecodersLeaveTheirTargets) {
  Group g;
  g.weight = 9;
  g.note = "kept";
  g.hooks = {Hook{"old", std::nullopt}};
  EXPECT_FALSE(DecodeGroup(P(R"({"hooks":[{"command":"a"},{"command":2}],"matcher":"m","note":"n","weight":-1})"), g));
  EXPECT_EQ(g.hooks.size(), 1u);  // the list is replaced only when every element decoded
  EXPECT_EQ(g.hooks[0].command, "old");
  EXPECT_EQ(g.weight, 9u);
  // Decoding does not undo: keys decoded before the failure keep their new values.
  Group h;
  EXPECT_FALSE(DecodeGroup(P(R"({"matcher":"m","note":"n","weight":-1,"hooks":[]})"), h));
  EXPECT_EQ(h.matcher, "m");
  EXPECT_EQ(h.note, "n");
}

TEST(LegacyDecodeTest, ListForm) {
  std::string a, c;
  bool b = false;
  const std::vector<Field> fields = {Required("a", String(a)), Field{"b", false, true, Bool(b)}, Required("c", String(c))};
  EXPECT_TRUE(DecodeStruct(P(R"(["x",true,"z"])"), "struct Abc", true, fields));
  EXPECT_EQ(a + c, "xz");
  EXPECT_TRUE(b);
  EXPECT_EQ(Fails(DecodeStruct(P(R"(["x"])"), "struct Abc", true, fields)),
            "invalid length 2, expected struct Abc with 3 elements");
  EXPECT_EQ(Fails(DecodeStruct(P(R"([])"), "struct Abc", true, fields)),
            "invalid length 0, expected struct Abc with 3 elements");
  EXPECT_EQ(Fails(DecodeStruct(P(R"(["x",true,"z",1])"), "struct Abc", true, fields)),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(Fails(DecodeStruct(P(R"([1])"), "struct Abc", true, fields)), "invalid type: integer `1`, expected a string");
  std::string only;
  EXPECT_EQ(Fails(DecodeStruct(P("[]"), "struct One", true, {Required("only", String(only))})),
            "invalid length 0, expected struct One with 1 element");
}

TEST(LegacyDecodeTest, UnknownFieldWithNoFields) {
  EXPECT_EQ(UnknownField("k", {}).Message(), "unknown field `k`, there are no fields");
  EXPECT_EQ(Fails(DecodeStruct(P(R"({"k":1})"), "struct Empty", true, {})), "unknown field `k`, there are no fields");
  EXPECT_TRUE(DecodeStruct(P(R"({"k":1})"), "struct Empty", false, {}));
}

TEST(LegacyDecodeTest, Variants) {
  const std::vector<std::string_view> names = {"a", "b"};
  struct Case {
    const char* in;
    std::optional<std::size_t> index;
    const char* error;
  };
  const Case cases[] = {
      {R"("b")", 1, ""},
      {R"({"a":null})", 0, ""},
      {R"({"a":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"a":{}})", std::nullopt, "invalid type: map, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"a":null,"b":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"("c")", std::nullopt, "unknown variant `c`, expected `a` or `b`"},
      // The value under an unknown name is not looked at.
      {R"({"c":[1]})", std::nullopt, "unknown variant `c`, expected `a` or `b`"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {"[\"a\"]", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    auto r = DecodeVariant(P(c.in), names);
    if (c.index) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.index);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.error) << c.in;
    }
  }
  EXPECT_EQ(DecodeVariant(P(R"("x")"), {"a", "b", "c"}).error().Message(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace molvek::legacycodec
