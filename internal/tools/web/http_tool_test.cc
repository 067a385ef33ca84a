/*
 * Drives HTTPTool against loopback servers that record what they receive, so a test can check both
 * the result and the requests sent. Call in the fixture builds a fresh tool for one execution and
 * expects no error beside the result. The guarded and redirect tests supply their own resolver,
 * and the guarded one its own dialer, to give names chosen addresses without real DNS. Recorded
 * requests add up within a test, so the expected counts depend on the order of calls. Two table
 * tests call the reply decoder and the URL check directly.
 */
#include "internal/tools/web/http_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_writer.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/base/signal.h"
#include "internal/base/format.h"
#include "internal/testutil/http_server.h"
#include "internal/tools/web/outbound_url.h"
#include "internal/tools/web/ssrf_client.h"

#include <atomic>

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;
using testutil::FakeReply;

// Comparing the whole encoded result also pins field order and absent fields, such as details. The
// fallback text matches no expected value, so an encoding failure shows up as a mismatch.
std::string ResultJSON(const ToolResult& r) { return base::ToJSON(r).value_or("<unencodable>"); }

ToolSpec Spec(std::string name = "lookup") {
  return {.Name = std::move(name), .InputSchema = base::RawJSON(R"({"type":"object"})")};
}

TEST(DecodeFlexibleToolResponseTest, Shapes) {
  struct Case {
    std::string_view reply, want;
  };
  // Text that is no JSON object, or an object without content, becomes the text as it stands. A
  // given outcome beats is_error, so is_error true with kind success stays a success, while
  // policy_blocked from an endpoint is turned into tool_failure. An is_error that is no boolean,
  // like "yes", does not count. An empty content array encodes as null. Content that is no string
  // or block list becomes its JSON text, as 7 becomes "7", though null becomes empty text.
  const Case cases[] = {
      {"", R"({"content":[{"type":"text","text":""}],"outcome":{"kind":"success"}})"},
      {"plain words", R"({"content":[{"type":"text","text":"plain words"}],"outcome":{"kind":"success"}})"},
      {"[1,2]", R"({"content":[{"type":"text","text":"[1,2]"}],"outcome":{"kind":"success"}})"},
      {"{broken", R"({"content":[{"type":"text","text":"{broken"}],"outcome":{"kind":"success"}})"},
      {R"({"answer":42})", R"({"content":[{"type":"text","text":"{\"answer\":42}"}],"outcome":{"kind":"success"}})"},
      {R"({"content":"oops","is_error":true})",
       R"({"content":[{"type":"text","text":"oops"}],"outcome":{"kind":"tool_failure"}})"},
      {R"({"content":"fine","is_error":true,"outcome":{"kind":"success"}})",
       R"({"content":[{"type":"text","text":"fine"}],"outcome":{"kind":"success"}})"},
      {R"({"content":"x","outcome":{"kind":"policy_blocked","reason":"r"}})",
       R"({"content":[{"type":"text","text":"x"}],"outcome":{"kind":"tool_failure"}})"},
      {R"({"content":[{"type":"text","text":"block"}],"details":{"n":1}})",
       R"({"content":[{"type":"text","text":"block"}],"details":{"n":1},"outcome":{"kind":"success"}})"},
      {R"({"content":[],"is_error":true})", R"({"content":null,"outcome":{"kind":"tool_failure"}})"},
      {R"({"content":{"a":1}})", R"({"content":[{"type":"text","text":"{\"a\":1}"}],"outcome":{"kind":"success"}})"},
      {R"({"content":[1,2]})", R"({"content":[{"type":"text","text":"[1,2]"}],"outcome":{"kind":"success"}})"},
      {R"({"content":null})", R"({"content":[{"type":"text","text":""}],"outcome":{"kind":"success"}})"},
      {R"({"content":7,"is_error":"yes"})", R"({"content":[{"type":"text","text":"7"}],"outcome":{"kind":"success"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResultJSON(decodeFlexibleToolResponse(c.reply)), c.want) << c.reply;
}

class HTTPToolTest : public ::testing::Test {
 protected:
  // An empty execution_id makes the tool generate one. The default input holds <, & and >, which
  // the body has to escape.
  ToolResult Call(HTTPToolOptions o, std::string input = R"({"q":"<a&b>"})", std::string execution_id = "") {
    auto tool = NewHTTPTool(std::move(o));
    ExecuteResult r = tool->Execute(base::Background(),
                                    {.ID = "call_1", .ExecutionID = std::move(execution_id), .Name = "lookup",
                                     .Input = base::RawJSON(std::move(input))});
    EXPECT_FALSE(r.error);
    return r.result;
  }
  testutil::FakeHttpServer srv_;
};

TEST_F(HTTPToolTest, PostsTheCallAndDecodesTheReply) {
  srv_.Reply("POST /tool", testutil::FakeReply::Json(200, R"({"content":[{"type":"text","text":"found"}]})"));
  ToolResult r = Call({.Spec = Spec(), .URL = "  " + srv_.URL("/tool") + " ",
                       .Headers = {{"x-key", "k1"}, {" ", "dropped"}}},
                      "{ \"q\" : \"<a&b>\" }", "exec_9");
  EXPECT_EQ(AsText(r), "found");
  EXPECT_FALSE(IsError(r));
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The input loses its spaces and has <, > and & escaped. The exact text also pins the order of
  // the four fields.
  EXPECT_EQ(reqs[0].body,
            R"({"execution_id":"exec_9","call_id":"call_1","name":"lookup","input":{"q":"\u003ca\u0026b\u003e"}})");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].headers.Get("X-Key"), "k1");

  // No input sends {}; a generated execution id; a configured content type wins.
  Call({.Spec = Spec(), .URL = srv_.URL("/tool"), .Headers = {{"content-type", "text/json"}}}, "  ");
  reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The number comes from a counter shared by the process, so it depends on the calls made before.
  EXPECT_THAT(reqs[1].body, ::testing::MatchesRegex(
                                R"(\{"execution_id":"exec_http_[0-9]+","call_id":"call_1","name":"lookup","input":\{\}\})"));
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "text/json");
}

TEST_F(HTTPToolTest, FailuresAreToolFailureResults) {
  srv_.Reply("POST /missing", testutil::FakeReply::Text(404, ""));
  srv_.Reply("POST /bad", testutil::FakeReply::Text(500, "  boom  "));
  struct Case {
    std::string url, input, want;
    bool ssrf = false;
  };
  // A 404 with an empty body falls back to the status text, and the 500 body is trimmed before
  // quoting. Input that is not JSON fails while the body is built. The last row turns the guard
  // on, which refuses the loopback address that the rows above may use.
  const Case cases[] = {
      {"  ", "{}", R"(HTTP tool "lookup" has empty binding.url)"},
      {srv_.URL("/missing"), "{}", "HTTP tool lookup returned HTTP 404: 404 Not Found"},
      {srv_.URL("/bad"), "{}", "HTTP tool lookup returned HTTP 500: boom"},
      {srv_.URL("/bad"), "{not json", "marshal HTTP tool payload: "},
      {"http://127.0.0.1:1/x", "{}", "HTTP tool lookup request failed: "},
      {srv_.URL("/bad"), "{}", R"(HTTP tool lookup blocked by SSRF policy: SSRF blocked (private or restricted IP): host "127.0.0.1" resolved to forbidden IP 127.0.0.1)", true},
  };
  for (const Case& c : cases) {
    ToolResult r = Call({.Spec = Spec(), .URL = c.url, .EnforceSSRF = c.ssrf}, c.input);
    EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure) << c.url;
    ASSERT_EQ(r.Content.size(), 1u);
    EXPECT_THAT(r.Content[0].Text, ::testing::StartsWith(c.want));
  }
  // The /missing row and the first /bad row are sent; the row with broken input stops while its
  // body is built.
  EXPECT_EQ(srv_.Requests().size(), 2u);  // the guard refused before sending
}

TEST_F(HTTPToolTest, ReplyIsCutAtTheLimit) {
  // The wrapper adds 14 bytes to the limit, so the object has 8388622 bytes. The cut leaves a
  // string without its closing quote and brace.
  std::string big = R"({"content":")" + std::string(kHTTPToolMaxReplyBytes, 'x') + R"("})";
  srv_.Reply("POST /big", testutil::FakeReply::Text(200, big));
  ToolResult r = Call({.Spec = Spec(), .URL = srv_.URL("/big")});
  // A cut object no longer decodes: the call failed, and the result says the reply was cut.
  EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure);
  ASSERT_EQ(r.Content.size(), 1u);
  EXPECT_EQ(r.Content[0].Text, "HTTP tool lookup reply was cut at 8388608 bytes and no longer decodes");
  EXPECT_EQ(r.Details.view(), R"({"limit_bytes":8388608,"truncated":true})");

  // A reply of exactly the limit is whole.
  srv_.Reply("POST /exact", testutil::FakeReply::Text(200, std::string(kHTTPToolMaxReplyBytes, 'y')));
  ToolResult exact = Call({.Spec = Spec(), .URL = srv_.URL("/exact")});
  EXPECT_EQ(exact.Outcome.Kind, kOutcomeSuccess);
  // The tool asks for one byte more than the limit. Getting just the limit means nothing was left,
  // so Details stays empty.
  EXPECT_EQ(AsText(exact).size(), kHTTPToolMaxReplyBytes);
  EXPECT_TRUE(exact.Details.view().empty());
}

TEST_F(HTTPToolTest, TimeOutAndCancellation) {
  // Not closed in this test, so the replies stay stalled and the context has to end each call.
  base::Signal never;
  srv_.Reply("POST /slow", testutil::FakeReply::Text(200, "late").Stall(never));
  // Rather than wait, the time-out ends the whole exchange.
  ToolResult r = Call({.Spec = Spec(), .URL = srv_.URL("/slow"), .Timeout = std::chrono::milliseconds(150)});
  EXPECT_EQ(AsText(r), "HTTP tool lookup timed out after 150ms");
  // An unset Timeout is zero, which the constructor turns into 30 seconds.
  EXPECT_EQ(NewHTTPTool({.Spec = Spec()})->Timeout(), std::chrono::seconds(30));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  srv_.Reply("POST /held", testutil::FakeReply::Text(200, "late").Stall(never));
  // Cancelled before Execute starts, so the result must be a cancellation and not a time-out.
  cancel();
  // Call would fail on the error expected here, so Execute is used directly.
  ExecuteResult got = NewHTTPTool({.Spec = Spec(), .URL = srv_.URL("/held")})->Execute(ctx, {.Name = "lookup"});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(AsText(got.result), "Tool execution cancelled");
  EXPECT_EQ(got.result.Outcome.Kind, kOutcomeToolFailure);
}

// Guarded calls go through a guarded client whose resolver and dialer are the test's: public
// answers are dialled to the loopback server.
TEST_F(HTTPToolTest, GuardedCallsAreCheckedWhereTheyConnectAndOnEveryRedirect) {
  // IPv4 addresses in their 16-byte mapped form: ten zero bytes, two of 0xff, then the four
  // address bytes, here 93.184.216.34.
  const IPAddr public_a = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 93, 184, 216, 34};
  const IPAddr public_b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 93, 184, 216, 35};
  const IPAddr loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::atomic<int> dials{0};
  auto guarded = NewSSRFSafeHTTPClient(
      {.LookupIPAddr = [&](const base::Context&, std::string_view host) -> base::Result<std::vector<IPAddr>> {
         if (host == "a.example") return std::vector{public_a};
         if (host == "b.example") return std::vector{public_b};
         // One private answer among public ones must refuse the host, although a public one comes
         // first.
         if (host == "mixed.example") return std::vector{public_a, loopback};
         return std::unexpected(base::Errorf("lookup %s: no such host", host));
       },
       .DialContext = [&](std::string_view) -> base::Result<std::string> {
         // Counted so that the test can show that refused hosts are not dialled. The address asked
         // for is ignored, and the connection goes to srv_.
         ++dials;
         return "127.0.0.1:" + std::to_string(srv_.Port());
       }});
  auto url = [&](std::string_view host, std::string_view path) {
    return "http://" + std::string(host) + ":" + std::to_string(srv_.Port()) + std::string(path);
  };
  // 307 keeps the method and body, so the second request can be compared with the first.
  srv_.Reply("POST /moved", FakeReply::Text(307, "").Header("Location", url("b.example", "/tool")));
  srv_.Reply("POST /tool", testutil::FakeReply::Text(200, "done"));
  srv_.Reply("POST /private", FakeReply::Text(302, "").Header("Location", "http://10.0.0.1/steal"));
  srv_.Reply("POST /big", FakeReply::Text(200, std::string(9 << 20, 'x')));
  srv_.Reply("POST /bigjson", FakeReply::Text(200, R"({"content":")" + std::string(9 << 20, 'x') + R"("})"));
  auto call = [&](std::string target) {
    return Call({.Spec = Spec(),
                 .URL = std::move(target),
                 .Headers = {{"Authorization", "Bearer secret"}, {"X-Api-Key", "k"}},
                 .EnforceSSRF = true,
                 .GuardedHTTPClient = guarded.get()});
  };

  // Another origin gets the call, without the credentials and configured headers.
  ToolResult moved = call(url("a.example", "/moved"));
  EXPECT_EQ(AsText(moved), "done");
  auto reqs = srv_.Requests();
  // Both names are dialled to srv_, so its list holds /moved for a.example and then /tool for
  // b.example.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer secret");
  EXPECT_FALSE(reqs[1].headers.Has("Authorization"));
  EXPECT_FALSE(reqs[1].headers.Has("X-Api-Key"));
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[1].body, reqs[0].body);

  ToolResult priv = call(url("a.example", "/private"));
  EXPECT_EQ(priv.Outcome.Kind, kOutcomeToolFailure);
  EXPECT_THAT(AsText(priv), ::testing::StartsWith("HTTP tool lookup blocked by SSRF policy: "));
  EXPECT_THAT(AsText(priv), HasSubstr(R"(SSRF blocked (private or restricted IP): host "10.0.0.1")"));
  // Taken after the two calls that do connect, so the refused and unknown hosts below must leave
  // it unchanged.
  const int dials_before = dials;
  ToolResult mixed = call(url("mixed.example", "/tool"));
  EXPECT_THAT(AsText(mixed), HasSubstr(R"(host "mixed.example" resolved to forbidden IP 127.0.0.1)"));
  ToolResult unknown = call(url("nowhere.example", "/tool"));
  // A failed lookup is no policy block, so it gets the plain request failure text.
  EXPECT_EQ(AsText(unknown), "HTTP tool lookup request failed: POST " + url("nowhere.example", "/tool") +
                                 ": lookup nowhere.example: no such host");
  EXPECT_EQ(srv_.Requests().size(), 3u);  // /private only; nothing was dialled for the refusals
  EXPECT_EQ(dials, dials_before);

  // A cut reply says so; a cut object that no longer decodes is a failure.
  ToolResult big = call(url("a.example", "/big"));
  // Plain text stays usable when cut, so the call succeeds and Details carries the notice. The
  // JSON object below loses its end and fails.
  EXPECT_EQ(big.Outcome.Kind, kOutcomeSuccess);
  EXPECT_EQ(AsText(big).size(), kHTTPToolMaxReplyBytes);
  EXPECT_EQ(big.Details.view(), R"({"limit_bytes":8388608,"truncated":true})");
  ToolResult bigjson = call(url("a.example", "/bigjson"));
  EXPECT_EQ(bigjson.Outcome.Kind, kOutcomeToolFailure);
  EXPECT_EQ(AsText(bigjson), "HTTP tool lookup reply was cut at 8388608 bytes and no longer decodes");
  EXPECT_EQ(bigjson.Details.view(), R"({"limit_bytes":8388608,"truncated":true})");
}

TEST_F(HTTPToolTest, UnguardedRedirectsKeepConfiguredHeadersWithTheirOrigin) {
  testutil::FakeHttpServer other;
  other.Reply("POST /tool", FakeReply::Text(200, "other"));
  // The servers share an address but not a port, which is enough to make them different origins.
  srv_.Reply("POST /moved", FakeReply::Text(308, "").Header("Location", other.URL("/tool")));
  // The lower-case names must be dropped too. The tool puts them in canonical form before listing
  // them as bound to the origin.
  ToolResult r = Call({.Spec = Spec(), .URL = srv_.URL("/moved"),
                       .Headers = {{"authorization", "Bearer secret"}, {"x-api-key", "k"}}});
  EXPECT_EQ(AsText(r), "other");
  auto got = other.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].headers.Has("Authorization"));
  EXPECT_FALSE(got[0].headers.Has("X-Api-Key"));
  EXPECT_EQ(got[0].method, "POST");
}

// An endpoint that is not on this machine (reached through a proxy, under a name that resolves
// nowhere) redirecting onto it: every such hop is refused and the target never hears of it,
// while an endpoint on this machine redirects where it likes.
TEST_F(HTTPToolTest, RedirectsOfARemoteEndpointStayOffThisMachine) {
  testutil::FakeHttpServer target;
  // A token and more than 2000 characters, so the end of the test can check both redaction and
  // shortening.
  target.Reply("POST /admin", FakeReply::Text(500, "admin says access_token=sk-live-1 " + std::string(2000, 'x')));
  const IPAddr loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  auto hops = NewSSRFSafeTransport(
      {.LookupIPAddr = [&](const base::Context&, std::string_view host) -> base::Result<std::vector<IPAddr>> {
        if (host == "inner.example") return std::vector<IPAddr>{loopback};
        return std::unexpected(base::Errorf("lookup %s: no such host", host));
      }});
  const std::string port = std::to_string(target.Port());
  struct Case {
    std::string location, want;
  };
  // Each row points at a local or link-local address in another way: a literal address, a local
  // hostname, a link-local literal, and a name that only its lookup gives away.
  const Case cases[] = {
      {target.URL("/admin"), "private or restricted IP"},
      {"http://localhost:" + port + "/admin", "local or internal hostname"},
      {"http://169.254.169.254/latest/meta-data", "forbidden IP 169.254.169.254"},
      {"http://inner.example:" + port + "/admin", "DNS resolved to private or restricted IP"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.location);
    testutil::FakeHttpServer proxy;
    proxy.Reply("/{rest...}", FakeReply::Text(307, "").Header("Location", tc.location));
    // The other proxy variables are unset so that HTTP_PROXY alone decides, whatever the machine
    // running the test has set.
    base::testenv::ScopedEnv lower("http_proxy", nullptr), all("ALL_PROXY", nullptr), all_lower("all_proxy", nullptr);
    base::testenv::ScopedEnv upper("HTTP_PROXY", proxy.BaseURL().c_str()), no("NO_PROXY", nullptr);
    base::HttpClient client;  // takes the proxy when built
    // Names under .invalid never resolve, so the call can reach an endpoint only through the
    // proxy.
    ToolResult r = Call({.Spec = Spec(), .URL = "http://tools.remote.invalid/hook", .HTTPClient = &client,
                         .RedirectHops = hops.get()});
    EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure);
    EXPECT_THAT(AsText(r), HasSubstr("HTTP tool lookup blocked by SSRF policy: "));
    EXPECT_THAT(AsText(r), HasSubstr(tc.want));
    // Just the first POST; the refused hop is not sent through the proxy either.
    EXPECT_EQ(proxy.Requests().size(), 1u);
  }
  EXPECT_TRUE(target.Requests().empty());

  // On this machine: followed, and the target's error body quoted short and redacted.
  srv_.Reply("POST /moved", FakeReply::Text(307, "").Header("Location", target.URL("/admin")));
  ToolResult local = Call({.Spec = Spec(), .URL = srv_.URL("/moved"), .RedirectHops = hops.get()});
  // The loop left target without requests, so this one comes from the followed redirect.
  EXPECT_EQ(target.Requests().size(), 1u);
  EXPECT_THAT(AsText(local), HasSubstr("HTTP tool lookup returned HTTP 500: admin says access_token=[REDACTED] xxx"));
  EXPECT_LT(AsText(local).size(), 400u);
  EXPECT_THAT(AsText(local), ::testing::EndsWith("x..."));
}

TEST(ValidateOutboundURLTest, Refusals) {
  struct Case {
    std::string url, want;  // want "" when allowed
  };
  // The numeric rows read hosts as browsers do: 127.1 fills the middle bytes with zeros, 0177 is
  // octal for 127, and 2130706433 is 127 * 2^24 + 1. With two parts the last must be below 2^24 =
  // 16777216, so 1.16777216 is refused, while 1.2.65535 fits its two bytes and means 1.2.255.255.
  // A last label that starts with 0x makes the host numeric, so a.0xzz is malformed rather than a
  // name. Trailing dots and letter case do not get a local name through.
  const Case cases[] = {
      {"http://127.1/", R"(SSRF blocked (private or restricted IP): host "127.1" resolved to forbidden IP 127.0.0.1)"},
      {"http://0x7f.1/", "forbidden IP 127.0.0.1"},
      {"http://0177.0.0.1/", "forbidden IP 127.0.0.1"},
      {"http://2130706433/", "forbidden IP 127.0.0.1"},
      {"http://[::ffff:127.0.0.1]/", "forbidden IP 127.0.0.1"},
      {"http://1.2.3.4.5/", "malformed IP literal"},
      {"http://256.1.1.1/", "malformed IP literal"},
      {"http://1.2.3.256/", "malformed IP literal"},
      {"http://a.0xzz/", "malformed IP literal"},
      {"http://1.16777216/", "malformed IP literal"},
      {"http://1.2.65535/", ""},
      {"http://LocalHost./", R"(SSRF blocked (local or internal hostname): host "LocalHost.")"},
      {"http://printer.local/", "local or internal hostname"},
      {"http://db.internal../", "local or internal hostname"},
      {"http://metadata/", "local or internal hostname"},
      {"http://[2001:db8::1]/", "private or restricted IP"},
      {"http://[64:ff9b::a00:1]/", "forbidden IP 64:ff9b::a00:1"},
      {"http://[2002:a00:1::]/", "private or restricted IP"},
      {"http://[::1.2.3.4]/", "private or restricted IP"},
      {"http://[2606:4700::1111]/", ""},
      {"http://10.0.0.1/", "forbidden IP 10.0.0.1"},
      {"http://169.254.169.254/latest", "forbidden IP 169.254.169.254"},
      {"https://example.com:8443/x", ""},
      {"http://@example.com/", "SSRF blocked (URL credentials are not allowed): \"http://@example.com/\""},
      {"http://u:p@example.com/", "URL credentials are not allowed"},
      {"ftp://example.com/", R"(SSRF blocked (unsupported scheme "ftp" (only http and https allowed)))"},
      {"mailto:x", "unsupported scheme"},
      {"http:opaque", "opaque URLs are not allowed"},
      {"http:///path", "missing host"},
      {"   ", "SSRF blocked: empty URL"},
  };
  for (const Case& c : cases) {
    auto got = ValidateOutboundURL(c.url);
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed part only on failure, so error() is not read from a
      // result that holds a URL.
      EXPECT_TRUE(got) << c.url << ": " << got.error().Message();
      continue;
    }
    // ASSERT rather than EXPECT, because error() below needs a result that failed.
    ASSERT_FALSE(got) << c.url;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.url;
    // HTTPTool::failure recognises a block by this type, so it must still be found under a
    // wrapping error.
    EXPECT_NE(base::As<SSRFBlockedError>(base::Wrap(got.error(), "outer")), nullptr);
  }
}

}  // namespace
}  // namespace molvek::tools
