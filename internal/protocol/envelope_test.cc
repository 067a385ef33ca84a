/*
 * Checks that request lines parse into an id, a method and raw params, and that requests,
 * responses and events are written back as exact JSON lines. MarshalLine's text is the yardstick:
 * what EncodeResponseLine and EncodeEventLine produce must join to the same bytes plus a line
 * feed. EventLineEncoder must in turn match EncodeEventLine, errors included. For values that are
 * already compact the tests also compare data pointers, so a needless copy fails just as a wrong
 * byte does.
 */
#include "internal/protocol/envelope.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/protocol/event_line.h"

namespace molvek::protocol {
namespace {

// Writing a parsed request again normalises it: a missing id becomes an explicit null, unknown
// keys such as extra and x are dropped, and absent params leave no params key.
TEST(ParseRequestTest, AcceptsAndRoundTrips) {
  struct Case {
    std::string line;
    // A missing id and a null id both read as nullopt, while an empty string stays an id of its
    // own.
    std::optional<std::string> id;
    std::string method;
    // The raw text of params. Empty means the key was absent; an explicit null gives the four
    // characters null, so the two stay distinct.
    std::string params;
    std::string reserialised;
  } cases[] = {
      {"  {\"id\":\"1\",\"method\":\"ping\"}  \r\n", "1", "ping", "", R"({"id":"1","method":"ping"})"},
      // Unicode white space around the line goes too, as Go's TrimSpace takes it.
      {"\u00a0{\"id\":\"2\",\"method\":\"ping\"}\u3000\u2028", "2", "ping", "", R"({"id":"2","method":"ping"})"},
      {R"({"method":"ping"})", std::nullopt, "ping", "", R"({"id":null,"method":"ping"})"},
      {R"({"id":null,"method":"ping"})", std::nullopt, "ping", "", R"({"id":null,"method":"ping"})"},
      {R"({"id":"a","method":"x","params":null})", "a", "x", "null", R"({"id":"a","method":"x","params":null})"},
      // Params are kept byte for byte; only insignificant white space goes on output.
      {R"({"id":"a","method":"x","params":{ "b" : [1.50, "<&>"] }, "extra": 1})", "a", "x",
       R"({ "b" : [1.50, "<&>"] })", R"({"id":"a","method":"x","params":{"b":[1.50,"<&>"]}})"},
      {R"({"ID":"k","Method":"m"})", "k", "m", "", R"({"id":"k","method":"m"})"},  // keys fold case, as Go's decoder
      // An id with escapes or beyond ASCII reads as JSON says, not as the bytes between quotes.
      {R"({"id":"a\"b\u00e9\n","method":"m"})", "a\"b\u00e9\n", "m", "",
       "{\"id\":\"a\\\"b\u00e9\\n\",\"method\":\"m\"}"},
      {"{\"id\":\"\xc3\xa9 \x7f\",\"method\":\"m\"}", "\xc3\xa9 \x7f", "m", "", "{\"id\":\"\xc3\xa9 \x7f\",\"method\":\"m\"}"},
      {R"({"id":"","method":"m"})", "", "m", "", R"({"id":"","method":"m"})"},
      // The short plain shape in any order, and beside it the shapes the decoder alone reads.
      {R"({"method":"ping","id":"9"})", "9", "ping", "", R"({"id":"9","method":"ping"})"},
      {R"({"method":"a","method":"b"})", std::nullopt, "b", "", R"({"id":null,"method":"b"})"},  // the last one holds
      {R"({"id":"1","method":"m","id":"2"})", "2", "m", "", R"({"id":"2","method":"m"})"},
      {R"({"id":"1", "method":"m"})", "1", "m", "", R"({"id":"1","method":"m"})"},
      {R"({"id":"1","method":"m","x":"y"})", "1", "m", "", R"({"id":"1","method":"m"})"},
      {R"({"id":"1","method":"m\/n"})", "1", "m/n", "", R"({"id":"1","method":"m/n"})"},
  };
  for (const auto& c : cases) {
    auto req = ParseRequest(c.line);
    // Must be an ASSERT, as the lines below dereference req. GoogleTest evaluates the streamed
    // message only on failure, so error() is not called on a request that parsed.
    ASSERT_TRUE(req.has_value()) << c.line << ": " << req.error().Message();
    EXPECT_EQ(req->ID, c.id) << c.line;
    EXPECT_EQ(req->Method, c.method);
    EXPECT_EQ(req->Params.view(), c.params);
    auto line = MarshalLine(*req);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.reserialised);
  }
  // RawLine keeps the trimmed line: the leading space and the trailing CR LF are gone, the text
  // between them is unchanged.
  auto req = ParseRequest(" {\"method\":\"ping\"}\r\n");
  EXPECT_EQ(req->RawLine, R"({"method":"ping"})");
}

// An absent, empty or null method gives one and the same error, whereas a method of another type
// is reported by the decoder with the field's name.
TEST(ParseRequestTest, Refusals) {
  struct Case {
    std::string line;
    // Matched as a prefix because an id error goes on with the decoder's own message after the
    // colon.
    std::string error_prefix;
  } cases[] = {
      {R"({"id":"1"})", "missing required string field: method"},
      {R"({"id":"1","method":""})", "missing required string field: method"},
      {R"({"id":"1","method":null})", "missing required string field: method"},
      {R"({"id":7})", "missing required string field: method"},  // method is checked before id
      {R"({"id":7,"method":"ping"})", "invalid request id: "},
      {R"({"id":{"a":1},"method":"ping"})", "invalid request id: "},
      {R"({"id":true,"method":"ping"})", "invalid request id: "},
      {R"({"method":5})", "field method: expected a string, got a number"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"[1]", "expected an object, got an array"},
      {"", "unexpected end of JSON input"},
      {R"({"method":"ping"} x)", "invalid character 'x' after top-level value"},
      {R"({"id":"1","method":"ping"}})", "invalid character '}' after top-level value"},
      {R"({"id":"1","method":"ping",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"id":"1","method":"ping")", "unexpected end of JSON input"},
      {R"({"id":"1""method":"ping"})", "invalid character '\"' after object key:value pair"},
      {"{\"id\":\"1\",\"method\":\"pi\x01ng\"}", "invalid character '\\x01' in string literal"},
  };
  for (const auto& c : cases) {
    auto req = ParseRequest(c.line);
    ASSERT_FALSE(req.has_value()) << c.line;
    EXPECT_TRUE(req.error().Message().starts_with(c.error_prefix)) << c.line << " -> " << req.error().Message();
  }
  // The decoder's error stays reachable through the id error.
  auto req = ParseRequest(R"({"id":7,"method":"ping"})");
  // ASSERT, since the next line dereferences the cause.
  ASSERT_NE(req.error().Cause(), nullptr);
  EXPECT_EQ(req.error().Message(), "invalid request id: " + req.error().Cause()->Message());
}

// A minimal record for OKResponse, to show that HTML escaping also reaches strings inside a
// record.
struct Payload {
  std::string html;
};

}  // namespace
}  // namespace molvek::protocol

// A specialisation has to stand in a namespace that encloses its template, so the test's
// namespaces are closed above and reopened below. It must also come before the first use of
// Payload as a result.
template <>
struct molvek::base::JsonFields<molvek::protocol::Payload> {
  static constexpr std::string_view kName = "Payload";
  static constexpr auto kFields = std::make_tuple(JsonField("html", &molvek::protocol::Payload::html));
};

namespace molvek::protocol {
namespace {

// A response without a value still carries a result key, written as null.
TEST(OKResponseTest, ResultForms) {
  EXPECT_EQ(*MarshalLine(OKResponse("1")), R"({"id":"1","result":null})");
  EXPECT_EQ(*MarshalLine(OKResponse(std::nullopt)), R"({"id":null,"result":null})");
  // HTML escaping is on for results and stays when the line is written.
  EXPECT_EQ(*MarshalLine(OKResponse("1", std::string("<b>&</b>"))),
            R"({"id":"1","result":"\u003cb\u003e\u0026\u003c/b\u003e"})");
  EXPECT_EQ(*MarshalLine(OKResponse("2", Payload{"<i>"})), R"({"id":"2","result":{"html":"\u003ci\u003e"}})");
  // Inserted as b, a but expected as a, b: std::map iterates in key order, which fixes the output.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(*MarshalLine(OKResponse("3", m)), R"({"id":"3","result":{"a":1,"b":2}})");
}

// JSON has no NaN, so OKResponse cannot store the value and returns an error response under the
// same id instead.
TEST(OKResponseTest, UnserialisableValueGivesInternalError) {
  Response r = OKResponse("1", std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Code, ErrInternal);
  EXPECT_EQ(r.Error->Message, "failed to serialize response result: json: unsupported value: NaN");
  // With the raw result empty, the line below has an error key and no result key.
  EXPECT_TRUE(r.Result.empty());
  EXPECT_EQ(*MarshalLine(r),
            R"({"id":"1","error":{"code":-3,"message":"failed to serialize response result: json: unsupported value: NaN"}})");
}

TEST(MarshalLineTest, EventsAndEscapes) {
  // Empty Data leaves out the data key, and RawLine must not reach the output.
  Event ev{.ID = std::nullopt, .Event = "turn_start", .Data = {}, .RawLine = "ignored"};
  EXPECT_EQ(*MarshalLine(ev), R"({"id":null,"event":"turn_start"})");
  Event tag{.ID = "r1", .Event = "text_delta", .Data = RawJSON(R"({"text": "<b>\u2028"})"), .RawLine = {}};
  EXPECT_EQ(*MarshalLine(tag), R"({"id":"r1","event":"text_delta","data":{"text":"<b>\u2028"}})");
  // Here the three bytes are the real U+2028 character, which must come out as an escape.
  Event line_sep{.ID = "r1", .Event = "x\xe2\x80\xa8<y>", .Data = {}, .RawLine = {}};
  EXPECT_EQ(*MarshalLine(line_sep), R"({"id":"r1","event":"x\u2028<y>"})");
  EXPECT_EQ(*MarshalLine(ErrorResponse("9", ErrUnknownMethod, "unknown method: x")),
            R"({"id":"9","error":{"code":-1,"message":"unknown method: x"}})");
  // Raw members that are not JSON cannot be written.
  Event bad{.ID = "r1", .Event = "e", .Data = RawJSON("{oops"), .RawLine = {}};
  EXPECT_FALSE(MarshalLine(bad).has_value());
}

// The pieces written for a line are the record's own serialisation plus a line feed, and a
// compact value is written from where it lies rather than copied.
TEST(EncodedLineTest, SameBytesAsTheRecordAndBorrowsCompactValues) {
  struct Case {
    Response response;
    // Whether the body must point into the response's own Result. The spaced { "a" : 1 } cannot be
    // lent, because its compact form {"a":1} lies nowhere in the source.
    bool borrowed;
  } cases[] = {
      {Response{.ID = "1", .Result = RawJSON(R"({"a":[1,"\u2028<&>"]})")}, true},
      {Response{.ID = std::nullopt, .Result = RawJSON("null")}, true},
      {Response{.ID = "2", .Result = RawJSON(" { \"a\" : 1 }\n")}, false},
      {ErrorResponse("3\"x", ErrInternal, "bad <thing>\u2028"), false},
      {Response{.ID = "4", .Result = RawJSON("[]"), .Error = ErrorBody{1, "both"}}, true},
  };
  for (const auto& c : cases) {
    auto want = MarshalLine(c.response);
    ASSERT_TRUE(want.has_value());
    auto got = EncodeResponseLine(c.response);
    ASSERT_TRUE(got.has_value()) << *want;
    EXPECT_EQ(got->Joined(), *want + "\n");
    // The check for an empty body matters: two empty views may both hold a null pointer, and an
    // error without a result would then count as borrowed.
    EXPECT_EQ(!got->body.empty() && got->body.data() == c.response.Result.view().data(), c.borrowed) << *want;
  }
  // The Response is a temporary that ends with this statement, so pieces borrowed from it could
  // not be read later; only the error is used.
  auto bad = EncodeResponseLine(Response{.ID = "5", .Result = RawJSON("{nope")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), MarshalLine(Response{.ID = "5", .Result = RawJSON("{nope")}).error().Message());

  // Compact data, no data at all, and data that needs compacting.
  for (const auto& data : {RawJSON(R"("tok ")"), RawJSON(""), RawJSON(" [1, 2] ")}) {
    Event ev{.ID = "e", .Event = "text_delta", .Data = data};
    auto line = EncodeEventLine(ev.ID, ev.Event, ev.Data);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->Joined(), *MarshalLine(ev) + "\n");
    EXPECT_EQ(*MarshalEventLine(ev.ID, ev.Event, ev.Data), *MarshalLine(ev));
  }
  // The whole run of trailing CR and LF is cut and a single line feed put back.
  EXPECT_EQ(TextLine("{\"a\":1}\r\n\n").Joined(), "{\"a\":1}\n");
}

// One encoder across a run of events gives each the bytes and errors EncodeEventLine gives it,
// whether the name repeats or changes, and borrows compact data.
TEST(EventLineEncoderTest, SameBytesAsEncodeEventLine) {
  // With its quotes this makes a value of 200002 bytes, to show that length changes neither the
  // bytes nor the borrowing.
  const std::string big(200000, 'x');
  // The order of the cases counts, since one encoder runs through them all. Names repeat, change
  // and return, and valid lines follow failing ones, so an error must not spoil the head kept for
  // the next call.
  struct Case {
    std::string event;
    RawJSON data;
  } cases[] = {
      {"text_delta", RawJSON(R"("tok ")")},
      {"text_delta", RawJSON(R"("tok ")")},
      {"text_delta", RawJSON(R"("<b>\u2028 & \"q\"")")},
      {"text_delta", RawJSON("")},
      {"usage", RawJSON(R"({"input_tokens":1,"output_tokens":2})")},
      {"usage", RawJSON(" { \"a\" : [1, 2] }\n")},  // compacted
      {"text_delta", RawJSON::Compact(R"("known")")},
      {"x\xe2\x80\xa8<y>\"", RawJSON("null")},
      {"bad\xff", RawJSON("1")},  // invalid UTF-8 in the name
      {"", RawJSON("[]")},
      {"text_delta", RawJSON("\"" + big + "\"")},
      {"text_delta", RawJSON("{oops")},  // an error
      {"text_delta", RawJSON("[1, oops]")},  // an error found while compacting
      {"text_delta", RawJSON("\"\xff\"")},  // invalid UTF-8 in the data
      {"text_delta", RawJSON("\"\"")},
      {"text_delta", RawJSON("\"a\"b\"")},     // a quote inside: an error
      {"text_delta", RawJSON("\"tab\there\"")},  // a raw control character: an error
      {"text_delta", RawJSON("\"\x7f \xc3\xa9\"")},
      {"text_delta", RawJSON("\"")},
      {"text_delta", RawJSON(R"("tok ")")},
  };
  // A plain id, no id, and an id whose quote, line separator and line feed need escaping.
  for (const std::optional<std::string>& id : {std::optional<std::string>("r"), std::optional<std::string>(),
                                               std::optional<std::string>("a\"<\u2028\n")}) {
    // One encoder per id, not per case; a fresh one for each case would never reuse its head.
    EventLineEncoder enc(id);
    for (const auto& c : cases) {
      auto want = EncodeEventLine(id, c.event, c.data);
      auto got = enc.Encode(c.event, c.data);
      ASSERT_EQ(got.has_value(), want.has_value()) << c.event << " " << c.data.view().substr(0, 40);
      // The ASSERT above has shown that both agree, so here both failed and there are no pieces to
      // compare.
      if (!want) {
        EXPECT_EQ(got.error().Message(), want.error().Message());
        continue;
      }
      // The pieces hold only until the next Encode call, so they are checked within this round.
      const LinePieces p = *got;
      EXPECT_EQ(std::string(p.head) + std::string(p.body) + std::string(p.tail), want->Joined())
          << c.event << " " << c.data.view().substr(0, 40);
      EXPECT_EQ(p.size(), want->size());
      // The encoder must lend the caller's data exactly where EncodeEventLine gives a line with a
      // body.
      EXPECT_EQ(!p.body.empty() && p.body.data() == c.data.view().data(), !want->body.empty()) << c.event;
    }
  }
}

}  // namespace
}  // namespace molvek::protocol
