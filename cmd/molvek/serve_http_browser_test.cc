// The browser routes over a real serve-http: settings in both spellings as an independent
// TOML reader finds them in config.toml, Chrome profiles from the npm agent-browser and from
// programs that fail in each way, and the bridge's event stream.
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

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The agent_browser table of config.toml as smol-toml reads it, as JSON; "" without node.
std::string browserTable(const testutil::TempDir& data) {
  auto node = base::LookPath("node");
  if (!node) return "";
  base::SpawnOptions o;
  o.argv = {*node, "-e",
            "const t=require('smol-toml');const c=t.parse(require('fs').readFileSync(process.argv[1],'utf8'));"
            "console.log(JSON.stringify(c.agent_browser??null))",
            base::Join(data.Path(), "config.toml")};
  o.dir = MOLVEK_SOURCE_DIR;
  auto run = base::RunCommand(base::Background(), o, 1 << 20, "");
  if (!run || !run->status.Success()) {
    ADD_FAILURE() << "config.toml does not parse: " << (run ? run->err : run.error().Message());
    return "";
  }
  return std::string(base::TrimSpace(run->out));
}

TEST(ServeHTTPBrowser, SettingsInBothSpellingsLandInConfigToml) {
  if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
  testutil::TempDir data;
  ServedHTTP s(data);
  auto get = s.Call("GET", "/v1/browser/settings");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"profileMode\":\"isolated\",\"chromeProfile\":null}\n");

  struct Row {
    std::string body;
    std::string settings;  // the answer's settings
    std::string table;     // agent_browser as smol-toml reads it
  };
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
    EXPECT_EQ(browserTable(data), row.table);
    EXPECT_EQ(s.Call("GET", "/v1/browser/settings").body, row.settings + "\n");
  }
  const std::string before = *base::ReadFile(base::Join(data.Path(), "config.toml"), 1 << 20);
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
  home.WriteFile(".config/google-chrome/Local State",
                 R"({"profile":{"info_cache":{"Default":{"name":"Person 1"},"Profile 3":{"name":"Side <b>"}}}})");
  const std::string program = bin.Join("agent-browser");
  ServedHTTP s(data, {}, {}, {"HOME=" + home.Path(), "MOLVEK_AGENT_BROWSER_BIN=" + program});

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
    row.install();
    auto res = s.Call("GET", "/v1/browser/profiles");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, row.body + "\n");
  }
}

TEST(ServeHTTPBrowser, TheStoppedBridgeStreamsReadyAndRefusesToRestart) {
  testutil::TempDir data;
  ServedHTTP s(data);
  auto stream = s.Open("GET", "/v1/browser/events");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status(), 200);
  std::string seen;
  ASSERT_TRUE(ReadUntil(*stream, seen, "\n\n"));
  EXPECT_THAT(seen, StartsWith("id: 1\nevent: ready\ndata: {\"ok\":true,\"status\":{\"profile\":\"local\","
                               "\"state\":\"stopped\",\"host\":\"127.0.0.1\",\"port\":null,"));
  EXPECT_THAT(seen, HasSubstr("\"capabilities\":[]},\"ts\":\""));
  auto restart = s.Call("POST", "/v1/browser/bridge/restart");
  EXPECT_EQ(restart.status, 500);
  EXPECT_EQ(restart.body,
            R"({"error":{"code":"browser_bridge_error","message":"browser bridge is not available in this build"}})"
            "\n");
  auto status = s.Call("GET", "/v1/browser/bridge/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_THAT(status.body, HasSubstr(R"("state":"stopped")"));
  EXPECT_EQ(s.Call("GET", "/v1/browser/bridge/status", {}, "wrong").status, 401);
  stream->Close();
}

}  // namespace
}  // namespace molvek::cli
