/*
 * Checks the compactor at two levels: called directly on a stored conversation, and driven by a
 * complete run with a scripted model and a fake history. A stub summarizer returns a fixed summary
 * and records each call, so the tests can see which messages were sent to be summarised and with
 * which prompt. The expected counts depend on the stored conversation and on the KeepRecentTokens
 * values chosen here.
 */
#include "internal/kernel/kernel_compactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/compaction/budget.h"
#include "internal/compaction/compact.h"
#include "internal/compaction/compaction_test_util.h"
#include "internal/kernel/kernel_test_util.h"

namespace molvek::kernel {
namespace {

using provider::Message;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace kt = molvek::kernel::testing;
using compaction::Config;
using compaction::SummarizationInput;
using compaction::Summarizer;

// Has to carry the sections that compaction demands of a summary; a reply without them is refused,
// as the last step of the mapping test shows.
constexpr std::string_view kSummary =
    "## Goal\nLazy parser\n## Progress\n- Done: rewrite\n## Key decisions\n"
    "generators\n## Next steps\ntests\n## Key context\nparser.py";

struct StubSummarizer : compaction::testing::RecordingSummarizer {
  StubSummarizer() : RecordingSummarizer(std::string(kSummary)) {}
};

std::vector<Message> conversation() { return compaction::testing::LoadConversation(); }

std::uint32_t tokensFrom(const std::vector<Message>& msgs, std::size_t i) {
  return compaction::testing::TokensFrom(msgs, i);
}

// Shows that the settings given to the constructor drive both the budget and the threshold.
TEST(KernelCompactorTest, ThresholdAndBudgetComeFromTheConfig) {
  const auto msgs = conversation();
  StubSummarizer stub;
  KernelCompactor c(Config{.Enabled = true, .ContextWindow = 1000, .ReserveTokens = 200, .Summarize = stub.fn()});
  const ContextBudget b = c.Budget();
  EXPECT_EQ(b.ContextWindow, 1000u);
  EXPECT_EQ(b.ReserveTokens, 200u);

  // The limit is 1000 - 200 = 800 and must be exceeded: 800 tokens do not trigger, 801 do. Without
  // usage figures the answer has to equal that of a direct CheckThreshold call.
  const struct {
    std::optional<provider::TokenUsage> usage;
    bool want;
  } cases[] = {
      {provider::TokenUsage{.InputTokens = 800}, false},
      {provider::TokenUsage{.InputTokens = 801}, true},
      {std::nullopt, compaction::CheckThreshold(msgs, &c.Settings(), std::nullopt)},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.ShouldCompact(msgs, tc.usage), tc.want);
  // 999 tokens are well past the limit of 800, so only the Enabled flag can explain the refusal.
  KernelCompactor off(Config{.Enabled = false, .ContextWindow = 1000, .ReserveTokens = 200});
  EXPECT_FALSE(off.ShouldCompact(msgs, provider::TokenUsage{.InputTokens = 999}));
}

TEST(KernelCompactorTest, CompactMapsTheResultAndTheEarlierSummary) {
  const auto msgs = conversation();
  StubSummarizer stub;
  // The budget for recent messages is measured from the conversation itself, as the tokens from
  // message 4 onwards, instead of being a fixed number.
  auto c = NewKernelCompactor(Config{.Enabled = true, .KeepRecentTokens = tokensFrom(msgs, 4), .Summarize = stub.fn()});
  auto r = c->Compact(base::Background(), msgs, "SYS", "overflow", std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Reason, "overflow");
  EXPECT_EQ(r->CompactedCount, 6);
  // The compacted count and the recent list must meet at the same index, 6, so that no message is
  // lost or kept twice.
  EXPECT_EQ(r->Recent, std::vector<Message>(msgs.begin() + 6, msgs.end()));
  EXPECT_EQ(r->Summary, kSummary);
  ASSERT_EQ(stub.calls.size(), 1u);
  EXPECT_EQ(stub.calls[0].System, "SYS");
  // With no earlier summary the initial prompt is used.
  EXPECT_EQ(stub.calls[0].Instruction, compaction::kInitialSummaryPrompt);

  // The earlier summary and its covered count reach the algorithm: only the messages after
  // the covered ones are summarised, with the update prompt.
  r = c->Compact(base::Background(), msgs, "SYS", "threshold",
                 CompactionData{.Summary = "old", .CoveredCount = 2});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(stub.calls.size(), 2u);
  // Two messages are already covered and the cut is again at 6, so the four messages at indexes 2
  // to 5 are sent.
  EXPECT_EQ(stub.calls[1].Messages, std::vector<Message>(msgs.begin() + 2, msgs.begin() + 6));
  EXPECT_EQ(stub.calls[1].Instruction, compaction::buildUpdatePrompt("old"));

  // A reply without the required sections makes the whole compaction fail instead of storing a
  // poor summary.
  stub.reply = "just some notes";
  r = c->Compact(base::Background(), msgs, "SYS", "threshold", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "COMPACTION_SUMMARY_INCOMPLETE");
}

// The model first asks for a tool and reports high usage, so compaction falls between the tool
// result and the second request.
TEST(KernelCompactorTest, HistoryBackedRunCompactsThroughIt) {
  StubSummarizer stub;
  auto hist = std::make_shared<kt::FakeHistory>();
  kt::Recorder rec;
  provider::AssistantMessage calls_tool = kt::ToolReply({{"c1", "echo", "{}"}});
  calls_tool.Usage = provider::TokenUsage{.InputTokens = 170000};  // past 200000 - 40000
  // Two scripted replies, for exactly two requests: the tool call, then the closing text.
  auto model =
      std::make_shared<kt::FakeStreamer>(std::vector<kt::Script>{kt::Script{.result = calls_tool}, kt::Say("done")});

  RunParams p = kt::BaseParams(model, rec);
  p.Messages = {provider::NewUserTextMessage(std::string(400, 'x')),
                Message{.Role = "assistant", .AssistantContent = {{.Type = "text", .Text = "a1"}}},
                provider::NewUserTextMessage("second")};
  p.Tools = {kt::EchoTool()};
  p.History = hist;
  // Keeps "second" and the tool cycle after it.
  p.Compaction = RunCompaction{.Compactor = NewKernelCompactor(Config{.Enabled = true,
                                                                              .ContextWindow = 200000,
                                                                              .ReserveTokens = 40000,
                                                                              .KeepRecentTokens = 4,
                                                                              .Summarize = stub.fn()})};
  RunResult r = RunLoop(base::Background(), std::move(p));
  ASSERT_TRUE(r.Outcome);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome->EndReason, "completed");

  ASSERT_EQ(stub.calls.size(), 1u);
  // Only the long first message and the answer "a1" are summarised.
  ASSERT_EQ(stub.calls[0].Messages.size(), 2u);
  EXPECT_EQ(stub.calls[0].Messages[1].AssistantContent[0].Text, "a1");
  // The history is told of the compaction once, with the summary and the number of messages it
  // replaces.
  EXPECT_THAT(hist->compacts, ElementsAre(std::pair<std::string, int>{std::string(kSummary), 2}));
  // The three recent messages are "second", the tool call and its result.
  EXPECT_THAT(rec.First("compaction"),
              HasSubstr(R"("compacted_message_count":2,"reason":"threshold","recent_message_count":3)"));
  const auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request holds four messages: one carrying the summary, then the three that were
  // kept.
  ASSERT_EQ(reqs[1].Messages.size(), 4u);
  EXPECT_THAT(reqs[1].Messages[0].UserContent.Text, HasSubstr(std::string(kSummary)));
  EXPECT_EQ(reqs[1].Messages[1].UserContent.Text, "second");
  // The last flush must match the outcome, so the stored history and the returned messages do not
  // drift apart after compaction.
  EXPECT_EQ(hist->flushes.back(), r.Outcome->Messages);
  EXPECT_EQ(r.Outcome->Messages.size(), 4u);
}

}  // namespace
}  // namespace molvek::kernel
