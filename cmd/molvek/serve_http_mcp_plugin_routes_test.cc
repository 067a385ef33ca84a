// The MCP connector and plugin routes of a real serve-http child: a signed-in account signs
// in to an OAuth-protected MCP server (curl playing the browser, the callback relayed through
// the route), checks it with the stored token and signs out again; plugin state survives the
// child being killed in the middle of its changes.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/auth/auth_test_util.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/http_common.h"
#include "internal/mcp/mcp_test_util.h"

namespace molvek::cli {
namespace {

namespace json = boost::json;

// The OAuth peer of the MCP tests: oidc-provider and a protected SDK server.
struct OAuthPeer {
  mcp::testing::NodeHttpServer node =
      mcp::testing::StartNode({"node", std::string(MOLVEK_SOURCE_DIR) + "/internal/mcp/testdata/oauth_peer.mjs"}, {},
                              false, "\n");
  json::object urls = json::parse(base::TrimSpace(node.seen)).as_object();
  std::string issuer = std::string(urls.at("issuer").as_string());
  std::string mcp = std::string(urls.at("mcp").as_string());
  ~OAuthPeer() { (void)node.proc.KillGroup(); }
};

std::string Answer(const base::HttpResponse& r) { return std::to_string(r.status) + " " + std::string(base::TrimSpace(r.body)); }

TEST(ServeHTTPMcpRoutes, SignInCheckAndSignOutOfAProtectedServer) {
  auth::testing::StubGateway gw;
  OAuthPeer peer;
  testutil::TempDir data;
  const std::vector<std::string> env = {"MOLVEK_VAULT_MASTER_KEY=" + std::string(64, '7'), "MOLVEK_RELEASE_CHANNEL=",
                                        "MOLVEK_USER_DATA_DIR="};
  SignInThroughCLI(data.Path(), gw.url, env);
  data.WriteFile("config.toml", "[mcp_servers.secure]\nurl = \"" + peer.mcp + "\"\n");
  ServedHTTP s(data, {"--log-level", "warn"}, {}, env);

  EXPECT_EQ(Answer(s.Call("GET", "/v1/mcp/secure/oauth/status")),
            R"(200 {"name":"secure","mode":"none","state":"not_applicable"})");
  // An empty body: the data folder's configuration, the default working folder.
  auto started = Obj(s.Call("POST", "/v1/mcp/secure/oauth/start").body);
  ASSERT_TRUE(started.contains("login_id")) << json::serialize(started);
  const std::string login_id(started.at("login_id").as_string());
  const std::string redirect_uri(started.at("redirect_uri").as_string());
  EXPECT_TRUE(login_id.starts_with("mcp_oauth_"));
  EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:")) << redirect_uri;

  // The browser's redirect, relayed by the client instead of reaching the listener.
  const std::string redirect = mcp::testing::Browse(std::string(started.at("auth_url").as_string()),
                                                    data.Join("jar"), redirect_uri);
  ASSERT_TRUE(redirect.starts_with(redirect_uri)) << redirect;
  auto q = base::ParseQuery(redirect.substr(redirect.find('?') + 1)).first;
  const std::string callback = R"({"login_id":)" + base::QuoteJSON(login_id) + R"(,"code":)" +
                               base::QuoteJSON(std::string(q.Get("code"))) + R"(,"state":)" +
                               base::QuoteJSON(std::string(q.Get("state"))) + R"(,"iss":)" +
                               base::QuoteJSON(std::string(q.Get("iss"))) + "}";
  auto done = Obj(s.Call("POST", "/v1/mcp/secure/oauth/callback", callback).body);
  EXPECT_EQ(done.at("status"), "authorized") << json::serialize(done);
  EXPECT_EQ(done.at("tools_count"), 2);
  EXPECT_EQ(done.at("issuer").as_string(), peer.issuer);
  EXPECT_EQ(Answer(s.Call("POST", "/v1/mcp/secure/oauth/callback", callback)),
            R"(404 {"error":{"code":"MCP_OAUTH_LOGIN_NOT_FOUND","message":"MCP_OAUTH_LOGIN_NOT_FOUND"}})");

  auto status = Obj(s.Call("GET", "/v1/mcp/secure/oauth/status").body);
  EXPECT_EQ(status.at("mode"), "oauth");
  EXPECT_EQ(status.at("state"), "authorized");
  auto check = Obj(s.Call("POST", "/v1/mcp/check", R"({"name":"secure"})").body);
  ASSERT_EQ(check.at("total"), 1);
  EXPECT_EQ(check.at("servers").at(0).at("ok"), true) << json::serialize(check);

  // A pending sign-in is cancelled by its id, and only once.
  auto again = Obj(s.Call("POST", "/v1/mcp/secure/oauth/start", "  ").body);
  const std::string body = R"({"login_id":)" + json::serialize(again.at("login_id")) + "}";
  EXPECT_EQ(Answer(s.Call("POST", "/v1/mcp/secure/oauth/cancel", body)), R"(200 {"cancelled":true,"ok":true})");
  EXPECT_EQ(Answer(s.Call("POST", "/v1/mcp/secure/oauth/cancel", body)), R"(200 {"cancelled":false,"ok":true})");
  auto third = Obj(s.Call("POST", "/v1/mcp/secure/oauth/start").body);
  EXPECT_EQ(Answer(s.Call("POST", "/v1/mcp/secure/oauth/cancel")), R"(200 {"cancelled":true,"ok":true})");

  // Imports keep what is stored and skip what is not a credential.
  EXPECT_EQ(Answer(s.Call("POST", "/v1/mcp/oauth/import-legacy",
                          R"({"entries":[{"server":"old","resource":"https://old.example/mcp","credentials":{"access_token":"a"}},)"
                          R"({"server":" ","resource":"r","credentials":{}},{"server":"x","resource":"r","credentials":"text"},)"
                          R"({"server":"old","resource":"https://old.example/mcp","credentials":{"access_token":"b"}}]})")),
            R"(200 {"imported":1,"ok":true,"skipped":3})");

  auto out = Obj(s.Call("POST", "/v1/mcp/secure/oauth/logout", "{}").body);
  EXPECT_EQ(json::serialize(out), R"({"name":"secure","status":"logged_out"})");
  EXPECT_EQ(Obj(s.Call("GET", "/v1/mcp/secure/oauth/status").body).at("state"), "not_applicable");
}

// kill -9 while the plugin state changes back and forth: the configuration is the old file or
// the new one, never a torn one.
TEST(ServeHTTPPluginRoutes, AKilledServerLeavesTheConfigurationWhole) {
  testutil::TempDir data;
  data.WriteFile("config.toml", "");
  data.WriteFile("plugins/notes/plugin.json",
                 R"({"name":"notes","version":"1","description":"d","actions":{"ping":{"kind":"desktop-notification","event":"reply-completed"}}})");
  for (int round = 0; round < 3; ++round) {
    ServedHTTP s(data, {"--log-level", "warn"});
    std::atomic<bool> stop{false};
    std::jthread writer([&] {
      for (int i = 0; !stop; ++i) {
        base::HttpRequest req = s.Request("PATCH", "/v1/plugins/notes", i % 2 ? R"({"enabled":true})" : R"({"enabled":false})");
        if (!base::SharedHttpClient().Do(base::Background(), req)) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 100 * round));
    ASSERT_TRUE(s.child.Signal(SIGKILL));
    stop = true;
    writer.join();
    base::SpawnOptions o;
    o.argv = {"python3", "-c",
              "import sys, tomllib; s = tomllib.load(open(sys.argv[1], 'rb')); "
              "print(s.get('plugins', {}).get('state', {}).get('notes', {}).get('enabled', 'unset') in (True, False, 'unset'))",
              data.Join("config.toml")};
    auto py = base::RunCommand(base::Background(), o, 1 << 16);
    ASSERT_TRUE(py);
    EXPECT_EQ(py->out + py->err, "True\n") << base::ReadFile(data.Join("config.toml"), 1 << 20).value_or("");
  }
}

}  // namespace
}  // namespace molvek::cli
