// The account's cloud connectors in a real stdio child. The connector cloud is a vendor
// service: a loopback stand-in written for these tests serves its API beside the account
// gateway's, and passes a connector's MCP path through to server-everything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/auth/auth_test_util.h"
#include "internal/base/strings.h"
#include "internal/mcp/mcp_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
namespace json = boost::json;

TEST(MolvekConnectorsTest, RunCallsAConnectedConnectorsTool) {
  auth::testing::StubGateway gw(std::string(MOLVEK_SOURCE_DIR) + "/internal/connector/testdata/stub_connectors.py");
  const int port = mcp::testing::FreeLoopbackPort();
  auto everything = mcp::testing::StartNode(
      {"node", mcp::testing::NodeModule("@modelcontextprotocol/server-everything/dist/index.js"), "streamableHttp"},
      {"PORT=" + std::to_string(port)}, true, "listening");
  testutil::TempDir data, work;
  // Both children read one vault: the key must not depend on their separate homes.
  const std::vector<std::string> env = {"MOLVEK_VAULT_MASTER_KEY=" + std::string(64, '6'), "MOLVEK_API_KEY=",
                                        "MOLVEK_RELEASE_CHANNEL="};
  SignInThroughCLI(data.Path(), gw.url, env);
  json::object instance{{"id", "i-1"},
                        {"connectorKey", "everything"},
                        {"displayName", "Everything"},
                        {"status", "connected"},
                        {"mcpPath", "/v1/connectors/i-1/mcp"},
                        {"policy", {{"allowedTools", json::array{"echo"}}}}};
  json::object data_reply{{"space", nullptr}, {"connectors", json::array{instance}}};
  gw.Control({{"connectors_reply", json::array{200, json::serialize(json::object{{"ok", true}, {"data", data_reply}})}},
              {"mcp_upstream", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}});

  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "mcp__conn_everything_i1__echo", R"({"message":"via connector"})"),
                  DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"}, env);
  c.Send(AgentRunLine("r1", api, "s1", "use the connector", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
  std::string done;
  AllowPermissionsUntil(c, "r1", done);
  EXPECT_THAT(done, HasSubstr("done"));
  const auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 2u) << done;
  EXPECT_THAT(reqs[0].body, HasSubstr("<cloud_connectors>"));
  EXPECT_THAT(reqs[0].body, HasSubstr("- conn_everything_i1: mcp__conn_everything_i1__echo\\n</cloud_connectors>"));
  EXPECT_THAT(ToolResultOf(reqs[1], "toolu_1"), HasSubstr("Echo: via connector"));
  // Every request to the connector's server carried the account's bearer token, and nothing else.
  auto seen = base::SharedHttpClient().Do(base::Background(), base::HttpRequest(gw.url + "/__mcp_auth"));
  ASSERT_TRUE(seen);
  const json::array auths = json::parse(seen->body).as_array();
  ASSERT_FALSE(auths.empty());
  for (const json::value& a : auths) EXPECT_TRUE(a.as_string().starts_with("Bearer ")) << a;
  c.CloseStdin();
  c.Wait();
  (void)everything.proc.KillGroup();
}

}  // namespace
}  // namespace molvek::cli
