/*
 * Checks the fragment path from its arithmetic up to whole compactions. The limit, fit and image
 * helpers are called directly with sizes worked out by hand, while the rolling summary is mostly
 * driven through Compact with fake summarisers that record their input or give a fixed reply.
 * Joining the recorded fragments again shows that no byte of the conversation is lost or repeated.
 * A last group of cases pins the error texts and the switch back to a single plain request.
 */
#include "internal/compaction/hosted.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json_record.h"
#include "internal/compaction/budget.h"
#include "internal/compaction/compact.h"

namespace molvek::compaction {
namespace {

using provider::Message;

// Has the sections that IsSummaryComplete accepts; a reply without them would stop the fragment
// loop after its first call.
constexpr std::string_view kSummary = "## Goal\ng\n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n## Key context\nc";

TEST(HostedLimitTest, Values) {
  // Reserve 1000 is raised to 4096, so 8192 - 4096 = 4096. Reserve 5000 is above the minimum and
  // used as it is: 8192 - 5000 = 3192. In the last two cases the window does not exceed the
  // reserve, which gives 0.
  EXPECT_EQ(hostedHistoryBudgetLimit(8192, 1000), 4096u);
  EXPECT_EQ(hostedHistoryBudgetLimit(8192, 5000), 3192u);
  EXPECT_EQ(hostedHistoryBudgetLimit(4096, 0), 0u);
  EXPECT_EQ(hostedHistoryBudgetLimit(3000, 4096), 0u);
}

TEST(HostedFitTest, CandidatesAndBoundaries) {
  const std::vector<provider::ToolSchema> no_tools;
  const std::string record(5000, 'r');
  // Window 8192, reserve 1000: limit 4096, first candidate 1365 bytes, which fits.
  auto end = fitHostedHistoryChunkEnd("", no_tools, "go", record, 4096);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 1365u);
  // A record shorter than the first candidate is tried whole.
  end = fitHostedHistoryChunkEnd("", no_tools, "go", std::string(10000, 'r'), 40000);
  // The first candidate would be 40000 / 3 = 13333 bytes, more than the 10000 there are.
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 10000u);
  // A large fixed part halves the candidate until it fits: 1365 -> 682 -> 341.
  end = fitHostedHistoryChunkEnd(std::string(3000, 's'), no_tools, "go", record, 4096);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 341u);
  // The candidate end falls inside a two-byte character and moves back to its first byte.
  std::string multi = std::string(1364, 'a') + "\u00e9" + std::string(100, 'b');
  // The two-byte character fills bytes 1364 and 1365, so the candidate 1365 points at its second
  // byte.
  end = fitHostedHistoryChunkEnd("", no_tools, "go", multi, 4096);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 1364u);

  // Limit 0 fails before a candidate is tried. With 600 the candidates run 200, 100, 50, 25, 12,
  // 6, 3, 1 and then 0, because the 700-byte system prompt leaves no room for any of them.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{600}}) {
    auto bad = fitHostedHistoryChunkEnd(std::string(700, 's'), no_tools, "go", record, limit);
    ASSERT_FALSE(bad) << limit;
    EXPECT_EQ(bad.error().Message(), "CONTEXT_SUMMARY_PREFIX_TOO_LARGE");
  }
}

// Reserve 1000 lies below the hosted minimum, so a window of 8192 yields a limit of 4096. The
// small keep budget leaves the older messages to be summarised.
Config hostedConfig(std::uint32_t window, Summarizer fn) {
  return Config{.HostedHistory = true, .Enabled = true, .ContextWindow = window, .ReserveTokens = 1000,
                .KeepRecentTokens = 10, .Summarize = std::move(fn)};
}

// A conversation whose older part is far too big for one summary request of an 8192 window.
std::vector<Message> bigConversation() {
  std::vector<Message> msgs;
  msgs.push_back(provider::NewUserTextMessage("start " + std::string(3000, 'x')));
  msgs.push_back(Message{.Role = "assistant", .AssistantContent = {{.Type = "text", .Text = std::string(2000, 'y')}}});
  msgs.push_back(provider::NewUserTextMessage("latest question"));
  return msgs;
}

TEST(HostedSummaryTest, RollsTheSummaryThroughFragments) {
  std::vector<SummarizationInput> calls;
  Summarizer fn = [&calls](const base::Context&, const SummarizationInput& in) -> base::Result<std::string> {
    calls.push_back(in);
    // The padding shows that replies are trimmed, and the number tells which call wrote the
    // summary.
    return "  " + std::string(kSummary) + " #" + std::to_string(calls.size()) + "\n";
  };
  const auto msgs = bigConversation();
  auto r = Compact(base::Background(), msgs, "SYS", hostedConfig(8192, fn), "overflow", std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->CompactedMessageCount, 2);

  std::string rebuilt;
  // Each message is serialised on its own and the texts are joined, which matches how the
  // fragments are cut.
  for (const auto& m : {msgs[0], msgs[1]}) rebuilt += *base::ToJSON(m);
  std::string fragments;
  // The two texts are over 3000 and 2000 bytes long; at 1365 bytes or less per fragment they need
  // at least three and two calls.
  ASSERT_GE(calls.size(), 4u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    EXPECT_EQ(c.System, "SYS");
    ASSERT_EQ(c.Messages.size(), 1u);
    const std::string& text = c.Messages[0].UserContent.Text;
    ASSERT_TRUE(text.starts_with(kFragmentPrefix));
    // 1365 is 4096 / 3, the largest first candidate under this limit.
    EXPECT_LE(text.size() - kFragmentPrefix.size(), 1365u);
    fragments += text.substr(kFragmentPrefix.size());
    // The first call has no earlier summary and gets the initial prompt. Call i then gets the
    // trimmed reply numbered i, which the call before it returned.
    const std::string want_instruction =
        i == 0 ? std::string(kInitialSummaryPrompt)
               : buildUpdatePrompt(std::string(kSummary) + " #" + std::to_string(i));
    EXPECT_EQ(c.Instruction, want_instruction) << i;
  }
  EXPECT_EQ(fragments, rebuilt);
  EXPECT_EQ(r->Summary, std::string(kSummary) + " #" + std::to_string(calls.size()));
}

TEST(HostedSummaryTest, Failures) {
  auto ok = [](const base::Context&, const SummarizationInput&) -> base::Result<std::string> {
    return std::string(kSummary);
  };
  auto msgs = bigConversation();
  // Window 4096 equals the minimum reserve, so the limit is 0 and no fragment can fit.
  auto r = Compact(base::Background(), msgs, "", hostedConfig(4096, ok), "overflow", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "CONTEXT_SUMMARY_PREFIX_TOO_LARGE");

  auto incomplete = [](const base::Context&, const SummarizationInput&) -> base::Result<std::string> {
    return std::string("## Goal only");
  };
  r = Compact(base::Background(), msgs, "", hostedConfig(8192, incomplete), "overflow", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "COMPACTION_SUMMARY_INCOMPLETE");

  // The image is nested inside a tool result, so the search has to look into the inner blocks. The
  // summariser itself works here, which leaves the image as the only cause of the error.
  provider::UserContentBlock shot{.Type = "tool_result", .ToolUseID = "t"};
  shot.Content = {.IsBlocks = true, .Blocks = {{.Type = "image", .Source = provider::ImageSource{"base64", "image/png", "AA=="}}}};
  msgs.insert(msgs.begin() + 1, Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = {shot}}});
  r = Compact(base::Background(), msgs, "", hostedConfig(8192, ok), "overflow", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "CONTEXT_MULTIMODAL_RECORD_TOO_LARGE");

  // With nothing pending the summariser is not called and the earlier summary comes back trimmed.
  auto got = generateSummaryHostedHistory(base::Background(), {}, "", {}, "  earlier \n", hostedConfig(8192, ok));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "earlier");
  // The missing summariser is reported even though there is nothing to summarise, because that
  // check comes first.
  got = generateSummaryHostedHistory(base::Background(), {}, "", {}, "", hostedConfig(8192, nullptr));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "compaction summarizer unavailable");
}

// HostedHistory alone does not force fragments: with a window of 200000 the request fits, and the
// summariser receives the original message without the fragment prefix or JSON text.
TEST(HostedSummaryTest, SmallRequestTakesThePlainPath) {
  std::vector<SummarizationInput> calls;
  Summarizer fn = [&calls](const base::Context&, const SummarizationInput& in) -> base::Result<std::string> {
    calls.push_back(in);
    return std::string(kSummary);
  };
  const std::vector<Message> msgs = {provider::NewUserTextMessage(std::string(200, 'x')),
                                     provider::NewUserTextMessage("latest")};
  Config cfg = hostedConfig(200000, fn);
  cfg.KeepRecentTokens = 2;
  auto r = Compact(base::Background(), msgs, "", cfg, "threshold", std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Messages, std::vector<Message>{msgs[0]});
}

TEST(HostedImageTest, MessageHasImage) {
  provider::UserContentBlock nested{.Type = "tool_result"};
  nested.Content = {.IsBlocks = true, .Blocks = {{.Type = "image"}}};
  EXPECT_TRUE(messageHasImage(Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = {nested}}}));
  EXPECT_TRUE(messageHasImage(Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = {{.Type = "image"}}}}));
  EXPECT_TRUE(messageHasImage(Message{.Role = "assistant", .AssistantContent = {{.Type = "image"}}}));
  // The word in plain text does not count; only the type of a block does.
  EXPECT_FALSE(messageHasImage(provider::NewUserTextMessage("image")));
  EXPECT_FALSE(messageHasImage(Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = {{.Type = "text"}}}}));
}

}  // namespace
}  // namespace molvek::compaction
