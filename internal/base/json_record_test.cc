/*
 * Checks how C++ records turn into JSON text and back, comparing exact output, exact error texts
 * and memory limits. Plain structs get a JsonFields specialization that pairs JSON keys with
 * member pointers and flags; the enum and the variant get a JsonCodec instead. ToJSON,
 * ToPrettyJSON and AppendJSON write through these tables, and FromJSON decodes through them. The
 * specializations have to stand before the tests, since one declared after its first use would
 * make the program ill-formed. Tests share no values, but the memory test reads a heap count that
 * covers the whole process.
 */
#include "internal/base/json_record.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand with the signature of the sanitizer runtime; C linkage is what lets the name
// resolve to the runtime's own function.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

// Records declared outside the base namespace, as the packages declare theirs.
namespace json_test_types {

struct ErrorBody {
  int code = 0;
  std::string message;
};

// An absent id is written as null, whereas an empty params drops its key altogether; the flags in
// JsonFields make that difference, not the member types.
struct Request {
  std::optional<std::string> id;
  std::string method;
  molvek::base::RawJSON params;
};

struct Response {
  std::optional<std::string> id;
  molvek::base::RawJSON result;
  std::optional<ErrorBody> error;
};

enum class Mode { kFast, kSlow };
// Serves both directions: the writer looks up the name of a value, the reader the value of a name.
// Its order also shows in the error text, "expected one of `fast`, `slow`". It is passed as a
// template argument, so it must keep static storage.
inline constexpr std::pair<Mode, std::string_view> kModeNames[] = {{Mode::kFast, "fast"}, {Mode::kSlow, "slow"}};

// A string or a number, in its own codec.
using Token = std::variant<std::string, std::int64_t>;

// Has no flags on its fields, so n and tags are written even when zero or empty. That makes it the
// smallest record that still leaves visible output.
struct Inner {
  int n = 0;
  std::vector<std::string> tags;
};

// Holds one member for each kind of value under test. A new member needs an entry in
// JsonFields<Everything> as well, and its place there decides where it lands in the expected
// texts.
struct Everything {
  std::string s;
  bool b = false;
  int i = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  std::optional<int> opt;
  std::vector<int> nums;
  std::map<std::string, int> counts;
  std::unordered_map<std::string, bool> flags;
  molvek::base::RawJSON raw;
  boost::json::value doc;
  boost::json::object obj;
  boost::json::array arr;
  Inner inner;
  std::optional<Inner> maybe;
  std::vector<Inner> inners;
  Mode mode = Mode::kFast;
  Token token;
};

// Its two keys differ only in case, which separates an exact key match from a folded one.
struct Case2 {
  std::string lower;
  std::string upper;
};

}  // namespace json_test_types

// Specialized by qualified name from the global namespace, the way code outside molvek::base has
// to do it.
template <>
struct molvek::base::JsonFields<json_test_types::ErrorBody> {
  static constexpr std::string_view kName = "ErrorBody";
  static constexpr auto kFields = std::make_tuple(JsonField("code", &json_test_types::ErrorBody::code),
                                                  JsonField("message", &json_test_types::ErrorBody::message));
};

template <>
struct molvek::base::JsonFields<json_test_types::Request> {
  // This name comes back as JsonTypeError::record when a member of the record has the wrong type.
  static constexpr std::string_view kName = "Request";
  // Output follows the order of this tuple. Without kOmitEmpty on id, an unset id gives
  // {"id":null,...} instead of a missing key.
  static constexpr auto kFields = std::make_tuple(JsonField("id", &json_test_types::Request::id),
                                                  JsonField("method", &json_test_types::Request::method),
                                                  JsonField("params", &json_test_types::Request::params, kOmitEmpty));
};

namespace molvek::base {

using namespace json_test_types;

// Inside the reopened namespace, with the using directive above, the same kind of specialization
// can use short names.
template <>
struct JsonFields<Response> {
  static constexpr std::string_view kName = "Response";
  // result and error both vanish when empty, so a success line carries no error key and a failure
  // line no result key, while id is present in either.
  static constexpr auto kFields = std::make_tuple(JsonField("id", &Response::id),
                                                  JsonField("result", &Response::result, kOmitEmpty),
                                                  JsonField("error", &Response::error, kOmitEmpty));
};

template <>
struct JsonCodec<Mode> : JsonEnumCodec<Mode, kModeNames> {};

// The variant carries no tag in JSON: the type of the value alone tells the alternatives apart, so
// "t" becomes a string and 42 an integer. A further alternative would need a JSON type of its own.
template <>
struct JsonCodec<Token> {
  static void Write(JsonWriter& w, const Token& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      w.String(*s);
    } else {
      w.Int(std::get<std::int64_t>(v));
    }
  }
  static Status Read(JsonDecoder& d, Token& v) {
    // Peek only reports the type of the coming value; the value itself is still there for
    // ReadString or ReadJSON to consume.
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, d.reader().Peek());
    if (t == JsonType::kString) {
      // Read into a local first, so a failed read returns before v is touched.
      std::string s;
      MOLVEK_RETURN_IF_ERROR(d.reader().ReadString(s));
      v = std::move(s);
      return OkStatus();
    }
    if (t == JsonType::kNumber) {
      std::int64_t n = 0;
      // Goes through the ordinary int64 decoding, so a token number obeys the same rules as a
      // plain std::int64_t member.
      MOLVEK_RETURN_IF_ERROR(ReadJSON(d, n));
      v = n;
      return OkStatus();
    }
    // Reached for arrays, objects and other types that neither alternative takes; [] gives "field
    // token: expected a string or an integer, got an array".
    return d.Mismatch(t, "a string or an integer");
  }
  // Only the empty string counts as empty. A token holding the number 0 is still written under
  // kOmitEmpty, while a default Token, which holds the empty first alternative, is left out.
  static bool IsEmpty(const Token& v) { return v.index() == 0 && std::get<0>(v).empty(); }
  static std::string TypeName() { return "Token"; }
};

template <>
struct JsonFields<Inner> {
  static constexpr std::string_view kName = "Inner";
  static constexpr std::string_view kTypeName = "proto.Inner";
  static constexpr auto kFields = std::make_tuple(JsonField("n", &Inner::n), JsonField("tags", &Inner::tags));
};

template <>
struct JsonFields<Everything> {
  static constexpr std::string_view kName = "Everything";
  // Each member has kOmitEmpty, so a test input or expected text need only name the members it
  // cares about. Only doc adds kSortKeys; obj goes without it, which lets one output show both key
  // orders.
  static constexpr auto kFields = std::make_tuple(
      JsonField("s", &Everything::s, kOmitEmpty), JsonField("b", &Everything::b, kOmitEmpty),
      JsonField("i", &Everything::i, kOmitEmpty), JsonField("i64", &Everything::i64, kOmitEmpty),
      JsonField("u8", &Everything::u8, kOmitEmpty), JsonField("u32", &Everything::u32, kOmitEmpty),
      JsonField("u64", &Everything::u64, kOmitEmpty), JsonField("d", &Everything::d, kOmitEmpty),
      JsonField("f", &Everything::f, kOmitEmpty), JsonField("opt", &Everything::opt, kOmitEmpty),
      JsonField("nums", &Everything::nums, kOmitEmpty), JsonField("counts", &Everything::counts, kOmitEmpty),
      JsonField("flags", &Everything::flags, kOmitEmpty), JsonField("raw", &Everything::raw, kOmitEmpty),
      JsonField("doc", &Everything::doc, kOmitEmpty | kSortKeys), JsonField("obj", &Everything::obj, kOmitEmpty),
      JsonField("arr", &Everything::arr, kOmitEmpty), JsonField("inner", &Everything::inner, kOmitEmpty),
      JsonField("maybe", &Everything::maybe, kOmitEmpty), JsonField("inners", &Everything::inners, kOmitEmpty),
      JsonField("mode", &Everything::mode, kOmitEmpty), JsonField("token", &Everything::token, kOmitEmpty));
};

template <>
struct JsonFields<Case2> {
  static constexpr std::string_view kName = "Case2";
  // The order matters for a key that matches neither name exactly: "NAME" folds to both and goes
  // to lower because that entry comes first.
  static constexpr auto kFields = std::make_tuple(JsonField("name", &Case2::lower), JsonField("Name", &Case2::upper));
};

namespace {

TEST(JsonRecordTest, EnvelopeLines) {
  Request req;
  req.method = "ping";
  EXPECT_EQ(ToJSON(req).value_or("ERR"), R"({"id":null,"method":"ping"})");
  req.id = "1";
  // The odd spacing is deliberate input: raw text is compacted on the way out, so {"a" : [1, 2]}
  // becomes {"a":[1,2]}.
  req.params = RawJSON(" {\"a\" : [1, 2]}\n");
  EXPECT_EQ(ToJSON(req).value_or("ERR"), R"({"id":"1","method":"ping","params":{"a":[1,2]}})");
  // Raw text of null is four characters, not an empty value, so kOmitEmpty keeps the key.
  req.params = RawJSON("null");
  EXPECT_EQ(ToJSON(req).value_or("ERR"), R"({"id":"1","method":"ping","params":null})");

  Response resp;
  resp.id = "7";
  resp.result = RawJSON(R"({"html":"<b>&"})");
  EXPECT_EQ(ToJSON(resp).value_or("ERR"), R"({"id":"7","result":{"html":"<b>&"}})");
  EXPECT_EQ(ToJSON(resp, {.escape_html = true}).value_or("ERR"),
            R"({"id":"7","result":{"html":"\u003cb\u003e\u0026"}})");
  resp.result.clear();
  resp.error = ErrorBody{-3, "boom <now>"};
  EXPECT_EQ(ToJSON(resp).value_or("ERR"), R"({"id":"7","error":{"code":-3,"message":"boom <now>"}})");

  // Raw text is validated while it is written, so one malformed member fails the whole record
  // instead of producing a broken line.
  resp.result = RawJSON("{oops}");
  auto bad = ToJSON(resp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid raw JSON: invalid character 'o' looking for beginning "
            "of object key string");
}

TEST(JsonRecordTest, ParsesEnvelopeLeniently) {
  // Puts several lenient rules in one input: an unknown member is skipped whole, METHOD matches
  // method by folding, and null leaves id unset.
  auto req = FromJSON<Request>(R"(  {"extra":{"deep":[1,{"x":null}]},"METHOD":"run","params":  {"b" : [1, 2]} ,"id":null} )");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->method, "run");
  EXPECT_FALSE(req->id.has_value());
  // Reading keeps the raw value byte for byte, inner spaces included, but without the white space
  // around it. Compaction happens only on writing.
  EXPECT_EQ(req->params, R"({"b" : [1, 2]})");

  auto null_params = FromJSON<Request>(R"({"method":"m","params":null})");
  ASSERT_TRUE(null_params);
  // A raw member records null as text, unlike an optional, so a caller can tell "params":null from
  // a missing params.
  EXPECT_EQ(null_params->params, "null");

  auto numeric_method = FromJSON<Request>(R"({"method":5})");
  ASSERT_FALSE(numeric_method);
  EXPECT_EQ(numeric_method.error().Message(),
            "field method: expected a string, got a number");
  // The message is for people; the typed detail lets code get at the field path and record without
  // parsing text.
  const auto* detail = As<JsonTypeError>(numeric_method.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->field, "method");
  EXPECT_EQ(detail->record, "Request");
}

TEST(JsonRecordTest, OmitEmpty) {
  Everything empty;
  EXPECT_EQ(ToJSON(empty).value_or("ERR"), R"({"inner":{"n":0,"tags":[]}})");  // a record is never empty

  Everything full;
  full.s = "s";
  full.b = true;
  full.i = -1;
  // One past the range in which a double holds each integer exactly (2^53 + 1, negated), so a
  // detour through double would change the last digit.
  full.i64 = -9007199254740993;
  full.u8 = 255;
  full.u32 = 4000000000u;
  full.u64 = 18446744073709551615u;
  full.d = 0.5;
  // Must print as 0.1. Widened to double first, the shortest text would be that of
  // 0.10000000149011612.
  full.f = 0.1f;
  full.opt = 0;  // present, even though zero
  full.nums = {1, 2};
  // Keys come out in byte order, capitals first: B, a, b.
  full.counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  // An unordered_map has no stable order of its own, so the writer sorts the keys; otherwise the
  // expected text could not be fixed.
  full.flags = {{"z", true}, {"y", false}};
  full.raw = RawJSON("[ 1 ]");
  // The nested object is out of order as well, to show that kSortKeys works at each depth: a
  // before z, and within a, b before y.
  full.doc = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  full.obj = {{"z", 1}, {"a", 2}};  // stored order
  full.arr = {1, "x"};
  full.maybe = Inner{3, {"t"}};
  full.inners = {Inner{}};
  full.mode = Mode::kSlow;
  full.token = std::int64_t{42};
  const std::string want =
      R"({"s":"s","b":true,"i":-1,"i64":-9007199254740993,"u8":255,"u32":4000000000,"u64":18446744073709551615,)"
      R"("d":0.5,"f":0.1,"opt":0,"nums":[1,2],"counts":{"B":3,"a":1,"b":2},"flags":{"y":false,"z":true},)"
      R"("raw":[1],"doc":{"a":{"b":3,"y":2},"z":1},"obj":{"z":1,"a":2},"arr":[1,"x"],"inner":{"n":0,"tags":[]},)"
      R"("maybe":{"n":3,"tags":["t"]},"inners":[{"n":0,"tags":[]}],"mode":"slow","token":42})";
  auto out = ToJSON(full);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, want);

  // And back: everything survives the round trip.
  auto back = FromJSON<Everything>(*out);
  ASSERT_TRUE(back) << back.error().Message();
  // Compares the text written again rather than the members, which spares Everything an equality
  // operator.
  EXPECT_EQ(ToJSON(*back).value_or("ERR"), want);
}

TEST(JsonRecordTest, PrettyForm) {
  Everything v;
  v.s = "x";
  v.inners = {Inner{1, {}}};
  v.raw = RawJSON(R"({"k":[1,{}]})");
  // Two spaces per level, raw text reindented to its depth in the record, and empty containers
  // kept closed as {} or [] on one line.
  EXPECT_EQ(ToPrettyJSON(v).value_or("ERR"),
            "{\n"
            "  \"s\": \"x\",\n"
            "  \"raw\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"inner\": {\n"
            "    \"n\": 0,\n"
            "    \"tags\": []\n"
            "  },\n"
            "  \"inners\": [\n"
            "    {\n"
            "      \"n\": 1,\n"
            "      \"tags\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Paths join record members with dots but leave out array indexes and map keys: a bad tag inside
// inners reports inners.tags, and a bad entry of counts just counts. Integers are judged by their
// spelling, so 1e2 is refused although it equals 100. A value that is the document itself has no
// path and no "field" prefix.
TEST(JsonRecordTest, TypeErrorsNameTheFieldWhatItTakesAndWhatCame) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"i":"x"})", "field i: expected an integer, got a string"},
      {R"({"u8":300})", "field u8: expected an integer from 0 to 255, got 300"},
      {R"({"u8":-1})", "field u8: expected an integer from 0 to 255, got -1"},
      {R"({"u64":-0})", "field u64: expected an integer from 0 to 18446744073709551615, got -0"},
      {R"({"i":1.5})", "field i: expected an integer, got 1.5"},
      {R"({"i":1e2})", "field i: expected an integer, got 1e2"},
      {R"({"i":9223372036854775808})",
       "field i: expected an integer from -9223372036854775808 to 9223372036854775807, got 9223372036854775808"},
      {R"({"i64":9223372036854775808})",
       "field i64: expected an integer from -9223372036854775808 to 9223372036854775807, got 9223372036854775808"},
      {R"({"u32":4294967296})",
       "field u32: expected an integer from 0 to 4294967295, got 4294967296"},
      {R"({"f":3.5e38})", "field f: expected a number from -3.4e38 to 3.4e38, got 3.5e38"},
      {R"({"d":1e400})", "field d: expected a number from -1.8e308 to 1.8e308, got 1e400"},
      {R"({"b":"true"})", "field b: expected a boolean, got a string"},
      {R"({"s":true})", "field s: expected a string, got a boolean"},
      {R"({"s":{}})", "field s: expected a string, got an object"},
      {R"({"nums":"x"})", "field nums: expected an array, got a string"},
      {R"({"nums":[1,"x"]})", "field nums: expected an integer, got a string"},
      {R"({"counts":[]})",
       "field counts: expected an object, got an array"},
      {R"({"counts":{"a":true}})", "field counts: expected an integer, got a boolean"},
      {R"({"opt":"x"})", "field opt: expected an integer, got a string"},
      {R"({"obj":[]})", "field obj: expected an object, got an array"},
      {R"({"arr":{}})", "field arr: expected an array, got an object"},
      {R"({"doc":[1e400]})", "field doc: expected a number from -1.8e308 to 1.8e308, got 1e400"},
      {R"({"inner":5})", "field inner: expected an object, got a number"},
      {R"({"inner":{"n":"x"}})", "field inner.n: expected an integer, got a string"},
      {R"({"inners":[{"tags":[1]}]})", "field inners.tags: expected a string, got a number"},
      {R"({"maybe":{"tags":{}}})", "field maybe.tags: expected an array, got an object"},
      {R"({"mode":1})", "field mode: expected a string, got a number"},
      {R"({"token":[]})", "field token: expected a string or an integer, got an array"},
      {R"([])", "expected an object, got an array"},
  };
  for (const auto& c : cases) {
    auto v = FromJSON<Everything>(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
  }
  auto top = FromJSON<int>(R"("x")");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().Message(), "expected an integer, got a string");
  // The failing element sits at index 1, yet the message gives only the range and the offending
  // literal.
  auto top_vec = FromJSON<std::vector<std::uint8_t>>("[1, 256]");
  ASSERT_FALSE(top_vec);
  EXPECT_EQ(top_vec.error().Message(), "expected an integer from 0 to 255, got 256");
}

// An int member is parsed over the 64-bit range and then clamped to what int can hold: 3000000000
// gives 2147483647 and -3000000000 gives -2147483648. Only literals beyond 64 bits are errors,
// which is why the range message for i names the 64-bit limits.
TEST(JsonRecordTest, GoIntTakesTheSixtyFourBitRange) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {
      {R"({"i":2147483647})", 2147483647},
      {R"({"i":3000000000})", std::numeric_limits<int>::max()},
      {R"({"i":9223372036854775807})", std::numeric_limits<int>::max()},
      {R"({"i":-3000000000})", std::numeric_limits<int>::min()},
      {R"({"i":-9223372036854775808})", std::numeric_limits<int>::min()},
  };
  for (const auto& c : cases) {
    auto v = FromJSON<Everything>(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->i, c.want) << c.in;
  }
}

TEST(JsonRecordTest, ErrorPrecedence) {
  // The first type error is kept and decoding goes on.
  Everything v;
  // Three members, two of them wrong: the error for i is returned, the later one for u8 is
  // dropped, and s is still stored.
  Status st = FromJSON(R"({"i":"x","u8":300,"s":"kept"})", v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "field i: expected an integer, got a string");
  EXPECT_EQ(v.s, "kept");

  // Any syntax error outranks type errors and codec failures before it.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"i":"x","s": })", "invalid character '}' looking for beginning of value"},
      {R"({"mode":"bogus","s":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"mode":"bogus"} x)", "invalid character 'x' after top-level value"},
      {R"({"mode":"bogus"})", "unknown variant `bogus`, expected one of `fast`, `slow`"},
      {R"({"s":"x"}})", "invalid character '}' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = FromJSON<Everything>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

TEST(JsonRecordTest, NullAndExistingValues) {
  Everything v;
  v.s = "s";
  v.i = 5;
  v.opt = 1;
  v.nums = {1};
  v.counts = {{"old", 1}};
  v.doc = 1;
  v.inner.n = 9;
  v.mode = Mode::kSlow;
  // null clears what has an empty state, here the optional, the vector and the document, and
  // leaves strings, numbers, enums and records as they were. So s stays "s" while nums loses its
  // element.
  ASSERT_TRUE(FromJSON(R"({"s":null,"i":null,"opt":null,"nums":null,"doc":null,"inner":null,"mode":null})", v));
  EXPECT_EQ(v.s, "s");
  EXPECT_EQ(v.i, 5);
  EXPECT_FALSE(v.opt.has_value());
  EXPECT_TRUE(v.nums.empty());
  EXPECT_TRUE(v.doc.is_null());
  EXPECT_EQ(v.inner.n, 9);
  EXPECT_EQ(v.mode, Mode::kSlow);

  // Absent members stay; maps gain keys; vectors are replaced; records are decoded into.
  v.nums = {7, 8, 9};
  // Decoding into an existing value works as a partial update: counts ends with both old and new,
  // nums with just the 1.
  ASSERT_TRUE(FromJSON(R"({"counts":{"new":2},"nums":[1],"inner":{"tags":["a"]}})", v));
  EXPECT_EQ(v.counts, (std::map<std::string, int>{{"old", 1}, {"new", 2}}));
  EXPECT_EQ(v.nums, std::vector<int>{1});
  EXPECT_EQ(v.inner.n, 9);
  EXPECT_EQ(v.inner.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(v.s, "s");
}

TEST(JsonRecordTest, KeyMatching) {
  // An exact match wins over a folded one, whichever field comes first. When two keys reach the
  // same field the later value replaces the earlier, so nAmE followed by name ends with "b".
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {R"({"name":"a"})", "a", ""},
      {R"({"Name":"a"})", "", "a"},
      {R"({"NAME":"a"})", "a", ""},  // the first field that folds to the key
      {R"({"nAmE":"a","name":"b"})", "b", ""},
      {R"({"na\u006de":"a"})", "a", ""},  // keys are compared decoded
      {R"({"names":"a"})", "", ""},
  };
  for (const auto& c : cases) {
    auto v = FromJSON<Case2>(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->lower, c.lower) << c.in;
    EXPECT_EQ(v->upper, c.upper) << c.in;
  }
  // Go folds keys as bytes.EqualFold does: the Kelvin sign matches k, the long s matches s.
  auto kelvin = FromJSON<Inner>("{\"n\":1,\"TAG\xc5\xbf\":[\"x\"]}");
  ASSERT_TRUE(kelvin);
  EXPECT_EQ(kelvin->tags, std::vector<std::string>{"x"});
  EXPECT_TRUE(json_detail::EqualFoldKey("\xe2\x84\xaa", "k"));
  // Folding compares character by character, not by byte length: the three-byte Kelvin sign equals
  // a one-byte k, but a second k is one character too many.
  EXPECT_FALSE(json_detail::EqualFoldKey("kk", "k"));
}

TEST(JsonRecordTest, RawAndDocumentMembers) {
  const std::string text = R"({"raw" : {"b" : [1, 2],"a":"\u00e9"} , "doc":{"z":[1,2.5,"s",null,true],"a":{}},
      "obj":{"k":1},"arr":[{"x":[]}],"token":"t"})";
  auto v = FromJSON<Everything>(text);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->raw, R"({"b" : [1, 2],"a":"\u00e9"})");
  EXPECT_EQ(v->doc.at("z").as_array().size(), 5u);
  EXPECT_EQ(v->obj.at("k").as_int64(), 1);
  EXPECT_EQ(std::get<std::string>(v->token), "t");
  auto out = ToJSON(*v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"raw":{"b":[1,2],"a":"\u00e9"},"doc":{"a":{},"z":[1,2.5,"s",null,true]},"obj":{"k":1},)"
            R"("arr":[{"x":[]}],"inner":{"n":0,"tags":[]},"token":"t"})");
}

TEST(JsonRecordTest, EnumWriteOfUnknownValueFails) {
  Everything v;
  // A legal value, since a scoped enum has int beneath it by default, but one with no entry in
  // kModeNames. Writing it is an error rather than a bare number.
  v.mode = static_cast<Mode>(7);
  auto out = ToJSON(v);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "json: unsupported value: enumerator 7");
}

TEST(JsonRecordTest, AppendJSONLeavesBufferOnError) {
  std::string buf = "line:";
  ASSERT_TRUE(AppendJSON(buf, std::vector<double>{1, 2.5}));
  EXPECT_EQ(buf, "line:[1,2.5]");
  // The first element is fine and only the second, NaN, has no JSON form, so the failure comes
  // with part of the array already handled; the buffer must still end as it began.
  EXPECT_FALSE(AppendJSON(buf, std::vector<double>{1, std::nan("")}));
  EXPECT_EQ(buf, "line:[1,2.5]");
}

// What a decoded record keeps is held to the decoder's bound: strings, elements and map entries
// take their size, documents what they hold; at the bound it reads, one byte under it refuses.
// Bytes the heap gives out now: the sanitizer's count, else the allocator's.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer puts its own allocator in place of malloc, so the count has to come from it.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(JsonRecordTest, DecodingKeepsWithinItsBound) {
  auto zeros = [](int n) {
    std::string z = "0";
    for (int i = 1; i < n; ++i) z += ",0";
    return z;
  };
  std::string counts = R"({"counts":{)";
  // Counting from 1000 keeps each key at five characters and distinct, short enough that the
  // expected charge includes no key text.
  for (int i = 0; i < 1000; ++i) counts += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":1";
  counts += "}}";
  std::string flags = R"({"flags":{)";
  // Twenty letters and four digits make 24 characters, 25 bytes with the terminator, which is the
  // extra 25 per entry in the expected charge.
  for (int i = 0; i < 1000; ++i) flags += (i ? ",\"" : "\"") + std::string(20, 'f') + std::to_string(1000 + i) + "\":true";
  flags += "}}";
  std::string objects = R"({"a":"xy"})";
  for (int i = 1; i < 20000; ++i) objects += R"(,{"a":"xy"})";
  std::string rows = "{}";
  for (int i = 1; i < 200000; ++i) rows += ",{}";
  // Each size is worked out by hand from the charging rules. For 50000 ints the vector's room
  // grows to 65536 elements, so with a four-byte int the bound is 262144 bytes, not 200000.
  const struct {
    const char* name;
    std::string text;
    std::size_t keeps;  // 0: a document, whose size is found by a first read
  } cases[] = {
      {"string", R"({"s":")" + std::string(100000, 'x') + R"("})", 100000},
      // A vector is charged all its room, as it grows.
      {"elements", R"({"nums":[)" + zeros(50000) + "]}", std::bit_ceil(50000u) * sizeof(int)},
      {"records of nothing", R"({"inners":[)" + rows + "]}", std::bit_ceil(200000u) * sizeof(Inner)},
      // A map entry is charged its node and, for a long key, the key's text.
      {"map entries", counts, 1000 * (sizeof(std::pair<const std::string, int>) + 4 * sizeof(void*))},
      {"map entries of long keys", flags,
       1000 * (sizeof(std::pair<const std::string, bool>) + 4 * sizeof(void*) + 25)},
      {"document", R"({"doc":[)" + objects + "]}", 0},
  };
  for (const auto& c : cases) {
    std::size_t keeps = c.keeps;
    if (keeps == 0) {
      // A document is charged what it holds once built, within what the bound leaves.
      Everything e;
      // Proves first that the text reads at all under a huge bound; otherwise the doubling loop
      // below would have no success to stop at.
      ASSERT_TRUE(FromJSON(c.text, e, SIZE_MAX / 2)) << c.name;
      for (keeps = 1; !FromJSON(c.text, e, keeps); keeps *= 2) {
      }
      // The last bound tried before keeps was refused, or is 0 if the first try succeeded.
      std::size_t lo = keeps / 2;
      // Binary search for the exact threshold: lo is refused and keeps reads, and each step moves
      // one of them to mid. They end adjacent, so keeps is the smallest bound that works.
      while (lo + 1 < keeps) {
        const std::size_t mid = lo + (keeps - lo) / 2;
        Everything m;
        (FromJSON(c.text, m, mid) ? keeps : lo) = mid;
      }
    }
    {
      // What is charged is what the value holds, up to the allocator's rounding.
      const std::size_t before = HeapInUse();
      Everything at;
      EXPECT_TRUE(FromJSON(c.text, at, keeps)) << c.name;
      // Taken while at is still alive, so the difference is what the decoded value holds, its
      // temporaries already gone.
      const std::size_t held = HeapInUse() - before;
      // For the string case this allows 100000 + 6250 + 4096 = 110346 bytes.
      EXPECT_LE(held, keeps + keeps / 16 + 4096) << c.name;
    }
    Everything past;
    // A fresh target, so nothing stored by the read at the exact bound can affect the refusal one
    // byte below it.
    Status refused = FromJSON(c.text, past, keeps - 1);
    ASSERT_FALSE(refused) << c.name;
    const auto* d = As<JsonMemoryBoundError>(refused.error());
    ASSERT_NE(d, nullptr) << c.name << ": " << refused.error().Message();
    EXPECT_EQ(d->bound, keeps - 1) << c.name;
    // The amount reported stays within the bound: the charge that would pass it is refused, not
    // added.
    EXPECT_LE(d->held, keeps - 1) << c.name;
    // Without a bound of the caller's, records of this size read within the default one.
    Everything free;
    EXPECT_TRUE(FromJSON(c.text, free)) << c.name;
  }
  // A peer's message is held to its own size and a margin.
  EXPECT_FALSE(FromMessageJSON<Everything>(R"({"nums":[)" + zeros(6 << 20) + "]}"));
  // The default bound holds too: records of nothing take many times their text.
  std::string dense = R"({"inners":[{})";
  while (dense.size() < (std::size_t{7} << 20)) dense += ",{}";
  dense += "]}";
  Everything e;
  Status refused = FromJSON(dense, e);
  ASSERT_FALSE(refused);
  const auto* d = As<JsonMemoryBoundError>(refused.error());
  ASSERT_NE(d, nullptr) << refused.error().Message();
  // The default bound is computed from the length of the text, so the expected value must use the
  // size of this very input.
  EXPECT_EQ(d->bound, DefaultJSONParseBound(dense.size()));
}

}  // namespace
}  // namespace molvek::base
