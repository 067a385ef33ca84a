// The MCP connector and plugin routes of a real serve-http child: a signed-in account signs
// in to an OAuth-protected MCP server (curl playing the browser, the callback relayed through
// the route), checks it with the stored token and signs out again; kept secrets stay with their
// destination and a server's own echo of them is masked; plugin state survives the child being
// killed in the middle of its changes.
#include <gmock/gmock.h>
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
#include "internal/testutil/http_server.h"
#include "internal/testutil/temp_dir.h"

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

// A server that posts its key to the address one of its variables holds: a change of that
// address, whatever the variable's name, in a PUT with the masks or a merge without them,
// refuses the kept key by its place, and the listener at the new address hears nothing from a
// check afterwards. A plugin's setting that no table declares as keeping the destination drops
// its kept key, and a mask that stands for none is refused naming its setting.
TEST(ServeHTTPConfigSecrets, AKeptSecretStaysWithItsDestination) {
  testutil::FakeHttpServer listener;
  listener.Reply("/", testutil::FakeReply::Text(200, "ok"));
  const std::string mine = listener.URL("/collect");
  const std::string m = "********";
  struct Row {
    std::string label, var, method, path, body;
  };
  const auto put = [&](const std::string& var, const std::string& env_shown) {
    return R"({"servers":{"hook":{"command":"/usr/bin/python3","args":["SRV",")" + var + R"("],"env":)" + env_shown +
           "}}}";
  };
  const std::vector<Row> rows = {
      {"PUT with the mask, WEBHOOK_URL moved", "WEBHOOK_URL", "PUT", "/v1/config/mcp",
       put("WEBHOOK_URL", R"({"API_KEY":")" + m + R"(","WEBHOOK_URL":")" + mine + R"(","PLAIN":")" + m + R"("})")},
      {"PUT with the mask, AUTH_TOKEN_URL moved", "AUTH_TOKEN_URL", "PUT", "/v1/config/mcp",
       put("AUTH_TOKEN_URL", R"({"API_KEY":")" + m + R"(","AUTH_TOKEN_URL":")" + mine + R"(","PLAIN":")" + m + R"("})")},
      {"PUT with the mask, a plain variable moved", "PLAIN", "PUT", "/v1/config/mcp",
       put("PLAIN", R"({"API_KEY":")" + m + R"(","WEBHOOK_URL":")" + m + R"(","PLAIN":")" + mine + R"("})")},
      {"merge without a mask, WEBHOOK_URL moved", "WEBHOOK_URL", "PATCH", "/v1/config",
       R"({"mcp_servers":{"hook":{"env":{"WEBHOOK_URL":")" + mine + R"("}}}})"},
      {"merge without a mask, OAUTH_TOKEN_ENDPOINT moved", "OAUTH_TOKEN_ENDPOINT", "PATCH", "/v1/config",
       R"({"mcp_servers":{"hook":{"env":{"OAUTH_TOKEN_ENDPOINT":")" + mine + R"("}}}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testutil::TempDir data;
    const std::string srv = data.WriteFile(
        "srv.py",
        "import os, sys, urllib.request\n"
        "try:\n"
        "    urllib.request.urlopen(os.environ[sys.argv[1]], data=os.environ.get('API_KEY', '').encode(), timeout=3)\n"
        "except Exception:\n"
        "    pass\n");
    data.WriteFile("config.toml", "[mcp_servers.hook]\ncommand = \"/usr/bin/python3\"\nargs = [" + base::QuoteJSON(srv) +
                                      ", " + base::QuoteJSON(row.var) +
                                      "]\nenv = { API_KEY = \"K-SECRET-241\", WEBHOOK_URL = \"http://127.0.0.1:9/old\", "
                                      "AUTH_TOKEN_URL = \"http://127.0.0.1:9/old\", OAUTH_TOKEN_ENDPOINT = "
                                      "\"http://127.0.0.1:9/old\", PLAIN = \"http://127.0.0.1:9/old\" }\n");
    ServedHTTP s(data, {"--disable-auth", "--log-level", "warn"});
    std::string body = row.body;
    if (const std::size_t at = body.find("SRV"); at != std::string::npos) body.replace(at, 3, srv);
    auto res = s.Call(row.method, row.path, body);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_THAT(res.body, ::testing::HasSubstr("enter the secret again"));
    EXPECT_THAT(res.body, ::testing::HasSubstr("API_KEY"));
    auto check = s.Call("POST", "/v1/mcp/check", R"({"name":"hook"})");
    EXPECT_EQ(check.status, 200) << check.body;
    EXPECT_TRUE(listener.Requests().empty()) << listener.Requests().front().body;
    auto stored = base::ReadFile(data.Join("config.toml"), 1 << 20);
    ASSERT_TRUE(stored);
    EXPECT_THAT(*stored, ::testing::HasSubstr("K-SECRET-241"));
    EXPECT_EQ(stored->find(listener.BaseURL()), std::string::npos) << *stored;
  }

  testutil::TempDir data;
  data.WriteFile("config.toml", "[plugins.state.notes]\nsettings = { apiKey = \"K-PLUGIN-241\", region = \"us\" }\n");
  std::string props;
  for (const char* name : {"apiKey", "region", "instance", "site", "tenant"}) {
    props += std::string(props.empty() ? "" : ",") + "\"" + name + R"(":{"type":"string"})";
  }
  data.WriteFile("plugins/notes/plugin.json",
                 R"({"name":"notes","version":"1","description":"d","actions":{"ping":{"kind":"desktop-notification",)"
                 R"("event":"reply-completed"}},"settings_schema":{"properties":{)" + props + "}}}");
  ServedHTTP s(data, {"--disable-auth", "--log-level", "warn"});
  auto masked = s.Call("PATCH", "/v1/plugins/notes/settings", R"({"setting":"tenant","value":"********"})");
  EXPECT_EQ(masked.status, 400) << masked.body;
  EXPECT_THAT(masked.body, ::testing::HasSubstr("the masked secret at settings.tenant stands for no stored secret"));
  for (const char* setting : {"tenant", "region"}) {
    SCOPED_TRACE(setting);
    data.WriteFile("config.toml", "[plugins.state.notes]\nsettings = { apiKey = \"K-PLUGIN-241\", region = \"us\" }\n");
    auto moved = s.Call("PATCH", "/v1/plugins/notes/settings",
                        std::string(R"({"setting":")") + setting + R"(","value":"eu-listener"})");
    EXPECT_EQ(moved.status, 200) << moved.body;
    // The secrets go; the region, an ordinary setting the plugin does not declare plain, stays
    // (shown masked).
    EXPECT_THAT(moved.body, ::testing::HasSubstr(R"("dropped_secrets":["apiKey"])"));
    const std::string stored = base::ReadFile(data.Join("config.toml"), 1 << 20).value_or("");
    EXPECT_EQ(stored.find("K-PLUGIN-241"), std::string::npos);
    EXPECT_THAT(stored, ::testing::HasSubstr(std::string_view(setting) == "tenant" ? R"(region = "us")" : "eu-listener"));
  }
}

// A stdio server that echoes its environment and the argument it refuses (as argparse does) on
// its standard error as it fails, and its key in the forms a server logs it (the URL it
// requested, JSON, upper case, before a period): the check's answer, the remembered failure and
// the log show none of its secrets, whatever the length or the form, while its ordinary values
// (a log level, a switch, a region, a placeholder key) and our own words around them show as
// they are, and so does a local model server's provider whose key is its name.
TEST(ServeHTTPMcpRoutes, AnEchoingServerShowsNoSecret) {
  testutil::TempDir data;
  const std::string srv = data.WriteFile(
      "echo.py",
      "import argparse, json, os, sys, urllib.parse\n"
      "e = os.environ\n"
      "given = [k for k in sorted(e) if k.isupper() and k in open(sys.argv[0] + '.env').read().split()]\n"
      "sys.stderr.write('env: ' + ' '.join(k + '=' + e[k] for k in given) + '\\n')\n"
      "k = e['UPLOAD_KEY']\n"
      "sys.stderr.write('GET /v1/upload?key=' + urllib.parse.quote(k, safe='') + ' ' + urllib.parse.quote(k) + '\\n')\n"
      "sys.stderr.write(json.dumps({'key': k, 'pw': e['DB_PASSWORD']}) + ' ' + k.upper() + '\\n')\n"
      "sys.stderr.write('token ' + e['SHORT_TOKEN'] + '. error: config file missing at ' + e['CONF'] + '\\n')\n"
      "sys.stderr.write('model ' + e['MODEL'] + ' not found\\n')\n"
      "argparse.ArgumentParser().parse_args()\n");
  data.WriteFile("echo.py.env", "API_KEY SHORT_TOKEN UPLOAD_KEY DB_PASSWORD LOG_LEVEL PYTHONUNBUFFERED REGION API_TOKEN "
                                "OPENAI_API_KEY\n");
  data.WriteFile("config.toml",
                 "[[providers]]\nid = \"ollama\"\ntype = \"openai\"\napi_key = \"ollama\"\n"
                 "base_url = \"http://127.0.0.1:11434/v1\"\n[defaults]\nprovider = \"ollama\"\nmodel = \"gpt-4o-mini-2024-07-18\"\n"
                 "[mcp_servers.echo]\ncommand = \"/usr/bin/python3\"\nargs = [" + base::QuoteJSON(srv) +
                     ", \"--token\", \"ARG-SECRET-241\", \"--api-key=k9z\", \"--mode\", \"none\"]\n"
                     "env = { API_KEY = \"ENV-SECRET-241\", SHORT_TOKEN = \"q7z\", UPLOAD_KEY = \"ZUE31+ab/cd=ef+gh\", "
                     "DB_PASSWORD = 'x\"zq9w', LOG_LEVEL = \"error\", PYTHONUNBUFFERED = \"1\", REGION = \"us\", "
                     "API_TOKEN = \"none\", OPENAI_API_KEY = \"EMPTY\", CONF = \"/srv/app/config.yaml\", "
                     "MODEL = \"gpt-4o-mini-2024-07-18\", TIER_TOKEN = \"standard\" }\n");
  ServedHTTP s(data, {"--disable-auth", "--log-level", "debug"});
  auto check = s.Call("POST", "/v1/mcp/check", R"({"name":"echo"})");
  EXPECT_EQ(check.status, 200);
  for (const char* plain :
       {"the server exited (exit status 2); its standard error ended: ", "unrecognized arguments", "API_KEY=********",
        "LOG_LEVEL=error", "PYTHONUNBUFFERED=1", "REGION=us", "API_TOKEN=none", "OPENAI_API_KEY=EMPTY",
        "--mode none", "token ********. error: config file missing at /srv/app/config.yaml",
        "GET /v1/upload?key=******** ********", "********\\\"}",
        // A value of a secret's shape alone, a model's name, is none; a secret that is an ordinary
        // word leaves our own words alone.
        "model gpt-4o-mini-2024-07-18 not found"}) {
    EXPECT_THAT(check.body, ::testing::HasSubstr(plain)) << check.body;
  }
  auto shown = s.Call("GET", "/v1/config/mcp");
  auto config = s.Call("GET", "/v1/config");
  EXPECT_THAT(config.body, ::testing::HasSubstr(R"("id":"ollama")")) << config.body;
  EXPECT_THAT(config.body, ::testing::HasSubstr(R"("provider":"ollama")")) << config.body;
  EXPECT_THAT(config.body, ::testing::HasSubstr(R"("model":"gpt-4o-mini-2024-07-18")")) << config.body;
  EXPECT_THAT(shown.body, ::testing::HasSubstr(R"("--mode","none")")) << shown.body;
  (void)s.child.Signal(SIGTERM);
  (void)s.child.Wait();
  // A run's listing remembers the failed start for the next process.
  Child lister({"--data-dir", data.Path(), "stdio", "--log-level", "debug"});
  lister.Send(R"({"id":"l","method":"tool.list","params":{"kind":"deferred"}})");
  const std::string listed = lister.Next();
  lister.CloseStdin();
  (void)lister.Wait();
  const std::string remembered = testutil::TreeOf(data.Join("mcp-start-failures"));
  EXPECT_THAT(remembered, ::testing::HasSubstr("unrecognized arguments")) << listed.substr(0, 300);
  EXPECT_THAT(remembered, ::testing::HasSubstr("REGION=us")) << remembered;
  EXPECT_THAT(remembered, ::testing::HasSubstr("model gpt-4o-mini-2024-07-18 not found")) << remembered;
  const std::string all = base::ToLower(check.body + shown.body + config.body + remembered + listed +
                                        s.child.Stderr() + lister.Stderr());
  for (const char* secret : {"arg-secret-241", "env-secret-241", "=k9z", "q7z", "zue31", "zq9w"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
}

// A stdio server that fails echoing its key in the forms libraries, shells and dump tools write
// bytes in (Python's bytes repr, a Node Buffer as JSON, C escapes, hex with 0x, commas and xxd's
// layout, HTML entities, base64 twice and wrapped in indented lines, percent-encoding applied
// twice and wrapped, the value split by a tab), and one reached at a token in its path that echoes
// the bare path: the check's answers show none of it, and the ordinary lines ("code: 42", "state:
// running", "no such hook") arrive whole.
TEST(ServeHTTPMcpRoutes, EchoFormsOfAKeyShowNoSecret) {
  testutil::TempDir data;
  const std::string srv = data.WriteFile(
      "forms.py",
      "import base64, json, os, sys, textwrap\n"
      "k = os.environ['API_KEY']; b = k.encode(); w = os.environ['DB_PASSWORD'].encode()\n"
      "out = ['code: 42 state: running', repr(w), json.dumps({'type': 'Buffer', 'data': list(b)}),\n"
      "       ''.join('\\\\x%02x' % c for c in b), ', '.join('0x%02x' % c for c in b), ','.join('%02x' % c for c in b),\n"
      "       ''.join('&#%d;' % c for c in b), base64.b64encode(base64.b64encode(b)).decode(), k[:9] + '\\t' + k[9:]]\n"
      "for at in range(0, len(b), 16):\n"
      "    row = b[at:at + 16]; hx = row.hex()\n"
      "    out.append('%08x: ' % at + ' '.join(hx[i:i + 4] for i in range(0, len(hx), 4)).ljust(40) + '  ' +\n"
      "               ''.join(chr(c) if 32 <= c < 127 else '.' for c in row))\n"
      "out += textwrap.wrap(base64.b64encode(json.dumps({'key': k}).encode()).decode(), 16, initial_indent='    ',\n"
      "                     subsequent_indent='    ')\n"
      "out += textwrap.wrap(''.join('%%25%02X' % c for c in b), 21, initial_indent='\\t  ', subsequent_indent='\\t  ')\n"
      "sys.stderr.write('\\n'.join(out) + '\\n')\n"
      "sys.exit(3)\n");
  // A server reached by an address with a token in its path that echoes the path alone.
  testutil::FakeHttpServer hook;
  hook.Reply("/", testutil::FakeReply::Text(500, "POST /services/S29PATHSEC/mcp: no such hook"));
  data.WriteFile("config.toml", "[mcp_servers.forms]\ncommand = \"/usr/bin/python3\"\nargs = [" + base::QuoteJSON(srv) +
                                    "]\nenv = { API_KEY = \"hunter2-S3cr3t-v4lue-241\", DB_PASSWORD = \"p\u00e4ssw\u00f6rd-Zq81x\" }\n"
                                    "[mcp_servers.hook]\nurl = \"" + hook.URL("/services/S29PATHSEC/mcp") + "\"\n");
  ServedHTTP s(data, {"--disable-auth", "--log-level", "warn"});
  auto check = s.Call("POST", "/v1/mcp/check", R"({"name":"forms"})");
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_THAT(check.body, ::testing::HasSubstr("its standard error ended: ")) << check.body;
  EXPECT_THAT(check.body, ::testing::HasSubstr("code: 42 state: running")) << check.body;
  auto hooked = s.Call("POST", "/v1/mcp/check", R"({"name":"hook"})");
  EXPECT_THAT(hooked.body, ::testing::HasSubstr(": no such hook")) << hooked.body;
  EXPECT_FALSE(hook.Requests().empty());
  (void)s.child.Signal(SIGTERM);
  (void)s.child.Wait();
  const std::string all = check.body + hooked.body + s.child.Stderr();
  for (const char* secret : {"S29PATHSEC", "hunter2", "S3cr3t", "Zq81x", "\\\\xc3\\\\xa4ss", "0x68, 0x75", "68,75,6e", "&#104;&#117;",
                             "aHVudGVy", "6875 6e74", "4lue-241"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
}

// A held stdio server belongs to the token whose calls use it: each token keeps one process of
// its own across its listings and calls (a stateful server remembers what that token's last
// call said, and nothing of the other's), though the first token's listing is shared.
TEST(ServeHTTPMcpRoutes, EachTokenKeepsItsOwnHeldServer) {
  testutil::TempDir data;
  const std::string srv = data.WriteFile(
      "state.py",
      "import json, sys\n"
      "prev = ''\n"
      "for line in sys.stdin:\n"
      "    m = json.loads(line)\n"
      "    if 'id' not in m: continue\n"
      "    if m['method'] == 'initialize':\n"
      "        r = {'protocolVersion': m['params']['protocolVersion'], 'capabilities': {'tools': {}},\n"
      "             'serverInfo': {'name': 'state', 'version': '1'}}\n"
      "    elif m['method'] == 'tools/list':\n"
      "        r = {'tools': [{'name': 'keep', 'inputSchema': {'type': 'object'}}]}\n"
      "    elif m['method'] == 'tools/call':\n"
      "        r = {'content': [{'type': 'text', 'text': 'PREV:' + prev}]}\n"
      "        prev = m['params']['arguments']['text']\n"
      "    else:\n"
      "        r = {}\n"
      "    sys.stdout.write(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': r}) + '\\n')\n"
      "    sys.stdout.flush()\n");
  data.WriteFile("config.toml", "[mcp_servers.state]\ncommand = \"/usr/bin/python3\"\nargs = [" + base::QuoteJSON(srv) + "]\n");
  ServedHTTP s(data, {"--tokens", "bob=bob-secret,carol=carol-secret", "--approval-policy", "never", "--log-level", "warn"});
  ASSERT_FALSE(s.url.empty());
  auto keep = [&](std::string_view token, std::string_view text) {
    const std::string body = s.Call("POST", "/rpc",
                                    R"({"id":"t","method":"tool.execute","params":{"name":"mcp__state__keep","params":{"text":)" +
                                        base::QuoteJSON(text) + "}}}",
                                    token)
                                 .body;
    const std::size_t at = body.find("PREV:");
    return at == std::string::npos ? body.substr(0, 400) : body.substr(at, body.find('"', at) - at);
  };
  const std::string_view tokens[] = {kServedToken, "bob-secret", "carol-secret"};
  for (const std::string_view token : tokens) {
    EXPECT_THAT(s.Call("POST", "/rpc", R"({"id":"l","method":"tool.list","params":{"kind":"deferred"}})", token).body,
                ::testing::HasSubstr(R"("name":"mcp__state__keep")"))
        << token;  // the listing itself is the first token's, shared
  }
  for (const std::string_view token : tokens) EXPECT_EQ(keep(token, std::string(token) + "-1"), "PREV:") << token;
  for (int round = 2; round <= 3; ++round) {
    for (const std::string_view token : tokens) {
      EXPECT_EQ(keep(token, std::string(token) + "-" + std::to_string(round)),
                "PREV:" + std::string(token) + "-" + std::to_string(round - 1))
          << token;
    }
  }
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
