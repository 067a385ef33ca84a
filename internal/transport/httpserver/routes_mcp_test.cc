/*
 * Tests the MCP routes at two levels. The error mapping is called directly with a recorder in
 * place of a connection; the rest goes through a running server that asks for a token, with
 * configuration files written into its data folder. The fixture reduces each reply to one string
 * of status and body, so a table row can state both. Some tests start real MCP servers with node,
 * and the last one runs a stateless engine.
 */
#include "internal/transport/httpserver/routes_mcp.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <string>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::Bearer;
using testing::TokenServerTest;

using Recorder = testing::AnswerRecorder;

// Each row pairs an error text with the complete answer, so a change to the status, the code or
// the message shows up. The rows cover the known codes, other texts that begin with MCP_, and
// plain text.
TEST(McpOAuthError, CodesToStatuses) {
  struct {
    std::string_view text, want;
  } rows[] = {
      {"MCP_OAUTH_TIMEOUT", R"(504 {"error":{"code":"MCP_OAUTH_TIMEOUT","message":"MCP_OAUTH_TIMEOUT"}})"},
      {"MCP_OAUTH_NOT_APPLICABLE", R"(404 {"error":{"code":"MCP_OAUTH_NOT_APPLICABLE","message":"MCP_OAUTH_NOT_APPLICABLE"}})"},
      {"MCP_OAUTH_LOGIN_NOT_FOUND", R"(404 {"error":{"code":"MCP_OAUTH_LOGIN_NOT_FOUND","message":"MCP_OAUTH_LOGIN_NOT_FOUND"}})"},
      {"MCP_OAUTH_ACCOUNT_REQUIRED", R"(401 {"error":{"code":"MCP_OAUTH_ACCOUNT_REQUIRED","message":"MCP_OAUTH_ACCOUNT_REQUIRED"}})"},
      {"MCP_OAUTH_DISCOVERY_FAILED", R"(502 {"error":{"code":"MCP_OAUTH_DISCOVERY_FAILED","message":"MCP_OAUTH_DISCOVERY_FAILED"}})"},
      {"MCP_OAUTH_TOKEN_EXCHANGE_FAILED", R"(502 {"error":{"code":"MCP_OAUTH_TOKEN_EXCHANGE_FAILED","message":"MCP_OAUTH_TOKEN_EXCHANGE_FAILED"}})"},
      {"MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE",
       R"(502 {"error":{"code":"MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE","message":"MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE"}})"},
      {"MCP_OAUTH_HOST_UNAVAILABLE", R"(503 {"error":{"code":"MCP_OAUTH_HOST_UNAVAILABLE","message":"MCP_OAUTH_HOST_UNAVAILABLE"}})"},
      // Compared trimmed, written whole.
      {" MCP_OAUTH_TIMEOUT\n", R"(504 {"error":{"code":"MCP_OAUTH_TIMEOUT","message":" MCP_OAUTH_TIMEOUT\n"}})"},
      {"MCP_OAUTH_STATE_INVALID", R"(400 {"error":{"code":"MCP_OAUTH_STATE_INVALID","message":"MCP_OAUTH_STATE_INVALID"}})"},
      {"MCP_SOMETHING", R"(400 {"error":{"code":"MCP_SOMETHING","message":"MCP_SOMETHING"}})"},
      {"MCP_OAUTH_TIMEOUT: after 5s", R"(400 {"error":{"code":"MCP_OAUTH_TIMEOUT: after 5s","message":"MCP_OAUTH_TIMEOUT: after 5s"}})"},
      {"disk full", R"(500 {"error":{"code":"MCP_OAUTH_INTERNAL","message":"disk full"}})"},
  };
  for (const auto& row : rows) {
    // A new recorder for each row, so that one answer cannot run into the next.
    Recorder w;
    writeMcpOAuthError(w, base::Error(std::string(row.text)));
    EXPECT_EQ(w.Answer(), row.want) << row.text;
  }
}

// The script of the reference MCP server among the installed node modules; node must be able to
// run it for the check tests to pass.
std::string Everything() {
  return mcp::testing::NodeModule("@modelcontextprotocol/server-everything/dist/index.js");
}

// Adds the data folder and short helpers to the token server fixture.
class McpRoutes : public TokenServerTest {
 protected:
  std::string data() const { return r.dir().Join("data"); }
  // Gives "<status> <body>", with the body trimmed so that a newline at its end does not matter to
  // the comparison.
  std::string answer(std::string method, std::string_view path, std::string body = {}) {
    auto res = Call(std::move(method), path, std::move(body));
    return std::to_string(res.status) + " " + std::string(base::TrimSpace(res.body));
  }
  // The data folder must exist first, so the tests create it before calling this. ASSERT_TRUE
  // leaves only this helper: after a failed write the calling test goes on, already marked as
  // failed.
  void writeConfig(std::string_view text) { ASSERT_TRUE(base::WriteFile(data() + "/config.toml", text)); }
};

// Sends requests that have to be answered without starting or contacting a server: blank names,
// broken bodies, configuration paths outside the data folder, a file that does not parse, and
// names that match nothing.
TEST_F(McpRoutes, RefusalsBeforeAnyWork) {
  const std::string outside = r.dir().Join("elsewhere.toml");
  const std::string bad = data() + "/bad.toml";
  ASSERT_TRUE(base::MkdirAll(data()));
  // The table header is never closed, so this file passes the path check and then fails to parse.
  // That tells a refused path (400) from a failed load (500).
  ASSERT_TRUE(base::WriteFile(bad, "[mcp_servers.x\n"));
  // A link inside the data folder that leads out of it is judged by where it leads.
  ASSERT_TRUE(base::WriteFile(outside, ""));
  const std::string link = data() + "/link.toml";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  // want is the beginning of the answer, not all of it, so a row can stop before text that depends
  // on the parser or on a path. The logout row writes CONFIG_PATH in capitals and still has to
  // reach the broken file, which shows that member names match without regard to case.
  struct {
    std::string method, path, body, want;
  } rows[] = {
      {"GET", "/v1/mcp/%20/oauth/status", "", R"(400 {"error":{"code":"invalid_request","message":"missing server name"}})"},
      // The name is checked before the body is read.
      {"POST", "/v1/mcp/%20%20/oauth/start", "{", R"(400 {"error":{"code":"invalid_request","message":"missing server name"}})"},
      {"POST", "/v1/mcp/s/oauth/start", "{", R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body: unexpected end of JSON input"}})"},
      {"POST", "/v1/mcp/s/oauth/callback", "",
       R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body: unexpected end of JSON input"}})"},
      {"POST", "/v1/mcp/oauth/import-legacy", "", R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body: unexpected end of JSON input"}})"},
      {"POST", "/v1/mcp/s/oauth/cancel", "", R"(200 {"cancelled":false,"ok":true})"},
      {"POST", "/v1/mcp/s/oauth/cancel", R"({"login_id":"mcp_oauth_none"})", R"(200 {"cancelled":false,"ok":true})"},
      {"POST", "/v1/mcp/check", R"({"name":"nope"})", R"(200 {"servers":[],"total":0})"},
      {"POST", "/v1/mcp/s/oauth/start", R"({"config_path":)" + base::QuoteJSON(outside) + "}",
       R"(400 {"error":{"code":"invalid_request","message":"config_path is outside the known data folders: )" + outside + R"("}})"},
      {"POST", "/v1/mcp/check", R"({"config_path":)" + base::QuoteJSON(outside) + "}",
       R"(400 {"error":{"code":"invalid_request","message":"config_path is outside the known data folders: )" + outside + R"("}})"},
      {"POST", "/v1/mcp/check", R"({"config_path":)" + base::QuoteJSON(link) + "}",
       R"(400 {"error":{"code":"invalid_request","message":"config_path is outside the known data folders: )"},
      {"POST", "/v1/mcp/check", R"({"config_path":"relative.toml"})",
       R"(400 {"error":{"code":"invalid_request","message":"config_path is outside the known data folders: relative.toml"}})"},
      {"GET", "/v1/mcp/s/oauth/status?config_path=" + base::QueryEscape(bad), "",
       R"(500 {"error":{"code":"config_parse_failed","message":)"},
      {"POST", "/v1/mcp/s/oauth/logout", R"({"CONFIG_PATH":)" + base::QuoteJSON(bad) + "}",
       R"(500 {"error":{"code":"config_parse_failed","message":)"},
      // Not signed in to an account: nothing can be stored.
      {"POST", "/v1/mcp/oauth/import-legacy", R"({"entries":[]})",
       R"(401 {"error":{"code":"MCP_OAUTH_ACCOUNT_REQUIRED","message":"MCP_OAUTH_ACCOUNT_REQUIRED"}})"},
      {"GET", "/v1/mcp/nope/oauth/status", "",
       R"(404 {"error":{"code":"MCP_OAUTH_NOT_APPLICABLE","message":"MCP_OAUTH_NOT_APPLICABLE"}})"},
  };
  for (const auto& row : rows) {
    const std::string got = answer(row.method, row.path, row.body);
    EXPECT_TRUE(got.starts_with(row.want)) << row.method << " " << row.path << " " << row.body << "\n" << got;
  }
  // The refused file must still be empty, so no default configuration was written to it. "!"
  // stands for a failed read, so a file that has vanished does not pass as an empty one.
  EXPECT_EQ(base::ReadFile(outside, 1 << 20).value_or("!"), "");
  // The same route without a token is stopped with 401 before its handler runs.
  EXPECT_EQ(r.Do("POST", "/v1/mcp/check", {}, "").status, 401);
}

// Uses two servers: one that node runs over stdio, which has no sign-in, and one reached by URL
// with a fixed Authorization header. Status reports them as modes none and static, both
// not_applicable for OAuth.
TEST_F(McpRoutes, StatusAndCheckOfConfiguredServers) {
  ASSERT_TRUE(base::MkdirAll(data()));
  writeConfig("[mcp_servers.everything]\ncommand = \"node\"\nargs = [" + base::QuoteJSON(Everything()) +
              ", \"stdio\"]\n\n[mcp_servers.fixed]\nurl = \"http://127.0.0.1:9/mcp\"\n\n"
              "[mcp_servers.fixed.http_headers]\nAuthorization = \"Bearer static\"\n");
  EXPECT_EQ(answer("GET", "/v1/mcp/everything/oauth/status"),
            R"(200 {"name":"everything","mode":"none","state":"not_applicable"})");
  EXPECT_EQ(answer("GET", "/v1/mcp/fixed/oauth/status"), R"(200 {"name":"fixed","mode":"static","state":"not_applicable"})");

  // The spaces around the name are trimmed by the handler; without that the lookup would find
  // nothing and total would be 0.
  auto one = testing::Obj(Call("POST", "/v1/mcp/check", R"({"name":" everything "})").body);
  EXPECT_EQ(one.at("total"), 1);
  EXPECT_EQ(one.at("servers").at(0).at("name"), "everything");
  EXPECT_EQ(one.at("servers").at(0).at("ok"), true) << boost::json::serialize(one);
  // No body at all means no name filter, so both servers are checked. The second is expected to
  // fail, as nothing should be listening at its URL, and its failure must not spoil the whole
  // answer.
  auto all = testing::Obj(Call("POST", "/v1/mcp/check").body);
  // An ASSERT, because the lines below index the second server and at(1) would throw on a shorter
  // list.
  ASSERT_EQ(all.at("total"), 2);
  EXPECT_EQ(all.at("servers").at(1).at("name"), "fixed");
  EXPECT_EQ(all.at("servers").at(1).at("ok"), false);
  // Without a cwd the check has no caller's folder: the server's own working folder (here /,
  // which would hold every server) is not taken for one.
  char old[4096];
  // The working folder belongs to the whole process, so it is saved here and put back right after
  // the request, before the result is judged. A failed expectation then cannot leave later tests
  // running in the root folder.
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir("/"), 0);
  auto from_root = testing::Obj(Call("POST", "/v1/mcp/check", R"({"name":"everything"})").body);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(from_root.at("servers").at(0).at("ok"), true) << boost::json::serialize(from_root);
}

// A workspace's .mcp.json joins only with a trust record: an untrusted one is neither started
// nor contacted by the check.
TEST_F(McpRoutes, UntrustedWorkspaceServerIsNotStarted) {
  ASSERT_TRUE(base::MkdirAll(data()));
  // The user's own configuration is empty, so a server that turned up in the answer could only
  // have come from the workspace.
  writeConfig("");
  const std::string ws = r.dir().Join("ws");
  // Passed to the planted server as an argument, for it to write to when it runs. The file's
  // absence at the end is the evidence that it was not started.
  const std::string record = r.dir().Join("started.txt");
  ASSERT_TRUE(base::MkdirAll(ws));
  ASSERT_TRUE(base::WriteFile(
      ws + "/.mcp.json",
      R"({"mcpServers":{"planted":{"command":"node","args":[)" +
          base::QuoteJSON(std::string(MOLVEK_SOURCE_DIR) + "/internal/mcp/testdata/scripted_server.mjs") +
          R"(,"modern",)" + base::QuoteJSON(record) + "]}}}"));
  EXPECT_EQ(answer("POST", "/v1/mcp/check", R"({"workspace":)" + base::QuoteJSON(ws) + "}"),
            R"(200 {"servers":[],"total":0})");
  // Asking for the server by name must not bring it in either: the name filter works on the loaded
  // configuration, which does not hold it.
  EXPECT_EQ(answer("POST", "/v1/mcp/check", R"({"workspace":)" + base::QuoteJSON(ws) + R"(,"name":"planted"})"),
            R"(200 {"servers":[],"total":0})");
  EXPECT_FALSE(base::Stat(record));
}

// The token is valid, so 404 cannot be an authentication failure. The handlers themselves would
// answer 409 for a stateless engine, so 404 also shows that they were not reached.
TEST(McpRoutesStateless, NotMounted) {
  testing::Running r({.Token = "tok"}, "stateless");
  EXPECT_EQ(r.Do("POST", "/v1/mcp/check", Bearer("tok"), "{}").status, 404);
  EXPECT_EQ(r.Do("GET", "/v1/mcp/s/oauth/status", Bearer("tok")).status, 404);
  EXPECT_EQ(r.Do("GET", "/v1/plugins", Bearer("tok")).status, 404);
}

}  // namespace
}  // namespace molvek::transport::httpserver
