// A whole run against the fake Anthropic endpoint through the real model driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kernel/kernel_test_util.h"
#include "internal/kernel/run_loop.h"
#include "internal/testutil/fake_anthropic.h"

namespace molvek::kernel {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::AnthropicStream;
using testutil::FakeAnthropic;

TEST(EndToEndTest, RunCallsARealToolThroughTheAnthropicDriver) {
  FakeAnthropic api;
  api.SetReplies({AnthropicStream()
                      .MessageStart(12, 1)
                      .Text(0, {"Let me ", "check."})
                      .ToolUse(1, "toolu_1", "lookup_city", {"{\"city\": ", "\"Paris\"}"})
                      .MessageDelta("tool_use", 9)
                      .MessageStop()
                      .Reply(),
                  AnthropicStream()
                      .MessageStart(30, 1)
                      .Text(0, {"Paris has ", "2.1M people."})
                      .MessageDelta("end_turn", 6)
                      .MessageStop()
                      .Reply()});
  auto lookup = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "lookup_city",
                      .Description = "population of a city",
                      .InputSchema = base::RawJSON(R"({"type":"object","properties":{"city":{"type":"string"}}})")},
      [](const base::Context&, const tools::ToolCall& call) -> tools::ExecuteResult {
        return tools::TextResult(call.Input.str() == R"({"city":"Paris"})" ? "2.1M" : "unknown city");
      });

  Recorder rec;
  RunParams p;
  p.SessionID = "e2e";
  p.Provider.BaseURL = api.BaseURL();
  p.Provider.APIKey = "sk-ant-test";
  p.Provider.Model = "claude-test-1";
  p.Provider.APIProtocol = "anthropic";
  p.Messages = {provider::NewUserTextMessage("How many people live in Paris?")};
  p.Tools = {lookup};
  p.Emit = rec.Sink();
  RunResult r = RunLoop(base::Background(), std::move(p));

  ASSERT_TRUE(r.Outcome);
  EXPECT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_EQ(r.Outcome->Turns, 2);
  EXPECT_EQ(r.Outcome->LastAssistantText, "Paris has 2.1M people.");
  ASSERT_EQ(lookup->Calls().size(), 1u);
  EXPECT_THAT(rec.First("tool_end"), HasSubstr(R"("text":"2.1M")"));
  EXPECT_EQ(r.Outcome->Usage.InputTokens, 42u);
  EXPECT_EQ(r.Outcome->Usage.OutputTokens, 15u);

  // The second request carried the tool result back to the endpoint.
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("tool_use_id":"toolu_1")"));
  EXPECT_THAT(reqs[1].body, HasSubstr("2.1M"));
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("name":"lookup_city")"));

  std::vector<std::string> core = rec.Core();
  EXPECT_EQ(core.front(), "agent_start");
  EXPECT_THAT(std::vector<std::string>(core.end() - 3, core.end()), ElementsAre("turn_end", "agent_end", "done"));
}

}  // namespace
}  // namespace molvek::kernel
