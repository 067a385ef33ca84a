/*
 * Estimates how many tokens a conversation occupies and decides when it has outgrown its window
 * and needs compacting. CheckThreshold takes its count from ContextTokens, which prefers the usage
 * last reported and otherwise sums estimates over the messages, and hands it to ShouldCompact.
 * Separately, ResolveBudget turns a window and optional overrides into limits that satisfy keep <
 * threshold. The functions share no mutable state.
 */
#include "internal/compaction/budget.h"

#include <algorithm>
#include <string>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"

namespace molvek::compaction {

namespace {

constexpr std::uint32_t kImageTokens = 1000;

std::uint32_t toolResultTokens(const provider::ToolResultContent& content) {
  if (!content.IsBlocks) return estimateTokens(content.Text);
  std::uint32_t sum = 0;
  for (const auto& b : content.Blocks) {
    sum += b.Type == "image" ? kImageTokens : estimateTokens(b.Text);
  }
  return sum;
}

std::uint32_t assistantBlockTokens(const provider::ContentBlock& b) {
  if (b.Type == "text") return estimateTokens(b.Text);
  if (b.Type == "image") return kImageTokens;
  if (b.Type == "thinking") return estimateTokens(b.Thinking);
  if (b.Type == "tool_use") {
    // Blank input is counted as an empty object, so it adds one token rather than none.
    std::string_view input = b.Input.view();
    if (base::TrimSpace(input).empty()) input = "{}";
    return estimateTokens(b.Name) + estimateTokens(input);
  }
  if (b.Type == "redacted_thinking") return 0;
  if (b.Type == "malformed_tool_use") return estimateTokens(b.Name) + estimateTokens(b.Arguments);
  // A block of another type is charged by the size of its JSON; if encoding fails it counts as
  // zero.
  auto encoded = base::ToJSON(b);
  return encoded ? estimateTokens(*encoded) : 0;
}

}  // namespace

// One token per four bytes, rounded up: 5 bytes give (5 + 3) / 4 = 2, and empty text gives 0.
std::uint32_t estimateTokens(std::string_view text) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(text.size()) + 3) / 4);
}

std::uint32_t estimateMessageTokens(const provider::Message& message) {
  std::uint32_t sum = 0;
  if (message.Role == provider::kRoleUser) {
    if (!message.UserContent.IsBlocks) return estimateTokens(message.UserContent.Text);
    for (const auto& b : message.UserContent.Blocks) {
      if (b.Type == "text") {
        sum += estimateTokens(b.Text);
      } else if (b.Type == "image") {
        sum += kImageTokens;
      } else if (b.Type == "tool_result") {
        sum += toolResultTokens(b.Content);
      }
    }
    return sum;
  }
  // Every role other than user is read through AssistantContent.
  for (const auto& b : message.AssistantContent) sum += assistantBlockTokens(b);
  return sum;
}

// A window of 200000 gives threshold 160000, reserve 40000 and keep 32000. Tiny windows need the
// clamps: 3 gives threshold 2 and keep 0, raised to 1, while 1 gives threshold 1 and keep 0. The
// window must be nonzero, or the reserve subtraction would wrap.
ResolvedBudget defaultBudget(std::uint32_t context_window) {
  const std::uint64_t window = context_window;
  auto threshold = static_cast<std::uint32_t>(window * 40 / 50);
  if (threshold == 0) threshold = 1;
  auto keep = static_cast<std::uint32_t>(window * 8 / 50);
  if (keep >= threshold) keep = threshold - 1;
  if (keep == 0 && threshold > 1) keep = 1;
  return {.ThresholdTokens = threshold, .ReserveTokens = context_window - threshold, .KeepRecentTokens = keep};
}

base::Result<ResolvedBudget> ResolveBudget(std::uint32_t context_window, std::optional<std::uint32_t> reserve,
                                           std::optional<std::uint32_t> keep_recent) {
  if (context_window == 0) return base::Unexpected(base::Error("context_window must be greater than zero"));
  ResolvedBudget b = defaultBudget(context_window);
  if (reserve) {
    b.ReserveTokens = *reserve;
    if (b.ReserveTokens >= context_window) {
      return base::Unexpected(base::Errorf("reserve_tokens (%d) must be less than context_window (%d)",
                                           b.ReserveTokens, context_window));
    }
  }
  b.ThresholdTokens = context_window - b.ReserveTokens;
  if (keep_recent) b.KeepRecentTokens = *keep_recent;
  // The default keep is not rescaled to a custom reserve, so this can fail without keep_recent:
  // window 100000 with reserve 90000 leaves threshold 10000, below the default keep of 16000.
  if (b.KeepRecentTokens >= b.ThresholdTokens) {
    return base::Unexpected(base::Errorf("keep_recent_tokens (%d) must be less than threshold_tokens (%d)",
                                         b.KeepRecentTokens, b.ThresholdTokens));
  }
  return b;
}

bool ShouldCompact(std::uint32_t context_tokens, std::uint32_t context_window, std::uint32_t reserve_tokens) {
  // Strictly greater: a context exactly at the threshold is not compacted. The reserve must not
  // exceed the window, since the subtraction is unsigned.
  return context_tokens > static_cast<std::uint32_t>(context_window - reserve_tokens);
}

std::uint32_t ContextTokens(const std::vector<provider::Message>& messages,
                            const std::optional<provider::TokenUsage>& last_usage) {
  // With usage present the messages are not looked at. Cache reads are added only for usage under
  // a different schema version.
  if (last_usage) {
    if (last_usage->UsageSchemaVersion == provider::kUsageSchemaVersion) return last_usage->InputTokens;
    return last_usage->InputTokens + last_usage->CacheReadInputTokens.value_or(0);
  }
  std::uint32_t sum = 0;
  for (const auto& m : messages) sum += estimateMessageTokens(m);
  return sum;
}

bool CheckThreshold(const std::vector<provider::Message>& messages, const Config* settings,
                    const std::optional<provider::TokenUsage>& last_usage) {
  if (settings == nullptr || !settings->Enabled || settings->ContextWindow == 0) return false;
  return ShouldCompact(ContextTokens(messages, last_usage), settings->ContextWindow, settings->ReserveTokens);
}

}  // namespace molvek::compaction
