/*
 * Checks the time-out parser, the wrapped tools, the run policy and the loop's set-up, the last
 * through a whole AssembleRun. The tool tests use two small fakes, one that ends only when its
 * context does and one that fails at once, so both ways out of a bounded call are covered. Policy
 * tests pin the defaults as well as the overrides.
 */
#include "internal/assembly/headless.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/assembly/assemble.h"
#include "internal/assembly/hosted_run.h"
#include "internal/base/signal.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

TEST(HeadlessTest, ToolTimeoutValues) {
  using std::chrono::milliseconds;
  EXPECT_EQ(*parseHeadlessToolTimeout(""), std::nullopt);
  EXPECT_EQ(*parseHeadlessToolTimeout(" null "), std::nullopt);
  EXPECT_EQ(*parseHeadlessToolTimeout("3600000"), milliseconds(3600000));
  EXPECT_EQ(*parseHeadlessToolTimeout(R"("2500")"), milliseconds(2500));
  EXPECT_EQ(*parseHeadlessToolTimeout("1"), milliseconds(1));
  // Covers both bounds from outside, fractions and exponents, and strings whose content is not an
  // integer; each must give the same message.
  for (std::string_view bad : {"0", "3600001", "1.5", R"("1.5")", R"("abc")", "true", "[1]", "-5", R"("")", "2.5e3"}) {
    auto got = parseHeadlessToolTimeout(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "tool_timeout_ms must be an integer from 1 to 3600000");
  }
}

// Blocks until its context ends, then reports what it saw.
class SlowTool final : public tools::Tool {
 public:
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall&) override {
    // Without a cancel from the wrapper this would block for good, so reaching the next line
    // proves that the cancel arrived.
    ctx.Done().Wait();
    ended.Close();
    return tools::TextResult("late");
  }
  tools::ToolSpec Spec() const override { return {.Name = "slow", .InputSchema = RawJSON("{}")}; }
  base::Signal ended;
};

// Returns a result and an error together, to show that the wrapper passes both on unchanged.
class FailingTool final : public tools::Tool {
 public:
  tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override {
    return {tools::ErrorResult("broken"), base::Error("inner error")};
  }
  tools::ToolSpec Spec() const override { return {.Name = "failing", .InputSchema = RawJSON("{}")}; }
};

TEST(HeadlessTest, BoundedToolCalls) {
  auto slow = std::make_shared<SlowTool>();
  // No task group is given, so the calls run in the process-wide one. The test keeps its own
  // pointer to the slow tool to watch it after the time-out.
  auto wrapped = wrapWithToolTimeout({slow, std::make_shared<FailingTool>()}, std::chrono::milliseconds(100));
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped[0]->Spec().Name, "slow");

  tools::ExecuteResult r = wrapped[0]->Execute(base::Background(), {.Name = "slow"});
  // A time-out is reported inside the result, not as an error of the call.
  EXPECT_FALSE(r.error);
  EXPECT_EQ(tools::AsText(r.result), "Tool execution timed out");
  EXPECT_EQ(r.result.Outcome.Kind, "tool_failure");
  EXPECT_TRUE(r.result.HostFailure);
  EXPECT_EQ(r.result.TerminalError, "Tool execution timed out");
  // The late call's context was cancelled.
  EXPECT_TRUE(slow->ended.WaitFor(std::chrono::seconds(30)));

  // This tool answers well within 100 ms, so its own outcome comes back and not the time-out's.
  r = wrapped[1]->Execute(base::Background(), {.Name = "failing"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "inner error");
  EXPECT_EQ(tools::AsText(r.result), "broken");
}

TEST(HeadlessTest, RunPolicyAndProviderAlias) {
  auto p = parseRunPolicy("");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Surface, "interactive-chat");
  EXPECT_EQ(p->ToolCalls.Soft, 128u);
  EXPECT_EQ(p->WallClockMS.Hard, 3600000u);
  // A null soft limit keeps the sub-agent default of 64, while hard becomes 5; wall_clock is read
  // as another spelling of wall_clock_ms.
  p = parseRunPolicy(R"({"surface":"sub-agent","tool_calls":{"soft":null,"hard":5},"wall_clock":{"soft":9}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ToolCalls.Soft, 64u);
  EXPECT_EQ(p->ToolCalls.Hard, 5u);
  EXPECT_EQ(p->WallClockMS.Soft, 9u);
  // When both spellings are present wall_clock_ms wins even if empty, so the 9 is ignored and the
  // default of 1800000 stays.
  p = parseRunPolicy(R"({"wall_clock_ms":{},"wall_clock":{"soft":9}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WallClockMS.Soft, 1800000u);
  EXPECT_EQ(parseRunPolicy(R"({"finalizer_max_tokens":0})").error().Message(),
            "params.run_policy.finalizer_max_tokens must be greater than zero");
  EXPECT_THAT(parseRunPolicy(R"({"tool_calls":{"soft":-1}})").error().Message(),
              ::testing::StartsWith("invalid params.run_policy: "));
  auto hp = headlessRunPolicy(DecodeRawParamMap(R"({"run_policy":{"finalizer_max_tokens":300}})"));
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->FinalizerMaxTokens, 300u);

  for (std::string_view t : {"", " OpenAI ", "openai-Compatible", "openai_compatible"}) {
    EXPECT_TRUE(openAIProviderTypeAlias(t)) << t;
  }
  EXPECT_FALSE(openAIProviderTypeAlias("anthropic"));
}

TEST(HeadlessTest, LoopSetUpOfHeadlessRuns) {
  testutil::TempDir dir;
  // Each run uses the same temporary directory for data and workspace; only the parameters and the
  // headless flag differ.
  auto assemble = [&](std::string params, bool headless) {
    AssembleOptions o;
    o.DataDir = dir.Path();
    o.DefaultWorkspace = dir.Path();
    o.Headless = headless;
    return AssembleRun(base::Background(), RawJSON(params), std::move(o));
  };
  auto run = assemble(R"({"model":"m","message":"hi","max_turns":0})", true);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "params.max_turns must be greater than zero");
  // Only a literal zero is refused: a negative max_turns still assembles and gets the loop.
  run = assemble(R"({"model":"m","message":"hi","max_turns":-1})", true);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->Params.HeadlessLoop);
  EXPECT_EQ(run->Params.HeadlessLoop->Policy.Surface, "interactive-chat");
  EXPECT_TRUE(run->Params.Provider.Headless);

  run = assemble(R"({"model":"m","message":"hi","tool_timeout_ms":"abc"})", true);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "tool_timeout_ms must be an integer from 1 to 3600000");
  // An invalid policy fails the whole assembly and does not fall back to the defaults.
  run = assemble(R"({"model":"m","message":"hi","run_policy":{"finalizer_max_tokens":0}})", true);
  ASSERT_FALSE(run);

  // Outside a headless process nothing of this is read.
  run = assemble(R"({"model":"m","message":"hi","max_turns":0,"tool_timeout_ms":"abc"})", false);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_FALSE(run->Params.HeadlessLoop);
}

}  // namespace
}  // namespace molvek::assembly
