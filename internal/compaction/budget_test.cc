/*
 * Pins the token arithmetic with hand-worked numbers: how a window splits into threshold, reserve
 * and keep-recent share, how texts and messages are estimated, and when the compaction check
 * fires. The table tests feed one row at a time through a function and print a label from that row
 * on failure. No state is shared between tests. The last three tests cover the inline functions of
 * the header, where exact JSON byte counts and phrase matching decide the result.
 */
#include "internal/compaction/budget.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace molvek::compaction {
namespace {

using provider::ContentBlock;
using provider::Message;
using provider::TokenUsage;
using provider::UserContentBlock;

Message assistant(std::vector<ContentBlock> blocks) {
  return Message{.Role = "assistant", .AssistantContent = std::move(blocks)};
}

// IsBlocks has to be set together with Blocks. Compaction looks at the block list only when the
// flag is true and otherwise takes the content as plain text.
Message userBlocks(std::vector<UserContentBlock> blocks) {
  return Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = std::move(blocks)}};
}

TEST(BudgetResolveTest, WorkedValues) {
  struct Case {
    std::uint32_t window;
    std::optional<std::uint32_t> reserve, keep;
    ResolvedBudget want;
  };
  // Without overrides the reserve is a fifth of the window and the keep share a fifth of the
  // threshold: 200000 gives 40000, 160000 and 32000. Windows 3, 2 and 1 pin the rounding at the
  // low end. A reserve of 30000 lowers the threshold to 70000 but leaves the keep share at 16000,
  // a fifth of the default threshold 80000 and not of 70000.
  const Case cases[] = {
      {200000, {}, {}, {160000, 40000, 32000}},
      {128000, {}, {}, {102400, 25600, 20480}},
      {3, {}, {}, {2, 1, 1}},
      {2, {}, {}, {1, 1, 0}},
      {1, {}, {}, {1, 0, 0}},
      {100000, 30000, {}, {70000, 30000, 16000}},
      {100000, {}, 500, {80000, 20000, 500}},
  };
  for (const auto& c : cases) {
    auto got = ResolveBudget(c.window, c.reserve, c.keep);
    ASSERT_TRUE(got) << c.window << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.window;
    EXPECT_EQ(defaultBudget(c.window).ThresholdTokens + defaultBudget(c.window).ReserveTokens, c.window);
  }
}

TEST(BudgetResolveTest, Failures) {
  struct Case {
    std::uint32_t window;
    std::optional<std::uint32_t> reserve, keep;
    std::string want;
  };
  // Both comparisons are strict, so equal values fail. The second row shows a reserve that fits
  // the window but still fails: 100000 - 95000 leaves 5000, less than the default keep share of
  // 16000.
  const Case cases[] = {
      {0, {}, {}, "context_window must be greater than zero"},
      {100000, 95000, {}, "keep_recent_tokens (16000) must be less than threshold_tokens (5000)"},
      {100000, 100000, {}, "reserve_tokens (100000) must be less than context_window (100000)"},
      {100000, {}, 80000, "keep_recent_tokens (80000) must be less than threshold_tokens (80000)"},
  };
  for (const auto& c : cases) {
    auto got = ResolveBudget(c.window, c.reserve, c.keep);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(BudgetEstimateTest, Texts) {
  EXPECT_EQ(estimateTokens(""), 0u);
  EXPECT_EQ(estimateTokens("abcd"), 1u);
  EXPECT_EQ(estimateTokens("abcde"), 2u);
  EXPECT_EQ(estimateTokens("\u4e00\u4e01\u4e02\u4e03"), 3u);  // 12 bytes
}

TEST(BudgetEstimateTest, Messages) {
  UserContentBlock tool_result{.Type = "tool_result", .ToolUseID = "t"};
  tool_result.Content.IsBlocks = true;
  tool_result.Content.Blocks = {{.Type = "text", .Text = "123456789"}, {.Type = "image"}};
  // Rounding happens per block, not on the total: 5 bytes give 2, the image 1000, the nested 9
  // bytes 3 and the nested image 1000, together 2005. Rounding all 14 text bytes at once would
  // give one less.
  const Message mixed_user = userBlocks({{.Type = "text", .Text = "12345"}, {.Type = "image"}, tool_result});

  UserContentBlock plain_result{.Type = "tool_result", .ToolUseID = "t"};
  plain_result.Content.Text = "12345678";

  struct Case {
    const char* name;
    Message m;
    std::uint32_t want;
  };
  // A user block of unknown type adds nothing, even with text in it, and redacted thinking counts
  // 0. A malformed tool call counts its name and its raw arguments, here 1 + 1.
  const Case cases[] = {
      {"user text", provider::NewUserTextMessage("hello"), 2},
      {"user blocks", mixed_user, 2005},
      {"plain tool result and unknown block", userBlocks({plain_result, {.Type = "document", .Text = "xxxx"}}), 2},
      {"tool_use blank input", assistant({{.Type = "tool_use", .ID = "1", .Name = "read", .Input = base::RawJSON("  ")}}),
       2},
      {"tool_use input",
       assistant({{.Type = "tool_use", .ID = "1", .Name = "read", .Input = base::RawJSON(R"({"p":1})")}}), 3},
      {"assistant mix",
       assistant({{.Type = "text", .Text = "abcdef"},
                  {.Type = "thinking", .Thinking = "abc"},
                  {.Type = "image"},
                  {.Type = "redacted_thinking", .Data = base::RawJSON(R"("opaque-data")")},
                  {.Type = "malformed_tool_use", .ID = "1", .Name = "wr", .Arguments = "{\"a\""}}),
       2 + 1 + 1000 + 0 + 1 + 1},
      // {"type":"provider_state","provider":"x","data":{}} is 50 bytes.
      {"other block by its JSON",
       assistant({{.Type = "provider_state", .Data = base::RawJSON("{}"), .Provider = "x"}}), 13},
  };
  for (const auto& c : cases) EXPECT_EQ(estimateMessageTokens(c.m), c.want) << c.name;
}

TEST(BudgetContextTokensTest, UsageWinsOverEstimate) {
  const std::vector<Message> msgs = {provider::NewUserTextMessage(std::string(400, 'x'))};
  // With a schema version the input count is taken as it stands. Once the version is cleared, the
  // 3000 cache reads are added to 5000, and an absent cache count adds 0. Only without a usage
  // record do the 400 bytes of text matter, as 100 tokens.
  TokenUsage usage{.UsageSchemaVersion = "orvy.usage/v1", .InputTokens = 5000, .CacheReadInputTokens = 3000};
  EXPECT_EQ(ContextTokens(msgs, usage), 5000u);
  usage.UsageSchemaVersion.clear();
  EXPECT_EQ(ContextTokens(msgs, usage), 8000u);
  usage.CacheReadInputTokens.reset();
  EXPECT_EQ(ContextTokens(msgs, usage), 5000u);
  EXPECT_EQ(ContextTokens(msgs, std::nullopt), 100u);
}

TEST(BudgetThresholdTest, StrictlyAboveWindowMinusReserve) {
  // The limit is 100000 - 20000 = 80000, and reaching it exactly does not trigger. The later usage
  // of 99999999 would exceed any limit here, so a false result proves that the missing settings,
  // the disabled flag or the zero window decided.
  Config cfg{.Enabled = true, .ContextWindow = 100000, .ReserveTokens = 20000};
  const std::vector<Message> none;
  auto usage = [](std::uint32_t n) { return TokenUsage{.UsageSchemaVersion = "orvy.usage/v1", .InputTokens = n}; };
  EXPECT_FALSE(CheckThreshold(none, &cfg, usage(80000)));
  EXPECT_TRUE(CheckThreshold(none, &cfg, usage(80001)));
  EXPECT_FALSE(CheckThreshold(none, nullptr, usage(99999999)));
  cfg.Enabled = false;
  EXPECT_FALSE(CheckThreshold(none, &cfg, usage(99999999)));
  cfg.Enabled = true;
  cfg.ContextWindow = 0;
  EXPECT_FALSE(CheckThreshold(none, &cfg, usage(99999999)));
  EXPECT_TRUE(ShouldCompact(11, 30, 20));
  EXPECT_FALSE(ShouldCompact(10, 30, 20));
}

TEST(BudgetRequestTest, CountsEscapedHTMLAsOneByte) {
  // The array with two nulls is 22 bytes once the bracket is written as a six-byte escape.
  // Counting that escape as one byte gives 17, and the fixed 512 makes 529.
  EXPECT_EQ(RequestBudgetTokens("a<b", std::nullopt, std::nullopt), 529u);
  // ["",[],[]] is 10 bytes.
  const std::vector<provider::ToolSchema> no_tools;
  const std::vector<Message> no_messages;
  EXPECT_EQ(RequestBudgetTokens("", no_tools, no_messages), 522u);
  // {"role":"user","content":"x&y"} is 31 bytes; with ["",null,[...]] 43.
  const std::vector<Message> one = {provider::NewUserTextMessage("x&y")};
  EXPECT_EQ(RequestBudgetTokens("", std::nullopt, one), 43u + 512u);
  // ["\\u003c",null,null] is 21 bytes; the literal backslash-u003c in it counts as an
  // escape all the same, as any measure of this kind counts it.
  EXPECT_EQ(RequestBudgetTokens("\\u003c", std::nullopt, std::nullopt), 21u - 5 + 512);
}

TEST(BudgetRequestTest, UnencodableRequestIsLargest) {
  // The encoder refuses this message, which turns the whole measure into the maximum instead of a
  // count of the bytes written so far.
  const std::vector<Message> bad = {Message{.Role = "system"}};
  EXPECT_EQ(RequestBudgetTokens("", std::nullopt, bad), std::numeric_limits<std::uint64_t>::max());
}

TEST(BudgetOverflowTest, Classifier) {
  struct Case {
    const char* text;
    bool want;
  };
  // Output-limit phrases are tested first, so the third row is false although it also contains
  // "context window". Matching ignores case, and the rate-limit row mentions tokens without
  // holding one of the listed phrases.
  const Case cases[] = {
      {"prompt is too long: 210000 tokens > 200000 maximum", true},
      {"This model's MAXIMUM CONTEXT LENGTH is 128000 tokens", true},
      {"max output tokens reached; context window is fine", false},
      {"stop_reason=max_tokens", false},
      {"Request Too Large", true},
      {"input_tokens: 1 too many", true},
      {"rate limited: too many requests, 1000 tokens per minute", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsContextOverflow(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace molvek::compaction
