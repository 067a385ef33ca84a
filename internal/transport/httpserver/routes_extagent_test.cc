// The external-agent routes over the engine's manager with stand-in drivers, and the
// computer-use routes over its controller with the stand-in driver of the computer-use tests.
#include "internal/transport/httpserver/routes_extagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/cua/driver_test_util.h"
#include "internal/engine/method.h"
#include "internal/extagent/manager.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Bearer;
using testing::Running;

constexpr std::string_view kToken = "tok";

struct Client {
  Running& r;
  std::string answer(std::string method, std::string_view path, std::string body = {}) {
    auto res = r.Do(std::move(method), path, Bearer(kToken), std::move(body));
    return std::to_string(res.status) + " " + std::string(base::TrimSpace(res.body));
  }
  boost::json::value json(std::string method, std::string_view path, std::string body = {}) {
    auto res = r.Do(std::move(method), path, Bearer(kToken), std::move(body));
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    boost::system::error_code ec;
    return boost::json::parse(res.body, ec);
  }
};

// Divud is installed and signed in; Claude Code is not installed. A Divud run lasts until it
// is cancelled.
extagent::Drivers StandIns(base::Signal& running) {
  extagent::Drivers d;
  d.detectDivud = [](const base::Context&, const extagent::ExternalAgentSettings&) {
    return extagent::cachedAgentStatus{.Installed = true, .SignedIn = true, .Version = "0.9",
                                       .ResolvedExecutable = "/bin/sh", .CheckedAt = "2026-01-02T03:04:05Z"};
  };
  d.detectClaude = [](const base::Context&, const extagent::ExternalAgentSettings&) {
    return extagent::cachedAgentStatus{.CheckedAt = "2026-01-02T03:04:05Z"};
  };
  d.resolve = [](const base::Context&, const extagent::programSpec& spec, std::string_view) {
    if (spec.agentID != "divud") return extagent::resolvedProgram{};
    return extagent::resolvedProgram{.Executable = "/bin/sh", .Version = "0.9"};
  };
  d.runDivud = [&running](const base::Context& ctx, const std::string&, const extagent::ExternalAgentSettings&,
                          const extagent::RunRequest&, const extagent::divudRunHooks& h) {
    h.onStatus("running", "Working");
    running.Close();
    ctx.Done().Wait();
    return extagent::executorOutcome{.Output = "stopped"};
  };
  return d;
}

TEST(ExternalAgentRoutes, ListDetectPatchInvocationsAndTheirEvents) {
  base::Signal running;
  Running r({.Token = std::string(kToken)}, "local", {.ExternalAgentDrivers = StandIns(running)});
  Client c{r};
  auto list = c.json("GET", "/v1/external-agents").at("agents").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "divud");
  EXPECT_EQ(list[1].at("id"), "claude_code");

  auto detected = c.json("POST", "/v1/external-agents/detect").at("agents").as_array();
  EXPECT_EQ(detected[0].at("installed"), true);
  EXPECT_EQ(detected[1].at("installed"), false);
  EXPECT_EQ(detected[0].at("status"), "disabled");
  struct Row {
    std::string method, path, body, want;
  } rows[] = {
      {"POST", "/v1/external-agents/detect", R"({"agentId":"gemini"})",
       R"(400 {"error":{"code":"INVALID_AGENT_ID","message":"unsupported external agent \"gemini\": only \"divud\" and \"claude_code\" are supported"}})"},
      {"POST", "/v1/external-agents/detect", "{", "400 {\"error\":{\"code\":\"invalid_json\",\"message\":\"invalid request body: "},
      {"PATCH", "/v1/external-agents/divud/settings", "",
       "400 {\"error\":{\"code\":\"invalid_json\",\"message\":\"invalid settings payload: "},
      {"PATCH", "/v1/external-agents/divud/settings", R"({"enabled":true,"colour":"red"})",
       "400 {\"error\":{\"code\":\"invalid_json\",\"message\":\"invalid settings payload: unknown field \\\"colour\\\""},
      {"PATCH", "/v1/external-agents/divud/settings", R"({"enabled":true})",
       R"x(400 {"error":{"code":"TOS_ACK_REQUIRED","message":"enabling divud requires acknowledging external agent Terms of Service (tosAcknowledged: true)"}})x"},
      {"PATCH", "/v1/external-agents/divud/settings", R"({"executable":"bin/divud"})",
       R"(400 {"error":{"code":"INVALID_SETTINGS","message":"executable for divud must be empty (auto) or an absolute path"}})"},
      {"PATCH", "/v1/external-agents/gemini/settings", "{}", "400 {\"error\":{\"code\":\"INVALID_AGENT_ID\""},
      {"POST", "/v1/external-agents/invocations/ext_nope/stop", "",
       R"(404 {"error":{"code":"INVOCATION_NOT_FOUND","message":"external agent invocation \"ext_nope\" not found"}})"},
  };
  for (const auto& row : rows) {
    const std::string got = c.answer(row.method, row.path, row.body);
    EXPECT_EQ(got.substr(0, row.want.size()), row.want) << row.method << " " << row.path << " " << row.body << "\n"
                                                        << got;
  }
  auto on = c.json("PATCH", "/v1/external-agents/divud/settings",
                   R"({"enabled":true,"tosAcknowledged":true,"executable":" divud "})");
  const std::string acked(on.at("agent").at("settings").at("tosAcknowledgedAt").as_string());
  EXPECT_FALSE(acked.empty());
  EXPECT_EQ(on.at("agent").at("settings").at("executable"), "");
  auto later = c.json("PATCH", "/v1/external-agents/divud/settings", R"({"tosAcknowledged":true})");
  EXPECT_EQ(later.at("agent").at("settings").at("tosAcknowledgedAt").as_string(), acked);
  auto ready = c.json("POST", "/v1/external-agents/detect", R"({"agentId":" divud "})").at("agents");
  ASSERT_EQ(ready.at(0).at("status"), "ready");

  // A run, watched on /events with the npm eventsource client, then stopped over HTTP.
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  testing::Child events({*node, std::string(MOLVEK_TESTDATA_DIR) + "/routes_extagent_events.mjs", r.URL("/events"),
                         std::string(kToken)});
  ASSERT_TRUE(events.ReadUntil("ready\n")) << events.out();
  std::shared_ptr<extagent::Manager> mgr = r.eng().ExternalAgents();
  std::pair<extagent::RunResult, std::optional<base::Error>> out;
  std::jthread run([&] {
    // A run made for the token's caller: its records and events are that caller's.
    out = mgr->Run(engine::WithCallbackScope(base::Background(), {.RunID = "", .Principal = "default"}),
                   {.Agent = "divud", .Prompt = "fix it", .SessionID = "s1"});
    running.Close();  // a run refused before the program starts ends the wait too
  });
  running.Wait();
  EXPECT_EQ(c.answer("GET", "/v1/external-agents/invocations?sessionId=other"), R"(200 {"invocations":[]})");
  auto invs = c.json("GET", "/v1/external-agents/invocations?sessionId=%20s1%20").at("invocations").as_array();
  ASSERT_EQ(invs.size(), 1u);
  EXPECT_EQ(c.json("GET", "/v1/external-agents/invocations?sessionId=%20%20").at("invocations").as_array().size(), 1u);
  const std::string id(invs[0].at("invocationId").as_string());
  auto stopped = c.json("POST", "/v1/external-agents/invocations/" + id + "/stop");
  EXPECT_EQ(stopped.at("stopped"), true);
  EXPECT_EQ(stopped.at("invocation").at("status"), "cancelled");
  EXPECT_EQ(stopped.at("invocation").at("currentStep"), "Cancelled by user");
  run.join();
  auto again = c.json("POST", "/v1/external-agents/invocations/" + id + "/stop");
  EXPECT_EQ(again.at("stopped"), true);
  EXPECT_EQ(again.at("invocation").at("status"), "cancelled");
  ASSERT_TRUE(events.ReadUntil("Cancelled by user")) << events.out();
  EXPECT_THAT(events.out(), HasSubstr("external_agent_activity"));
  EXPECT_THAT(events.out(), HasSubstr("\"invocationId\":\"" + id + "\""));
}

TEST(ComputerUseRoutes, StatusWindowsAndSessionStates) {
  cua::testing::StandInDriver driver;
  base::testenv::ScopedEnv path("CUA_DRIVER_PATH", driver.Path().c_str());
  Running r({.Token = std::string(kToken)});
  Client c{r};
  auto status = c.json("GET", "/v1/computer-use/status?probe=yes").at("status");
  EXPECT_EQ(status.at("binaryPath").as_string(), driver.Path());
  EXPECT_EQ(status.at("running"), false) << "yes does not probe";
  auto windows = c.json("GET", "/v1/computer-use/windows").at("windows");
  EXPECT_TRUE(windows.is_array());

  auto fresh = c.json("GET", "/v1/computer-use/state?sessionId=%20s%20").at("state");
  EXPECT_EQ(fresh.at("sessionId"), "s");
  EXPECT_EQ(fresh.at("mode"), "background_tree");
  EXPECT_EQ(fresh.at("frames"), boost::json::array());
  struct Row {
    std::string path, body, want;
  } rows[] = {
      {"pause", R"({"reason":"other"})",
       R"(400 {"error":{"code":"invalid_pause_reason","message":"reason must be user_paused, user_mouse_moved, or emergency_stop"}})"},
      {"pause", R"({"sessionId":5})", "400 {\"error\":{\"code\":\"invalid_json\",\"message\":\"invalid request body: "},
      {"pause", "{} trailing text", "200 {\"state\":{\"sessionId\":\"default\",\"active\":false,\"mode\":\"background_tree\","
                                    "\"paused\":true,\"pauseReason\":\"user_paused\""},
      {"resume", "", "200 {\"state\":{\"sessionId\":\"default\",\"active\":false,\"mode\":\"background_tree\","
                     "\"paused\":false,\"pauseReason\":\"\""},
      {"lock-window", R"({"sessionId":"s","window":{"pid":7,"windowId":"w1","appName":"A","title":"T"}})",
       R"(200 {"state":{"sessionId":"s","active":false,"mode":"background_tree","paused":false,"pauseReason":"","lockedWindow":{"pid":7,"windowId":"w1","appName":"A","title":"T"},"activeWindow":{"pid":7,)"},
      {"lock-window", R"({"sessionId":"s"})",
       R"(200 {"state":{"sessionId":"s","active":false,"mode":"background_tree","paused":false,"pauseReason":"","lockedWindow":null,"activeWindow":{"pid":7,)"},
      {"stop", R"({"sessionId":"s"})",
       R"(200 {"state":{"sessionId":"s","active":false,"mode":"background_tree","paused":true,"pauseReason":"emergency_stop",)"},
  };
  for (const auto& row : rows) {
    const std::string got = c.answer("POST", "/v1/computer-use/" + row.path, row.body);
    EXPECT_EQ(got.substr(0, row.want.size()), row.want) << row.path << " " << row.body << "\n" << got;
  }
}

TEST(AutomationRoutesWithoutServices, AnswerUnavailable) {
  base::testenv::ScopedEnv path("CUA_DRIVER_PATH", "/nonexistent/cua-driver");
  Running r({.Token = std::string(kToken)});
  Client c{r};
  EXPECT_THAT(c.answer("GET", "/v1/computer-use/windows"),
              StartsWith(R"(503 {"error":{"code":"cua_driver_unavailable","message":"CUA_DRIVER_PATH points to a missing path)"));
  // Stateless mode builds neither service and mounts none of these routes.
  Running s({.Token = std::string(kToken)}, "stateless");
  Client cs{s};
  EXPECT_EQ(cs.answer("GET", "/v1/external-agents").substr(0, 3), "404");
  EXPECT_EQ(cs.answer("GET", "/v1/computer-use/status").substr(0, 3), "404");
}

}  // namespace
}  // namespace molvek::transport::httpserver
