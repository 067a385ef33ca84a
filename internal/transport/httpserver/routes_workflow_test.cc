#include "internal/transport/httpserver/routes_workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json_writer.h"
#include "internal/base/process.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FrameReader;
using testing::Running;

constexpr std::string_view kToken = "workflow-token";
constexpr std::string_view kRun = "dddddddd-2222-4333-8444-555555555555";

base::HttpHeaders bearer() {
  return {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", "application/json"}};
}

std::string err(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":)" + base::QuoteJSON(message, true) + "}}\n";
}

class WorkflowRoutesTest : public ::testing::Test {
 protected:
  WorkflowRoutesTest() : s_({.Token = std::string(kToken), .HeartbeatInterval = std::chrono::milliseconds(50)}) {
    state_ = s_.dir().Join("data/state");  // state folders are made only inside the data folder
    cwd_ = s_.dir().Mkdir("work");
  }
  std::string q(std::string_view path, std::string_view extra = "") {
    return std::string(path) + "?state_dir=" + state_ + std::string(extra);
  }
  std::string prepareBody(std::string_view script) {
    return base::Sprintf(
        R"({"run_id":"%s","script":%s,"cwd":%s,"state_dir":%s,"node_executable":"node",)"
        R"("capability_snapshot":{"scope_id":"s","revision":"r","capabilities":[]},"agent_params":{"session_id":"o"}})",
        kRun, base::QuoteJSON(script), base::QuoteJSON(cwd_), base::QuoteJSON(state_));
  }

  Running s_;
  std::string state_, cwd_;
};

TEST_F(WorkflowRoutesTest, EachRouteAnswersItsManagerOperation) {
  const std::string run = "/v1/workflows/" + std::string(kRun);
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // the whole body, or its start when it ends in "..."
  } cases[] = {
      {"GET", "/v1/workflows/capabilities", "", 200,
       R"({"compiled_preview":true,"durable_journal":true,"http_api":true,"native_artifact_publish":true,"native_world_read":true,"runtime_owned":true,"schema_version":1,"sqlite_storage":true,"typescript_worker":true,"workflow_completion_policy":1,"workflow_delivery_recovery":1})"
       "\n"},
      {"GET", "/v1/workflows", "", 400, err("invalid_request", "absolute state_dir required")},
      {"GET", "/v1/workflows?state_dir=rel", "", 400, err("invalid_request", "absolute state_dir required")},
      {"GET", q("/v1/workflows"), "", 200, "[]\n"},
      {"GET", q("/v1/workflows/not-a-uuid"), "", 400,
       err("invalid_request", "absolute state_dir and UUID run_id required")},
      {"GET", q(run), "", 404, err("workflow_not_found", "workflow run not found")},
      {"POST", "/v1/workflows/validate", R"({"script":"return 1;","node_executable":"node","cwd":"rel"})", 400,
       err("invalid_request", "absolute cwd required")},
      // The runtime's own reader names none of the request words.
      {"POST", "/v1/workflows/validate", R"({"script":"return 1;","node_executable":"node","cwd":"/"} x)", 500,
       err("workflow_error", "trailing characters")},
      {"POST", "/v1/workflows/validate", base::Sprintf(R"({"script":"return 1;","node_executable":"node","cwd":%s})",
                                                        base::QuoteJSON(cwd_)),
       200, R"({"ok":true,"preview":{...)"},
      {"POST", "/v1/workflows/prepare", R"({"run_id":"x"})", 400, R"({"error":{"code":"invalid_request",...)"},
      {"POST", run + "/cancel", "[1]", 400, R"({"error":{"code":"invalid_request","message":"invalid JSON body: ...)"},
      {"POST", run + "/cancel", R"({"state_dir":7})", 400,
       R"({"error":{"code":"invalid_request","message":"invalid JSON body: ...)"},
      {"POST", run + "/cancel", "", 400, err("invalid_request", "absolute state_dir and UUID run_id required")},
      {"POST", run + "/permission", "", 400, R"({"error":{"code":"invalid_request","message":"invalid JSON body: ...)"},
      {"POST", run + "/permission", "[]", 400, R"({"error":{"code":"invalid_request","message":"invalid JSON body: ...)"},
      {"POST", run + "/permission", "null", 400, err("invalid_request", "state_dir required")},
      // The path names the run decided: a body's run_id names no other.
      {"POST", "/v1/workflows/not-a-uuid/permission",
       base::Sprintf(R"({"state_dir":%s,"run_id":"%s"})", base::QuoteJSON(state_), kRun), 400,
       err("invalid_request", "absolute state_dir and UUID run_id required")},
      {"POST", "/v1/workflows/not-a-uuid/effects/resolve",
       base::Sprintf(R"({"state_dir":%s,"run_id":"%s"})", base::QuoteJSON(state_), kRun), 400,
       err("invalid_request", "absolute state_dir and UUID run_id required")},
      {"POST", "/v1/workflows/validate", std::string(4 << 20, ' ') + "{}", 400,
       R"({"error":{"code":"invalid_request","message":"invalid JSON body: ...)"},
  };
  for (const Case& c : cases) {
    auto res = s_.Do(c.method, c.path, bearer(), c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << ": " << res.body.substr(0, 300);
    if (c.want.ends_with("...")) {
      EXPECT_THAT(res.body, StartsWith(c.want.substr(0, c.want.size() - 3))) << c.path;
    } else {
      EXPECT_EQ(res.body, c.want) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(s_.Do("GET", "/v1/workflows/capabilities").status, 401);
  auto caps = s_.Do("GET", "/v1/workflows/capabilities", bearer());
  EXPECT_EQ(caps.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

// A draft prepared over HTTP reaches the event stream, is cancelled as superseded once, and
// a pending permission answer for it is stale.
TEST_F(WorkflowRoutesTest, DraftLifecycleOnTheEventStream) {
  auto st = s_.Open("GET", "/v1/workflows/events", bearer());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status(), 200);
  EXPECT_EQ(st->headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
  FrameReader frames(*st);
  auto ready = frames.Next();
  ASSERT_TRUE(ready);
  EXPECT_THAT(*ready, StartsWith("id: 1\nevent: ready\ndata: {\"ok\":true,\"ts\":\""));
  auto beat = frames.Next();
  ASSERT_TRUE(beat);
  EXPECT_THAT(*beat, StartsWith("id: 2\nevent: heartbeat\ndata: {\"ts\":\""));

  auto prepared = s_.Do("POST", "/v1/workflows/prepare", bearer(), prepareBody("return 1;"));
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  EXPECT_THAT(prepared.body, StartsWith(R"({"ok":true,"preview":{)"));
  std::optional<std::string> ev;
  while ((ev = frames.Next()) && ev->find("event: heartbeat\n") != std::string::npos) {
  }
  ASSERT_TRUE(ev);
  EXPECT_THAT(*ev, HasSubstr("\nevent: workflow.event\ndata: {\"event\":{\"type\":\"draft-prepared\"},\"view\":{"));
  EXPECT_THAT(*ev, HasSubstr(R"("status":"draft")"));
  st->Close();

  const std::string run = "/v1/workflows/" + std::string(kRun);
  auto again = s_.Do("POST", "/v1/workflows/prepare", bearer(), prepareBody("return 1;"));
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, err("workflow_error", "File exists (os error 17)"));
  auto listed = s_.Do("GET", q("/v1/workflows"), bearer());
  EXPECT_THAT(listed.body, HasSubstr(R"("status":"draft")"));
  auto cancelled = s_.Do("POST", run + "/cancel?state_dir=/elsewhere", bearer(),
                         base::Sprintf(R"({"state_dir":%s,"reason":" superseded "})", base::QuoteJSON(state_)));
  EXPECT_EQ(cancelled.body, "{\"cancelled\":true,\"ok\":true}\n");
  auto view = s_.Do("GET", q(run, "&decorate=false"), bearer());
  EXPECT_THAT(view.body, HasSubstr(R"("status":"stopped")"));
  EXPECT_THAT(view.body, HasSubstr(R"("stopReason":"superseded")"));
  EXPECT_EQ(s_.Do("POST", q(run + "/cancel"), bearer()).body, "{\"cancelled\":false,\"ok\":true}\n");
  auto stale = s_.Do("POST", run + "/permission", bearer(),
                     base::Sprintf(R"({"state_dir":%s,"status":"pending"})", base::QuoteJSON(state_)));
  EXPECT_EQ(stale.status, 400);
  EXPECT_THAT(stale.body, HasSubstr("WORKFLOW_PERMISSION_STALE"));
}

// The npm eventsource client sees the ready frame, then the draft a prepare made.
TEST(WorkflowRoutesClient, EventSourceSeesReadyThenTheDraft) {
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  Running s({.Token = std::string(kToken), .HeartbeatInterval = std::chrono::hours(1)});
  const std::string state = s.dir().Join("data/state");
  testing::Child c({*node, std::string(MOLVEK_TESTDATA_DIR) + "/workflow_sse_client.mjs", s.URL("/v1/workflows/events"),
                    std::string(kToken), "2"});
  ASSERT_TRUE(c.ReadUntil("\"type\":\"ready\"")) << c.out();
  ASSERT_TRUE(c.ReadUntil("}\n")) << c.out();
  EXPECT_THAT(c.out(), StartsWith(R"({"type":"ready","id":"1","data":{"ok":true,"ts":")"));
  const std::string body = base::Sprintf(
      R"({"run_id":"%s","script":"return 1;","cwd":"/","state_dir":%s,"node_executable":"node",)"
      R"("capability_snapshot":{"scope_id":"s","revision":"r","capabilities":[]},"agent_params":{}})",
      kRun, base::QuoteJSON(state));
  ASSERT_EQ(s.Do("POST", "/v1/workflows/prepare", bearer(), body).status, 200);
  ASSERT_TRUE(c.ReadUntil("\"type\":\"workflow.event\"")) << c.out();
  ASSERT_TRUE(c.ReadUntil("}\n")) << c.out();
  EXPECT_THAT(c.out(), HasSubstr(R"({"type":"workflow.event","id":"2","data":{"event":{"type":"draft-prepared"},"view":{)"));
}

TEST(WorkflowRoutesStateless, AnswerUnavailable) {
  Running s({.Token = std::string(kToken)}, "stateless");
  for (std::string_view path : {"/v1/workflows/capabilities", "/v1/workflows/events"}) {
    auto res = s.Do("GET", path, bearer());
    EXPECT_EQ(res.status, 404) << path;  // the group is not registered in stateless mode
  }
}

}  // namespace
}  // namespace molvek::transport::httpserver
