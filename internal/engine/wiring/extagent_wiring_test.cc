// The external-agent driver here is a stand-in runner written for this test (the program
// drivers come later); it asks for approval as a driver does.
#include "internal/engine/wiring/extagent_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <thread>

#include "internal/base/format.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/extagent/manager.h"
#include "internal/extagent/tool.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Line;
using testing::Req;

// Swallows what a run streams to its caller. The tests observe a run through process events and
// through the requests the fake API received.
class NullSink final : public StreamSink {
 public:
  base::Status SendEvent(std::string_view, const RawJSON&) override { return {}; }
  base::Status SendRawEventLine(std::string_view) override { return {}; }
};

// The session id and the base URL pass through QuoteJSON, which supplies their quotes, so the
// template's %s placeholders stand bare.
std::string RunParams(const testutil::FakeAnthropic& api, std::string_view session_id) {
  return base::Sprintf(
      R"({"session_id":%s,"message":"delegate","provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"}})",
      base::QuoteJSON(session_id), base::QuoteJSON(api.BaseURL()));
}

// Scripts two model turns: the first stops with tool_use, so the run loop executes external_agent
// with input and sends its result in a second request; the second stops with end_turn and ends the
// run. RunOnce relies on this pair of requests.
std::vector<testutil::FakeReply> ToolThenText(std::string_view input) {
  return {testutil::AnthropicStream()
              .MessageStart()
              .ToolUse(0, "toolu_1", "external_agent", {std::string(input)})
              .MessageDelta("tool_use", 5)
              .MessageStop()
              .Reply(),
          testutil::AnthropicStream().MessageStart().Text(0, {"ok"}).MessageDelta("end_turn", 1).MessageStop().Reply()};
}

// Seeds divud as enabled, installed and signed in.
void SeedReadyDivud(const std::string& dir) {
  // Both tests seed the directory before they build an engine on it. An ASSERT failing in here
  // leaves only this helper, not the test that called it.
  extagent::store s(dir);
  extagent::ExternalAgentSettings on = extagent::DefaultSettings();
  on.Enabled = true;
  on.TosAcknowledgedAt = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(s.saveSettings({{"divud", on}}));
  ASSERT_TRUE(s.saveStatuses({{"divud",
                               {.Installed = true,
                                .SignedIn = true,
                                .Version = "0.9",
                                .ResolvedExecutable = "/bin/sh",
                                .CheckedAt = "2026-01-02T03:04:05Z"}}}));
}

struct RunOutcome {
  int questions = 0;
  std::vector<std::string> activity;  // statuses of external_agent_activity, in order
  std::string tool_result;            // the model's second request
  std::string first_request;
};

// One agent.run whose model calls external_agent with input; every permission question is
// answered with answer.
RunOutcome RunOnce(Engine& e, testutil::FakeAnthropic& api, std::string_view input, std::string_view answer) {
  api.SetReplies(ToolThenText(input));
  // The fake keeps the requests of earlier runs, so this run's are found by offset. If one earlier
  // run made two requests, before is 2 and this run's bodies are reqs[2] and reqs[3].
  const std::size_t before = api.server().Requests().size();
  // Subscribed before the run starts, so that its first events are not missed.
  auto sub = e.SubscribeProcessEvents(256);
  RunOutcome out;
  base::Signal done;
  // The run needs its own thread: it waits inside Dispatch for an answer that this thread must
  // send with a second Dispatch. The jthread is declared after sub, out and done, so it is joined
  // before they are destroyed.
  std::jthread run([&] {
    NullSink sink;
    (void)e.Dispatch(base::Background(), Req("r1", "agent.run", RunParams(api, "s1")), &sink);
    done.Close();
  });
  // Called only on the calling thread, so questions and activity need no lock.
  auto handle = [&](const std::string& line) {
    auto parsed = boost::json::parse(line).as_object();
    const std::string event(parsed.at("event").as_string());
    if (event == "external_agent_activity") {
      out.activity.emplace_back(parsed.at("data").as_object().at("status").as_string());
    }
    if (event != "permission_request") return;
    // The reply echoes the question's request_id to reach the waiting call, and its scope "once"
    // is meant to leave no grant that would silence a question in a later run.
    ++out.questions;
    const auto& data = parsed.at("data").as_object();
    EXPECT_EQ(data.at("tool").as_string(), "external_agent");
    (void)e.Dispatch(base::Background(),
                     Req("p", "permission.respond",
                         base::Sprintf(R"({"request_id":%s,"decision":%s,"scope":"once"})",
                                       base::QuoteJSON(std::string(data.at("request_id").as_string())),
                                       base::QuoteJSON(answer))),
                     nullptr);
  };
  // The 50 ms limit lets the loop notice done even when no event arrives.
  while (!done.IsClosed()) {
    auto ev = sub.Events->RecvFor(base::Background(), std::chrono::milliseconds(50));
    if (ev && *ev) handle(**ev);
  }
  // Events published just before done was closed may still be queued; this drains them until 1 ms
  // passes without one.
  while (true) {
    auto ev = sub.Events->RecvFor(base::Background(), std::chrono::milliseconds(1));
    if (!ev || !*ev) break;
    handle(**ev);
  }
  sub.Unsubscribe();
  auto reqs = api.server().Requests();
  // With fewer than two new requests both strings stay empty, so the callers' HasSubstr checks
  // fail instead of an index running past the end.
  if (reqs.size() >= before + 2) {
    out.first_request = reqs[before].body;
    out.tool_result = reqs[before + 1].body;
  }
  return out;
}

// Four runs share one engine and session s1, so what an earlier run or policy change leaves behind
// would show in the next one. The order of the steps matters.
TEST(ExtAgentWiring, ModelRunAsksThroughTheBrokerUnderThePolicyInForce) {
  testutil::TempDir dir;
  SeedReadyDivud(dir.Path());
  extagent::Drivers d;
  d.runDivud = [](const base::Context& ctx, const std::string&, const extagent::ExternalAgentSettings& s,
                  const extagent::RunRequest& r, const extagent::divudRunHooks& h) {
    h.onStatus("running", "Thinking");
    h.onStatus("waiting_approval", "Waiting for approval: commandExecution");
    h.onEvent("approval", "Divud wants to run: make test", false);
    // The driver waits here for the decision; dec.Allow alone chooses between the "ran" and
    // "declined" results checked below.
    extagent::ApprovalDecision dec = h.approve(ctx, {.AgentID = "divud",
                                                     .AgentLabel = "Divud",
                                                     .SessionID = r.SessionID,
                                                     .Operation = "commandExecution",
                                                     .Command = "make test",
                                                     .Reason = "Divud wants to run: make test",
                                                     .ApprovalScope = s.ApprovalScope});
    h.onStatus("running", "Resumed after approval");
    return extagent::executorOutcome{.ExternalSessionID = "th-1",
                                     .Output = dec.Allow ? "ran <ok>" : "declined",
                                     .Summary = dec.Allow ? "ran" : "declined"};
  };
  auto e = New({.DataDir = dir.Path(), .ExternalAgentDrivers = d});
  ASSERT_TRUE(e->ExternalAgents());
  // The manager is installed process-wide, which is how a tool built without one finds it.
  EXPECT_EQ(extagent::getGlobalExternalAgentManager(), e->ExternalAgents());
  testutil::FakeAnthropic api;
  const std::string run_input = R"({"action":"run","prompt":"fix the build"})";

  RunOutcome asked = RunOnce(*e, api, run_input, "allow");
  EXPECT_EQ(asked.questions, 1);
  // The driver's own onStatus calls account for running, waiting_approval and running; starting,
  // the second waiting_approval and completed are published besides them.
  EXPECT_EQ(asked.activity, (std::vector<std::string>{"starting", "running", "waiting_approval", "waiting_approval",
                                                      "running", "completed"}));
  EXPECT_THAT(asked.first_request, HasSubstr("<local_external_agents>"));
  EXPECT_THAT(asked.first_request, HasSubstr("- Divud (`divud`, version 0.9, preference: `auto`)"));
  EXPECT_THAT(asked.tool_result,
              HasSubstr(R"(\"agentId\":\"divud\",\"externalSessionId\":\"th-1\",\"status\":\"completed\",)"
                        R"(\"summary\":\"ran\",\"output\":\"ran \\u003cok\\u003e\",\"toolCount\":0,\"durationMs\":)"));

  // Under "never" the policy allows without a question; once it is tightened again, the next
  // approval asks: the policy's allowance was not kept as a grant.
  e->Policy()->Policy->SetSessionApprovalPolicy("s1", "never");
  // The answer is "deny" on purpose: had a question been asked, the output would be "declined"
  // rather than "ran <ok>".
  RunOutcome never = RunOnce(*e, api, run_input, "deny");
  EXPECT_EQ(never.questions, 0);
  EXPECT_THAT(never.tool_result, HasSubstr(R"(\"output\":\"ran \\u003cok\\u003e\")"));
  e->Policy()->Policy->SetSessionApprovalPolicy("s1", "on-request");
  RunOutcome again = RunOnce(*e, api, run_input, "deny");
  EXPECT_EQ(again.questions, 1);
  EXPECT_THAT(again.tool_result, HasSubstr(R"(\"output\":\"declined\")"));

  // With nothing eligible the model is told so.
  ASSERT_TRUE(e->ExternalAgents()->PatchSettings("divud", {.Enabled = false}));
  // The scripted model calls the tool even though the prompt no longer lists an agent, so the
  // refusal has to come from the tool itself.
  RunOutcome none = RunOnce(*e, api, run_input, "allow");
  EXPECT_THAT(none.first_request, Not(HasSubstr("<local_external_agents>")));
  EXPECT_THAT(none.tool_result, HasSubstr("no local external coding agent is enabled, ready, and eligible"));
  EXPECT_TRUE(none.activity.empty());

  // Closing withdraws the manager from the tools.
  std::shared_ptr<extagent::Manager> kept = e->ExternalAgents();
  // The extra reference in kept lets the manager be questioned after the engine has closed.
  ASSERT_TRUE(e->Close(base::Background()));
  EXPECT_EQ(extagent::getGlobalExternalAgentManager(), nullptr);
  // This reason is the manager's own. Close removes the callback, so the request never gets as far
  // as the engine link and its different wording.
  EXPECT_EQ(kept->requestApproval(base::Background(), {.AgentID = "divud", .SessionID = "s1"}).Reason,
            "approval callback unavailable; operation denied (fail-closed)");
  // Construction still succeeds after Close, because the tool looks for the manager when it
  // executes.
  auto tool = ExternalAgentToolProvider()("/w", "s1", "");
  EXPECT_EQ(tools::AsText(tool->Execute(base::Background(), {.Input = RawJSON(R"({"action":"status"})")}).result),
            "external_agent service is unavailable in this runtime");
}

// A program slow to stop reports after the engine is gone: its hooks find the manager and
// nothing of the engine's.
TEST(ExtAgentWiring, HooksAfterTheEngineIsGone) {
  testutil::TempDir dir;
  SeedReadyDivud(dir.Path());
  // started tells the test that the driver is inside its run; release keeps it there until the
  // engine has been destroyed.
  base::Signal started, release;
  extagent::Drivers d;
  d.runDivud = [&](const base::Context& ctx, const std::string&, const extagent::ExternalAgentSettings&,
                   const extagent::RunRequest& r, const extagent::divudRunHooks& h) {
    started.Close();
    // Ignores ctx, as a slow program would, so ending the run's context does not end the run.
    release.Wait();
    h.onStatus("running", "late");
    h.onEvent("tool", "late", true);
    auto dec = h.approve(ctx, {.AgentID = "divud", .SessionID = r.SessionID, .Operation = "fileChange"});
    return extagent::executorOutcome{.Output = dec.Reason};
  };
  auto e = New({.DataDir = dir.Path(), .ExternalAgentDrivers = d});
  std::shared_ptr<extagent::Manager> mgr = e->ExternalAgents();
  std::pair<extagent::RunResult, std::optional<base::Error>> out;
  // The lambda copies mgr, so the run keeps the manager alive by itself once the test and the
  // engine let go of theirs.
  std::jthread run([&, mgr] { out = mgr->Run(base::Background(), {.Agent = "divud", .Prompt = "p", .SessionID = "s"}); });
  started.Wait();
  mgr.reset();
  // Close has to return while the driver is still blocked. If it waited for the run, the test
  // would hang, since release is closed only afterwards.
  ASSERT_TRUE(e->Close(base::Background()));
  e.reset();
  release.Close();
  // out is written by the run's thread and may be read only after this join.
  run.join();
  EXPECT_EQ(out.first.Output, "approval callback unavailable; operation denied (fail-closed)");
}

// Without a manager, the wiring and closing steps of the engine return early.
TEST(ExtAgentWiring, StatelessHasNoManager) {
  auto e = New({.Mode = "stateless"});
  EXPECT_EQ(e->ExternalAgents(), nullptr);
}

}  // namespace
}  // namespace molvek::engine
