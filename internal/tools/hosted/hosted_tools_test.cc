#include "internal/tools/hosted/hosted_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/base/signal.h"
#include "internal/testutil/http_server.h"
#include "internal/tools/hosted/orvy_sandbox_fake.h"

namespace molvek::tools {
namespace {

TEST(ParseHostedToolsTest, Table) {
  const std::string ok = R"("authorization":"Bearer t","request_id":" r1 ")";
  const std::pair<std::string, std::string> failures[] = {
      {"{}", "hosted_tools.gateway_origin is required"},
      {"[1]", "hosted_tools.gateway_origin is required"},
      {R"({"gateway_origin":7})", "hosted_tools.gateway_origin is required"},
      {R"({"gateway_origin":"gw.example"})", "hosted_tools.gateway_origin must be a URL"},
      {R"({"gateway_origin":"::"})", "hosted_tools.gateway_origin must be a URL"},
      // The credential never travels in the clear, nor to another scheme.
      {R"({"gateway_origin":"http://gw.example",)" + ok + "}", "hosted_tools.gateway_origin must use https"},
      {R"({"gateway_origin":"http://10.0.0.1:80",)" + ok + "}", "hosted_tools.gateway_origin must use https"},
      {R"({"gateway_origin":"file:///etc/passwd",)" + ok + "}", "hosted_tools.gateway_origin must use https"},
      {R"({"gateway_origin":"https://gw.example"})", "hosted_tools.authorization is required"},
      {R"({"gateway_origin":"https://gw.example","authorization":" "})", "hosted_tools.authorization is required"},
      {R"({"gateway_origin":"https://gw.example","authorization":"a"})", "hosted_tools.request_id is required"},
  };
  for (const auto& [raw, want] : failures) {
    auto got = ParseHostedTools(raw);
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(got.error().Message(), want) << raw;
  }
  for (std::string_view none : {"", "  ", "null"}) {
    auto got = ParseHostedTools(none);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
  struct Case {
    std::string extra;
    std::string session;
    std::optional<std::uint64_t> deadline;
  };
  const Case cases[] = {
      {"", "r1", std::nullopt},
      {R"(,"session_id":" s ","deadline_ms":1700000000000)", "s", 1700000000000},
      {R"(,"deadline_ms":-1)", "r1", std::nullopt},
      {R"(,"deadline_ms":1e3)", "r1", std::nullopt},
      {R"(,"deadline_ms":"5")", "r1", std::nullopt},
      {R"(,"deadline_ms":18446744073709551616)", "r1", std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::string_view origin : {"https://gw.example", "http://127.0.0.1:9"}) {
      auto got = ParseHostedTools(R"({"gateway_origin":")" + std::string(origin) + "\"," + ok + c.extra + "}");
      ASSERT_TRUE(got && got->has_value()) << c.extra;
      EXPECT_EQ((*got)->GatewayOrigin, origin);
      EXPECT_EQ((*got)->Authorization, "Bearer t");
      EXPECT_EQ((*got)->RequestID, "r1");
      EXPECT_EQ((*got)->SessionID, c.session);
      EXPECT_EQ((*got)->DeadlineMS, c.deadline) << c.extra;
    }
  }
}


using ::testing::HasSubstr;
using testutil::FakeHttpServer;
using testutil::FakeReply;

TEST(HostedToolsTest, DocumentsAndPolicies) {
  EXPECT_EQ(hostedWebFailure("search", "e1", "", "resource_exhausted"),
            R"({"version":1,"kind":"search","executionId":"e1","backend":null,"attempts":[],"warnings":[],"status":"rejected","code":"resource_exhausted","retryable":true})");
  EXPECT_EQ(hostedWebFailure("fetch", "e1", "local_http", "deadline_exceeded"),
            R"({"version":1,"kind":"fetch","executionId":"e1","backend":"local_http","attempts":[],"warnings":[],"status":"rejected","code":"deadline_exceeded","retryable":false})");
  EXPECT_THAT(hostedWebFailure("fetch", "e", "", "timeout"), HasSubstr(R"("status":"error","code":"timeout","retryable":true)"));

  const std::pair<std::string, bool> urls[] = {
      {R"({"url":"https://example.com:443/a"})", false},
      {R"({"url":"https://example.com:8443/a"})", true},
      {R"({"url":"http://[::1]/"})", true},
      {R"({"url":"http://[::ffff:127.0.0.1]:80/"})", true},
      {R"({"url":"gopher://example.com:70/"})", true},
      {R"({"URL":" \thttps://example.com:84\t43/ "})", true},
      {R"({"url":" http://example.com:80/ "})", false},
      {R"({"cursor":"c1"})", false},
      {R"({"url":7})", false},
      {"[1]", false},
  };
  for (const auto& [input, denied] : urls) EXPECT_EQ(hostedFetchURLDenied(input), denied) << input;

  const std::pair<std::string, std::string> orders[] = {
      {"not json", "not json"},
      {"[1]", "[1]"},
      {R"({"status":"ok","results":[{"snippet":null,"url":"u","x":1,"title":"t"}],"backend":"ddg_html","kind":"search","query":"q","version":1.0,"extra":2})",
       R"({"version":1,"kind":"search","executionId":null,"backend":"ddg_html","attempts":[],"warnings":null,"query":"q","results":[{"title":"t","url":"u","snippet":""}],"answer":null,"truncated":null,"status":"ok"})"},
      {R"({"backend":"upstream_search","results":[{"snippet":null},3],"attempts":[{"reason":"r","backend":"b","x":1},"y"]})",
       R"({"version":null,"kind":null,"executionId":null,"backend":"upstream_search","attempts":[{"backend":"b","reason":"r"},{}],"warnings":null,"query":null,"results":[{"snippet":null},{}],"answer":null,"truncated":null,"status":null})"},
      {R"({"code":"timeout","query":"q","results":[],"status":"error","warnings":[]})",
       R"({"version":null,"kind":null,"executionId":null,"backend":null,"attempts":[],"warnings":[],"status":"error","code":"timeout","retryable":null})"},
  };
  for (const auto& [in, want] : orders) EXPECT_EQ(hostedOrderSearch(in), want) << in;
  EXPECT_EQ(hostedWebKind(R"({"Status":"empty"})"), "success");
  EXPECT_EQ(hostedWebKind(R"({"status":"error"})"), "tool_failure");
  EXPECT_EQ(hostedWebKind("[1]"), "tool_failure");

  EXPECT_TRUE(hostedIsUUID("3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2B"));
  EXPECT_FALSE(hostedIsUUID("3f2b7a8e-0c1d-6e5f-9a6b-7c8d9e0f1a2b"));
  EXPECT_FALSE(hostedIsUUID("3f2b7a8e-0c1d-4e5f-ca6b-7c8d9e0f1a2b"));
  EXPECT_EQ(hostedJSInteger("2.0"), 2.0);
  EXPECT_FALSE(hostedJSInteger("2.5"));
  EXPECT_FALSE(hostedJSInteger("9007199254740992"));
  EXPECT_EQ(hostedInputLen(R"({ "b" : 1, "a" : "x" })"), std::string(R"({"a":"x","b":1})").size());
  EXPECT_EQ(hostedInputLen("{bad"), 4u);
}

ToolResult call(Tool& tool, std::string id, std::string input, const base::Context& ctx = base::Background()) {
  return tool.Execute(ctx, {.ID = std::move(id), .Name = tool.Spec().Name, .Input = base::RawJSON(std::move(input))}).result;
}

HostedToolsConfig gatewayConfig(const FakeHttpServer& srv) {
  return {.GatewayOrigin = srv.BaseURL() + "/ignored?x=1", .Authorization = "Bearer run-token", .RequestID = "req-1",
          .SessionID = "req-1"};
}

TEST(HostedToolsTest, ToolSetAndDispatch) {
  FakeHttpServer srv;
  HostedToolsConfig cfg = gatewayConfig(srv);
  cfg.DeadlineMS = 5000;
  auto tools = NewHostedTools(lookupAll(), "run-key", cfg, {.nowMS = [] { return std::uint64_t{4999}; }});
  ASSERT_EQ(tools.size(), 4u);
  const char* names[] = {"web_search", "web_fetch", "enterprise_knowledge_search", "enterprise_knowledge_read_document"};
  for (int i = 0; i < 4; ++i) {
    const ToolSpec s = tools[i]->Spec();
    EXPECT_EQ(s.Name, names[i]);
    EXPECT_EQ(s.SideEffect, "unknown");
    EXPECT_EQ(s.Deferred, i >= 2);
    EXPECT_EQ(s.Tags.empty(), i < 2);
  }
  EXPECT_EQ(tools[3]->Spec().Tags.back(), "文档");
  Tool& fetch = *tools[1];
  EXPECT_EQ(AsText(call(fetch, "nobody", "{}")), "missing host dispatch identity");
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(AsText(call(*tools[2], "c", R"({"query":"q"})", done)), "Execution cancelled before dispatch");
  // The compact, key-sorted input counts: 8192 bytes pass the size check (and meet the port
  // policy), 8193 do not, white space aside.
  const std::string pad(8192 - std::string(R"({"url":"https://a:1/"})").size(), 'p');
  const std::string at_limit = R"({"url":"https://a:1/)" + pad + R"("})";
  ASSERT_EQ(at_limit.size(), 8192u);
  EXPECT_THAT(AsText(call(fetch, "c", " " + at_limit)), HasSubstr(R"("code":"policy_denied")"));
  EXPECT_EQ(AsText(call(fetch, "c", R"({"url":"https://a:1/)" + pad + R"(p"})")), R"({"error":"input_too_large"})");
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  EXPECT_EQ(AsText(call(fetch, "c", deep)), R"({"error":"input_too_large"})");
  EXPECT_THAT(AsText(call(*tools[2], "c", deep)), HasSubstr("invalid_query"));
  EXPECT_THAT(AsText(call(*tools[3], "c", deep)), HasSubstr("invalid_document_id"));

  // A deadline equal to the current millisecond refuses at admission.
  auto late = NewHostedTools(lookupAll(), "k", cfg, {.nowMS = [] { return std::uint64_t{5000}; }});
  ToolResult refused = call(*late[0], "c", R"({"query":"q"})");
  EXPECT_EQ(AsText(refused), hostedWebFailure("search", "exec-c", "", "deadline_exceeded"));
  EXPECT_EQ(refused.Outcome.Kind, "tool_failure");
}

TEST(HostedToolsTest, TwoWebCallsAtATimeAndTheDeadline) {
  FakeHttpServer srv;
  base::Signal release;
  srv.Reply("GET /slow", FakeReply::Text(200, "").Header("Content-Type", "text/plain").Stall(release));
  srv.Reply("GET /page", FakeReply::Text(200, "hello page").Header("Content-Type", "text/plain"));
  const std::string target = "127.0.0.1:" + std::to_string(srv.Port());
  auto tools = NewHostedTools(lookupAll(), "run-key", gatewayConfig(srv), {.testTarget = target});
  Tool& fetch = *tools[1];
  const std::string slow = R"({"url":"http://slow.example/slow"})";
  auto first = std::async(std::launch::async, [&] { return call(fetch, "f1", slow); });
  auto second = std::async(std::launch::async, [&] { return call(fetch, "f2", slow); });
  ASSERT_EQ(srv.WaitForRequests(2).size(), 2u);
  ToolResult third = call(*tools[0], "s3", R"({"query":"q"})");
  EXPECT_EQ(AsText(third), hostedWebFailure("search", "exec-s3", "", "resource_exhausted"));
  release.Close();
  first.get();
  second.get();
  ToolResult page = call(fetch, "f4", R"({"url":"http://page.example/page"})");
  EXPECT_EQ(page.Outcome.Kind, "success") << AsText(page);
  EXPECT_THAT(AsText(page), HasSubstr("hello page"));
  EXPECT_THAT(AsText(page), HasSubstr(R"("executionId":"exec-f4")"));

  // The run's deadline ends a body that is still waiting, and the caller's end interrupts it.
  base::Signal never;
  srv.Reply("GET /stuck", FakeReply::Text(200, "").Stall(never));
  HostedToolsConfig cfg = gatewayConfig(srv);
  const std::uint64_t now = hostedNowMS();
  cfg.DeadlineMS = now + 200;
  auto timed = NewHostedTools(lookupAll(), "run-key", cfg, {.nowMS = [now] { return now; }, .testTarget = target});
  EXPECT_EQ(AsText(call(*timed[1], "f5", R"({"url":"http://stuck.example/stuck"})")),
            hostedWebFailure("fetch", "exec-f5", "local_http", "deadline_exceeded"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return call(fetch, "f6", R"({"url":"http://stuck.example/stuck"})", ctx);
  });
  srv.WaitForRequests(5);
  cancel();
  ToolResult interrupted = pending.get();
  EXPECT_EQ(AsText(interrupted), "host tool interrupted; effects unknown");
  EXPECT_EQ(interrupted.Outcome.Kind, "unknown");
  never.Close();
}

std::string envelope(std::string data) { return R"({"ok":true,"data":)" + data + "}"; }

TEST(HostedToolsTest, KnowledgeSearchBudgetAndReads) {
  FakeHttpServer srv;
  const std::string id = "3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b";
  const std::string ref = "aaaaaaaa-0c1d-4e5f-9a6b-7c8d9e0f1a2b";
  const std::string hits = envelope(R"({"outcome":"hits","items":[{"citation":{"documentId":")" + id +
                                    R"("}},{"citation":{"sourceMetadata":{"documentRef":" )" + ref + R"( "}}}],"extra":1})");
  const std::string no_hits = envelope(R"({"outcome":"no_hits","items":[]})");
  srv.ReplySequence("GET /api/knowledge/search",
                    {FakeReply::Json(200, hits), FakeReply::Json(503, "{}"), FakeReply::Json(200, no_hits)});
  srv.ReplySequence("GET /api/knowledge/documents/{id}",
                    {FakeReply::Json(200, envelope(R"({"title":"T","documentId":")" + id + R"(","content":"body"})")),
                     FakeReply::Json(200, envelope(R"({"documentId":")" + ref + R"(","title":null,"content":"x"})")),
                     FakeReply::Json(404, "{}")});
  auto tools = NewHostedTools(lookupAll(), "k", gatewayConfig(srv));
  Tool& search = *tools[2];
  Tool& read = *tools[3];
  auto text = [](const ToolResult& r) {
    EXPECT_EQ(r.Outcome.Kind, "success");
    return AsText(r);
  };
  const std::string prefix = R"({"kind":"trusted_enterprise_knowledge_search_result",)";
  EXPECT_EQ(text(call(search, "a", R"({"query":"  "})")),
            prefix + R"("query":"","outcome":"invalid_query","retryable":true,"terminal":false,"attempt":0,"maxAttempts":3,"items":[]})");
  for (std::string bad : {R"({"query":"q","limit":-1})", R"({"query":"q","limit":2.5})", R"({"query":"q","limit":null})",
                          R"({"query":"q","other":1})", "[]"}) {
    EXPECT_THAT(text(call(search, "a", bad)), HasSubstr(R"("outcome":"invalid_query")")) << bad;
  }
  EXPECT_EQ(text(call(read, "r", R"({"document_id":")" + id + R"("})")),
            R"({"kind":"trusted_enterprise_knowledge_document","outcome":"document_not_searched","documentId":")" + id + R"("})");

  EXPECT_EQ(text(call(search, "s1", R"({"query":"a b&c","limit":3.0})")),
            R"({"outcome":"hits","items":[{"citation":{"documentId":")" + id +
                R"("}},{"citation":{"sourceMetadata":{"documentRef":" )" + ref +
                R"( "}}}],"extra":1,"kind":"trusted_enterprise_knowledge_search_result","query":"a b&c","retryable":false,"terminal":false,"attempt":1,"maxAttempts":3})");
  EXPECT_EQ(text(call(search, "s2", R"({"query":"q","limit":50})")),
            R"({"status":503,"kind":"trusted_enterprise_knowledge_search_result","query":"q","outcome":"request_failed","retryable":true,"terminal":false,"attempt":2,"maxAttempts":3,"items":[]})");
  EXPECT_THAT(text(call(search, "s3", R"({"query":"q","limit":0})")),
              HasSubstr(R"("outcome":"no_hits","items":[],"kind":"trusted_enterprise_knowledge_search_result","query":"q","retryable":false,"terminal":true,"attempt":3)"));
  EXPECT_THAT(text(call(search, "s4", R"({"query":"q"})")),
              HasSubstr(R"("outcome":"retry_budget_exhausted","retryable":false,"terminal":true,"attempt":3)"));
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/knowledge/search?q=a+b%26c&limit=3");
  EXPECT_EQ(reqs[1].target, "/api/knowledge/search?q=q&limit=10");
  EXPECT_EQ(reqs[2].target, "/api/knowledge/search?q=q&limit=1");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer run-token");
  EXPECT_EQ(reqs[0].headers.Get("X-Client-Request-Id"), "req-1");
  EXPECT_EQ(reqs[0].headers.Get("X-Molvek-Feature"), "enterprise_knowledge");

  EXPECT_EQ(text(call(read, "r1", R"({"document_id":" )" + id + R"( "})")),
            R"({"title":"T","documentId":")" + id + R"(","content":"body","kind":"trusted_enterprise_knowledge_document","outcome":"success"})");
  EXPECT_THAT(text(call(read, "r2", R"({"document_id":")" + ref + R"("})")), HasSubstr(R"("outcome":"invalid_response")"));
  EXPECT_THAT(text(call(read, "r3", R"({"document_id":")" + id + R"("})")),
              HasSubstr(R"("outcome":"document_not_found","documentId":")" + id + R"(","status":404})"));
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THAT(text(call(read, "r4", R"({"document_id":")" + upper + R"("})")), HasSubstr("document_not_searched"));
  EXPECT_THAT(text(call(read, "r5", R"({"document_id":")" + id + R"(","x":1})")), HasSubstr("invalid_document_id"));
}

TEST(HostedToolsTest, HostileGatewayAnswers) {
  FakeHttpServer srv;
  base::Signal release;
  const std::string id = "3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b";
  struct row {
    FakeReply reply;
    std::string outcome;
  } rows[] = {
      {FakeReply::Json(200, envelope(R"({"outcome":"hits","items":[],"pad":")" + std::string(2097152, 'x') + "\"}")),
       R"("outcome":"response_too_large","retryable":false,"terminal":true)"},
      {FakeReply::Text(302, "").Header("Location", "http://127.0.0.1:1/"), R"({"status":302,)"},
      {FakeReply::Json(200, R"({"ok":"true","data":{}})"), R"("outcome":"invalid_response")"},
      {FakeReply::Json(200, "\xff\xfe"), R"("outcome":"invalid_response")"},
      {FakeReply::Json(200, envelope(R"({"outcome":"hits","items":[{"citation":{"documentId":5}}]})")),
       R"("outcome":"invalid_response")"},
  };
  for (row& r : rows) {
    srv.Reply("GET /api/knowledge/search", r.reply);
    auto tools = NewHostedTools(lookupAll(), "k", gatewayConfig(srv));
    const std::string got = AsText(call(*tools[2], "s", R"({"query":"q"})"));
    EXPECT_THAT(got, HasSubstr(r.outcome));
    EXPECT_THAT(got, ::testing::Not(HasSubstr("run-token")));
  }
  // A caller that goes away during the request gets its answer at once; the body left behind
  // changes nothing: the ids of its late answer are not readable.
  srv.Reply("GET /api/knowledge/search",
            FakeReply::Json(200, envelope(R"({"outcome":"hits","items":[{"citation":{"documentId":")" + id + R"("}}]})"))
                .Pause(release));
  auto tools = NewHostedTools(lookupAll(), "k", gatewayConfig(srv));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const std::size_t before = srv.Requests().size();
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return call(*tools[2], "s", R"({"query":"q"})", ctx); });
  srv.WaitForRequests(before + 1);
  cancel();
  ToolResult interrupted = pending.get();
  EXPECT_EQ(AsText(interrupted), "host tool interrupted; effects unknown");
  EXPECT_EQ(interrupted.Outcome.Kind, "unknown");
  release.Close();
  // A gateway that does not answer in time: the host failure, and the attempt stays used.
  base::Signal never;
  srv.Reply("GET /api/knowledge/search", FakeReply::Json(200, "").Stall(never));
  auto slow = NewHostedTools(lookupAll(), "k", gatewayConfig(srv), {.gatewayTimeout = std::chrono::milliseconds(100)});
  ToolResult failed = call(*slow[2], "t1", R"({"query":"q"})");
  EXPECT_EQ(AsText(failed), "Host tool execution failed; effects may be unknown");
  EXPECT_EQ(failed.Outcome.Kind, "tool_failure");
  EXPECT_TRUE(failed.HostFailure);
  EXPECT_THAT(AsText(call(*slow[2], "t2", R"({"query":"q"})")), HasSubstr("Host tool execution failed"));
  EXPECT_THAT(AsText(call(*slow[2], "t3", R"({"query":"  "})")), HasSubstr(R"("attempt":2)"));
  never.Close();
  tools.resize(2);  // dropping the knowledge tools waits for nothing the caller needs
  auto fresh = call(*NewHostedTools(lookupAll(), "k", gatewayConfig(srv))[3], "r", R"({"document_id":")" + id + R"("})");
  EXPECT_THAT(AsText(fresh), HasSubstr("document_not_searched"));
}

}  // namespace
}  // namespace molvek::tools
