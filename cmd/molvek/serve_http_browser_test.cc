// The browser routes over a real serve-http: settings in both spellings as an independent
// TOML reader finds them in config.toml, Chrome profiles from the npm agent-browser and from
// programs that fail in each way, and the bridge with a script in the extension's place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/base/http_server.h"
#include "internal/base/format.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The agent_browser table of config.toml as smol-toml reads it, as JSON; "" without node.
std::string browserTable(const testutil::TempDir& data) {
  // Without node the result is "", the same as after a failure, so the calling test checks for
  // node first and skips.
  auto node = base::LookPath("node");
  if (!node) return "";
  base::SpawnOptions o;
  o.argv = {*node, "-e",
            "const t=require('smol-toml');const c=t.parse(require('fs').readFileSync(process.argv[1],'utf8'));"
            "console.log(JSON.stringify(c.agent_browser??null))",
            base::Join(data.Path(), "config.toml")};
  // Code given with -e resolves require from the working directory, so this must be the source
  // tree for smol-toml to be found.
  o.dir = MOLVEK_SOURCE_DIR;
  auto run = base::RunCommand(base::Background(), o, 1 << 20, "");
  // Covers a node that did not start and one that exited with an error, as it does when the TOML
  // parser throws.
  if (!run || !run->status.Success()) {
    ADD_FAILURE() << "config.toml does not parse: " << (run ? run->err : run.error().Message());
    return "";
  }
  // Drops the newline that console.log adds, so the result compares directly with a row's table.
  return std::string(base::TrimSpace(run->out));
}

TEST(ServeHTTPBrowser, SettingsInBothSpellingsLandInConfigToml) {
  if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
  testutil::TempDir data;
  ServedHTTP s(data);
  auto get = s.Call("GET", "/v1/browser/settings");
  EXPECT_EQ(get.status, 200);
  // A server with nothing stored reports isolated mode and a null profile.
  EXPECT_EQ(get.body, "{\"profileMode\":\"isolated\",\"chromeProfile\":null}\n");

  struct Row {
    std::string body;
    std::string settings;  // the answer's settings
    std::string table;     // agent_browser as smol-toml reads it
  };
  // The second row holds quotes, a newline, a table header and a backslash, which would break the
  // file or open another table if written unescaped; its outer spaces are trimmed. In the third, a
  // null in one spelling gives way to the value in the other. The last sends a profile with
  // isolated mode: the answer shows null, and the key is gone from the table although the row
  // before had stored "Default".
  const Row rows[] = {
      {R"({"profileMode":"chrome-profile","chromeProfile":"Profile 1"})",
       R"({"profileMode":"chrome-profile","chromeProfile":"Profile 1"})",
       R"({"profile_mode":"chrome-profile","chrome_profile":"Profile 1"})"},
      {R"({"profile_mode":"chrome-profile","chrome_profile":"  Work \"x\" = 1\n[agent_browser]\\ "})",
       R"({"profileMode":"chrome-profile","chromeProfile":"Work \"x\" = 1\n[agent_browser]\\"})",
       R"({"profile_mode":"chrome-profile","chrome_profile":"Work \"x\" = 1\n[agent_browser]\\"})"},
      {R"({"profileMode":null,"profile_mode":"chrome-profile","chromeProfile":null,"chrome_profile":"Default"})",
       R"({"profileMode":"chrome-profile","chromeProfile":"Default"})",
       R"({"profile_mode":"chrome-profile","chrome_profile":"Default"})"},
      {R"({"profileMode":"isolated","chromeProfile":"Default"})", R"({"profileMode":"isolated","chromeProfile":null})",
       R"({"profile_mode":"isolated"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto put = s.Call("PUT", "/v1/browser/settings", row.body);
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, R"({"ok":true,"runtimeSynced":true,"settings":)" + row.settings + "}\n");
    // Checks the file itself through the other parser, while the GET after it checks what the
    // server reports.
    EXPECT_EQ(browserTable(data), row.table);
    EXPECT_EQ(s.Call("GET", "/v1/browser/settings").body, row.settings + "\n");
  }
  // The rows above have written the file, so it exists here.
  const std::string before = *base::ReadFile(base::Join(data.Path(), "config.toml"), 1 << 20);
  // The mode is valid and only the profile has the wrong type, yet the request is refused as a
  // whole: the file must stay the same byte for byte.
  auto refused = s.Call("PUT", "/v1/browser/settings", R"({"profileMode":"chrome-profile","chromeProfile":5})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"invalid_request","message":"chromeProfile must be a string or null"}})" "\n");
  EXPECT_EQ(*base::ReadFile(base::Join(data.Path(), "config.toml"), 1 << 20), before);
}

// One server whose agent-browser the test swaps between calls: the npm program over a Chrome
// "Local State" of the server's home folder, then programs that fail in each way, then none.
TEST(ServeHTTPBrowser, ProfilesComeFromAgentBrowserOrSayWhyNot) {
  const std::string npm = std::string(MOLVEK_SOURCE_DIR) + "/node_modules/.bin/agent-browser";
  if (::access(npm.c_str(), X_OK) != 0) GTEST_SKIP() << "npm agent-browser is not installed";
  testutil::TempDir data, home, bin;
  // The angle brackets in the second name show that profile names are escaped in the answer too.
  home.WriteFile(".config/google-chrome/Local State",
                 R"({"profile":{"info_cache":{"Default":{"name":"Person 1"},"Profile 3":{"name":"Side <b>"}}}})");
  // The server is given only this path, and nothing lies there when it starts. Each row then
  // changes what the path leads to, so the server has to look at it again on each call.
  const std::string program = bin.Join("agent-browser");
  ServedHTTP s(data, {}, {}, {"HOME=" + home.Path(), "MOLVEK_AGENT_BROWSER_BIN=" + program});

  // The old entry is removed first because the npm row leaves a symlink there, and writing through
  // it could overwrite the installed program. The mode is set afterwards so that the script can be
  // executed.
  auto fake = [&](std::string_view body) {
    std::remove(program.c_str());
    const std::string path = bin.WriteFile("agent-browser", "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
  };
  struct Row {
    std::string name;
    std::function<void()> install;
    std::string body;
  };
  // The npm row has to come first, since symlink fails when the path already exists. The failing
  // script's exit status and stderr both end up in the error. The unsuccessful one prints a
  // profile, but success=false keeps it out of the answer. The sleep of 60 seconds outlasts the
  // 5000 ms limit by far, so that row takes about five seconds and not a minute.
  const Row rows[] = {
      {"npm", [&] { ASSERT_EQ(::symlink(npm.c_str(), program.c_str()), 0); },
       R"({"ok":true,"profiles":[{"directory":"Default","name":"Person 1"},{"directory":"Profile 3","name":"Side \u003cb\u003e"}]})"},
      {"failing", [&] { fake("echo 'Chrome profile data unreadable' >&2; exit 2"); },
       R"({"ok":false,"profiles":[],"error":"agent-browser profiles --json failed: exit status 2: Chrome profile data unreadable"})"},
      {"unsuccessful", [&] { fake(R"(echo '{"success":false,"data":[{"directory":"Default","name":"x"}]}')"); },
       R"({"ok":false,"profiles":[],"error":"agent-browser profiles returned success=false"})"},
      {"over-5-seconds", [&] { fake("sleep 60"); },
       R"({"ok":false,"profiles":[],"error":"agent-browser profiles --json timed out after 5000ms"})"},
      {"missing", [&] { std::remove(program.c_str()); },
       R"({"ok":false,"profiles":[],"error":"agent-browser binary is not available"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A failed ASSERT inside install returns only from that lambda, so the request below is still
    // made.
    row.install();
    auto res = s.Call("GET", "/v1/browser/profiles");
    // The status is 200 for failures as well; callers tell them apart by the ok field.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, row.body + "\n");
  }
}

// The bridge of a real server, with a ws script playing the extension (there is none here):
// it connects through the URL of the host configuration the bridge wrote, a browser tool
// reaches it, a restart keeps port and token, and a second server falls back from the port.
TEST(ServeHTTPBrowser, TheBridgeServesTheExtensionAndRestartsInPlace) {
  testutil::TempDir data, host;
  int port = 0;
  {
    // Port 0 lets the system choose a free port. The listener must be closed again at the end of
    // this block, or the bridge would find its preferred port taken.
    auto free_port = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(free_port);
    port = (*free_port)->Port();
  }
  const std::vector<std::string> env = {
      "MOLVEK_BROWSER_BRIDGE_PORT=" + std::to_string(port), "MOLVEK_BROWSER_HOST_CONFIG_DIR=" + host.Join("cfg"),
      "MOLVEK_BROWSER_HOST_MANIFEST_DIR=" + host.Join("hosts"),
      "MOLVEK_BROWSER_HOST_BIN=" + host.WriteFile("molvek-browser-host", ""), "MOLVEK_APPROVAL_POLICY=never"};
  ServedHTTP s(data, {}, {}, env);
  // The comma at the end closes the number, so port 4000 would not match inside 40001.
  const std::string listening = base::Sprintf(R"("state":"listening","host":"127.0.0.1","port":%d,)", port);
  auto stream = s.Open("GET", "/v1/browser/events");
  ASSERT_TRUE(stream);
  std::string seen;
  // A blank line ends a server-sent event, so seen now holds the first one whole.
  ASSERT_TRUE(ReadUntil(*stream, seen, "\n\n"));
  EXPECT_THAT(seen, StartsWith("id: 1\nevent: ready\ndata: {\"ok\":true,\"status\":{\"profile\":\"local\"," + listening));
  auto status = s.Call("GET", "/v1/browser/bridge/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_THAT(status.body, HasSubstr(listening));
  EXPECT_EQ(s.Call("GET", "/v1/browser/bridge/status", {}, "wrong").status, 401);

  const std::string config_path = host.Join("cfg/browser-host-config.local.json");
  // A file that cannot be read becomes "", which then fails at the search for the prefix with a
  // clear message.
  const std::string config = base::ReadFile(config_path, 1 << 16).value_or("");
  const std::string prefix = base::Sprintf("ws://127.0.0.1:%d/browser-extension?token=", port);
  const std::size_t at = config.find(prefix);
  ASSERT_NE(at, std::string::npos) << config;
  // The token is taken as the 32 characters after the prefix, so a change of its length has to be
  // made here too.
  const std::string url = config.substr(at, prefix.size() + 32);
  // Searches for the token alone, so it would be found in the status even outside a URL.
  EXPECT_EQ(status.body.find(url.substr(prefix.size())), std::string::npos) << "the token shows";

  // The name "e" given to the script is the one under which its events and lines are looked up
  // below.
  auto ext = wsclient::testing::WsPeer::StartScript(MOLVEK_SOURCE_DIR, "internal/browserbridge/testdata/extension.js",
                                                    {url, "e", "answer"});
  ASSERT_NE(ext, nullptr);
  ASSERT_TRUE(ext->WaitEvent("e", "open"));
  ASSERT_TRUE(ReadUntil(*stream, seen, R"("state":"connected")"));
  EXPECT_THAT(s.Call("GET", "/v1/browser/bridge/status").body, HasSubstr(R"("state":"connected")"));

  auto tool = s.Call("POST", "/rpc",
                     R"({"id":"t","method":"tool.execute","params":{"name":"browser","params":)"
                     R"({"action":"open","url":"https://example.com/","placement":"chrome_background_tab"}}})");
  // The backslashes are part of the expected text, because the extension's JSON answer is carried
  // as a string inside the JSON of the RPC reply.
  EXPECT_THAT(tool.body, HasSubstr(R"(\"done\":\"browser.navigate\")")) << tool.body;
  // The other half of the round trip: the tool's action "open" must have reached the extension as
  // the method browser.navigate. Lines without a text field are passed over.
  EXPECT_TRUE(ext->WaitFor([](const boost::json::object& o) {
    auto* t = o.if_contains("text");
    return t && std::string_view(t->as_string()).find(R"("method":"browser.navigate")") != std::string_view::npos;
  }));

  auto restart = s.Call("POST", "/v1/browser/bridge/restart");
  EXPECT_EQ(restart.status, 200) << restart.body;
  EXPECT_THAT(restart.body, HasSubstr(listening));
  auto closed = ext->WaitEvent("e", "close");
  ASSERT_TRUE(closed);
  // 1001 is the WebSocket close code for an endpoint that is going away, as distinct from a normal
  // close.
  EXPECT_EQ(closed->at("code").as_int64(), 1001);
  EXPECT_EQ(closed->at("reason").as_string(), "restart");
  // A restart must drop only the connection. A browser.close among the lines the script received
  // would mean that the extension was told to close the browser.
  for (const auto& line : ext->Lines("e")) {
    auto* t = line.if_contains("text");
    EXPECT_TRUE(!t || std::string_view(t->as_string()).find("browser.close") == std::string_view::npos);
  }
  // The URL holds both port and token, so finding it whole shows that neither changed.
  EXPECT_NE(base::ReadFile(config_path, 1 << 16).value_or("").find(url), std::string::npos);
  ASSERT_TRUE(ReadUntil(*stream, seen, R"("state":"stopped")"));
  // Searching for "starting" from this point on checks the order, since one sent before the stop
  // does not count.
  const std::size_t stopped_at = seen.find(R"("state":"stopped")");
  EXPECT_NE(seen.find(R"("state":"starting")", stopped_at), std::string::npos);
  ASSERT_TRUE(ReadUntil(*stream, seen, listening.substr(0, listening.size() - 1) + R"(,"path")"));
  stream->Close();

  // The preferred port is taken: the second server's bridge listens elsewhere.
  testutil::TempDir data2;
  // The first server is still running and holds the port that both are given in env.
  ServedHTTP other(data2, {}, {}, env);
  auto second = other.Call("GET", "/v1/browser/bridge/status");
  EXPECT_THAT(second.body, HasSubstr(R"("state":"listening")"));
  // The same text that the first server's status had to contain must be missing here, so the port
  // is another one.
  EXPECT_EQ(second.body.find(listening), std::string::npos) << second.body;

  // Switched off, the bridge stays stopped.
  testutil::TempDir data3;
  ServedHTTP off(data3, {}, {}, {"MOLVEK_DISABLE_BROWSER_BRIDGE=1"});
  // The status route still answers when the bridge is off, and reports the state instead of an
  // error.
  EXPECT_THAT(off.Call("GET", "/v1/browser/bridge/status").body, HasSubstr(R"("state":"stopped")"));
}

}  // namespace
}  // namespace molvek::cli
