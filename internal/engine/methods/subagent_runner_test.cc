#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/engine/engine.h"
#include "internal/engine/methods/subagent_runner.h"
#include "internal/permission/policy_engine.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

namespace json = boost::json;
using base::testenv::ScopedEnv;

TEST(SubAgentRunner, SummaryCollapsesWhiteSpaceAndKeeps200CodePoints) {
  std::string long_task;
  for (int i = 0; i < 30; ++i) long_task += "line\u00e9 ten\n";  // 300 code points with breaks
  const std::string s = summarizeSubAgentText(long_task);
  EXPECT_EQ(s.find('\n'), std::string::npos);
  std::size_t points = 0;
  for (unsigned char ch : s) points += (ch & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(points, 200u);
  EXPECT_EQ(summarizeSubAgentText("  a \t b\n\nc  "), "a b c");
}

TEST(SubAgentRunner, SourceMapsAndProviderCredentials) {
  EXPECT_EQ(buildSubAgentSourceMap("inbound", "p", "c", "  ", "sync"),
            (json::object{{"channel", "sub_agent"}, {"direction", "inbound"}, {"parentSessionId", "p"},
                          {"childId", "c"}, {"mode", "sync"}}));
  EXPECT_EQ(buildSubAgentSourceMap("outbound", "p", "c", " w ", "async").at("childName"), "w");
  struct Row {
    std::string params;
    bool has;
  };
  for (const Row& row : std::vector<Row>{
           {R"({"model":"m","base_url":"http://x"})", true},
           {R"({"model":"m"})", false},
           {R"({"provider":{"model":"m"}})", true},
           {R"({"provider":{"model":" "}})", false},
           {R"({"hosted_provider":{"id":"x"}})", true},
           {R"({"hosted_provider":{}})", false},
           {R"({})", false},
       }) {
    EXPECT_EQ(parentHasProviderCredentials(base::ParseJSON(row.params)->as_object()), row.has) << row.params;
  }
}

// A child asks as its parent does: only a parent that never asks makes a child that never asks.
TEST(SubAgentRunner, ChildApprovalFollowsTheParentsEffectivePolicy) {
  testutil::TempDir dir, work;
  auto e = New({.DataDir = dir.Path()});
  SubAgentRunner runner(e.get());
  permission::Engine& policy = *e->Policy()->Policy;
  struct Row {
    std::string parent_policy;
    std::optional<std::string> child_override;
    std::string child_effective;
  };
  for (const Row& row : std::vector<Row>{{"never", "never", "never"}, {"on-request", std::nullopt, "on-request"}}) {
    SCOPED_TRACE(row.parent_policy);
    const std::string parent = "parent-" + row.parent_policy, child = parent + "-sub-c1";
    policy.SetSessionApprovalPolicy(parent, row.parent_policy);
    runner.applyChildPolicy(parent, child, work.Path());
    EXPECT_EQ(policy.SessionApprovalPolicy(child), row.child_override);
    EXPECT_EQ(policy.EffectiveApprovalPolicy(child), row.child_effective);
    ASSERT_TRUE(policy.SessionBinding(child).has_value());
    runner.clearChildApprovalPolicy(child);
    EXPECT_FALSE(policy.SessionApprovalPolicy(child).has_value());
  }
}

TEST(SubAgentRunner, RefusalsWriteNothing) {
  ScopedEnv key("MOLVEK_API_KEY", "sk-test");
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  SubAgentRunner runner(e.get());
  struct Row {
    agenthost::NativeSubAgentSyncRequest req;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{.ParentSessionID = " ", .Task = "t"}, "sub_agent requires parent_session_id"},
      {{.ParentSessionID = "p", .ChildID = "c1", .Task = " \n "}, "sub_agent needs a non-empty task."},
      {{.ParentSessionID = "p", .ChildID = "c1", .Task = "t", .Tools = {"read_file", "sub_agent"}},
       "Unknown child tools: sub_agent"},
  };
  for (const Row& row : rows) {
    auto [reply, err] = runner.RunSync(base::Background(), row.req);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(err, row.err);
  }
  auto meta = e->SessionManager()->LookupSessionConversation("", "p-sub-c1");
  EXPECT_FALSE(meta && meta->contains("subAgentStatus")) << (meta ? boost::json::serialize(*meta) : "");
  EXPECT_EQ(SubAgentRunner(nullptr).RunSync(base::Background(), rows[0].req).second,
            "sub_agent native runner unavailable");
  ScopedEnv none("MOLVEK_API_KEY", nullptr);
  EXPECT_EQ(runner.RunSync(base::Background(), {.ParentSessionID = "p", .Task = "t"}).second,
            "no LLM provider credentials configured for sub_agent");
  auto [started, async_err] = runner.StartAsync(base::Background(), "k", {.ParentSessionID = "p", .Task = "t"});
  EXPECT_EQ(async_err, "sub_agent requires parent_session_id and parent_request_id");
}

}  // namespace
}  // namespace molvek::engine

namespace molvek::engine {
namespace {

// An asynchronous child started under a registered parent; its chat run's agent.run is the
// row's scripted answer, and the watcher's report is read back from the registry and the
// process events.
TEST(SubAgentRunner, TheWatcherMapsTheRunsEndToTheChildsStatus) {
  struct Row {
    std::string name;
    std::string result;  // the agent.run result; empty: an error answer "boom"
    bool stop = false;   // the registry stops the child while it runs
    std::string chat_status, terminal, registry_status, registry_result;
  };
  const std::string done =
      R"({"run_messages":[{"role":"assistant","content":[{"type":"text","text":"child done"}]}],"end_reason":"completed"})";
  const std::vector<Row> rows = {
      {"completed", done, false, "completed", "completed", "completed", "child done"},
      {"failed", "", false, "error", "failed", "failed", "boom"},
      {"drained", R"({"run_messages":[],"end_reason":"drained_for_restart"})", false, "aborted", "interrupted", "running",
       ""},
      {"stopped", "", true, "aborted", "stopped", "stopped", "Child task was stopped by the user."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv key("MOLVEK_API_KEY", "sk-test");
    testutil::TempDir dir;
    auto e = New({.DataDir = dir.Path()});
    base::Signal running;
    e->Register({.Name = "agent.run",
                 .Streaming = true,
                 .Cancellable = true,
                 .Handler = [&](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                   running.Close();
                   if (row.stop) (void)ctx.Done().WaitFor(std::chrono::seconds(20));
                   if (row.result.empty()) return protocol::ErrorResponse(req.ID, -32000, "boom");
                   return protocol::OKResponse(req.ID, RawJSON(row.result));
                 }});
    EventSubscription events = e->SubscribeProcessEvents(256);
    auto reg = e->AgentHost()->SubAgentRegistry;
    reg->BeginParentRun("pr1", "ps1");
    auto reserved = reg->ReserveSpawn("pr1", "w");
    ASSERT_TRUE(reserved.errText.empty()) << reserved.errText;
    SubAgentRunner runner(e.get());
    auto [answer, err] = runner.StartAsync(base::Background(), reserved.dispatchKey,
                                           {.ParentSessionID = "ps1", .ParentRequestID = "pr1", .Name = "w", .Task = "go"});
    ASSERT_EQ(err, "");
    EXPECT_EQ(answer.at("status"), "running");
    EXPECT_EQ(answer.at("name"), "w");
    const std::string child_id(answer.at("child_id").as_string());
    EXPECT_EQ(answer.at("child_session_id"), json::value("ps1-sub-" + child_id));
    ASSERT_TRUE(running.WaitFor(std::chrono::seconds(20)));
    if (row.stop) {
      EXPECT_EQ(reg->StopChild(child_id), "");
    }
    json::object chat_finished, finished;
    for (int i = 0; i < 256 && finished.empty(); ++i) {
      auto line = events.Events->RecvFor(base::Background(), std::chrono::seconds(20));
      ASSERT_TRUE(line.has_value());
      auto v = base::ParseJSON(**line)->as_object();
      const std::string event(v.at("event").as_string());
      if (event == "chat.run.finished") chat_finished = v.at("data").as_object();
      if (event == "sub_agent.finished") finished = v.at("data").as_object();
    }
    EXPECT_EQ(chat_finished.at("status"), json::value(row.chat_status));
    EXPECT_EQ(chat_finished.at("source").at("direction"), "outbound");
    EXPECT_EQ(finished.at("status"), json::value(row.terminal));
    EXPECT_EQ(finished.at("mode"), "async");
    // The registry hears of the end once the watcher reported it (a drained child stays running).
    std::vector<agenthost::SubAgentInfo> children;
    for (int i = 0; i < 500; ++i) {
      children = reg->SnapshotByParentSession("ps1").Children;
      if (!children.empty() && children[0].Status == row.registry_status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].Status, row.registry_status);
    EXPECT_EQ(children[0].Result, row.registry_result);
    auto meta = e->SessionManager()->LookupSessionConversation("", "ps1-sub-" + child_id);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->at("subAgentMode"), "async");
    (void)e->Close(base::Background());
    EXPECT_FALSE(e->Policy()->Policy->SessionApprovalPolicy("ps1-sub-" + child_id).has_value());
  }
}

}  // namespace
}  // namespace molvek::engine
