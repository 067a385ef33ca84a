/*
 * Checks how configured and workspace server entries become ServerSpecs, with the name, endpoint,
 * duration, header and cache key rules behind them. Most tests build an AppConfig in memory and
 * look at what NormalizedSpecs, LoadSpecs or normalizeServerSpec returns for it. The workspace
 * tests write real files into temporary folders, and one goes through LoadConfig to a running node
 * process. Two pieces of process-wide state are touched: environment variables, which ScopedEnv
 * puts back, and the stdio sandbox factory, which one test sets and later clears.
 */
#include "internal/mcp/spec.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>

#include "internal/base/file.h"
#include "internal/mcp/connect.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::mcp {
namespace {

// Sets a variable for one scope, or unsets it when value is null, then restores what was there
// before. The optional tells a variable that was unset from one that was set but empty, so each
// comes back as it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Names, Components) {
  // Runs of other characters and of underscores shrink to one `_`, which is trimmed at the ends: "
  // __a__b__  " gives "a_b". A component holding `__` would make ServerAndMember cut the server
  // name short. The literal "a\xff" "b" is in two pieces because b is a hex digit and would join
  // the escape.
  const std::pair<std::string, std::string> server_cases[] = {
      {"GitHub Server", "github_server"}, {"my.server!!", "my_server"}, {"Foo_Bar-baz", "foo_bar-baz"},
      {"日本語", "server"},                {"  __a__b__  ", "a_b"},      {"-x-", "-x-"},
      {"a\xff" "b", "a_b"},              {"", "server"},
  };
  for (const auto& [in, want] : server_cases) EXPECT_EQ(ServerToolNameComponent(in), want) << in;
  EXPECT_EQ(normalizeToolComponent("Search Files", "tool"), "search_files");
  // Nothing usable is left of "!!!", so the fallback is the name.
  EXPECT_EQ(normalizeToolComponent("!!!", "tool"), "tool");
}

TEST(Names, Split) {
  struct Case {
    std::string in;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The cut is at the first `__` after the prefix, so "mcp__a__b__c" is server a with tool b__c: a
  // tool may hold the separator, a server may not. An empty part on either side gives nullopt.
  const Case cases[] = {
      {"mcp__github__create_issue", std::pair<std::string, std::string>{"github", "create_issue"}},
      {"mcp__a__b__c", std::pair<std::string, std::string>{"a", "b__c"}},
      {"mcp__github__", std::nullopt},
      {"mcp____x", std::nullopt},
      {"mcp_github__x", std::nullopt},
      {"mcp__github", std::nullopt},
  };
  for (const Case& tc : cases) {
    auto got = ServerAndMember(tc.in);
    // Must stop the test on a mismatch, because the comparison below dereferences the wanted
    // value.
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.in;
    if (got) {
      EXPECT_EQ(std::make_pair(got->server, got->tool), *tc.want);
    }
  }
}

TEST(URLs, EndpointRules) {
  const std::pair<std::string, bool> loopback[] = {
      {"localhost", true}, {"LocalHost", true}, {"127.0.0.1", true}, {"127.255.0.9", true}, {"[::1]", true},
      {"::1", true},       {"::ffff:127.0.0.1", true}, {"128.0.0.1", false}, {"localhost.evil.com", false}, {"", false},
  };
  for (const auto& [host, want] : loopback) EXPECT_EQ(isLoopbackHost(host), want) << host;
  const std::pair<std::string, bool> allowed[] = {
      {"https://mcp.example.com/x", true},   {"HTTPS://mcp.example.com", true},  {"http://127.0.0.1:8080/mcp", true},
      {"http://[::1]/mcp", true},            {"http://localhost/mcp", true},     {"http://mcp.example.com/mcp", false},
      {"http://127.0.0.1@evil.com/", false}, {"ftp://mcp.example.com/", false},  {"https:///nohost", false},
      {"not a url", false},                  {"file:///etc/passwd", false},
  };
  for (const auto& [url, want] : allowed) EXPECT_EQ(isAllowedOAuthURL(url), want) << url;
}

TEST(URLs, OAuthResource) {
  // The override wins when it is given. The scheme is lowercased, the host keeps its case, the
  // fragment goes and an empty path becomes "/". A urn has no host to complete, so it loses just
  // its fragment.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "HTTPS://Mcp.Example.com#frag", "https://Mcp.Example.com/"},
      {"", " https://mcp.example.com/a/b#x ", "https://mcp.example.com/a/b"},
      {"  https://res.example.com  ", "https://mcp.example.com", "https://res.example.com/"},
      {"", "no scheme here", "no scheme here"},
      {"", "urn:x:y#z", "urn:x:y"},
  };
  for (const auto& [override_resource, url, want] : cases) {
    EXPECT_EQ(normalizeOAuthResource(override_resource, url), want) << url;
  }
  EXPECT_FALSE(stripFragment("mcp.example.com/x").second);
}

TEST(Spec, Durations) {
  EXPECT_EQ(secsToDuration(std::nullopt).count(), 0);
  EXPECT_EQ(secsToDuration(0).count(), 0);
  EXPECT_EQ(secsToDuration(-1).count(), 0);
  // 2e9 seconds would be 2e18 nanoseconds, which still fits in 64 bits: the zero comes from the
  // function's own upper limit, not from overflow. 1e9 below is still accepted.
  EXPECT_EQ(secsToDuration(2e9).count(), 0);
  // NaN compares false with everything, so a plain `secs <= 0` check would let it through to the
  // conversion.
  EXPECT_EQ(secsToDuration(std::numeric_limits<double>::quiet_NaN()).count(), 0);
  EXPECT_EQ(secsToDuration(1.5).count(), 1500000000);
  EXPECT_EQ(secsToDuration(1e9).count(), 1000000000000000000);
  EXPECT_EQ(secs(std::chrono::milliseconds(2500)), "2.5");
  EXPECT_EQ(secs(std::chrono::seconds(15)), "15");
  EXPECT_EQ(secs(std::chrono::milliseconds(250)), "0.25");
}

// Leaves the transport kind at its default, which the tests rely on being stdio.
config::McpServerConfig Stdio(std::string command) {
  config::McpServerConfig c;
  c.Command = std::move(command);
  return c;
}

config::McpServerConfig HTTP(std::string url) {
  config::McpServerConfig c;
  c.TransportKind = config::McpTransportStreamableHTTP;
  c.URL = std::move(url);
  return c;
}

// Of the eight entries a, b and c survive, in name order. The others go because they are disabled,
// carry an environment ID, or have a blank name, command or URL.
TEST(Spec, Normalisation) {
  config::AppConfig cfg;
  cfg.McpServers["b"] = Stdio(" run ");
  cfg.McpServers["b"].Cwd = "tools";
  cfg.McpServers["a"] = HTTP(" https://mcp.example.com#f ");
  // Names are trimmed and blank ones dropped, so the enabled set is just {x}.
  cfg.McpServers["a"].EnabledTools = std::vector<std::string>{" x ", ""};
  cfg.McpServers["a"].DisabledTools = std::vector<std::string>{"x", "y"};
  cfg.McpServers["a"].StartupTimeoutSec = 1.5;
  cfg.McpServers["off"] = Stdio("run");
  cfg.McpServers["off"].Enabled = false;
  cfg.McpServers["cloud"] = Stdio("run");
  cfg.McpServers["cloud"].EnvironmentID = "cloud-1";
  cfg.McpServers[" "] = Stdio("run");
  cfg.McpServers["blank"] = Stdio("  ");
  cfg.McpServers["nourl"] = HTTP(" ");
  cfg.McpServers["c"] = Stdio("run");  // no cwd: a folder of its own, not the caller's
  cfg.McpServers["c"].Cwd = " ";
  auto specs = NormalizedSpecs(cfg, "/work");
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].ID, "a");
  EXPECT_EQ(specs[0].URL, "https://mcp.example.com#f");
  EXPECT_EQ(specs[0].OAuthResource, "https://mcp.example.com/");
  // An HTTP server without a cwd gets the caller's folder, whereas the stdio server c below gets
  // "".
  EXPECT_EQ(specs[0].CWD, "/work");
  EXPECT_EQ(specs[0].StartupTimeout.count(), 1500000000);
  EXPECT_TRUE(specs[0].HasEnabledTools);
  EXPECT_TRUE(specs[0].toolAllowed("x") == false);  // in both lists: disabled
  EXPECT_FALSE(specs[0].toolAllowed(" x "));
  EXPECT_FALSE(specs[0].toolAllowed("z"));
  EXPECT_TRUE(isOAuthCandidate(specs[0]));
  EXPECT_EQ(specs[1].Command, "run");
  EXPECT_EQ(specs[1].CWD, "/work/tools");
  EXPECT_EQ(specs[1].CallerCWD, "/work");
  EXPECT_EQ(specs[2].CWD, "");
  EXPECT_EQ(specs[2].CallerCWD, "/work");

  // An empty list is not an absent one: HasEnabledTools is set while the set is empty, so no tool
  // is allowed.
  cfg.McpServers["a"].EnabledTools = std::vector<std::string>{};
  EXPECT_FALSE(NormalizedSpecs(cfg, "/w")[0].toolAllowed("anything"));
}

// "a.b" and "a_b" both normalise to a_b, so `mcp__a_b__tool` could mean either. LoadSpecs drops
// both instead of picking one.
TEST(Spec, CollidingComponentsAllGo) {
  config::AppConfig cfg;
  cfg.McpServers["a.b"] = Stdio("x");
  cfg.McpServers["a_b"] = Stdio("y");
  cfg.McpServers["c"] = Stdio("z");
  EXPECT_EQ(duplicateComponents(NormalizedSpecs(cfg, "/")), (std::set<std::string>{"a_b"}));
  auto specs = LoadSpecs(cfg, "/");
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].ID, "c");
}

TEST(Spec, EnvironmentAndHeaders) {
  ScopedEnv tok("MCP_TEST_TOKEN", "s3cret");
  ScopedEnv key("MCP_TEST_KEY", "k1");
  // Set but empty and not set at all are kept apart, since resolveStdioEnv treats them
  // differently.
  ScopedEnv empty("MCP_TEST_EMPTY", "");
  ScopedEnv unset("MCP_TEST_UNSET", nullptr);

  const StringMap fixed = {{"X-Fixed", "1"}, {"Authorization", "Basic a"}};
  const StringMap env = {{"X-Key", "MCP_TEST_KEY"}, {"X-None", "MCP_TEST_UNSET"}};
  // The variable's name is trimmed, its bearer token replaces the fixed Authorization header, and
  // X-None is left out because its variable is unset.
  auto h = resolveHTTPHeaders("https://mcp.example.com", " MCP_TEST_TOKEN ", fixed, env);
  EXPECT_EQ(h, (StringMap{{"X-Fixed", "1"}, {"Authorization", "Bearer s3cret"}, {"X-Key", "k1"}}));
  // Over plain http to another host the environment's secrets stay home.
  EXPECT_EQ(resolveHTTPHeaders("http://mcp.example.com", "MCP_TEST_TOKEN", fixed, env), fixed);
  EXPECT_EQ(resolveHTTPHeaders("http://127.0.0.1:9/mcp", "MCP_TEST_TOKEN", std::nullopt, std::nullopt),
            (StringMap{{"Authorization", "Bearer s3cret"}}));
  // An empty token adds no header at all, not a bare "Bearer ".
  EXPECT_TRUE(resolveHTTPHeaders("https://x", "MCP_TEST_EMPTY", std::nullopt, std::nullopt).empty());

  config::McpServerConfig c = HTTP("https://mcp.example.com");
  // A bearer variable that is unset yields no Authorization header, so the server stays open to
  // OAuth; once the variable has a value the server counts as static.
  c.BearerTokenEnvVar = "MCP_TEST_UNSET";
  EXPECT_TRUE(isOAuthCandidate(normalizeServerSpec("s", c, "/").first));
  c.BearerTokenEnvVar = "MCP_TEST_TOKEN";
  EXPECT_TRUE(isStaticHTTP(normalizeServerSpec("s", c, "/").first));

  // MCP_TEST_TOKEN is set here, so its absence from the result comes from its "remote" source. A
  // listed variable overrides the fixed `env` value (old becomes k1); an empty one is passed on,
  // an unset one is not.
  std::vector<config::McpServerEnvVar> vars = {
      {.Name = "MCP_TEST_KEY"}, {.IsObject = true, .Name = "MCP_TEST_TOKEN", .Source = "remote"},
      {.Name = "MCP_TEST_EMPTY"}, {.Name = "MCP_TEST_UNSET"}};
  EXPECT_EQ(resolveStdioEnv(StringMap{{"MCP_TEST_KEY", "old"}, {"A", "1"}}, vars),
            (StringMap{{"A", "1"}, {"MCP_TEST_KEY", "k1"}, {"MCP_TEST_EMPTY", ""}}));
}

TEST(Spec, CacheKeyFollowsTheConfiguration) {
  config::McpServerConfig c = Stdio("run");
  c.Args = {"a"};
  const ServerSpec base_spec = normalizeServerSpec("s", c, "/w").first;
  // The whole text is pinned: empty fields such as the URL are left out, and the caller's folder
  // /w does not appear although the spec holds it.
  EXPECT_EQ(base_spec.cacheKey(),
            R"({"request_owned":false,"id":"s","tool_name_component":"s","transport":0,"command":"run","args":["a"],)"
            R"("cwd":"","required":false,"startup_timeout":0,"tool_timeout":0,"has_enabled_tools":false})");
  c.Args = {"b"};
  EXPECT_NE(normalizeServerSpec("s", c, "/w").first.cacheKey(), base_spec.cacheKey());
  // Without a cwd the server starts in a folder of its own wherever the caller works; a relative
  // cwd follows the caller.
  c.Args = {"a"};
  EXPECT_EQ(normalizeServerSpec("s", c, "/other").first.cacheKey(), base_spec.cacheKey());
  c.Cwd = "tools";
  EXPECT_NE(normalizeServerSpec("s", c, "/other").first.cacheKey(), normalizeServerSpec("s", c, "/w").first.cacheKey());
}

// ---- workspace files

TEST(Workspace, EntriesAndRewrites) {
  testutil::TempDir ws;
  ws.WriteFile(".mcp.json", R"({"mcpServers":{
    "tools": {"command":"run","cwd":"tools"},
    "abs": {"command":"run","cwd":"/opt/x"},
    "here": {"command":"run","cwd":""},
    "web": {"type":"http","url":"https://mcp.example.com","headers":{"X-A":"1"},"oauth":{"clientId":"cid"}},
    "sse": {"type":"SSE ","url":"https://mcp.example.com"},
    "stdioheaders": {"command":"run","headers":{"X":"1"}},
    "both": {"command":"run","url":"https://x"},
    "bad": 5
  }})");
  // A refused entry drops out alone and its neighbours still load. "SSE " shows that the type is
  // recognised despite its case and trailing blank.
  auto servers = LoadWorkspaceServers(ws.Path());
  ASSERT_TRUE(servers);
  std::vector<std::string> names;
  for (const auto& [k, v] : *servers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"abs", "here", "tools", "web"}));
  EXPECT_EQ(*servers->at("tools").Cwd, ws.Join("tools"));
  EXPECT_EQ(*servers->at("abs").Cwd, "/opt/x");
  // An empty cwd in a workspace file means the workspace itself; a blank one in the configuration
  // means a folder of the server's own.
  EXPECT_EQ(*servers->at("here").Cwd, ws.Path());
  EXPECT_EQ(servers->at("web").TransportKind, config::McpTransportStreamableHTTP);
  EXPECT_EQ(servers->at("web").HTTPHeaders->at("X-A"), "1");
  EXPECT_EQ(*servers->at("web").OAuth->ClientID, "cid");

  const std::pair<std::string, std::string> refused[] = {
      {R"(null)", "server config must be a JSON object"},
      {R"({"type":"sse","url":"https://x"})", "MCP SSE transport is not supported; use stdio or Streamable HTTP"},
      {R"({"command":"run","headers":{"X":"1"}})", "http_headers is not supported for stdio"},
      {R"({"command":"run","url":"https://x"})", "command and url cannot both be set for an MCP server"},
      {R"({"args":[]})", "invalid MCP server transport"},
      {R"({"url":"https://x","cwd":"a"})", "cwd is not supported for streamable_http"},
      {R"({"url":"https://x","bearer_token":"t"})", "bearer_token is not supported; use bearer_token_env_var"},
      {R"({"command":"run","env_vars":[{"source":"x"}]})", "missing field `name` in McpServerEnvVar"},
  };
  for (const auto& [raw, want] : refused) {
    auto r = normalizeWorkspaceServer(ws.Path(), raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error().Message(), want) << raw;
  }
}

TEST(Workspace, ShapesOfTheFile) {
  testutil::TempDir ws;
  EXPECT_FALSE(LoadWorkspaceServers(ws.Path()));
  // Without an mcpServers key the top-level object is itself the map of servers.
  ws.WriteFile(".mcp.json", R"({"s":{"command":"run"}})");
  EXPECT_EQ(LoadWorkspaceServers(ws.Path())->size(), 1u);
  // Once the key is present it decides, even as null: s is not read as a server and the result is
  // an empty map, not nullopt.
  ws.WriteFile(".mcp.json", R"({"mcpServers":null,"s":{"command":"run"}})");
  EXPECT_TRUE(LoadWorkspaceServers(ws.Path())->empty());
  ws.WriteFile(".mcp.json", "[1]");
  EXPECT_FALSE(LoadWorkspaceServers(ws.Path()));
  // A FIFO planted as the file is refused without blocking.
  base::Remove(ws.Join(".mcp.json"));
  // A plain open for reading would wait for a writer that never comes, and the test would hang.
  ASSERT_EQ(::mkfifo(ws.Join(".mcp.json").c_str(), 0600), 0);
  EXPECT_FALSE(LoadWorkspaceServers(ws.Path()));
}

// A workspace's servers start nothing until the user trusts that exact file; trusted, one
// without a cwd starts in its workspace, in the command sandbox.
TEST(Workspace, UntrustedFileStartsNothing) {
  testutil::TempDir home, ws;
  auto sandbox = std::make_shared<testing::RecordingSandbox>();
  SetStdioServerSandbox([sandbox](const std::string&, const std::string&, const std::vector<std::string>&)
                            -> base::Result<std::shared_ptr<const base::Confinement>> { return sandbox; });
  const std::string config_path = home.Join("config.toml");
  const std::string marker = ws.Join("started");
  // The script is handed the marker's path, so the marker's existence shows whether the process
  // ran. The "configured" entry clashes with the configuration file's on purpose, to show which
  // one wins.
  const std::string entry = R"({"mcpServers":{"local":{"command":"node","args":[")" +
                            testing::Testdata("scripted_server.mjs") + R"(","modern",")" + marker + R"("]},
                               "configured":{"command":"from-workspace"}}})";
  ws.WriteFile(".mcp.json", entry);
  home.WriteFile("config.toml", "[mcp_servers.configured]\ncommand = \"from-config\"\n");

  // Reloads everything on each call, so it sees the trust and file content of that moment, and
  // really starts `local` when it is listed.
  auto list_all = [&] {
    auto cfg = LoadConfig(config_path, ws.Path());
    EXPECT_TRUE(cfg) << cfg.error().Message();
    std::vector<std::string> ids;
    for (const ServerSpec& s : LoadSpecs(*cfg, ws.Path())) {
      ids.push_back(s.ID + "=" + s.Command);
      if (s.ID == "local") {
        EXPECT_TRUE(listServerTools(base::Background(), s));
      }
    }
    return ids;
  };
  EXPECT_EQ(WorkspaceServersTrust(config_path, ws.Path()), WorkspaceTrust::kUntrusted);
  EXPECT_EQ(list_all(), (std::vector<std::string>{"configured=from-config"}));
  // An error while checking counts as existing, so it cannot pass for "not started"; the later
  // check defaults the other way for the same reason.
  EXPECT_FALSE(base::Exists(marker).value_or(true));

  ASSERT_TRUE(TrustWorkspaceServers(config_path, ws.Path()));
  EXPECT_EQ(WorkspaceServersTrust(config_path, ws.Path()), WorkspaceTrust::kTrusted);
  EXPECT_EQ(list_all(), (std::vector<std::string>{"configured=from-config", "local=node"}));
  EXPECT_TRUE(base::Exists(marker).value_or(false));
  EXPECT_EQ(sandbox->asked, std::vector<std::string>{ws.Path()});
  // The factory is process-wide and holds the recorder, so later tests would otherwise start
  // servers through it.
  SetStdioServerSandbox(nullptr);

  // One trailing space leaves the JSON's meaning alone but changes the hash over the exact bytes,
  // so the trust lapses.
  ws.WriteFile(".mcp.json", entry + " ");
  EXPECT_EQ(WorkspaceServersTrust(config_path, ws.Path()), WorkspaceTrust::kModified);
  EXPECT_EQ(list_all(), (std::vector<std::string>{"configured=from-config"}));
}

// The trust records are the user's own file: a link or another user's file in its place trusts
// nothing, and no trust is written through a link.
TEST(Workspace, OnlyTheUsersOwnTrustRecordsTrust) {
  testutil::TempDir home, ws, elsewhere;
  const std::string config_path = home.Join("config.toml");
  ws.WriteFile(".mcp.json", R"({"mcpServers":{"local":{"command":"node"}}})");
  ASSERT_TRUE(TrustWorkspaceServers(config_path, ws.Path()));
  ASSERT_EQ(WorkspaceServersTrust(config_path, ws.Path()), WorkspaceTrust::kTrusted);
  const std::string trust = home.Join("mcp-workspace-trust.json"), records = *base::ReadFile(trust, 1 << 20);
  // The records keep their valid bytes and are merely reached through a link now, so the lost
  // trust is due to the link alone.
  ASSERT_EQ(::rename(trust.c_str(), elsewhere.Join("records").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.Join("records").c_str(), trust.c_str()), 0);
  EXPECT_EQ(WorkspaceServersTrust(config_path, ws.Path()), WorkspaceTrust::kUntrusted);
  // New content means a new hash to record, which would have to be written through the link; the
  // target must stay as it was.
  ws.WriteFile(".mcp.json", R"({"mcpServers":{"local":{"command":"node","args":["x"]}}})");
  EXPECT_FALSE(TrustWorkspaceServers(config_path, ws.Path()));
  EXPECT_EQ(*base::ReadFile(elsewhere.Join("records"), 1 << 20), records);
  // Giving a file to another user takes root, so this half is skipped for anyone else.
  if (::geteuid() == 0) {
    ASSERT_EQ(::unlink(trust.c_str()), 0);
    ASSERT_EQ(::rename(elsewhere.Join("records").c_str(), trust.c_str()), 0);
    // Restores the content the records were made for. Trust has to hold again first, so that the
    // owner is the one thing that differs after the chown.
    ws.WriteFile(".mcp.json", R"({"mcpServers":{"local":{"command":"node"}}})");
    ASSERT_EQ(WorkspaceServersTrust(config_path, ws.Path()), WorkspaceTrust::kTrusted);
    ASSERT_EQ(::chown(trust.c_str(), 65534, 65534), 0);
    EXPECT_EQ(WorkspaceServersTrust(config_path, ws.Path()), WorkspaceTrust::kUntrusted);
  }
}

}  // namespace
}  // namespace molvek::mcp
