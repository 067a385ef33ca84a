#include "internal/transport/httpserver/routes_browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/browserbridge/placeholder.h"
#include "internal/browserbridge/service.h"
#include "internal/config/operations.h"
#include "internal/config/store.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FrameReader;
using testing::Running;

constexpr std::string_view kToken = "browser-token";

base::HttpHeaders bearer() {
  return {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", "application/json"}};
}

std::string configPath(Running& s) { return base::Join(s.eng().DataDir(), "config.toml"); }

// A bridge that goes through the states of a restart as a real one does, and whose own
// snapshot carries what no route may show.
class scriptedBridge final : public browserbridge::Service {
 public:
  explicit scriptedBridge(std::string start_failure = {}) : start_failure_(std::move(start_failure)) {}

  browserbridge::Snapshot Snapshot() const override {
    std::lock_guard lock(mu_);
    return current_;
  }
  base::Status Restart() override {
    set(browserbridge::kStateStopped, std::nullopt, "");
    set(browserbridge::kStateStarting, std::nullopt, "");
    if (!start_failure_.empty()) {
      set(browserbridge::kStateError, std::nullopt, start_failure_);
      return base::Unexpected(base::Error(start_failure_));
    }
    set(browserbridge::kStateListening, 47656, "");
    return {};
  }
  browserbridge::EventSubscription SubscribeEvents(int size) override { return hub_.Subscribe(size); }
  std::size_t subscribers() const { return hub_.SubscriberCount(); }

 private:
  void set(std::string_view state, std::optional<int> port, const std::string& error) {
    browserbridge::Snapshot published;
    {
      std::lock_guard lock(mu_);
      current_.State = std::string(state);
      current_.Port = port;
      current_.LastError = error;
      published = browserbridge::Public(current_);
    }
    hub_.PublishJSON(browserbridge::kEventStatusChanged, published);
  }

  const std::string start_failure_;
  mutable std::mutex mu_;
  browserbridge::Snapshot current_{.Profile = "local",
                                   .State = "listening",
                                   .Host = "127.0.0.1",
                                   .Port = 47656,
                                   .Path = "/browser-extension",
                                   .URL = "ws://127.0.0.1:47656/browser-extension?token=tok-secret",
                                   .RPCURL = "http://127.0.0.1:47656/browser-extension/rpc",
                                   .Token = "tok-secret"};
  browserbridge::EventHub hub_;
};

TEST(BrowserRoutes, SettingsTakeBothSpellingsAndRefuseWithTheTexts) {
  Running s({.Token = std::string(kToken)});
  auto get = s.Do("GET", "/v1/browser/settings", bearer());
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"profileMode":"isolated","chromeProfile":null})" "\n");

  struct Row {
    std::string body;
    int status;
    std::string want;  // the settings answered, or the error message
  };
  const std::string cut = R"({"profileMode":"isolated","pad":")" + std::string(kBotBodyLimit, 'x') + R"("})";
  const Row rows[] = {
      {R"({"profileMode":"isolated","chromeProfile":"Default"})", 200,
       R"({"profileMode":"isolated","chromeProfile":null})"},
      {R"({"profile_mode":"chrome-profile","chrome_profile":"  Profile 1  "})", 200,
       R"({"profileMode":"chrome-profile","chromeProfile":"Profile 1"})"},
      {R"({"profileMode":"chrome-profile","chromeProfile":null,"chrome_profile":"Default"})", 200,
       R"({"profileMode":"chrome-profile","chromeProfile":"Default"})"},
      {R"({"profileMode":"chrome-profile","chromeProfile":"Work","chrome_profile":"Default"})", 200,
       R"({"profileMode":"chrome-profile","chromeProfile":"Work"})"},
      {R"({"profileMode":"","profile_mode":" isolated "})", 200, R"({"profileMode":"isolated","chromeProfile":null})"},
      {R"({"profileMode":7,"profile_mode":"isolated"})", 200, R"({"profileMode":"isolated","chromeProfile":null})"},
      {R"({"profileMode":"isolated","profile_mode":"chrome-profile"})", 200,
       R"({"profileMode":"isolated","chromeProfile":null})"},
      // A profile that would break a hand-written TOML line comes back as it was sent.
      {R"({"profileMode":"chrome-profile","chromeProfile":"a\" = 1\n[x]\\ <&>"})", 200,
       R"({"profileMode":"chrome-profile","chromeProfile":"a\" = 1\n[x]\\ \u003c\u0026\u003e"})"},
      {R"({"profileMode":"chrome-profile","chromeProfile":5})", 400, "chromeProfile must be a string or null"},
      {R"({"profileMode":"chrome-profile","chromeProfile":["Default"]})", 400,
       "chromeProfile must be a string or null"},
      {R"({"profileMode":"Isolated"})", 400, "profileMode must be isolated or chrome-profile"},
      {R"({"ProfileMode":"isolated"})", 400, "profileMode must be isolated or chrome-profile"},
      {R"({"profile_mode":5})", 400, "profileMode must be isolated or chrome-profile"},
      {R"({})", 400, "profileMode must be isolated or chrome-profile"},
      {R"({"profileMode":"chrome-profile"})", 400, "chromeProfile is required when profileMode is chrome-profile"},
      {R"({"profileMode":"chrome-profile","chromeProfile":"  "})", 400,
       "chromeProfile is required when profileMode is chrome-profile"},
      {"null", 400, "invalid JSON body"},
      {"[]", 400, "invalid JSON body"},
      {"5", 400, "invalid JSON body"},
      {"", 400, "invalid JSON body"},
      {"{", 400, "invalid JSON body"},
      {R"({"profileMode":"isolated"} {})", 400, "invalid JSON body"},
      {cut, 400, "invalid JSON body"},
  };
  std::string last_settings = R"({"profileMode":"isolated","chromeProfile":null})";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 120));
    const std::string before = base::ReadFile(configPath(s), 1 << 20).value_or("");
    auto res = s.Do("PUT", "/v1/browser/settings", bearer(), row.body);
    ASSERT_EQ(res.status, row.status) << res.body;
    if (row.status == 200) {
      EXPECT_EQ(res.body, R"({"ok":true,"runtimeSynced":true,"settings":)" + row.want + "}\n");
      last_settings = row.want;
    } else {
      EXPECT_EQ(res.body, R"({"error":{"code":"invalid_request","message":")" + row.want + "\"}}\n");
      EXPECT_EQ(base::ReadFile(configPath(s), 1 << 20).value_or(""), before) << "a refused change wrote";
    }
    EXPECT_EQ(s.Do("GET", "/v1/browser/settings", bearer()).body, last_settings + "\n");
  }
  // The browser tools read the same section.
  auto stored = config::GetAgentBrowserSettings(config::StoreForDataDir(s.eng().DataDir()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ChromeProfile, "a\" = 1\n[x]\\ <&>");
}

TEST(BrowserRoutes, AnUnreadableConfigurationIsAnError) {
  Running s({.Token = std::string(kToken)});
  ASSERT_TRUE(base::MkdirAll(s.eng().DataDir(), 0700));
  ASSERT_TRUE(base::WriteFile(configPath(s), "[agent_browser\nprofile_mode = "));
  auto get = s.Do("GET", "/v1/browser/settings", bearer());
  EXPECT_EQ(get.status, 500);
  EXPECT_THAT(get.body, StartsWith(R"({"error":{"code":"browser_settings_error","message":")"));
  auto put = s.Do("PUT", "/v1/browser/settings", bearer(), R"({"profileMode":"isolated"})");
  EXPECT_EQ(put.status, 400);
  EXPECT_THAT(put.body, StartsWith(R"({"error":{"code":"invalid_request","message":")"));
  EXPECT_EQ(base::ReadFile(configPath(s), 1 << 20).value_or(""), "[agent_browser\nprofile_mode = ");
}

TEST(BrowserRoutes, TheStoppedPlaceholderAnswersStatusRestartAndProfiles) {
  Running s({.Token = std::string(kToken)}, "local", {.BrowserBridge = browserbridge::NewPlaceholderService()});
  testutil::TempDir bin;
  const std::string fake = bin.WriteFile("agent-browser", "#!/bin/sh\necho '{\"success\":true,\"data\":[{\"directory\":\"Default\",\"name\":\"<Me>\"}]}'\n");
  ::chmod(fake.c_str(), 0755);
  struct Row {
    std::string method, path, bin;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"GET", "/v1/browser/bridge/status", "", 200,
       R"({"profile":"local","state":"stopped","host":"127.0.0.1","port":null,"path":"/browser-extension",)"
       R"("nativeHostName":"com.xuby.molvek.browser_control.local","configFileName":"browser-host-config.local.json",)"
       R"("extensionId":"","extensionIds":[],"connected":false,"capabilities":[]})"},
      {"POST", "/v1/browser/bridge/restart", "", 500,
       R"({"error":{"code":"browser_bridge_error","message":"browser bridge is not available in this build"}})"},
      {"GET", "/v1/browser/profiles", fake, 200,
       R"({"ok":true,"profiles":[{"directory":"Default","name":"\u003cMe\u003e"}]})"},
      {"GET", "/v1/browser/profiles", bin.Join("gone"), 200,
       R"({"ok":false,"profiles":[],"error":"agent-browser binary is not available"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path + " " + row.bin);
    base::testenv::ScopedEnv env("MOLVEK_AGENT_BROWSER_BIN", row.bin.empty() ? nullptr : row.bin.c_str());
    auto res = s.Do(row.method, row.path, bearer());
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.body, row.body + "\n");
  }
  EXPECT_EQ(s.Do("GET", "/v1/browser/bridge/status").status, 401);
  Running stateless({.Token = std::string(kToken)}, "stateless");
  EXPECT_EQ(stateless.Do("GET", "/v1/browser/settings", bearer()).status, 404);
}

TEST(BrowserRoutes, TheStreamSendsReadyHeartbeatsAndEachStateOfARestart) {
  struct Row {
    std::string failure;
    int status;
    std::vector<std::string> states;
  };
  const Row rows[] = {
      {"", 200, {"stopped", "starting", "listening"}},
      {"listen tcp 127.0.0.1:47656: address already in use", 500, {"stopped", "starting", "error"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure);
    auto bridge = std::make_shared<scriptedBridge>(row.failure);
    Running s({.Token = std::string(kToken), .HeartbeatInterval = std::chrono::milliseconds(50)}, "local",
              {.BrowserBridge = bridge});
    auto st = s.Open("GET", "/v1/browser/events", bearer());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status(), 200);
    EXPECT_EQ(st->headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
    FrameReader frames(*st);
    auto ready = frames.Next();
    ASSERT_TRUE(ready);
    EXPECT_THAT(*ready, StartsWith("id: 1\nevent: ready\ndata: {\"ok\":true,\"status\":{\"profile\":\"local\","
                                   "\"state\":\"listening\",\"host\":\"127.0.0.1\",\"port\":47656,"));
    EXPECT_THAT(*ready, HasSubstr("},\"ts\":\""));
    EXPECT_THAT(*ready, Not(HasSubstr("tok-secret")));
    auto beat = frames.Next();
    ASSERT_TRUE(beat);
    EXPECT_THAT(*beat, StartsWith("id: 2\nevent: heartbeat\ndata: {\"ts\":\""));

    auto restart = s.Do("POST", "/v1/browser/bridge/restart", bearer());
    EXPECT_EQ(restart.status, row.status) << restart.body;
    EXPECT_THAT(restart.body, Not(HasSubstr("tok-secret")));
    if (row.status == 500) {
      EXPECT_EQ(restart.body, R"({"error":{"code":"browser_bridge_error","message":")" + row.failure + "\"}}\n");
    } else {
      EXPECT_THAT(restart.body, StartsWith(R"({"profile":"local","state":"listening","host":"127.0.0.1","port":47656,)"));
    }
    std::vector<std::string> states;
    std::uint64_t last_id = 2;
    while (states.size() < row.states.size()) {
      auto f = frames.Next();
      ASSERT_TRUE(f) << "the stream ended";
      const std::uint64_t id = std::stoull(f->substr(4));
      EXPECT_EQ(id, last_id + 1);
      last_id = id;
      if (f->find("event: heartbeat\n") != std::string::npos) continue;
      ASSERT_THAT(*f, HasSubstr("\nevent: bridge-status-changed\ndata: {\"profile\":\"local\",\"state\":\""));
      EXPECT_THAT(*f, Not(HasSubstr("tok-secret")));
      auto data = boost::json::parse(f->substr(f->find("data: ") + 6));
      states.emplace_back(data.at("state").as_string());
    }
    EXPECT_EQ(states, row.states);
    // The stream stays open after the restart.
    auto after = frames.Next();
    ASSERT_TRUE(after);
    EXPECT_THAT(*after, HasSubstr("event: heartbeat\n"));
    st->Close();
    s.Stop();
    EXPECT_EQ(bridge->subscribers(), 0u) << "the stream's subscription outlived it";
  }
}

}  // namespace
}  // namespace molvek::transport::httpserver
