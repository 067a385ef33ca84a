/*
 * Drives the two knowledge tools against a loopback gateway and checks the text they return, the
 * outcome kind and the requests that reach the gateway. The fixture empties the shared run table
 * around each test, since attempts and found documents live there and outlast the tool objects.
 * Calls go through one helper that notes the outcome kind and returns the text, which a second
 * helper can cut down to a few keys. Searches and reads under one run key depend on their order,
 * so a check that needs a fresh budget takes a key of its own.
 */
#include "internal/tools/knowledge/enterprise_knowledge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/http_server.h"

namespace molvek::tools {
namespace {

using testutil::FakeHttpServer;
using testutil::FakeReply;

// The two ids differ in the digit that opens the third group, 4 here and 1 in kRef. Reads accept
// both forms, while ReadOnlyWhatASearchReturned has the same text with a 6 there refused.
constexpr std::string_view kDoc = "3f1c2b9e-7a4d-4e21-9b3f-0c5d6e7f8a9b";
constexpr std::string_view kRef = "aa1c2b9e-7a4d-1e21-8b3f-0c5d6e7f8a9b";

ToolCall Call(std::string input) { return ToolCall{.ID = "c", .Input = base::RawJSON(std::move(input))}; }

// One item names two documents: kDoc as the citation's documentId and kRef as its documentRef. The
// blanks around kRef must survive in the rendered text, yet the id without them must become
// readable.
std::string Hits(std::string_view outcome = "hits") {
  return R"({"ok":true,"data":{"outcome":")" + std::string(outcome) +
         R"(","items":[{"content":"Holiday policy","citation":{"documentId":")" + std::string(kDoc) +
         R"(","sourceMetadata":{"documentRef":" )" + std::string(kRef) + R"( "},"title":"HR"}}],"spaces":2}})";
}

// The knowledge gateway is a vendor cloud: a loopback fake here.
class KnowledgeTest : public ::testing::Test {
 protected:
  KnowledgeTest() { resetEKRunsForTesting(); }
  // The reset also drops a test's clock. RunKeysAndTheirTable installs one that refers to a local
  // variable, which is gone once the test body ends.
  ~KnowledgeTest() override { resetEKRunsForTesting(); }

  // The tenant is needed because the bearer token counts only with one. The blanks around the
  // token check that it is trimmed before it is sent.
  EnterpriseKnowledgeAuth Auth(std::string base = "") const {
    EnterpriseKnowledgeAuth a{.BaseURL = base.empty() ? gw_.URL("/") : base, .AccessToken = " tok "};
    a.Tenant = EnterpriseKnowledgeTenant{.ID = "t1"};
    a.Attribution.TurnID = "turn-1";
    return a;
  }
  // Runs either tool, reads included. Each call overwrites kind_, so a test must look at it before
  // the next call.
  std::string Search(Tool& tool, std::string input) {
    ToolResult r = tool.Execute(base::Background(), Call(std::move(input))).result;
    kind_ = r.Outcome.Kind;
    return AsText(r);
  }
  // An absent key is left out rather than reported, so an expected text without "status" also
  // checks that the result has none. Text that is not an object comes back whole, to show up in
  // the failed comparison.
  static std::string Fields(std::string_view doc, std::initializer_list<std::string_view> keys) {
    auto v = DecodeJSONValue(doc);
    if (!v || !v->IsMap()) return "not an object: " + std::string(doc);
    JSONMap out;
    for (std::string_view k : keys) {
      if (auto it = v->AsMap()->find(k); it != v->AsMap()->end()) out.emplace(std::string(k), it->second);
    }
    return LegacyJSON(out);
  }

  FakeHttpServer gw_;
  std::string kind_;
};

TEST_F(KnowledgeTest, SearchRequestBudgetAndRendering) {
  // An outcome of no_hits leaves the key open for another search, so this one reply can serve all
  // three attempts.
  gw_.Reply("GET /api/knowledge/search", FakeReply::Json(200, Hits("no_hits")));
  auto auth = Auth();
  auth.SpaceID = " sp&1 ";
  EnterpriseKnowledgeSearchTool tool(auth, "s1:turn-1");
  // The blanks around the query are gone from the echoed text as well as from the request. The
  // outcome is the gateway's own, even though the reply carries an item.
  EXPECT_EQ(Search(tool, R"({"query":"  holiday & leave ","limit":0})"),
            "{\n  \"attempt\": 1,\n  \"items\": [\n    {\n      \"citation\": {\n        \"documentId\": \"" +
                std::string(kDoc) + "\",\n        \"sourceMetadata\": {\n          \"documentRef\": \" " +
                std::string(kRef) +
                " \"\n        },\n        \"title\": \"HR\"\n      },\n      \"content\": \"Holiday policy\"\n    }\n  ],\n"
                "  \"kind\": \"trusted_enterprise_knowledge_search_result\",\n  \"maxAttempts\": 3,\n  \"outcome\": \"no_hits\",\n"
                "  \"query\": \"holiday & leave\",\n  \"retryable\": true,\n  \"source\": \"enterprise_knowledge\",\n"
                "  \"spaces\": 2,\n  \"terminal\": false\n}");
  EXPECT_EQ(kind_, "success");
  auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A limit of 0 is raised to 1, and 25 is lowered to 10 further down. The space id loses its
  // blanks before its ampersand is encoded.
  EXPECT_EQ(reqs[0].target, "/api/knowledge/search?q=holiday+%26+leave&limit=1&space_id=sp%261");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].headers.Get("X-Molvek-Feature"), "enterprise_knowledge");
  EXPECT_EQ(reqs[0].headers.Get("X-Molvek-Turn-Id"), "turn-1");

  EXPECT_EQ(Fields(Search(tool, R"({"query":"b","limit":25})"), {"attempt", "retryable", "terminal"}),
            R"({"attempt":2,"retryable":true,"terminal":false})");
  EXPECT_THAT(gw_.Requests().back().target, ::testing::HasSubstr("&limit=10"));
  // The third no_hits ends the key's searching; the fourth search makes no request.
  EXPECT_EQ(Fields(Search(tool, R"({"query":"c"})"), {"attempt", "outcome", "retryable", "terminal"}),
            R"({"attempt":3,"outcome":"no_hits","retryable":false,"terminal":true})");
  // The refused search still reports attempt 3, so the count does not run past kEKMaxAttempts.
  EXPECT_EQ(Fields(Search(tool, R"({"query":"d"})"), {"attempt", "outcome", "retryable", "terminal"}),
            R"({"attempt":3,"outcome":"retry_budget_exhausted","retryable":false,"terminal":true})");
  EXPECT_EQ(kind_, "tool_failure");
  EXPECT_EQ(gw_.Requests().size(), 3u);
}

TEST_F(KnowledgeTest, InputsAndCredentials) {
  EnterpriseKnowledgeSearchTool tool(Auth(), "k");
  // Refused in turn: a limit written as a fraction, a limit as a string, a blank query, an unknown
  // member, an array, and a missing query. Attempt stays 0 throughout, so bad input costs none of
  // the budget.
  for (std::string bad : {R"({"query":"x","limit":5.0})", R"({"query":"x","limit":"5"})", R"({"query":"  "})",
                          R"({"query":"x","space":"a"})", R"([1])", R"({"limit":1})"}) {
    EXPECT_EQ(Fields(Search(tool, bad), {"attempt", "outcome", "query", "retryable", "terminal"}),
              R"({"attempt":0,"outcome":"invalid_query","query":"","retryable":true,"terminal":false})")
        << bad;
  }
  // A token without a tenant is treated like no credentials at all, and repeating the search
  // cannot help, hence terminal.
  EnterpriseKnowledgeAuth no_tenant = Auth();
  no_tenant.Tenant.reset();
  for (auto auth : {std::optional<EnterpriseKnowledgeAuth>(), std::optional(no_tenant)}) {
    EnterpriseKnowledgeSearchTool t(auth, "k");
    EXPECT_EQ(Fields(Search(t, R"({"query":"x"})"), {"outcome", "retryable", "terminal"}),
              R"({"outcome":"unauthenticated","retryable":false,"terminal":true})");
  }
  // An explicit value needs no tenant. It is trimmed but gets no "Bearer" in front.
  EnterpriseKnowledgeAuth explicit_header = no_tenant;
  explicit_header.Authorization = " Token abc ";
  EXPECT_EQ(authorizationValue(explicit_header), "Token abc");
  // Bad input and missing credentials are both settled before the gateway is contacted.
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(KnowledgeTest, FailuresAndTerminalOutcomes) {
  // Each case searches twice under one key. After a 503 the second search asks again, so two
  // requests are counted; after a terminal outcome it is answered from the run's state, which
  // keeps the outcome but no status. The invalid replies are an ok of false, a byte that is not
  // UTF-8, and an item whose content is null. The last body is one byte over 2 MiB.
  struct Case {
    FakeReply reply;
    std::string first;   // outcome, retryable, terminal, status of the first search
    std::string second;  // of the next search
    std::size_t requests;
  } cases[] = {
      {FakeReply::Json(503, "{}"), R"({"outcome":"request_failed","retryable":true,"status":503,"terminal":false})",
       R"({"outcome":"request_failed","retryable":true,"status":503,"terminal":false})", 2},
      {FakeReply::Json(401, "{}"), R"({"outcome":"request_failed","retryable":false,"status":401,"terminal":true})",
       R"({"outcome":"request_failed","retryable":false,"terminal":true})", 1},
      {FakeReply::Json(302, "").Header("Location", "https://elsewhere.example/"),
       R"({"outcome":"request_failed","retryable":false,"status":302,"terminal":true})",
       R"({"outcome":"request_failed","retryable":false,"terminal":true})", 1},
      {FakeReply::Json(200, R"({"ok":false,"data":{}})"),
       R"({"outcome":"invalid_response","retryable":false,"terminal":true})",
       R"({"outcome":"invalid_response","retryable":false,"terminal":true})", 1},
      {FakeReply::Json(200, "{\"ok\":true,\"data\":{\"outcome\":\"hits\",\"items\":[],\"x\":\"\xff\"}}"),
       R"({"outcome":"invalid_response","retryable":false,"terminal":true})",
       R"({"outcome":"invalid_response","retryable":false,"terminal":true})", 1},
      {FakeReply::Json(200, R"({"ok":true,"data":{"outcome":"hits","items":[{"citation":{},"content":null}]}})"),
       R"({"outcome":"invalid_response","retryable":false,"terminal":true})",
       R"({"outcome":"invalid_response","retryable":false,"terminal":true})", 1},
      {FakeReply::Json(200, R"({"ok":true,"data":{"outcome":"no_authorized_spaces","items":[]}})"),
       R"({"outcome":"no_authorized_spaces","retryable":false,"terminal":true})",
       R"({"outcome":"no_authorized_spaces","retryable":false,"terminal":true})", 1},
      {FakeReply::Text(200, std::string(2097153, ' ')),
       R"({"outcome":"response_too_large","retryable":false,"terminal":true})",
       R"({"outcome":"response_too_large","retryable":false,"terminal":true})", 1},
  };
  int n = 0;
  for (Case& c : cases) {
    gw_.Reply("GET /api/knowledge/search", c.reply);
    // The fake keeps the requests of earlier cases, so only the difference belongs to this one.
    const std::size_t before = gw_.Requests().size();
    // With a shared key, the first terminal outcome would answer every case after it.
    EnterpriseKnowledgeSearchTool tool(Auth(), "key-" + std::to_string(n++));
    EXPECT_EQ(Fields(Search(tool, R"({"query":"x"})"), {"outcome", "retryable", "status", "terminal"}), c.first);
    EXPECT_EQ(Fields(Search(tool, R"({"query":"x"})"), {"outcome", "retryable", "status", "terminal"}), c.second);
    EXPECT_EQ(gw_.Requests().size() - before, c.requests) << c.first;
  }
}

TEST_F(KnowledgeTest, ReadOnlyWhatASearchReturned) {
  gw_.Reply("GET /api/knowledge/search", FakeReply::Json(200, Hits()));
  gw_.Reply("GET /api/knowledge/documents/" + std::string(kDoc),
            FakeReply::Json(200, R"({"ok":true,"data":{"documentId":")" + std::string(kDoc) +
                                     R"(","title":"HR","content":"<b>Days</b> & more","extra":1}})"));
  // The reply names another document than the one asked for, which the read must refuse.
  gw_.Reply("GET /api/knowledge/documents/" + std::string(kRef),
            FakeReply::Json(200, R"({"ok":true,"data":{"documentId":"other","content":"x"}})"));
  // The equal run key is the only link between the two tools; the read finds the search's ids
  // through it.
  EnterpriseKnowledgeSearchTool search(Auth(), "s:t");
  EnterpriseKnowledgeReadDocumentTool read(Auth(), "s:t");
  auto doc = [&](std::string id) { return Search(read, R"({"document_id":")" + id + R"("})"); };

  EXPECT_EQ(Fields(doc(std::string(kDoc)), {"documentId", "outcome"}),
            R"({"documentId":")" + std::string(kDoc) + R"(","outcome":"document_not_searched"})");
  EXPECT_EQ(gw_.Requests().size(), 0u);
  Search(search, R"({"query":"holiday"})");
  // The blanks around the id are trimmed before it is looked up. Members the tool does not know,
  // such as extra, are passed on, and the markup in the content is not escaped.
  EXPECT_EQ(doc(" " + std::string(kDoc) + " "),
            "{\n  \"content\": \"<b>Days</b> & more\",\n  \"documentId\": \"" + std::string(kDoc) +
                "\",\n  \"extra\": 1,\n  \"kind\": \"trusted_enterprise_knowledge_document\",\n  \"outcome\": "
                "\"success\",\n  \"source\": \"enterprise_knowledge\",\n  \"title\": \"HR\"\n}");
  EXPECT_EQ(kind_, "success");
  // Found only as a citation's documentRef: readable, but the gateway answers another id.
  EXPECT_EQ(Fields(doc(std::string(kRef)), {"outcome"}), R"({"outcome":"invalid_response"})");
  // The upper-case id is well formed, so it passes the syntax check and fails only the lookup,
  // which compares case.
  std::string upper(kDoc);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Fields(doc(upper), {"outcome"}), R"({"outcome":"document_not_searched"})");
  // No status or document id is rendered for these, unlike for an id that is well formed but was
  // not searched.
  for (std::string bad : {R"({"document_id":"not-a-uuid"})", R"({"document_id":"3f1c2b9e-7a4d-6e21-9b3f-0c5d6e7f8a9b"})",
                          R"({"document_id":"x","offset":1})"}) {
    ToolResult r = read.Execute(base::Background(), Call(bad)).result;
    EXPECT_EQ(AsText(r),
              "{\n  \"kind\": \"trusted_enterprise_knowledge_document\",\n  \"outcome\": \"invalid_document_id\",\n"
              "  \"source\": \"enterprise_knowledge\"\n}")
        << bad;
  }
  // The document was read a moment ago, yet the new reply shows: a read asks the gateway each
  // time.
  gw_.Reply("GET /api/knowledge/documents/" + std::string(kDoc), FakeReply::Json(404, "{}"));
  EXPECT_EQ(Fields(doc(std::string(kDoc)), {"outcome", "status"}), R"({"outcome":"document_not_found","status":404})");
  // Reading spends no search attempt.
  EXPECT_EQ(Fields(Search(search, R"({"query":"x"})"), {"attempt"}), R"({"attempt":2})");
}

TEST_F(KnowledgeTest, GatewayAddresses) {
  // Blanks and a final slash are dropped and a path prefix is kept, so the joined address has a
  // single slash before "api".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" https://kb.example/prefix/ ", "https://kb.example/prefix/api/knowledge/search"},
      {"https://kb.example", "https://kb.example/api/knowledge/search"},
      {"kb.example", std::nullopt},
      {"  ", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(gatewayURL(base, "/api/knowledge/search"), want) << base;
  // A blank becomes a plus sign, the asterisk stays, the tilde is escaped, and é is written as its
  // two UTF-8 bytes.
  EXPECT_EQ(formURLEncode("a b&*~é"), "a+b%26*%7E%C3%A9");

  gw_.Reply("GET /kb/api/knowledge/search", FakeReply::Json(200, Hits()));
  EnterpriseKnowledgeSearchTool with_query(Auth(gw_.URL("/kb")), "q");
  EXPECT_EQ(Fields(Search(with_query, R"({"query":"x"})"), {"outcome"}), R"({"outcome":"hits"})");
  // Without a limit in the input, 5 is sent.
  EXPECT_EQ(gw_.Requests().back().target, "/kb/api/knowledge/search?q=x&limit=5");
  // Neither a schemeless base nor plain http to another machine gets the token.
  for (std::string base : {"kb.example", "http://kb.example"}) {
    // The base is part of the key because the first failure is terminal and would otherwise answer
    // for the second base too.
    EnterpriseKnowledgeSearchTool t(Auth(base), "u-" + base);
    EXPECT_EQ(Fields(Search(t, R"({"query":"x"})"), {"outcome", "terminal"}),
              R"({"outcome":"request_failed","terminal":true})");
  }
}

TEST_F(KnowledgeTest, RunKeysAndTheirTable) {
  gw_.Reply("GET /api/knowledge/search", FakeReply::Json(200, Hits("no_hits")));
  // Runs without a session and turn do not share a budget.
  for (int run = 0; run < 2; ++run) {
    // Each call without a session key must give a new one. With a shared key the second round
    // would start at a spent budget instead of at attempt 1.
    const std::string key = EnterpriseKnowledgeRunKey(std::nullopt);
    auto tool = NewEnterpriseKnowledgeSearchTool(Auth(), key);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(Fields(Search(*tool, R"({"query":"x"})"), {"attempt"}), R"({"attempt":)" + std::to_string(i) + "}");
    }
  }
  EXPECT_NE(EnterpriseKnowledgeRunKey(std::nullopt), EnterpriseKnowledgeRunKey(std::string("  ")));
  EXPECT_EQ(EnterpriseKnowledgeRunKey(std::string("s:t")), "s:t");

  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock reads the variable by reference, so moving it forward later needs no second reset.
  resetEKRunsForTesting([&] { return now; });
  withEKRun("old", [](ekRunState& s) { s.attempts = 3; });
  // Adds 511 keys to "old", which makes 512. The steps of 1 ms leave "old" the least recently
  // touched while no entry comes near 30 minutes.
  for (std::size_t i = 1; i < kEKMaxRuns; ++i) {
    now += std::chrono::milliseconds(1);
    withEKRun("k" + std::to_string(i), [](ekRunState&) {});
  }
  EXPECT_EQ(ekRunCount(), kEKMaxRuns);
  // Full: the oldest goes when none is idle.
  withEKRun("new", [](ekRunState&) {});
  EXPECT_EQ(ekRunCount(), kEKMaxRuns);
  int attempts = -1;
  // Zero attempts instead of 3 show that "old" was the one dropped. Asking for it creates it again
  // and pushes out another entry.
  withEKRun("old", [&](ekRunState& s) { attempts = s.attempts; });
  EXPECT_EQ(attempts, 0);
  // Idle for 30 minutes: fresh state, and a full table drops every idle entry.
  withEKRun("new", [](ekRunState& s) { s.attempts = 2; });
  // Exactly 30 minutes already counts as idle.
  now += kEKRunIdle;
  withEKRun("new", [&](ekRunState& s) { attempts = s.attempts; });
  EXPECT_EQ(attempts, 0);
  // The table is still full and only "new" was touched since the clock moved. Adding "fill"
  // therefore drops the other 511 and leaves two entries, and "x" makes three.
  withEKRun("fill", [](ekRunState&) {});
  withEKRun("x", [](ekRunState&) {});
  EXPECT_EQ(ekRunCount(), 3u);
}

}  // namespace
}  // namespace molvek::tools
