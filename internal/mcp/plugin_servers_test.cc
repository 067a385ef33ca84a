/*
 * Covers plugin and remote tool discovery, the direct HTTP tool and the redirect handling of the
 * HTTP transport. The discovery tests run real Node scripts as servers, so they need node and the
 * test data files; the redirect test uses two in-process fake servers instead. Failures to connect
 * are provoked with port 9 on the loopback address, where the tests expect nobody to listen.
 */
#include "internal/mcp/plugin_servers.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/testutil/http_server.h"

namespace molvek::mcp {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the list, so comparing the result checks sorting as well as content.
std::vector<std::string> Names(const std::vector<tools::ToolPtr>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t->Spec().Name);
  return out;
}

// The blanks and the capital in the id are deliberate input: the tool names must still begin with
// mcp__files__.
PluginServerOptions ScriptedPlugin() {
  return {.ServerID = " Files ", .IsStdio = true, .Command = "node", .Args = {testing::Testdata("scripted_server.mjs"), "calls"}};
}

// Each case fails on its options alone, before a process is started or a connection opened. The id
// with a quote in it shows that messages print ids escaped, and the blank command and URL show
// that trimming comes before the emptiness check.
TEST(PluginServers, RefusalsNameTheServer) {
  struct Case {
    PluginServerOptions o;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{.ServerID = "  ", .IsStdio = true, .Command = "node"}, "plugin MCP server missing id"},
           {{.ServerID = "a\"b", .IsStdio = true, .Command = " "}, R"(plugin MCP stdio server "a\"b" missing command)"},
           {{.ServerID = "web", .URL = " "}, R"(plugin MCP HTTP server "web" missing url)"},
       }) {
    auto r = DiscoverPluginServerTools(base::Background(), c.o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(PluginServers, ListsSortedAndFiltered) {
  auto all = DiscoverPluginServerTools(base::Background(), ScriptedPlugin());
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"mcp__files__blocks", "mcp__files__endless", "mcp__files__failing",
                                                   "mcp__files__huge", "mcp__files__meta", "mcp__files__slow"}));
  PluginServerOptions some = ScriptedPlugin();
  // " meta " must match after trimming, and "slow" stands in both lists to show that disabling
  // beats enabling, which leaves meta alone.
  some.EnabledTools = {" meta ", "slow"};
  some.DisabledTools = {"slow"};
  EXPECT_EQ(Names(*DiscoverPluginServerTools(base::Background(), some)), std::vector<std::string>{"mcp__files__meta"});
  PluginServerOptions blank = ScriptedPlugin();
  blank.EnabledTools = {" "};  // enables nothing
  EXPECT_TRUE(DiscoverPluginServerTools(base::Background(), blank)->empty());
  // A remote spec built from blank names offers everything.
  EXPECT_FALSE(NewRemoteHTTPServerSpec({.ID = "c", .EnabledTools = {" "}}).HasEnabledTools);
}

// First half: a direct tool shows the plugin's spec and the default timeouts. Second half: the
// trimming and fallbacks of a remote spec.
TEST(PluginServers, DirectToolPresentsThePluginsSpec) {
  tools::ToolSpec spec{.Name = "lookup", .Description = "d", .InputSchema = base::RawJSON(R"({"type":"object"})"),
                       .Write = true, .Tags = {"t"}};
  // The blank RemoteName must fall back to the spec's name, and the URL must lose its blanks.
  // Building the tool succeeds although nothing answers at that address.
  auto t = NewDirectHTTPTool({.Spec = spec, .RemoteName = " ", .URL = " http://127.0.0.1:9/mcp "});
  EXPECT_EQ(t->rawName(), "lookup");
  EXPECT_EQ(t->spec().URL, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(t->spec().StartupTimeout, 15s);
  EXPECT_EQ(t->spec().ToolTimeout, 30s);
  EXPECT_TRUE(t->spec().RequestOwned);
  tools::ToolSpec got = t->Spec();
  EXPECT_EQ(got.Tags, std::vector<std::string>{"t"});
  EXPECT_FALSE(got.Deferred);
  // The connection is first tried here, and its failure arrives as the text of the tool's result.
  // rfind with position 0 returns 0 only if the text starts with the given words.
  EXPECT_EQ(tools::AsText(t->execute(base::Background(), {.Input = base::RawJSON("{}")})).rfind("MCP connection failed", 0), 0u);

  // "!!" survives trimming but has no usable character, so the component becomes "connector"
  // rather than "conn". The header with a blank name is dropped.
  ServerSpec r = NewRemoteHTTPServerSpec({.ID = " conn ", .ToolNameComponent = " !! ", .URL = " https://x/mcp ",
                                          .Headers = {{" X-A ", "v"}, {" ", "dropped"}}});
  EXPECT_EQ(r.ID, "conn");
  EXPECT_EQ(r.ToolNameComponent, "connector");
  EXPECT_EQ(r.URL, "https://x/mcp");
  EXPECT_EQ(r.Headers, (StringMap{{"X-A", "v"}}));
  EXPECT_EQ(r.StartupTimeout, 8s);
}

TEST(PluginServers, RemoteDiscoveryReportsEachFailure) {
  auto srv = testing::StartNode({"node", testing::Testdata("sdk_http_server.mjs"), "2", "5", "json"}, {}, false, "\n");
  // The script's first output is its port, with blanks around it that must go before it is put
  // into the URL.
  const std::string url = "http://127.0.0.1:" + std::string(base::TrimSpace(srv.seen)) + "/mcp";
  // The first and third specs reach the same server under the same component, so their tool names
  // collide. The dead server stands between them to show that a failure does not stop the servers
  // after it.
  auto [tools, failures] = DiscoverRemoteServerTools(
      base::Background(), {NewRemoteHTTPServerSpec({.ID = "one", .URL = url}),
                           NewRemoteHTTPServerSpec({.ID = "down", .URL = "http://127.0.0.1:9/mcp"}),
                           NewRemoteHTTPServerSpec({.ID = "two", .ToolNameComponent = "one", .URL = url})});
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"mcp__one__tool_0", "mcp__one__tool_1"}));  // the repeats go
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].ServerID, "down");
  EXPECT_EQ(failures[0].URL, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(failures[0].Err.Message().rfind("MCP connection failed", 0), 0u) << failures[0].Err.Message();
}

// A redirect to another origin is followed without the credentials, configured headers and
// session id of the first one; a same-origin redirect keeps them.
TEST(HTTPTransport, RedirectsKeepCredentialsAtHome) {
  // Two servers on different ports are two origins, although the host is the same.
  testutil::FakeHttpServer home, other;
  const std::string discover =
      R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}})";
  const std::string page = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t","inputSchema":{"type":"object"}}]}})";
  // Both servers can finish a whole listing at /final: the first reply answers discovery and hands
  // out a session id, the second gives the page of tools. The order matters, since the replies are
  // used up in sequence.
  for (testutil::FakeHttpServer* s : {&home, &other}) {
    s->ReplySequence("POST /final", {testutil::FakeReply::Json(200, discover).Header("Mcp-Session-Id", "sess-1"),
                                     testutil::FakeReply::Json(200, page)});
  }
  // Status 307 keeps the method and body, so the redirected request is again a POST and matches
  // the replies set for /final.
  home.Reply("POST /away", testutil::FakeReply::Text(307, "").Header("Location", other.URL("/final")));
  home.Reply("POST /near", testutil::FakeReply::Text(307, "").Header("Location", "/final"));
  // /away uses up only the replies of the other server, so home's sequence is still fresh when
  // /near needs it.
  for (const char* path : {"/away", "/near"}) {
    SCOPED_TRACE(path);
    ServerSpec spec = testing::HTTPSpec(home.URL(path));
    spec.Headers = {{"Authorization", "Bearer secret-1"}, {"X-Api-Key", "k-1"}};
    auto tools = listServerTools(base::Background(), spec);
    ASSERT_TRUE(tools) << tools.error().Message();
    ASSERT_EQ(tools->size(), 1u);
  }
  // The session id came from the far origin, so the second call does not carry it home either.
  std::vector<testutil::CapturedRequest> far = other.Requests();
  ASSERT_GE(far.size(), 2u);
  for (const auto& r : far) {
    EXPECT_EQ(r.headers.Get("Authorization"), "");
    EXPECT_EQ(r.headers.Get("X-Api-Key"), "");
    EXPECT_EQ(r.headers.Get("Mcp-Session-Id"), "");
  }
  // Home also recorded the first hops to /away and /near; only what arrived at /final shows what a
  // redirected request carries.
  std::vector<testutil::CapturedRequest> near;
  for (const auto& r : home.Requests()) {
    if (r.path == "/final") near.push_back(r);
  }
  ASSERT_GE(near.size(), 2u);
  EXPECT_EQ(near[0].headers.Get("Authorization"), "Bearer secret-1");
  EXPECT_EQ(near[1].headers.Get("X-Api-Key"), "k-1");
  // Checked on the second request, because the session id exists only once the discovery reply has
  // brought it.
  EXPECT_EQ(near[1].headers.Get("Mcp-Session-Id"), "sess-1");
}

}  // namespace
}  // namespace molvek::mcp
