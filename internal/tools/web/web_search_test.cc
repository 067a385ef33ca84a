#include "internal/tools/web/web_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/testutil/http_server.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

using testutil::FakeHttpServer;
using testutil::FakeReply;
using namespace ddg;

std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(MOLVEK_TESTDATA_DIR) + "/web/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ToolCall Call(std::string input) { return ToolCall{.ID = "call-1", .Name = "web_search", .Input = base::RawJSON(std::move(input))}; }

std::string Item(std::string_view url, std::string_view title) {
  return R"({"type":"web_search_result","url":")" + std::string(url) + R"(","title":")" + std::string(title) +
         R"(","encrypted_content":"e","page_age":null})";
}

// A Messages answer in which the gateway's search (tool use "srvtoolu_1") cited items.
std::string Answer(const std::string& items, std::string_view result_use = "srvtoolu_1",
                   std::string_view stop = "end_turn") {
  return R"({"id":"msg_1","type":"message","role":"assistant","model":"m","stop_reason":")" + std::string(stop) +
         R"(","content":[{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"q"}},)"
         R"({"type":"web_search_tool_result","tool_use_id":")" +
         std::string(result_use) + R"(","content":[)" + items +
         R"(]},{"type":"text","text":"Here is what I found."}]})";
}

// The search gateway is a vendor cloud and the public engine an outside site: both are
// loopback fakes here, the public pages saved copies served under the engine's paths.
class WebSearchTest : public ::testing::Test {
 protected:
  WebSearchTest() {
    ddg_.Reply("GET /html/", FakeReply::Text(200, ReadFile("ddg_results.html")).Header("Content-Type", "text/html"));
    ddg_.Reply("GET /{$}", FakeReply::Json(200, R"({"Heading":"","AbstractText":"","RelatedTopics":[]})"));
  }
  WebSearchEndpoints Endpoints() const {
    return {.HTML = ddg_.URL("/html/"), .Instant = ddg_.URL("/"), .MainHost = "duckduckgo.com"};
  }
  WebSearchUpstream Upstream() const {
    WebSearchUpstream u{.BaseURL = gw_.URL("/api"), .AccessToken = "tok-1"};
    u.Attribution.TurnID = "turn-7";
    return u;
  }
  std::string Run(WebSearchTool& tool, std::string input = R"({"query":"boost url parse"})") {
    ToolResult r = tool.Execute(base::Background(), Call(std::move(input))).result;
    outcome_ = r.Outcome.Kind;
    return AsText(r);
  }
  static std::string Attempts(std::string_view doc) {
    auto v = DecodeJSONValue(doc);
    return v && v->IsMap() ? LegacyJSON(v->AsMap()->at("attempts")) : "";
  }
  static std::string Member(std::string_view doc, std::string_view key) {
    auto v = DecodeJSONValue(doc);
    return v && v->IsMap() && v->AsMap()->contains(key) ? LegacyJSON(v->AsMap()->at(std::string(key))) : "";
  }

  FakeHttpServer gw_, ddg_;
  std::string outcome_;
};

TEST(WebSearchInput, Rules) {
  const std::string q2048(2048, 'q');
  struct Case {
    std::string input;
    bool ok;
    std::size_t max = 5;
    long timeout_ms = 30000;
  } cases[] = {
      {R"({"query":"  a b  "})", true},
      {R"({"query":"x","max_results":0})", true, 1},
      {R"({"query":"x","max_results":500})", true, 20},
      {R"({"query":"x","timeout_ms":10})", true, 5, 1000},
      {R"({"query":"x","timeout_ms":600000})", true, 5, 60000},
      {R"({"query":"x","max_results":"5"})", false},
      {R"({"query":"x","max_results":-1})", false},
      {R"({"query":"x","max_results":2.0})", false},
      {R"({"query":"x","lang":"en"})", false},
      {R"({"query":"   "})", false},
      {R"({"query":7})", false},
      {R"(["query"])", false},
      {R"({"query":")" + q2048 + R"("})", true},
      {R"({"query":" )" + q2048 + R"("})", false},
  };
  for (const Case& c : cases) {
    auto in = parseWebSearchInput(c.input);
    ASSERT_EQ(in.has_value(), c.ok) << c.input.substr(0, 60);
    if (!in) continue;
    EXPECT_EQ(in->maxResults, c.max) << c.input;
    EXPECT_EQ(in->timeout.count(), c.timeout_ms) << c.input;
  }
  EXPECT_EQ(parseWebSearchInput(R"({"query":"  a b  "})")->query, "a b");
}

TEST(WebSearchText, EncodingEntitiesAndLinks) {
  EXPECT_EQ(formEncode("a b&c=é~"), "a+b%26c%3D%C3%A9~");
  const std::pair<std::string, std::string> entities[] = {
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"&amp;quot;", "\""},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"a&#xD800;b&#99999999999;c", "abc"},
      {"&#x41;&#66;&nbsp;&apos;&#39;", "AB ''"},
  };
  for (const auto& [in, want] : entities) EXPECT_EQ(decodeHTMLEntities(in), want) << in;
  EXPECT_EQ(normalizeLine(cleanHTMLText("  <b>one</b>\n\ttwo\xC2\xA0three ")), "one two three");

  const std::pair<std::string, std::optional<std::string>> links[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fy%3D1&amp;rut=1", "https://a.example/x?y=1"},
      {"https://www.duckduckgo.com/l/?uddg=http%3A%2F%2Fb.example%2F", "http://b.example/"},
      {"/l/?uddg=https%3A%2F%2Fc.example%2F", "https://c.example/"},
      {"/l/?kh=1", "https://duckduckgo.com/l/?kh=1"},
      {"/l/?a=1;uddg=https%3A%2F%2Fd.example%2F", "https://duckduckgo.com/l/?a=1;uddg=https%3A%2F%2Fd.example%2F"},
      {"https://E.Example:443/p#Frag%20x", "https://e.example/p#Frag%20x"},
      {"   ", std::nullopt},
  };
  for (const auto& [in, want] : links) EXPECT_EQ(normalizeDDGResultURL(in), want) << in;

  for (auto [url, ok] : {std::pair{"https://a.example/", true}, {"http://u:p@a.example/", false},
                         {"https://:p@a.example/", true}, {"javascript:alert(1)", false},
                         {"file:///etc/passwd", false}, {"ftp://a.example/", false}}) {
    EXPECT_EQ(usableSourceURL(url), ok) << url;
  }
  EXPECT_FALSE(usableSourceURL("https://a.example/" + std::string(4080, 'x')));
}

TEST_F(WebSearchTest, SavedResultsPageWithoutUpstream) {
  WebSearchTool tool(std::nullopt, Endpoints());
  const std::string doc = Run(tool, R"({"query":"boost url parse","max_results":10})");
  EXPECT_EQ(outcome_, "success");
  // The forged javascript: and file: results never reach the model; repeats and untitled
  // anchors are dropped.
  EXPECT_EQ(Member(doc, "results"),
            R"([{"snippet":"Boost.URL is a portable C++ library which provides containers and algorithms which model a \"URL\", more formally described using the Uniform Resource Identifier (URI) specification.","title":"Boost. URL &mdash; Chapter 1","url":"https://www.boost.org/doc/libs/release/libs/url/doc/html/index.html"},)"
            R"({"snippet":"A URL library & parser — header-only 😀 with parse_uri .","title":"GitHub - boostorg/url: Boost.URL is a library for manipulating URLs","url":"https://github.com/boostorg/url#readme"},)"
            R"({"snippet":null,"title":"How do I parse a URL in C++? - Stack Overflow","url":"https://stackoverflow.com/questions/1/parse?a=1&b=2"}])");
  EXPECT_EQ(Attempts(doc), R"([{"backend":"ddg_html","outcome":"ok"}])");
  const auto reqs = ddg_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/html/?q=boost+url+parse");
  EXPECT_EQ(reqs[0].headers.Get("User-Agent"), "molvek-tools/web-search");
}

TEST_F(WebSearchTest, BotCheckPageFallsToInstantAnswer) {
  ddg_.Reply("GET /html/", FakeReply::Text(200, "<div class=\"anomaly-modal\"></div>" + ReadFile("ddg_results.html")));
  ddg_.Reply("GET /{$}", FakeReply::Json(200, R"({"Heading":"Boost","AbstractURL":"https://boost.org/","AbstractText":"C++ <b>libraries</b>","Results":[],"RelatedTopics":[]})"));
  WebSearchTool tool(std::nullopt, Endpoints());
  const std::string doc = Run(tool);
  EXPECT_EQ(doc.substr(doc.find("\"attempts\"")),
            R"("attempts":[{"backend":"ddg_html","outcome":"error","reason":"upstream_unavailable"},{"backend":"ddg_instant","outcome":"ok"}],"backend":"ddg_instant","executionId":")" +
                Member(doc, "executionId").substr(1, 36) +
                R"(","kind":"search","query":"boost url parse","results":[{"snippet":"C++ libraries","title":"Boost","url":"https://boost.org/"}],"status":"ok","truncated":false,"version":1,"warnings":[]})");
  EXPECT_EQ(ddg_.Requests().back().target, "/?q=boost+url+parse&format=json&no_html=1&skip_disambig=1");
}

TEST(WebSearchInstant, Payloads) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;  // title|url|snippet per result, ";" between
  } cases[] = {
      {R"({"Heading":"","AbstractText":"","Results":[],"RelatedTopics":[]})", true, ""},
      {"null", true, ""},
      {R"({"AbstractURL":"https://a.example/","AbstractText":"x"})", true, "DuckDuckGo Instant Answer|https://a.example/|x"},
      {R"({"Heading":"","AbstractURL":"https://a.example/","AbstractText":"x"})", true, "|https://a.example/|x"},
      {R"({"RelatedTopics":[{"FirstURL":"https://t.example/","Text":"Topic","Topics":[{"FirstURL":"https://s.example/","Text":"Sub one - more"}]},{"FirstURL":"https://u.example/","Text":" - dash  first "}]})",
       true, "Sub one|https://s.example/|Sub one - more;- dash first|https://u.example/|- dash first"},
      {R"j({"Results":[{"FirstURL":"javascript:alert(1)","Text":"bad"},{"FirstURL":"https://r.example/","Text":"R"},{"FirstURL":"https://r.example/","Text":"again"}]})j",
       true, "R|https://r.example/|R"},
      {R"({"Results":{"a":1}})", false, ""},
      {R"({"Heading":5})", false, ""},
      {"<html>", false, ""},
  };
  for (const Case& c : cases) {
    bool ok = false;
    auto results = parseDDGInstant(c.body, 5, ok);
    EXPECT_EQ(ok, c.ok) << c.body;
    std::vector<std::string> parts;
    for (const auto& r : results) parts.push_back(r.title + "|" + r.url + "|" + r.snippet);
    EXPECT_EQ(base::JoinStrings(parts, ";"), c.want) << c.body;
  }
}

TEST_F(WebSearchTest, VerifiedGatewayAnswerAndItsRequest) {
  gw_.Reply("POST /api/v1/messages",
            FakeReply::Json(200, Answer(Item("https://a.example/1", "A") + "," + Item("https://a.example/1", "A again") +
                                        "," + Item("https://b.example/2", "B"))));
  WebSearchUpstream up = Upstream();
  up.Attribution.Source = "desktop\tapp";
  up.Attribution.Channel = "bad\nvalue";
  up.Attribution.SessionID = "  ";
  WebSearchTool tool(up, Endpoints());
  EXPECT_EQ(Run(tool, R"({"query":"  q  "})"),
            R"({"answer":null,"attempts":[{"backend":"upstream_search","outcome":"ok"}],"backend":"upstream_search","executionId":"turn-7","kind":"search","query":"q","results":[{"snippet":null,"title":"A","url":"https://a.example/1"},{"snippet":null,"title":"B","url":"https://b.example/2"}],"status":"ok","truncated":false,"version":1,"warnings":[]})");
  const auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":2048,"messages":[{"content":"Search the web for: q\nReturn sources relevant to this query.","role":"user"}],"model":"configured-search-model","stream":false,"tools":[{"max_uses":3,"name":"web_search","type":"web_search_20250305"}]})");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].headers.Get("Anthropic-Version"), "2023-06-01");
  EXPECT_EQ(reqs[0].headers.Get("X-Molvek-Source"), "desktop\tapp");
  EXPECT_EQ(reqs[0].headers.Get("X-Molvek-Turn-Id"), "turn-7");
  EXPECT_FALSE(reqs[0].headers.Has("X-Molvek-Channel"));
  EXPECT_FALSE(reqs[0].headers.Has("X-Molvek-Session-Id"));
  EXPECT_TRUE(ddg_.Requests().empty());

  up.OmitVersion = true;
  WebSearchTool hosted(up, Endpoints());
  Run(hosted);
  EXPECT_FALSE(gw_.Requests().back().headers.Has("Anthropic-Version"));
}

// A query leaves for third parties: a secret written out in it leaves as its kind's
// placeholder, to the gateway and to each fallback's URL; one already a placeholder stays one.
TEST_F(WebSearchTest, ASecretInTheQueryLeavesAsAPlaceholder) {
  gw_.Reply("POST /api/v1/messages", FakeReply::Json(502, "{}"));
  WebSearchTool tool(Upstream(), Endpoints());
  const std::string token = "ghp_Zq8x3Rk2Lm9Vt4Ws7Yp1Nb6Hc5Jd0Fg2Ae4K";
  Run(tool, R"({"query":"why is )" + token + R"( refused, password [assignment_1]"})");
  ASSERT_FALSE(gw_.Requests().empty());
  ASSERT_FALSE(ddg_.Requests().empty());
  for (const std::string& sent : {gw_.Requests()[0].body, ddg_.Requests()[0].target}) {
    EXPECT_EQ(sent.find("Zq8x3Rk2"), std::string::npos) << sent;
    EXPECT_NE(sent.find("github_token"), std::string::npos) << sent;
    EXPECT_NE(sent.find("assignment_1"), std::string::npos) << sent;
  }
}

TEST_F(WebSearchTest, GatewayAnswersThatFallBackOrEndTheCall) {
  const std::string forged = Answer(Item("https://a.example/", "A"), "srvtoolu_other");
  struct Case {
    FakeReply reply;
    std::string attempts;
    std::string code;  // empty: success through ddg_html
  } cases[] = {
      {FakeReply::Json(200, forged),
       R"([{"backend":"upstream_search","outcome":"error","reason":"upstream_unverified"},{"backend":"ddg_html","outcome":"ok"}])"},
      {FakeReply::Json(200, Answer(Item("javascript:alert(1)", "X"))),
       R"([{"backend":"upstream_search","outcome":"error","reason":"upstream_unverified"},{"backend":"ddg_html","outcome":"ok"}])"},
      {FakeReply::Json(200, Answer(Item("https://a.example/", "A"), "srvtoolu_1", "max_tokens")),
       R"([{"backend":"upstream_search","outcome":"error","reason":"upstream_unverified"},{"backend":"ddg_html","outcome":"ok"}])"},
      {FakeReply::Json(200, "[1,2]"),
       R"([{"backend":"upstream_search","outcome":"error","reason":"upstream_unverified"},{"backend":"ddg_html","outcome":"ok"}])"},
      {FakeReply::Text(200, "<html>"),
       R"([{"backend":"upstream_search","outcome":"error","reason":"upstream_unavailable"},{"backend":"ddg_html","outcome":"ok"}])"},
      {FakeReply::Json(200, Answer("")),
       R"([{"backend":"upstream_search","outcome":"empty"},{"backend":"ddg_html","outcome":"ok"}])"},
      {FakeReply::Json(404, "{}"),
       R"([{"backend":"upstream_search","outcome":"error","reason":"upstream_unconfigured"},{"backend":"ddg_html","outcome":"ok"}])"},
      {FakeReply::Json(200, R"({"stop_reason":"refusal","content":[]})"),
       R"([{"backend":"upstream_search","outcome":"error","reason":"policy_denied"}])", "policy_denied"},
      {FakeReply::Json(200, R"({"stop_reason":"end_turn","content":[{"type":"web_search_tool_result","tool_use_id":"x","content":{"type":"web_search_tool_result_error","error_code":"content_blocked"}}]})"),
       R"([{"backend":"upstream_search","outcome":"error","reason":"policy_denied"}])", "policy_denied"},
      {FakeReply::Json(402, "{}"), R"([{"backend":"upstream_search","outcome":"error","reason":"quota_exceeded"}])",
       "quota_exceeded"},
      {FakeReply::Json(401, "{}"), R"([{"backend":"upstream_search","outcome":"error","reason":"auth_denied"}])",
       "auth_denied"},
      {FakeReply::Text(200, std::string(kSearchBodyLimit + 1, ' ')),
       R"([{"backend":"upstream_search","outcome":"error","reason":"body_too_large"}])", "body_too_large"},
  };
  for (Case& c : cases) {
    gw_.Reply("POST /api/v1/messages", c.reply);
    WebSearchTool tool(Upstream(), Endpoints());
    const std::string doc = Run(tool);
    EXPECT_EQ(Attempts(doc), c.attempts);
    if (c.code.empty()) {
      EXPECT_EQ(outcome_, "success");
      EXPECT_EQ(Member(doc, "status"), R"("ok")");
    } else {
      EXPECT_EQ(outcome_, "tool_failure");
      EXPECT_EQ(doc, R"({"attempts":)" + c.attempts + R"(,"backend":"upstream_search","code":")" + c.code +
                         R"(","executionId":"turn-7","kind":"search","retryable":false,"status":"rejected","version":1,"warnings":[]})");
    }
  }
}

TEST_F(WebSearchTest, OneRefreshAfterA401ServesLaterCallsToo) {
  gw_.ReplySequence("POST /api/v1/messages",
                    {FakeReply::Json(401, "{}"), FakeReply::Json(200, Answer(Item("https://a.example/", "A")))});
  int refreshes = 0;
  WebSearchTool tool(Upstream().WithTokenRefresher([&](const base::Context&) -> base::Result<std::string> {
    ++refreshes;
    return std::string(" tok-2 ");
  }),
                     Endpoints());
  EXPECT_EQ(Attempts(Run(tool)),
            R"([{"backend":"upstream_search","outcome":"error","reason":"auth_denied"},{"backend":"upstream_search","outcome":"ok"}])");
  EXPECT_EQ(Attempts(Run(tool)), R"([{"backend":"upstream_search","outcome":"ok"}])");
  const auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), "Bearer tok-2");
  EXPECT_EQ(reqs[2].headers.Get("Authorization"), "Bearer tok-2");
  EXPECT_EQ(refreshes, 1);
}

TEST_F(WebSearchTest, WindowsThatRunOut) {
  // The overall time is one second, so the gateway's window is too; nothing is left for the
  // public engine afterwards.
  base::Signal release;
  gw_.Reply("POST /api/v1/messages", FakeReply::Json(200, "{}").Stall(release));
  WebSearchTool stalled(Upstream(), Endpoints());
  const std::string doc = Run(stalled, R"({"query":"q","timeout_ms":1000})");
  EXPECT_EQ(doc, R"({"attempts":[{"backend":"upstream_search","outcome":"error","reason":"timeout"}],"backend":"upstream_search","code":"timeout","executionId":"turn-7","kind":"search","retryable":true,"status":"error","version":1,"warnings":[]})");

  gw_.Reply("POST /api/v1/messages", FakeReply::Json(401, "{}"));
  WebSearchTool slow_refresh(Upstream().WithTokenRefresher([](const base::Context& c) -> base::Result<std::string> {
    c.Done().Wait();
    return std::string("late");
  }),
                             Endpoints());
  EXPECT_EQ(Attempts(Run(slow_refresh, R"({"query":"q","timeout_ms":1000})")),
            R"([{"backend":"upstream_search","outcome":"error","reason":"auth_denied"},{"backend":"upstream_search","outcome":"error","reason":"timeout"}])");
  release.Close();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  WebSearchTool tool(std::nullopt, Endpoints());
  EXPECT_THAT(AsText(tool.Execute(ctx, Call(R"({"query":"q"})")).result),
              ::testing::StartsWith(R"({"attempts":[],"backend":null,"code":"cancelled","execution)"));
}

TEST_F(WebSearchTest, LargeDocumentsLoseResultsFromTheEnd) {
  std::string items;
  const std::string long_title = [] {
    std::string t;
    for (int i = 0; i < 600; ++i) t += "\xE2\x82\xAC";  // 600 euro signs: cut to 512
    return t;
  }();
  for (int i = 0; i < 20; ++i) {
    if (i) items += ",";
    items += Item("https://a.example/" + std::to_string(i) + "/" + std::string(2000, 'p'), long_title);
  }
  gw_.Reply("POST /api/v1/messages", FakeReply::Json(200, Answer(items)));
  WebSearchTool tool(Upstream(), Endpoints());
  const std::string doc = Run(tool, R"({"query":"q","max_results":20})");
  EXPECT_LE(doc.size(), 49152u);
  EXPECT_GT(doc.size(), 49152u - 4000);
  EXPECT_EQ(Member(doc, "truncated"), "true");
  EXPECT_EQ(Member(doc, "status"), R"("ok")");
  auto v = DecodeJSONValue(doc);
  const JSONList& results = *v->AsMap()->at("results").AsList();
  EXPECT_LT(results.size(), 20u);
  EXPECT_EQ(base::RuneCount(*results[0].AsMap()->at("title").AsString()), 512u);
}

TEST(WebSearchUpstream, MessagesAddressAndSecureBases) {
  for (auto [base, want] : {std::pair{"https://GW.example:443", "https://gw.example/api/v1/messages"},
                            {"https://gw.example/api", "https://gw.example/api/v1/messages"},
                            {"https://gw.example/api/v1/", "https://gw.example/api/v1/messages"},
                            {"https://gw.example/x/api/v1/?k=1#f", "https://gw.example/x/api/v1/messages"},
                            {"https://gw.example/v1", "https://gw.example/v1/api/v1/messages"}}) {
    auto up = NormalizeWebSearchUpstream(base, "t");
    ASSERT_TRUE(up) << base;
    EXPECT_EQ(WebSearchTool(*up).messagesURL(), want) << base;
  }
  for (auto [base, ok] : {std::pair{"https://gw.example", true}, {"http://gw.example", false},
                          {"http://127.0.0.1:9", true}, {"http://[::1]:9", true}, {"http://localhost:9", true},
                          {"http://127.0.0.1.example", false}, {"ftp://gw.example", false}}) {
    EXPECT_EQ(secureGatewayBase(base), ok) << base;
  }
  // A plain-http gateway elsewhere never sees the token; the public engine answers instead.
  FakeHttpServer ddg;
  ddg.Reply("GET /html/", FakeReply::Text(200, ReadFile("ddg_results.html")));
  WebSearchTool tool(WebSearchUpstream{.BaseURL = "http://gw.example", .AccessToken = "secret"},
                     {.HTML = ddg.URL("/html/"), .Instant = ddg.URL("/")});
  const std::string doc = AsText(tool.Execute(base::Background(), Call(R"({"query":"q"})")).result);
  EXPECT_THAT(doc, ::testing::HasSubstr(
                       R"("attempts":[{"backend":"upstream_search","outcome":"error","reason":"upstream_unconfigured"},{"backend":"ddg_html","outcome":"ok"}])"));
}

}  // namespace
}  // namespace molvek::tools
