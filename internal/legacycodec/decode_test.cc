/*
 * Checks record, variant and adjacent decoding against JSON literals, pinning exact error messages
 * and what a target holds afterwards. P parses a text, a decoder bound to a local struct fills it,
 * and Fails flattens the status to a string, so tables can compare outcomes as plain text.
 * HookDecoder supplies the nested record for both a list and an optional member, while DecodeSlot
 * counts how often its content callback runs. Decoders refer to the structs they fill, so those
 * must stay alive until decoding ends. Stored members are not rolled back, so table loops that
 * fill a struct declare a new one per case.
 */
#include "internal/legacycodec/decode.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace molvek::legacycodec {
namespace {

// A text that does not parse is recorded as a nonfatal failure and replaced by a null value, so
// the calling test carries on without dereferencing an empty result.
Any P(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Any();
}

// Success maps to a text that no expected error uses, so comparing messages also catches a decode
// that passed when it should have failed.
std::string Fails(const base::Status& st) { return st ? std::string("<ok>") : st.error().Message(); }

// Tests build this with Hook{"old", std::nullopt}, so the member order matters.
struct Hook {
  std::string command;
  std::optional<std::uint64_t> timeout;
};

// The lambda keeps a reference to h and builds its field list anew on each call, so h must not
// move before the decoder has run. Vec meets this by running the decoder on an element before it
// adds the next one.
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

// The order of this list shows up in the unknown-field message, but it does not set the decoding
// order: an object's keys go in byte order, so `enabled` and `hooks` come before `matcher`, `note`
// and `weight`. HookDecoder already has the shape Vec wants, a function from Hook& to Decoder, and
// is passed without a wrapper.
base::Status DecodeGroup(const Any& v, Group& g, bool deny = true) {
  return DecodeStruct(v, "struct MatcherGroup", deny,
                      {Required("matcher", String(g.matcher)), Option("enabled", Bool(g.enabled)),
                       Option("note", OptString(g.note)), Option("weight", Uint(g.weight, "u32", kU32Max)),
                       Required("hooks", Vec(g.hooks, HookDecoder))});
}

TEST(LegacyDecodeTest, ObjectForm) {
  Group g;
  // The weight equals kU32Max, which shows that the upper bound itself is accepted.
  ASSERT_TRUE(DecodeGroup(P(R"({"hooks":[{"command":"a"},{"command":"b","timeout":30}],"matcher":"x",
                                "note":null,"weight":4294967295,"enabled":true})"),
                          g));
  EXPECT_EQ(g.matcher, "x");
  EXPECT_TRUE(g.enabled);
  EXPECT_FALSE(g.note);
  EXPECT_EQ(g.weight, 4294967295u);
  // Must be an ASSERT, because the next lines index hooks[1] and would read out of range on a
  // shorter list.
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
  // Integer overflow shows in two ways. 4294967296 is still an unsigned 64-bit integer, so u32
  // reports an invalid value; 18446744073709551616 no longer fits in 64 bits, is classed as
  // floating point, and so gives a type error for u64. In the `zz` case `matcher` sorts first, so
  // its type error wins over the unknown key.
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
  // `hooks` sorts first and fails at its second element, so decoding ends there and the `note` and
  // `weight` keys are never reached.
  EXPECT_FALSE(DecodeGroup(P(R"({"hooks":[{"command":"a"},{"command":2}],"matcher":"m","note":"n","weight":-1})"), g));
  EXPECT_EQ(g.hooks.size(), 1u);  // the list is replaced only when every element decoded
  EXPECT_EQ(g.hooks[0].command, "old");
  EXPECT_EQ(g.weight, 9u);
  // Decoding does not undo: keys decoded before the failure keep their new values.
  Group h;
  // Here `hooks`, `matcher` and `note` all decode before `weight`, the last key in byte order,
  // fails on -1.
  EXPECT_FALSE(DecodeGroup(P(R"({"matcher":"m","note":"n","weight":-1,"hooks":[]})"), h));
  EXPECT_EQ(h.matcher, "m");
  EXPECT_EQ(h.note, "n");
}

TEST(LegacyDecodeTest, ListForm) {
  std::string a, c;
  bool b = false;
  // The middle field is built by hand because no helper gives this mix: its key is required in an
  // object, yet its position may be missing from a list. That explains the length 2 reported for
  // ["x"]: position 1 is passed over, and the first position that must be there but is not is 2.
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
  // The list is too short as well, but position 0 is decoded before the missing ones are noticed,
  // so the type error is the one reported.
  EXPECT_EQ(Fails(DecodeStruct(P(R"([1])"), "struct Abc", true, fields)), "invalid type: integer `1`, expected a string");
  std::string only;
  // A record with one field switches the message to the singular "element".
  EXPECT_EQ(Fails(DecodeStruct(P("[]"), "struct One", true, {Required("only", String(only))})),
            "invalid length 0, expected struct One with 1 element");
}

TEST(LegacyDecodeTest, UnknownFieldWithNoFields) {
  EXPECT_EQ(UnknownField("k", {}).Message(), "unknown field `k`, there are no fields");
  EXPECT_EQ(Fails(DecodeStruct(P(R"({"k":1})"), "struct Empty", true, {})), "unknown field `k`, there are no fields");
  // With unknown keys allowed, a record without fields accepts an object whatever its keys are.
  EXPECT_TRUE(DecodeStruct(P(R"({"k":1})"), "struct Empty", false, {}));
}

TEST(LegacyDecodeTest, Variants) {
  const std::vector<std::string_view> names = {"a", "b"};
  struct Case {
    const char* in;
    std::optional<std::size_t> index;
    const char* error;
  };
  // An index means the text must decode to that position in names; nullopt means it must fail with
  // the given message. In the object form the value has to be null, so both 1 and {} are refused
  // as not being a unit.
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
  // Three names change the list from "`a` or `b`" to the "one of" form.
  EXPECT_EQ(DecodeVariant(P(R"("x")"), {"a", "b", "c"}).error().Message(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}


TEST(LegacyDecodeTest, PromptDecoders) {
  // The starting values differ from what the first text stores, so a decoder that returned success
  // without writing would be noticed: flag starts as true and must become nullopt, and any starts
  // as a string and must become null.
  struct Rec {
    std::optional<bool> flag = true;
    std::int64_t n = 7;
    std::optional<double> f = 2.5;
    Any any = Any("unset");
    std::optional<Hook> hook;
  };
  auto decode = [](const Any& v, Rec& r) {
    return DecodeStruct(v, "struct Rec", true,
                        {withDefault("flag", decOptBool(r.flag)), withDefault("n", decInt64(r.n)),
                         withDefault("f", decOptFloat(r.f)), withDefault("any", decAny(r.any)),
                         withDefault("hook", decOptStruct(r.hook, HookDecoder))});
  };
  Rec r;
  ASSERT_EQ(Fails(decode(P(R"({"flag":null,"n":-9223372036854775808,"f":3,"any":null,"hook":{"command":"c"}})"), r)),
            "<ok>");
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.n, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.f, 3.0);
  EXPECT_TRUE(r.any.IsNull());
  ASSERT_TRUE(r.hook);
  EXPECT_EQ(r.hook->command, "c");
  // The same record is decoded into again on purpose: hook is still engaged from the first text,
  // so the null here has something to clear.
  ASSERT_EQ(Fails(decode(P(R"({"flag":false,"n":9223372036854775807,"f":-1,"hook":null})"), r)), "<ok>");
  EXPECT_EQ(r.flag, false);
  EXPECT_EQ(r.n, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r.f, -1.0);
  EXPECT_FALSE(r.hook);
  // 1e400 is beyond the range of a double and is stored as infinity instead of being refused. Keys
  // missing from this text leave their members alone.
  ASSERT_EQ(Fails(decode(P(R"({"f":1e400,"any":{"k":[1]}})"), r)), "<ok>");
  EXPECT_EQ(r.f, std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.any, P(R"({"k":[1]})"));

  // 9223372036854775808 is 2^63, one above the i64 maximum. It still classes as an unsigned
  // integer, so it gives a range error, while 1.0 is a floating point literal and gives a type
  // error.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"n":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"n":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"n":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"f":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"hook":{}})", "missing field `command`"},
      {R"({"hook":5})", "invalid type: integer `5`, expected struct Hook"},
  };
  for (const auto& c : cases) {
    Rec fresh;
    EXPECT_EQ(Fails(decode(P(c.in), fresh)), c.want) << c.in;
  }
  // A failed optional record leaves its target as it was.
  Rec kept;
  kept.hook = Hook{"old", std::nullopt};
  // The record is decoded into a separate fresh Hook that is moved into the target only on
  // success, so the old command survives.
  EXPECT_NE(Fails(decode(P(R"({"hook":{"command":1}})"), kept)), "<ok>");
  EXPECT_EQ(kept.hook->command, "old");
}

TEST(LegacyDecodeTest, ListFormOnlyWhenAllowed) {
  std::string a;
  std::uint64_t b = 0;
  const std::vector<Field> fields = {Required("a", String(a)), Required("b", Uint(b, "u64", kU64Max))};
  EXPECT_EQ(Fails(DecodeStruct(P(R"(["x",1])"), "struct AB", true, fields, false)),
            "invalid type: sequence, expected struct AB");
  EXPECT_EQ(Fails(DecodeStruct(P(R"(["x",1])"), "struct AB", true, fields, true)), "<ok>");
  // Two fields against three elements: the detail must carry total 3 and consumed 2, the two
  // numbers that asBuffered needs for its own wording.
  auto extra = DecodeStruct(P(R"(["x",1,2])"), "struct AB", true, fields, true);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Message(), "invalid length 3, expected fewer elements in array");
  const seqExtraError* d = base::As<seqExtraError>(extra.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->total, 3u);
  EXPECT_EQ(d->consumed, 2u);
  EXPECT_EQ(asBuffered(extra.error()).Message(), "invalid length 3, expected 2 elements in sequence");
  // The detail is found through the wrapping, and the restated text replaces the whole message, so
  // the "outer: " prefix is gone.
  const base::Error wrapped = base::Errorf("outer: %w", extra.error());
  EXPECT_EQ(asBuffered(wrapped).Message(), "invalid length 3, expected 2 elements in sequence");
  const base::Error other("missing field `a`");
  EXPECT_TRUE(asBuffered(other).SameAs(other));
}

// A slot enumeration whose variants carry records: {"kind": "...", "data": {...}}.
struct Slot {
  // No valid index, as DecodeSlot has only two variants; it stays if the content callback never
  // runs.
  std::size_t variant = 99;
  bool from_list = false;
  int calls = 0;
  std::string a;
  std::uint64_t b = 0;
};

// Both variants decode the same record, so the tables can vary the tag and the outer form without
// changing what the content must look like.
base::Status DecodeSlot(const Any& v, Slot& s) {
  return decodeAdjacent(v, "Slot", "kind", "data", {"text", "pair"},
                        [&s](std::size_t variant, const Any& content, bool from_list) -> base::Status {
                          // Counted before the content is decoded, so content that fails still
                          // counts as one call.
                          ++s.calls;
                          s.variant = variant;
                          s.from_list = from_list;
                          return DecodeStruct(content, "struct variant Slot::Pair", true,
                                              {Required("a", String(s.a)), Required("b", Uint(s.b, "u64", kU64Max))});
                        });
}

TEST(LegacyDecodeTest, AdjacentlyTagged) {
  // `data` sorts before `kind`, so the byte-order walk meets the content before the variant is
  // known, however the text orders the two keys.
  struct Ok {
    const char* in;
    std::size_t variant;
    bool from_list;
  } oks[] = {
      {R"({"kind":"pair","data":{"a":"x","b":1}})", 1, false},
      {R"({"data":{"a":"x","b":1},"kind":"text"})", 0, false},  // content before the tag
      {R"({"kind":"pair","data":["x",1],"zz":true,"a":null})", 1, false},  // other keys ignored
      {R"(["pair",{"a":"x","b":1}])", 1, true},
      {R"([{"text":null},["x",2]])", 0, true},
  };
  for (const auto& c : oks) {
    Slot s;
    ASSERT_EQ(Fails(DecodeSlot(P(c.in), s)), "<ok>") << c.in;
    EXPECT_EQ(s.variant, c.variant) << c.in;
    EXPECT_EQ(s.from_list, c.from_list) << c.in;
    EXPECT_EQ(s.calls, 1) << c.in;  // the content is decoded exactly once
    EXPECT_EQ(s.a, "x") << c.in;
  }
  // The calls column tells where the error arose: 0 for a bad tag or outer shape, 1 once the
  // content was handed over. A third outer element is reported only after the content has been
  // decoded, hence 1 in that case.
  struct Bad {
    const char* in;
    const char* want;
    int calls;
  } bads[] = {
      {R"({"data":{"a":"x","b":1}})", "missing field `kind`", 0},
      {R"({"kind":"pair"})", "missing field `data`", 0},
      {R"({"kind":"other","data":{}})", "unknown variant `other`, expected `text` or `pair`", 0},
      {R"({"kind":"pair","data":{"a":1}})", "invalid type: integer `1`, expected a string", 1},
      // A record list that is too long, inside buffered content and otherwise.
      {R"({"kind":"pair","data":["x",1,2]})", "invalid length 3, expected 2 elements in sequence", 1},
      {R"(["pair",["x",1,2]])", "invalid length 3, expected fewer elements in array", 1},
      {R"([])", "invalid length 0, expected adjacently tagged enum Slot", 0},
      {R"(["pair"])", "invalid length 1, expected adjacently tagged enum Slot", 0},
      {R"(["pair",{"a":"x","b":1},3])", "invalid length 3, expected fewer elements in array", 1},
      {R"([1,{}])", "invalid type: integer `1`, expected string or map", 0},
      {R"("pair")", "invalid type: string \"pair\", expected adjacently tagged enum Slot", 0},
      {R"(null)", "invalid type: null, expected adjacently tagged enum Slot", 0},
  };
  for (const auto& c : bads) {
    Slot s;
    EXPECT_EQ(Fails(DecodeSlot(P(c.in), s)), c.want) << c.in;
    EXPECT_EQ(s.calls, c.calls) << c.in;
  }
}

}  // namespace
}  // namespace molvek::legacycodec
