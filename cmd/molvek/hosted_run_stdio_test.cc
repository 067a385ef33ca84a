// A hosted agent.run through a real molvek stdio child with the fake model endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/tools/hosted/orvy_sandbox_fake.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// Events are collected in order until the run's reply, so that their positions can be compared
// afterwards. The model calls a tool the run was not given, which must still produce tool events
// and must not fail the run.
TEST(HostedRunStdio, ToolEventsCarryExecutionIdsAndTheRunEndsWithItsOutcome) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("call_1", "nope", R"({})"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(base::Sprintf(
      R"({"id":"h1","method":"agent.run","params":{"message":"hi","execution_identity":true,"run_policy":{"surface":"sub-agent"},"hosted_provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"}}})",
      base::QuoteJSON(api.BaseURL())));
  std::vector<std::string> events;
  std::string result;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    const auto obj = Obj(line);
    const std::string event = Str(obj.if_contains("event"));
    // A line without an event is a reply. Replies to other ids are skipped, and the one to h1 ends
    // the loop.
    if (event.empty()) {
      if (!line.starts_with(R"({"id":"h1")")) continue;
      result = line;
      break;
    }
    events.push_back(event);
    if (event == "tool_start" || event == "tool_end") {
      EXPECT_THAT(line, HasSubstr(R"("executionId":)")) << line;
    }
    if (event == "agent_end") {
      // The failed tool call is the model's to deal with: the run itself ends as completed, with a
      // null error.
      EXPECT_THAT(line, HasSubstr(R"({"error":null,"reason":"completed"})")) << line;
    }
  }
  // The position of the first event of that name, or events.size() if there is none. The two
  // asserts below compare with the size to prove that the event came at all.
  auto at = [&](std::string_view name) { return std::find(events.begin(), events.end(), name) - events.begin(); };
  ASSERT_LT(at("tool_start"), static_cast<std::ptrdiff_t>(events.size())) << result;
  ASSERT_LT(at("run_outcome"), static_cast<std::ptrdiff_t>(events.size()));
  // The outcome must come directly before agent_end, with no event between them.
  EXPECT_EQ(at("run_outcome") + 1, at("agent_end"));
  EXPECT_THAT(result, HasSubstr(R"("provider_error":null)"));
  EXPECT_THAT(result, HasSubstr(R"("run_outcome":{)"));
  EXPECT_THAT(result, HasSubstr(R"("surface":"sub-agent")"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}


// A hosted run with gateway settings offers the gateway tools, and a host tool of a run with
// execution identity is asked with the execution id its events carry.
TEST(HostedRunStdio, GatewayToolsAndHostToolsInIdentityMode) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  // The first tool belongs to the host and needs an answer from this test; the second is one of
  // the gateway's and is handled without it.
  api.SetReplies({ToolCallReply("call_1", "host_echo", R"({"x":1})"),
                  ToolCallReply("call_2", "web_fetch", R"({"url":"https://internal.example:8443/"})"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(base::Sprintf(
      R"({"id":"h1","method":"agent.run","params":{"message":"hi","execution_identity":true,"extra_tools":[{"name":"host_echo"}],)"
      R"("hosted_tools":{"gateway_origin":"http://127.0.0.1:1","authorization":"Bearer run-secret","request_id":"req-9"},)"
      R"("hosted_provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"}}})",
      base::QuoteJSON(api.BaseURL())));
  std::string result, execution_id, start_execution_id, fetch_end;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    const auto obj = Obj(line);
    const std::string event = Str(obj.if_contains("event"));
    if (event == "tool.execute") {
      const auto& d = obj.at("data").as_object();
      EXPECT_EQ(Str(d.if_contains("call_id")), "call_1");
      EXPECT_EQ(Str(d.if_contains("name")), "host_echo");
      // The question has two ids: request_id addresses the answer, while execution_id ties the
      // call to its events. The data of tool_start spells the latter executionId.
      execution_id = Str(d.if_contains("execution_id"));
      // The run waits for this answer, so it has to be sent from inside the loop; otherwise the
      // reply to h1 would not arrive.
      c.Send(base::Sprintf(
          R"({"id":"ans","method":"tool.respond","params":{"request_id":%s,"result":{"content":[{"type":"text","text":"echoed"}]}}})",
          base::QuoteJSON(Str(d.if_contains("request_id")))));
    } else if (event == "tool_start" && line.find("call_1") != std::string::npos) {
      const auto& d = obj.at("data").as_object();
      start_execution_id = Str(d.if_contains("executionId"));
    } else if (event == "tool_end" && line.find("call_2") != std::string::npos) {
      // Events are told apart by searching the line for the call id, which works because call_1
      // and call_2 are not part of each other.
      fetch_end = line;
    } else if (event.empty() && line.starts_with(R"({"id":"h1")")) {
      result = line;
      break;
    }
  }
  // Checked on its own because two empty strings would pass the comparison that follows.
  EXPECT_FALSE(execution_id.empty()) << result;
  EXPECT_EQ(execution_id, start_execution_id);
  EXPECT_THAT(result, HasSubstr(R"("end_reason":"completed")"));
  // The hosted fetch policy refused the port before anything was fetched; no secret shows.
  EXPECT_THAT(fetch_end, HasSubstr(R"(\"code\":\"policy_denied\")"));
  EXPECT_THAT(fetch_end, ::testing::Not(HasSubstr("run-secret")));
  const auto reqs = api.server().Requests();
  ASSERT_FALSE(reqs.empty());
  // The first request lists the tools offered to the model. Both gateway tools must be there
  // beside the host's own, though the params name just host_echo.
  for (std::string_view name : {R"("name":"web_search")", R"("name":"web_fetch")", R"("name":"host_echo")"}) {
    EXPECT_THAT(reqs[0].body, HasSubstr(name));
  }
  // The second request follows the first tool call, so it carries the text this test sent as the
  // answer.
  EXPECT_THAT(reqs[1].body, HasSubstr("echoed"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}


// A remote execution world: the sandbox tools ask the host for a sandbox once, through
// exec_world.provision and its answer, and run there (a loopback stand-in checks signatures).
TEST(HostedRunStdio, SandboxToolsProvisionOnceThroughTheHost) {
  // Started before the child because its URL goes into the run's params, and kept alive until the
  // end of the test, as both tool calls go to it.
  tools::FakeSandbox box(std::string(MOLVEK_SOURCE_DIR) + "/internal/tools/hosted/testdata/fake_orvy_sandbox.py");
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  // Two sandbox calls in one run are the least that can show the sandbox being reused.
  api.SetReplies({ToolCallReply("call_1", "sandbox_shell", R"({"command":"echo"})"),
                  ToolCallReply("call_2", "sandbox_read_file", R"({"path":"s403"})"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"});
  // The first %s takes the sandbox's URL and the second the model's, in the order they appear in
  // the joined literals.
  c.Send(base::Sprintf(
      R"({"id":"h1","method":"agent.run","params":{"message":"hi","run_policy":{"surface":"sub-agent"},)"
      R"("exec_world":{"kind":"remote","endpoint":%s,"tools":"orvy_sandbox","provision":"host","auth":{"hmac_secret":"per-run key","binding":{"tenant":"t"}}},)"
      R"("hosted_provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"}}})",
      base::QuoteJSON(box.URL()), base::QuoteJSON(api.BaseURL())));
  // Counted apart because they differ: the host is asked for a sandbox once per run, while the
  // binding is announced for both calls. Hence 1 and 2 below.
  int provisions = 0, bound = 0;
  std::string result, shell_end, read_end;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    const auto obj = Obj(line);
    const std::string event = Str(obj.if_contains("event"));
    if (event == "exec_world.provision") {
      ++provisions;
      const auto& d = obj.at("data").as_object();
      // The first call must be the one that triggers the question; asking at the start of the run
      // or at the second call would fail here.
      EXPECT_EQ(Str(d.if_contains("call_id")), "call_1");
      // The id chosen here, sb-42, must come back in both bound events and in the request the
      // sandbox received.
      c.Send(base::Sprintf(
          R"({"id":"p","method":"exec_world.provision.respond","params":{"request_id":%s,"sandbox_id":"sb-42"}})",
          base::QuoteJSON(Str(d.if_contains("request_id")))));
    } else if (event == "exec_world.execution_bound") {
      ++bound;
      EXPECT_THAT(line, HasSubstr(R"("sandbox_id":"sb-42")"));
    } else if (event == "tool_end" && line.find("call_1") != std::string::npos) {
      shell_end = line;
    } else if (event == "tool_end" && line.find("call_2") != std::string::npos) {
      read_end = line;
    } else if (event.empty() && line.starts_with(R"({"id":"h1")")) {
      result = line;
      break;
    }
  }
  EXPECT_EQ(provisions, 1);
  EXPECT_EQ(bound, 2);
  // The fake echoes the request it verified: the sandbox, the operation and the binding.
  for (std::string_view part : {"sandboxId", "sb-42", "binding", "deadline", "tenant", R"("kind":"success")"}) {
    EXPECT_THAT(shell_end, HasSubstr(part));
  }
  // The refused read is reported inside the tool's result, as escaped JSON. It does not end the
  // run, which still completes.
  EXPECT_THAT(read_end, HasSubstr(R"(\"reason\":\"request_denied\")"));
  // The secret signs the sandbox requests and must not appear in the run's reply or in either
  // tool's result.
  EXPECT_THAT(result + shell_end + read_end, ::testing::Not(HasSubstr("per-run key")));
  EXPECT_THAT(result, HasSubstr(R"("end_reason":"completed")"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
