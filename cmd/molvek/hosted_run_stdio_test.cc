// A hosted agent.run through a real molvek stdio child with the fake model endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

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
      EXPECT_THAT(line, HasSubstr(R"({"error":null,"reason":"completed"})")) << line;
    }
  }
  auto at = [&](std::string_view name) { return std::find(events.begin(), events.end(), name) - events.begin(); };
  ASSERT_LT(at("tool_start"), static_cast<std::ptrdiff_t>(events.size())) << result;
  ASSERT_LT(at("run_outcome"), static_cast<std::ptrdiff_t>(events.size()));
  EXPECT_EQ(at("run_outcome") + 1, at("agent_end"));
  EXPECT_THAT(result, HasSubstr(R"("provider_error":null)"));
  EXPECT_THAT(result, HasSubstr(R"("run_outcome":{)"));
  EXPECT_THAT(result, HasSubstr(R"("surface":"sub-agent")"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
