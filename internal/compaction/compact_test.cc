/*
 * Runs compaction against a ten-message fixture and small hand-built lists, from the prompt texts
 * and cut points to the full Compact call and the streaming summarizer. Most Compact tests pick a
 * raw cut index, convert it to a keep budget with keepFor, and let Recorder stand in for the
 * model, so they can check both the result and the exact request. Because the fixture holds tool
 * cycles, the real cut can differ from the index asked for. Failures are told apart by their
 * message text.
 */
#include "internal/compaction/compact.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/compaction/budget.h"
#include "internal/compaction/compaction_test_util.h"

namespace molvek::compaction {
namespace {

using provider::Message;

// Passes the section check and is short enough to beat the fixture's older messages. Tests that
// expect success depend on both.
constexpr std::string_view kGoodSummary = "## Goal\nLazy parser\n## Progress\n- Done: rewrite\n## Key decisions\n"
                                          "generators\n## Next steps\ntests\n## Key context\nparser.py";

// The prompts as a model must receive them, written out independently of the header.
constexpr std::string_view kWantInitialPrompt = R"(Compress the conversation above into a structured summary. Keep:

## Goal
The user's core goal and constraints

## Progress
- Done: ...
- In progress: ...
- Blocked: ...

## Key decisions
Important technical decisions and why

## Next steps
Work that is still open

## Key context
Key files, commands, errors, and external systems

Requirements:
- Write the body in the language of the conversation
- Do not invent facts
- Output only the summary body
)";

// Stops right before the placeholder, so tests can append either the placeholder itself or the
// earlier summary that should replace it.
constexpr std::string_view kWantUpdatePromptHead = R"(The messages above are the conversation added after the existing summary.
Merge that new information into the existing summary and keep the same structure.
Update the "Progress" section, drop information that is now obsolete, and add new key decisions and context.

Requirements:
- Write the body in the language of the conversation
- Rewrite section headings to: Goal, Progress, Key decisions, Next steps, Key context
- Do not invent facts
- Output only the merged summary body

Existing summary:
)";

std::vector<Message> loadConversation() { return testing::LoadConversation(); }

// The keep budget that puts the raw cut exactly at index i.
std::uint32_t keepFor(const std::vector<Message>& msgs, std::size_t i) { return testing::TokensFrom(msgs, i); }

// Answers with the good summary and keeps the inputs it was given in calls, which lets a test
// prove that no request was made.
struct Recorder : testing::RecordingSummarizer {
  Recorder() : RecordingSummarizer(std::string(kGoodSummary)) {}
};

TEST(CompactPromptsTest, ExactTexts) {
  EXPECT_EQ(kInitialSummaryPrompt, kWantInitialPrompt);
  EXPECT_EQ(kInitialSummaryPrompt.size(), 452u);
  EXPECT_EQ(kUpdateSummaryPrompt.size(), 516u);
  EXPECT_EQ(std::string(kUpdateSummaryPrompt), std::string(kWantUpdatePromptHead) + "{existingSummary}\n");
  EXPECT_EQ(summarizationInstruction(" \n"), kWantInitialPrompt);
  // The earlier text contains the placeholder on purpose: it has to come out unchanged, which
  // shows that replacement happens once.
  EXPECT_EQ(summarizationInstruction("old {existingSummary} text"),
            std::string(kWantUpdatePromptHead) + "old {existingSummary} text\n");
}

TEST(CompactCutTest, FixtureCutPoints) {
  const auto msgs = loadConversation();
  ASSERT_EQ(msgs.size(), 10u);
  // raw cut -> kept part start: a tool-result-only user message moves forward to the next
  // safe start, or back to the tool cycle it belongs to when none follows.
  const std::pair<std::size_t, std::size_t> cases[] = {{9, 7}, {8, 7}, {7, 7}, {6, 6}, {5, 6},
                                                       {4, 6}, {3, 3}, {2, 3}, {1, 1}, {0, 0}};
  for (auto [raw, want] : cases) {
    EXPECT_EQ(findCutPoint(msgs, keepFor(msgs, raw)), want) << "raw " << raw;
    EXPECT_EQ(adjustCutPoint(msgs, raw), want) << "raw " << raw;
  }
  // One token more than the whole conversation holds: the sum never reaches the budget, so nothing
  // is cut.
  EXPECT_EQ(findCutPoint(msgs, keepFor(msgs, 0) + 1), 0u);
}

TEST(CompactCutTest, BackToTextualUserWhenNoCycle) {
  const std::vector<Message> msgs = {
      provider::NewUserTextMessage("first"),
      Message{.Role = "assistant", .AssistantContent = {{.Type = "text", .Text = "a"}}},
      Message{.Role = "assistant", .AssistantContent = {{.Type = "text", .Text = "b"}}},
  };
  // Index 2 is a plain assistant message, nothing follows it and no tool cycle precedes it, so the
  // search falls back to the user message at 0. The second list has no safe start at all and ends
  // at 0 by default.
  EXPECT_EQ(adjustCutPoint(msgs, 2), 0u);
  const std::vector<Message> none = {msgs[1], msgs[2]};
  EXPECT_EQ(adjustCutPoint(none, 1), 0u);
}

TEST(CompactTest, FixtureKeepsTurnsAndSendsInitialPrompt) {
  const auto msgs = loadConversation();
  const auto before = msgs;
  Recorder rec;
  // The budget points at index 4, but that is no safe start, so the cut moves forward to 6. Six
  // messages are summarised and the last four are kept.
  Config cfg{.Enabled = true, .KeepRecentTokens = keepFor(msgs, 4), .Summarize = rec.fn()};
  auto r = Compact(base::Background(), msgs, "SYS", cfg, std::string(kReasonThreshold), std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->CompactedMessageCount, 6);
  EXPECT_EQ(r->RecentMessages, std::vector<Message>(msgs.begin() + 6, msgs.end()));
  EXPECT_TRUE(r->ContextChanged);
  EXPECT_EQ(r->Reason, "threshold");
  EXPECT_EQ(r->Summary, kGoodSummary);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].System, "SYS");
  EXPECT_EQ(rec.calls[0].Messages, std::vector<Message>(msgs.begin(), msgs.begin() + 6));
  EXPECT_EQ(rec.calls[0].Instruction, kWantInitialPrompt);
  // Compact works on copies; the caller's list must be the same afterwards.
  EXPECT_EQ(msgs, before);
}

TEST(CompactTest, UpdatePromptWithPendingMessages) {
  const auto msgs = loadConversation();
  Recorder rec;
  Config cfg{.Enabled = true, .KeepRecentTokens = keepFor(msgs, 6), .Summarize = rec.fn()};
  // Holds the placeholder text and ends in a space. The instruction must carry both as they are,
  // since the earlier summary is neither expanded nor trimmed on its way into the prompt.
  const std::string earlier = "## Goal\nold {existingSummary}\n## Progress\n## Key decisions\n## Next steps\n## Key context ";
  auto r = Compact(base::Background(), msgs, "SYS", cfg, std::string(kReasonOverflow),
                   Data{.Summary = earlier, .CoveredMessageCount = 2});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(rec.calls.size(), 1u);
  // The cut is 6 and the earlier summary covers 2 messages, so only messages 2 to 5 are sent.
  EXPECT_EQ(rec.calls[0].Messages, std::vector<Message>(msgs.begin() + 2, msgs.begin() + 6));
  EXPECT_EQ(rec.calls[0].Instruction, std::string(kWantUpdatePromptHead) + earlier + "\n");
  EXPECT_EQ(r->Reason, "overflow");
}

TEST(CompactTest, EarlierSummaryCoveringAllIsReusedButChecked) {
  const auto msgs = loadConversation();
  Recorder rec;
  Config cfg{.Enabled = true, .KeepRecentTokens = keepFor(msgs, 6), .Summarize = rec.fn()};
  auto r = Compact(base::Background(), msgs, "", cfg, "threshold",
                   Data{.Summary = std::string(kGoodSummary), .CoveredMessageCount = 99});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(r->Summary, kGoodSummary);
  EXPECT_EQ(r->CompactedMessageCount, 6);

  // Reuse does not skip the checks: an earlier text without the five headings fails even though it
  // covers everything.
  auto bad = Compact(base::Background(), msgs, "", cfg, "threshold",
                     Data{.Summary = "just prose", .CoveredMessageCount = 6});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "COMPACTION_SUMMARY_INCOMPLETE");
}

TEST(CompactTest, DisabledOrBelowKeepSummarisesNothing) {
  const auto msgs = loadConversation();
  Recorder rec;
  // These settings would trim and cut if compaction were enabled, so an unchanged list shows that
  // the flag is tested before anything else.
  Config cfg{.Enabled = false, .KeepRecentTokens = 1, .PreserveRecentTurns = 1, .ToolResultMaxChars = 10,
             .Summarize = rec.fn()};
  auto r = Compact(base::Background(), msgs, "", cfg, "threshold", Data{.Summary = "kept", .CoveredMessageCount = 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Summary, "kept");
  EXPECT_EQ(r->CompactedMessageCount, 0);
  EXPECT_EQ(r->RecentMessages, msgs);
  EXPECT_FALSE(r->ContextChanged);

  // Enabled, total below the keep budget: only trimming happens.
  cfg.Enabled = true;
  // Above the total, so the cut is 0 and no summary is requested. ContextChanged is still true
  // because trimming alone altered the list.
  cfg.KeepRecentTokens = keepFor(msgs, 0) + 1;
  r = Compact(base::Background(), msgs, "", cfg, "threshold", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(r->CompactedMessageCount, 0);
  EXPECT_TRUE(r->ContextChanged);
  EXPECT_TRUE(r->RecentMessages[2].UserContent.Blocks[0].Content.Text.starts_with("[earlier tool result trimmed]\n"));
  // Message 8 belongs to the newest turn, the one protected here, and stays whole.
  EXPECT_EQ(r->RecentMessages[8], msgs[8]);
}

TEST(CompactTest, Failures) {
  const auto msgs = loadConversation();
  struct Case {
    const char* name;
    Summarizer fn;
    std::string want;
  };
  auto reply = [](std::string text) {
    return [text](const base::Context&, const SummarizationInput&) -> base::Result<std::string> { return text; };
  };
  // The padding extends the last line only, so the headings stay valid and the size check is the
  // one that fails. The padding alone is worth 5000 tokens by the estimate.
  const std::string huge = std::string(kGoodSummary) + std::string(20000, 'x');
  const Case cases[] = {
      {"no summariser", nullptr, "compaction summarizer unavailable"},
      {"summariser error",
       [](const base::Context&, const SummarizationInput&) -> base::Result<std::string> {
         return base::Unexpected("model down");
       },
       "model down"},
      {"blank", reply(" \n "), "summarizer returned empty result"},
      {"out of order", reply("## Goal\n## Progress\n## Next steps\n## Key decisions\n## Key context"),
       "COMPACTION_SUMMARY_INCOMPLETE"},
      {"not smaller", reply(huge), "COMPACTION_SUMMARY_NOT_SMALLER"},
  };
  for (const auto& c : cases) {
    Config cfg{.Enabled = true, .KeepRecentTokens = keepFor(msgs, 6), .Summarize = c.fn};
    auto r = Compact(base::Background(), msgs, "", cfg, "threshold", std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(CompactTrimTest, OldToolResults) {
  // Block content with an image and the error flag set shows what trimming drops and what it has
  // to preserve.
  auto result_msg = [](std::string text) {
    provider::UserContentBlock b{.Type = "tool_result", .ToolUseID = "t", .IsError = true};
    b.Content = {.IsBlocks = true, .Blocks = {{.Type = "text", .Text = std::move(text)}, {.Type = "image"}}};
    return Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = {b}}};
  };
  std::string big;
  // Repeating digits make the position of the cut visible, which a run of one letter would not.
  for (int i = 0; big.size() < 50000; ++i) big += std::to_string(i % 10);
  const std::vector<Message> msgs = {
      provider::NewUserTextMessage("one"), result_msg(big), provider::NewUserTextMessage("two"),
      result_msg(big),                     provider::NewUserTextMessage("three"), result_msg(big)};
  // Turns start at 0, 2 and 4. Preserving 2 protects from index 2 on, so only the result at index
  // 1 may be trimmed. Four turns do not exist, which protects the whole list.
  EXPECT_EQ(findProtectedTurnStart(msgs, 2), 2u);
  EXPECT_EQ(findProtectedTurnStart(msgs, 4), 0u);
  EXPECT_EQ(findProtectedTurnStart(msgs, 0), msgs.size());

  auto trimmed = trimOldToolResults(msgs, 2, 10000, 2000);
  ASSERT_TRUE(trimmed);
  const auto& block = (*trimmed)[1].UserContent.Blocks[0];
  // The nested blocks are gone, the image with them, and plain text has taken their place.
  EXPECT_FALSE(block.Content.IsBlocks);
  EXPECT_EQ(block.Content.Text, "[earlier tool result trimmed]\n" + big.substr(0, 2000));
  EXPECT_TRUE(block.IsError);
  EXPECT_EQ(block.ToolUseID, "t");
  EXPECT_EQ((*trimmed)[3], msgs[3]);
  EXPECT_EQ((*trimmed)[5], msgs[5]);
  EXPECT_TRUE(messagesDiffer(*trimmed, msgs));

  // With no preview length the whole text stays, now behind the marker. The result still counts as
  // trimmed.
  trimmed = trimOldToolResults(msgs, 2, 10000, 0);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ((*trimmed)[1].UserContent.Blocks[0].Content.Text, "[earlier tool result trimmed]\n" + big);

  // Four ways to change nothing: the text is under the limit, no turns are to be preserved, the
  // limit is 0, or more turns are protected than exist.
  EXPECT_FALSE(trimOldToolResults(msgs, 2, 60000, 2000));
  EXPECT_FALSE(trimOldToolResults(msgs, 0, 10000, 2000));
  EXPECT_FALSE(trimOldToolResults(msgs, 2, 0, 2000));
  EXPECT_FALSE(trimOldToolResults(msgs, 4, 10000, 2000));
  EXPECT_FALSE(messagesDiffer(msgs, msgs));
}

TEST(CompactTrimTest, PreviewInsideMultibyteCharacterStaysValidJSON) {
  provider::UserContentBlock b{.Type = "tool_result", .ToolUseID = "t"};
  b.Content.Text = std::string(20, 'a') + "\u00e9\u00e9\u00e9";  // 26 bytes
  const std::vector<Message> msgs = {Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = {b}}},
                                     provider::NewUserTextMessage("now")};
  // Byte 21 is the first half of the first two-byte character. The cut leaves that lone byte in
  // the text, and encoding must turn it into a replacement character instead of failing.
  auto trimmed = trimOldToolResults(msgs, 1, 10, 21);
  ASSERT_TRUE(trimmed);
  auto json = base::ToJSON((*trimmed)[0]);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(std::string(20, 'a') + "\\ufffd\""), std::string::npos) << *json;
}

TEST(CompactSummaryCheckTest, Sections) {
  struct Case {
    const char* text;
    bool want;
  };
  // The first two rows differ by one space after the marks of the last heading. Bare names, spaces
  // around a line, CRLF endings and text after the last section are accepted. A wrong heading
  // level, a colon, bold marks or a mix of languages are not.
  const Case cases[] = {
      {"## Goal\nx\n## Progress\n Key decisions \n## Next steps\n##  Key context", false},
      {"## Goal\nx\n## Progress\n Key decisions \n## Next steps\n## Key context", true},
      {"## Goal\r\n## Progress\r\n## Key decisions\r\n## Next steps\r\n## Key context\r\n", true},
      {"## Goal\n## Progress\n## Next steps\n## Key decisions\n## Key context", false},
      {"# Goal\n## Progress\n## Key decisions\n## Next steps\n## Key context", false},
      {"## Goal:\n## Progress\n## Key decisions\n## Next steps\n## Key context", false},
      {"## **Goal**\n## Progress\n## Key decisions\n## Next steps\n## Key context", false},
      {"## 目标\n进展\n## 关键决策\n## 下一步\n## 关键上下文\n尾", true},
      {"## 目标\n## Progress\n## 关键决策\n## Next steps\n## 关键上下文", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSummaryComplete(c.text), c.want) << c.text;
}

TEST(CompactStreamerSummarizerTest, OneRequestTextsJoined) {
  std::vector<provider::StreamRequest> seen;
  // Stands in for the driver and records each request. It captures seen by reference, so the
  // vector must outlive the summarizer.
  auto streamer = std::make_shared<provider::StreamerFunc>(
      [&seen](const base::Context&, const provider::StreamRequest& req,
              const provider::StreamEventFunc&) -> base::Result<provider::AssistantMessage> {
        seen.push_back(req);
        return provider::AssistantMessage{.Content = {{.Type = "text", .Text = "## Goal"},
                                                      {.Type = "thinking", .Thinking = "hmm"},
                                                      {.Type = "text", .Text = "\n## Progress"}}};
      });
  provider::Config settings{.Model = "m1", .MaxTokens = 77};
  Summarizer fn = NewStreamerSummarizer(streamer, settings);
  // Changed after the summarizer was made; the request must still carry "m1", which proves the
  // settings were copied.
  settings.Model = "changed";
  SummarizationInput in{.System = "S", .Messages = {provider::NewUserTextMessage("hi")}, .Instruction = "do it"};
  auto got = fn(base::Background(), in);
  ASSERT_TRUE(got);
  // The two text blocks are joined without a separator and the thinking block between them is left
  // out.
  EXPECT_EQ(*got, "## Goal\n## Progress");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Config.Model, "m1");
  EXPECT_EQ(seen[0].Config.MaxTokens, 77);
  EXPECT_EQ(seen[0].SystemPrompt, "S");
  EXPECT_EQ(seen[0].Messages,
            (std::vector<Message>{provider::NewUserTextMessage("hi"), provider::NewUserTextMessage("do it")}));
  EXPECT_TRUE(seen[0].Tools.empty());

  // A reply with thinking only has no text, so the summarizer itself reports the empty result,
  // before Compact sees it.
  auto empty = NewStreamerSummarizer(
      std::make_shared<provider::StreamerFunc>(
          [](const base::Context&, const provider::StreamRequest&,
             const provider::StreamEventFunc&) -> base::Result<provider::AssistantMessage> {
            return provider::AssistantMessage{.Content = {{.Type = "thinking", .Thinking = "x"}}};
          }),
      {});
  auto e = empty(base::Background(), in);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "summarizer returned empty result");
}

}  // namespace
}  // namespace molvek::compaction
