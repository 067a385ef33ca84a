#include "cmd/molvek/cli_connector.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "cmd/molvek/cli_ops_common.h"
#include "cmd/molvek/serve_http_test_util.h"
#include "internal/auth/auth_test_util.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

struct Captured {
  int code = 0;
  std::string out, err;
};

Captured RunConnector(const std::vector<std::string>& args) {
  auto out = std::make_shared<bufferWriter>();
  auto err = std::make_shared<bufferWriter>();
  scopedOpsIO io({.in_fd = -1, .out = out, .err = err});
  Captured c;
  c.code = runConnectorCLI(runtimeLaunchConfig{}, args);
  c.out = out->Text();
  c.err = err->Text();
  return c;
}

// A rich list for the table layout, from a loopback stand-in of the connector routes.
constexpr std::string_view kList = R"({"authenticated":true,
  "space":{"tenantId":"ten_acme","tenantName":" Acme Corp ","tenantType":"organization","role":"admin","canManageOrgConnectors":true},
  "catalog":[{"key":"drive","name":"Drive","description":"Files","category":"","supportedAuthModes":null,"supportsReadWrite":true,"oauthConfigured":true},
             {"key":"crm","name":"CRM","description":"Deals","category":"sales","supportedAuthModes":["oauth","api_key"],"supportsReadWrite":false,"oauthConfigured":false}],
  "connectors":[
    {"id":"c-1","connectorKey":"drive","displayName":"Team Drive","authMode":"oauth","managedBy":"organization","status":"connected","accessMode":"read_write","accountLabel":"ops@acme"},
    {"id":"c-22","connectorKey":"crm","displayName":"Sales CRM","authMode":"","managedBy":"user","preconfigured":true,"status":"pending","accessMode":" "},
    {"id":"c-3","connectorKey":"mail","displayName":"Mail ✉","authMode":"oauth","managedBy":"user","status":"connected","accessMode":"read","accountLabel":"  "}],
  "degraded":false})";

// The list view of kList.
constexpr std::string_view kListTable =
    "Space: Acme Corp (organization, role=admin)\n"
    "\n"
    "Organization Connectors (2):\n"
    "ID    Key    Name        Mode   Access      Status     Account\n"
    "c-1   drive  Team Drive  oauth  read_write  connected  ops@acme\n"
    "c-22  crm    Sales CRM   -      -           pending    -\n"
    "\n"
    "Personal Connectors (1):\n"
    "ID   Key   Name    Mode   Access  Status     Account\n"
    "c-3  mail  Mail ✉  oauth  read    connected  -\n";

TEST(ConnectorCLITest, UsageAndOptionErrors) {
  Captured c = RunConnector({});
  EXPECT_EQ(c.code, 2);
  EXPECT_TRUE(c.err.starts_with("Usage: molvek connector <list|catalog|refresh> [options]\n\nSubcommands:\n"));
  c = RunConnector({"help"});
  EXPECT_EQ(c.code, 0);
  EXPECT_TRUE(c.out.ends_with("  --json              Emit machine-readable JSON output\n"));
  c = RunConnector({"list", "stray"});
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.err, "error: unexpected positional argument\n");
  c = RunConnector({"nope"});
  EXPECT_EQ(c.code, 2);
  EXPECT_TRUE(c.err.starts_with("error: unknown connector subcommand \"nope\"\nUsage:"));
  c = RunConnector({"catalog", "--refresh"});
  EXPECT_EQ(c.code, 2);
  c = RunConnector({"refresh", "-h"});
  EXPECT_EQ(c.out, "Usage: molvek connector refresh [--server <url>] [--token <tok>] [--data-dir <dir>] [--json]\n");
}

TEST(ConnectorCLITest, OfflineSignedOut) {
  testutil::TempDir dir;
  Captured c = RunConnector({"list", "--data-dir", dir.Path()});
  EXPECT_EQ(c.err, "Not signed in. Run `molvek auth login` first to inspect cloud connectors.\n");
  c = RunConnector({"list", "--json", "--data-dir", dir.Path()});
  EXPECT_EQ(c.out, "{\n  \"authenticated\": false,\n  \"space\": null,\n  \"catalog\": [],\n  \"connectors\": [],\n"
                   "  \"degraded\": false\n}\n");
  // Signed out, no subcommand did its job: none exits 0.
  for (const char* sub : {"list", "catalog", "refresh"}) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {sub, "--data-dir", dir.Path()};
      if (json) args.push_back("--json");
      const Captured got = RunConnector(args);
      EXPECT_EQ(got.code, 1) << sub << " json=" << json;
      // Said as a failure, on standard error; only the JSON record stands on standard output.
      if (!json) { EXPECT_EQ(got.out, "") << sub; }
      if (!json) { EXPECT_TRUE(got.err.starts_with("Not signed in.")) << sub << ": " << got.err; }
    }
  }
}

TEST(ConnectorCLITest, ServerTablesGolden) {
  testutil::FakeHttpServer srv;
  srv.Reply("GET /api/connectors", testutil::FakeReply::Json(200, std::string(kList)));
  srv.Reply("POST /api/connectors/refresh",
            testutil::FakeReply::Json(200, R"({"authenticated":true,"space":{"tenantName":"  "},"catalog":null,"connectors":null,"degraded":false})"));
  const std::string server = srv.BaseURL();
  Captured c = RunConnector({"list", "--server", server, "--token", "tok-1", "--refresh"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, kListTable);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/connectors?refresh=1");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json");

  c = RunConnector({"catalog", "--server", server});
  EXPECT_EQ(c.out,
            "KEY    NAME   CATEGORY  AUTH MODES     READ/WRITE  OAUTH  DESCRIPTION\n"
            "drive  Drive  -         -              read_write  ready  Files\n"
            "crm    CRM    sales     oauth,api_key  read        no     Deals\n");
  c = RunConnector({"catalog", "--server", server, "--json"});
  EXPECT_NE(c.out.find("\"total\": 2\n}\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("\"degraded_error\": \"\""), std::string::npos);

  c = RunConnector({"refresh", "--server", server});
  EXPECT_EQ(c.out, "Refreshed connectors for current space: 0 total (0 connected)\n");
  c = RunConnector({"refresh", "--server", server, "--json"});
  EXPECT_NE(c.out.find("\"connectors\": []"), std::string::npos) << c.out;

  srv.Reply("GET /api/connectors", testutil::FakeReply::Json(503, R"({"error":"connector_service_unavailable"})"));
  c = RunConnector({"list", "--server", server});
  EXPECT_EQ(c.code, 1);
  EXPECT_TRUE(c.err.starts_with("error: server HTTP 503: ")) << c.err;
}

// The real program in a terminal: tmux runs `molvek connector list --server` and the pane is
// read once the command signalled that it ended.
TEST(ConnectorCLITest, ListTableInATerminal) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  testutil::FakeHttpServer srv;
  srv.Reply("GET /api/connectors", testutil::FakeReply::Json(200, std::string(kList)));
  testutil::TempDir dir;
  const std::string socket = "molvek-connector-" + base::Base(dir.Path());
  auto tmux = [&](std::vector<std::string> args) { return RunTmux(socket, dir.Path(), args); };
  const std::string command = base::Sprintf("%s connector list --server %s; tmux -L %s wait-for -S listed; sleep 60",
                                            MOLVEK_BINARY, srv.BaseURL(), socket);
  tmux({"new-session", "-d", "-s", "conn", "-x", "120", "-y", "30", "sh", "-c", command});
  tmux({"wait-for", "listed"});
  const std::string pane = tmux({"capture-pane", "-p", "-t", "conn"});
  tmux({"kill-server"});
  EXPECT_TRUE(pane.starts_with(kListTable)) << pane;
}

// The --server forms against a serve-http process signed in (through its own sign-in routes)
// to the stand-ins of the account gateway and the connector service.
TEST(ConnectorCLITest, ServerFormsAgainstServeHTTP) {
  auth::testing::StubGateway gw{std::string(MOLVEK_SOURCE_DIR) + "/internal/connector/testdata/stub_connectors.py"};
  testutil::TempDir data;
  ServedHTTP srv(data, {}, {}, {"MOLVEK_VAULT_MASTER_KEY=", "MOLVEK_RELEASE_CHANNEL="});
  ASSERT_FALSE(srv.url.empty());
  const std::vector<std::string> remote = {"--server", srv.url, "--token", std::string(kServedToken)};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), remote.begin(), remote.end());
    return RunConnector(args);
  };
  Captured c = run({"list"});
  EXPECT_EQ(c.code, 1) << c.err;
  EXPECT_EQ(c.err, "Not signed in. Run `molvek auth login` first to inspect cloud connectors.\n");

  auto start = srv.Call("POST", "/v1/auth/browser-login/start", R"({"base_url":")" + gw.url + R"("})");
  ASSERT_EQ(start.status, 200) << start.body;
  auto st = boost::json::parse(start.body).as_object();
  base::SpawnOptions o;
  o.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
            std::string(st.at("callback_url").as_string()) + "/auth/callback?code=good-code&state=" +
                std::string(st.at("state").as_string()) + "&baseUrl=" + base::QueryEscape(gw.url)};
  auto curl = base::RunCommand(base::Background(), o, 1 << 16);
  ASSERT_TRUE(curl && curl->out == "200") << (curl ? curl->out : curl.error().Message());
  for (int i = 0; i < 400 && srv.Call("GET", "/v1/auth/session").body.find("authenticated") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  gw.Control({{"connectors_reply",
               boost::json::array{200, R"({"ok":true,"data":{"space":{"tenantId":"","tenantName":"Ada","tenantType":"personal","role":"owner"},
                 "connectors":[{"id":"c-3","connectorKey":"mail","displayName":"Mail","authMode":"oauth","managedBy":"user","status":"connected","accessMode":"read"}]}})"}},
              {"catalog_reply", boost::json::array{200, R"({"ok":true,"data":{"items":[{"key":"mail","name":"Mail","description":"Inbox"}]}})"}}});
  c = run({"list", "--refresh"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out,
            "Space: Ada (personal, role=owner)\n\nPersonal Connectors (1):\n"
            "ID   Key   Name  Mode   Access  Status     Account\n"
            "c-3  mail  Mail  oauth  read    connected  -\n");
  c = run({"refresh"});
  EXPECT_TRUE(c.out.starts_with("Refreshed connectors for Ada: 1 total (1 connected)\nSpace: Ada")) << c.out;
  c = run({"catalog"});
  EXPECT_EQ(c.out,
            "KEY   NAME  CATEGORY  AUTH MODES  READ/WRITE  OAUTH  DESCRIPTION\n"
            "mail  Mail  -         -           read        no     Inbox\n");
  EXPECT_GE(gw.Count("connectors"), 2);
}

}  // namespace
}  // namespace molvek::cli
