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

// The tool result the model was given for a call, as it travelled in the next model request.
std::string toolResultOf(const testutil::CapturedRequest& req, std::string_view tool_use_id) {
  auto body = Obj(req.body);
  for (const auto& m : body.at("messages").as_array()) {
    const auto& content = m.at("content");
    if (!content.is_array()) continue;
    for (const auto& block : content.as_array()) {
      const auto& b = block.as_object();
      if (Str(b.if_contains("type")) == "tool_result" && Str(b.if_contains("tool_use_id")) == tool_use_id) {
        return *base::ToJSON(b.at("content"));
      }
    }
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
  std::string reply;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    if (Str(o.if_contains("id")) == "r1" && !o.contains("event")) {
      reply = line;
      break;
    }
  }
  EXPECT_THAT(reply, HasSubstr("done"));

  const auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string page = toolResultOf(reqs[1], "toolu_1");
  EXPECT_THAT(page, HasSubstr(R"(\"kind\":\"fetch\")"));
  EXPECT_THAT(page, HasSubstr(R"(\"title\":\"Harbour town votes to restore its tidal mill & sluice gates\")"));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("dataLayer")));
  EXPECT_THAT(page, HasSubstr(R"(\"finalUrl\":\"http://courier.example/news/mill\")"));
  EXPECT_THAT(page, HasSubstr(R"(\"range\":{\"startByte\":0)"));
  EXPECT_EQ(site.Requests().size(), 1u);
  // The allowance covers host names only: an address literal of this machine stays refused.
  EXPECT_THAT(toolResultOf(reqs[2], "toolu_2"), HasSubstr(R"(\"code\":\"policy_denied\")"));
  const std::string search = toolResultOf(reqs[3], "toolu_3");
  EXPECT_THAT(search, HasSubstr(R"(\"url\":\"https://courier.example/news/mill\")"));
  EXPECT_THAT(search, HasSubstr(R"(\"executionId\":\"turn-1\")"));
  ASSERT_EQ(gateway.Requests().size(), 1u);
  EXPECT_EQ(gateway.Requests()[0].headers.Get("Authorization"), "Bearer tok");
  c.CloseStdin();
  c.Wait();
}

}  // namespace
}  // namespace molvek::cli
