/*
 * Pins down the exact error texts and error types of record decoding and of adjacently tagged
 * choices. A small two-field record, one field required and one defaulted, is decoded from object
 * and list forms with the list form switched on or off. The tagged-choice tests pass a callback
 * that observes which variant index, content and form it is given.
 */
#include "internal/prompt/codec.h"

#include <gtest/gtest.h>

namespace molvek::prompt {
namespace {

struct pair2 {
  std::string a, b;
};

Decoder decPair(pair2& p, bool allow_seq) {
  // The decoder writes into p by reference, so p must live until the decoder has run.
  return [&p, allow_seq](const Any& v) {
    return decodeStruct(v, "struct Pair", true, allow_seq,
                        {required("a", legacycodec::String(p.a)), withDefault("b", legacycodec::String(p.b))});
  };
}

// Gives the decoder's error text, or "" when decoding succeeds; the JSON itself must parse.
std::string decodeError(std::string_view json, bool allow_seq) {
  auto v = legacycodec::Parse(json);
  EXPECT_TRUE(v) << json;
  pair2 p;
  auto st = decPair(p, allow_seq)(*v);
  return st ? "" : st.error().Message();
}

TEST(DecodeStruct, ListFormOnlyWhenAllowed) {
  // One element is enough for two fields because "b" has a default; with no elements the required
  // "a" is missing and the length error results.
  EXPECT_EQ(decodeError(R"(["x"])", true), "");
  EXPECT_EQ(decodeError(R"(["x"])", false), "invalid type: sequence, expected struct Pair");
  EXPECT_EQ(decodeError(R"([])", true), "invalid length 0, expected struct Pair with 2 elements");
  EXPECT_EQ(decodeError(R"({"a":"x","c":1})", false), "unknown field `c`, expected `a` or `b`");
}

TEST(DecodeStruct, ExtraElementsAreTypedOnlyWhenTheRecordItselfIsTooLong) {
  auto v = legacycodec::Parse(R"(["x","y","z"])");
  pair2 p;
  auto st = decPair(p, true)(*v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid length 3, expected fewer elements in array");
  // The typed error carries the counts (3 present, 2 consumed), and asBuffered words the same
  // failure differently, naming the 2 elements expected.
  const seqExtraError* extra = base::As<seqExtraError>(st.error());
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->total, 3u);
  EXPECT_EQ(extra->consumed, 2u);
  EXPECT_EQ(asBuffered(st.error()).Message(), "invalid length 3, expected 2 elements in sequence");

  // An element's own error stays untyped even when the list is too long as well.
  v = legacycodec::Parse(R"([1,"y","z"])");
  // The integer at position 0 fails before the surplus third element is considered, so the plain
  // type error wins.
  st = decPair(p, true)(*v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(base::As<seqExtraError>(st.error()), nullptr);
}

TEST(DecodeAdjacent, ContentDecodedOnceWhicheverKeyComesFirst) {
  // The content key is met before the tag in the first text and after it in the second; the
  // callback must run once with index 1 in both.
  for (std::string_view json : {R"({"a_content":1,"tag":"two"})", R"({"tag":"two","z_content":1})"}) {
    auto v = legacycodec::Parse(json);
    const std::string content_key = json.find("a_content") != std::string_view::npos ? "a_content" : "z_content";
    int calls = 0;
    auto st = decodeAdjacent(*v, "E", "tag", content_key, {"one", "two"},
                             [&](std::size_t i, const Any& c, bool from_list) -> base::Status {
                               ++calls;
                               EXPECT_EQ(i, 1u);
                               EXPECT_FALSE(from_list);
                               EXPECT_EQ(c, Any(1));
                               return base::OkStatus();
                             });
    EXPECT_TRUE(st) << json;
    EXPECT_EQ(calls, 1) << json;
  }
  auto v = legacycodec::Parse(R"(["one",{},3])");
  bool from_list = false;
  auto st = decodeAdjacent(*v, "E", "tag", "content", {"one"}, [&](std::size_t, const Any&, bool l) -> base::Status {
    from_list = l;
    return base::OkStatus();
  });
  // The callback ran with from_list set although the list has a third element: the length error is
  // reported after the content was decoded.
  EXPECT_TRUE(from_list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid length 3, expected fewer elements in array");
  // A tag may also be written as a map, but only with a single key; two keys are refused.
  v = legacycodec::Parse(R"({"tag":{"one":null,"two":null},"content":1})");
  st = decodeAdjacent(*v, "E", "tag", "content", {"one"},
                      [](std::size_t, const Any&, bool) { return base::OkStatus(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid value: map, expected map with a single key");
}

}  // namespace
}  // namespace molvek::prompt
