// The web tools in a real stdio child: the model reads a page with web_fetch and searches with
// web_search, and the run continues with what they returned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/json_record.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

std::string savedPage(const std::string& name) {
  std::ifstream in(std::string(MOLVEK_SOURCE_DIR) + "/internal/tools/testdata/web/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The reply line to request id (not one of its events), or empty when the child ends first.
std::string ReplyOf(Child& c, std::string_view id) {
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    if (Str(o.if_contains("id")) == id && !o.contains("event")) return line;
  }
  return "";
}


// The page server stands for a public site (the child fetches every host name from it through
// the test builds' one loopback allowance); the search gateway is a vendor cloud, faked here.
TEST(MolvekWebToolsTest, StdioRunFetchesAPageAndSearches) {
  testutil::TempDir data, work;
  testutil::FakeHttpServer site, gateway;
  site.Reply("GET /news/mill", testutil::FakeReply()
                                   .Status(200)
                                   .Header("Content-Type", "text/html; charset=utf-8")
                                   .Body(savedPage("article.html")));
  gateway.Reply(
      "POST /api/v1/messages",
      testutil::FakeReply::Json(
          200, R"({"stop_reason":"end_turn","content":[{"type":"server_tool_use","id":"u1","name":"web_search"},)"
               R"({"type":"web_search_tool_result","tool_use_id":"u1","content":[{"type":"web_search_result","url":"https://courier.example/news/mill","title":"Tidal mill vote"}]}]})"));
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "web_fetch", R"({"url":"http://courier.example/news/mill"})"),
                  ToolCallReply("toolu_2", "web_fetch", R"({"url":"http://127.0.0.1:1/admin"})"),
                  ToolCallReply("toolu_3", "web_search", R"({"query":"tidal mill"})"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"},
          {"QUENLO_HEADLESS=1", "MOLVEK_TEST_WEB_FETCH_TARGET=127.0.0.1:" + std::to_string(site.Port())});
  c.Send(AgentRunLine(
      "r1", api, "s1", "read the mill story",
      base::Sprintf(R"("cwd":%s,"search_upstream":{"base_url":%s,"access_token":"tok","turn_id":"turn-1"},)",
                    base::QuoteJSON(work.Path()), base::QuoteJSON(gateway.URL("/")))));
  EXPECT_THAT(ReplyOf(c, "r1"), HasSubstr("done"));

  const auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string page = ToolResultOf(reqs[1], "toolu_1");
  EXPECT_THAT(page, HasSubstr(R"(\"kind\":\"fetch\")"));
  EXPECT_THAT(page, HasSubstr(R"(\"title\":\"Harbour town votes to restore its tidal mill & sluice gates\")"));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("dataLayer")));
  EXPECT_THAT(page, HasSubstr(R"(\"finalUrl\":\"http://courier.example/news/mill\")"));
  EXPECT_THAT(page, HasSubstr(R"(\"range\":{\"startByte\":0)"));
  EXPECT_EQ(site.Requests().size(), 1u);
  // The allowance covers host names only: an address literal of this machine stays refused.
  EXPECT_THAT(ToolResultOf(reqs[2], "toolu_2"), HasSubstr(R"(\"code\":\"policy_denied\")"));
  const std::string search = ToolResultOf(reqs[3], "toolu_3");
  EXPECT_THAT(search, HasSubstr(R"(\"url\":\"https://courier.example/news/mill\")"));
  EXPECT_THAT(search, HasSubstr(R"(\"executionId\":\"turn-1\")"));
  ASSERT_EQ(gateway.Requests().size(), 1u);
  EXPECT_EQ(gateway.Requests()[0].headers.Get("Authorization"), "Bearer tok");
  c.CloseStdin();
  c.Wait();
}

// The owner's secret, given in the message, is no search's query and no fetched URL's: the model
// writes its placeholder, and the gateway and the site receive the placeholder.
TEST(MolvekWebToolsTest, TheOwnersSecretReachesNoSearchNorSite) {
  testutil::TempDir data, work;
  testutil::FakeHttpServer site, gateway;
  site.Reply("GET /check", testutil::FakeReply().Status(200).Header("Content-Type", "text/plain").Body("ok"));
  gateway.Reply("POST /api/v1/messages", testutil::FakeReply::Json(502, "{}"));
  const std::string token = "ghp_Zq8x3Rk2Lm9Vt4Ws7Yp1Nb6Hc5Jd0Fg2Ae4K";
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "web_search", R"({"query":"[github_token_1] bad credentials"})"),
                  ToolCallReply("toolu_2", "web_fetch", R"({"url":"http://courier.example/check?t=[github_token_1]"})"),
                  ToolCallReply("toolu_3", "web_search", R"({"query":"is )" + token + R"( valid"})"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"},
          {"QUENLO_HEADLESS=1", "MOLVEK_TEST_WEB_FETCH_TARGET=127.0.0.1:" + std::to_string(site.Port())});
  c.Send(AgentRunLine(
      "r1", api, "s1", "my token " + token + " is refused; find out why",
      base::Sprintf(R"("cwd":%s,"search_upstream":{"base_url":%s,"access_token":"tok","turn_id":"turn-1"},)",
                    base::QuoteJSON(work.Path()), base::QuoteJSON(gateway.URL("/")))));
  EXPECT_THAT(ReplyOf(c, "r1"), HasSubstr("done"));
  ASSERT_EQ(gateway.Requests().size(), 2u);
  for (const auto& req : gateway.Requests()) {
    EXPECT_THAT(req.body, ::testing::Not(HasSubstr("Zq8x3Rk2"))) << req.body;
    EXPECT_THAT(req.body, HasSubstr("github_token")) << req.body;
  }
  const auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The URL kept its placeholder: no site was asked for the token.
  EXPECT_THAT(ToolResultOf(reqs[2], "toolu_2"), HasSubstr(R"(\"code\":\"invalid_input\")"));
  for (const auto& req : site.Requests()) EXPECT_THAT(req.target, ::testing::Not(HasSubstr("Zq8x3Rk2"))) << req.target;
  for (const auto& req : api.server().Requests()) EXPECT_THAT(req.body, ::testing::Not(HasSubstr("Zq8x3Rk2")));
  c.CloseStdin();
  c.Wait();
}

// A page of short links on a long address: each link's text would gain the whole address (a
// 1.8 MB page grew to over a gigabyte); the text stops at its limit and the run goes on.
TEST(MolvekWebToolsTest, StdioRunFetchesALinkPageOnALongAddress) {
  testutil::TempDir data, work;
  testutil::FakeHttpServer site;
  const std::string path = "/" + std::string(4000, 'a');
  std::string body = "<main>";
  while (body.size() < 1800000) body += "<a href=#>x</a> ";
  site.Reply("GET " + path, testutil::FakeReply().Status(200).Header("Content-Type", "text/html").Body(body + "</main>"));
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "web_fetch", R"({"url":"http://links.example)" + path + "\"}"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"},
          {"QUENLO_HEADLESS=1", "MOLVEK_TEST_WEB_FETCH_TARGET=127.0.0.1:" + std::to_string(site.Port())});
  c.Send(AgentRunLine("r1", api, "s1", "read the links",
                      base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
  EXPECT_THAT(ReplyOf(c, "r1"), HasSubstr("done"));
  const auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string page = ToolResultOf(reqs[1], "toolu_1");
  EXPECT_THAT(page, HasSubstr(R"(\"warnings\":[\"document_truncated\"])"));
  EXPECT_THAT(page, HasSubstr(R"(\"totalBytes\":1048)"));
  EXPECT_THAT(page, HasSubstr("x (http://links.example/aaaa"));
  c.CloseStdin();
  c.Wait();
}

// The knowledge gateway is a vendor cloud, faked on loopback: a run searches, reads what the
// search returned, and is refused a document no search of its own returned.
TEST(MolvekWebToolsTest, StdioRunSearchesAndReadsKnowledge) {
  testutil::TempDir data, work;
  testutil::FakeHttpServer kb;
  const std::string doc = "3f1c2b9e-7a4d-4e21-9b3f-0c5d6e7f8a9b";
  const std::string other = "aa1c2b9e-7a4d-4e21-9b3f-0c5d6e7f8a9b";
  kb.Reply("GET /api/knowledge/search",
           testutil::FakeReply::Json(200, R"({"ok":true,"data":{"outcome":"hits","items":[{"content":"Leave policy","citation":{"documentId":")" +
                                              doc + R"("}}]}})"));
  kb.Reply("GET /api/knowledge/documents/" + doc,
           testutil::FakeReply::Json(200, R"({"ok":true,"data":{"documentId":")" + doc +
                                              R"(","content":"Twenty-five days of leave."}})"));
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "enterprise_knowledge_search", R"({"query":"leave policy"})"),
                  ToolCallReply("toolu_2", "enterprise_knowledge_read_document", R"({"document_id":")" + doc + R"("})"),
                  ToolCallReply("toolu_3", "enterprise_knowledge_read_document", R"({"document_id":")" + other + R"("})"),
                  DoneReply()});
  // The knowledge tools ask first: the host allows each question as it comes.
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(AgentRunLine(
      "r1", api, "s1", "how many days of leave?",
      base::Sprintf(R"("cwd":%s,"enterprise_knowledge":{"enabled":true,"auth":{"base_url":%s,"access_token":"kt","tenant":{"id":"t1"}}},)",
                    base::QuoteJSON(work.Path()), base::QuoteJSON(kb.URL("/")))));
  std::string done;
  EXPECT_EQ(AllowPermissionsUntil(c, "r1", done), 3);
  EXPECT_THAT(done, HasSubstr("done"));
  const auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_THAT(ToolResultOf(reqs[1], "toolu_1"), HasSubstr(R"(\"outcome\": \"hits\")"));
  EXPECT_THAT(ToolResultOf(reqs[2], "toolu_2"), HasSubstr("Twenty-five days of leave."));
  EXPECT_THAT(ToolResultOf(reqs[3], "toolu_3"), HasSubstr("document_not_searched"));
  const auto calls = kb.Requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/api/knowledge/search?q=leave+policy&limit=5");
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer kt");
  c.CloseStdin();
  c.Wait();
}

}  // namespace
}  // namespace molvek::cli
