// How much of a model's context window a conversation fills, without a tokenizer.
//
//   auto b = ResolveBudget(200000, std::nullopt, std::nullopt);  // 160000 / 40000 / 32000
//   if (CheckThreshold(messages, &cfg, reply.Usage)) ... compact ...
//   if (RequestBudgetTokens(system, tools, request) > limit) ... too large ...
//
// Estimates count UTF-8 bytes / 4 rounded up, and 1000 per image. All functions are pure.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/compaction/config.h"
#include "internal/provider/messages.h"

namespace molvek::compaction {

struct ResolvedBudget {
  std::uint32_t ThresholdTokens = 0;
  std::uint32_t ReserveTokens = 0;
  std::uint32_t KeepRecentTokens = 0;

  friend bool operator==(const ResolvedBudget&, const ResolvedBudget&) = default;
};

// The three budgets of a context window, with optional overrides of the reserve and the
// keep-recent share. Fails with "context_window must be greater than zero",
// "reserve_tokens (%d) must be less than context_window (%d)" or
// "keep_recent_tokens (%d) must be less than threshold_tokens (%d)".
base::Result<ResolvedBudget> ResolveBudget(std::uint32_t context_window, std::optional<std::uint32_t> reserve,
                                           std::optional<std::uint32_t> keep_recent);

// The conversation has outgrown ContextWindow - ReserveTokens. False without settings, when
// compaction is off or the window is 0. The provider's usage wins over the estimate.
bool CheckThreshold(const std::vector<provider::Message>& messages, const Config* settings,
                    const std::optional<provider::TokenUsage>& last_usage);

// context_tokens > context_window - reserve_tokens, in 32-bit unsigned arithmetic.
bool ShouldCompact(std::uint32_t context_tokens, std::uint32_t context_window, std::uint32_t reserve_tokens);

// The provider's input count when a usage record is given (plus cache reads unless it is
// a normalised record), else the sum of the message estimates.
std::uint32_t ContextTokens(const std::vector<provider::Message>& messages,
                            const std::optional<provider::TokenUsage>& last_usage);

// An upper bound of a whole request: the bytes of [system, tools, messages] as JSON plus
// 512. An absent list is written as null; a request that cannot be encoded is the largest
// value, so it exceeds any limit.
inline std::uint64_t RequestBudgetTokens(std::string_view system_prompt,
                                         std::optional<std::span<const provider::ToolSchema>> tools,
                                         std::optional<std::span<const provider::Message>> messages);

// The provider error text reports an input that does not fit the context window (and not
// an output limit).
inline bool IsContextOverflow(std::string_view error_message);

// Building blocks, also used by compaction itself.
std::uint32_t estimateTokens(std::string_view text);
std::uint32_t estimateMessageTokens(const provider::Message& message);
ResolvedBudget defaultBudget(std::uint32_t context_window);

inline std::uint64_t RequestBudgetTokens(std::string_view system_prompt,
                                         std::optional<std::span<const provider::ToolSchema>> tools,
                                         std::optional<std::span<const provider::Message>> messages) {
  // Measured on the HTML-escaped encoding, then each escape counted as the one byte it
  // stands for, so the figure matches what any standard encoder of the request measures.
  std::string out;
  base::JsonWriter w(out, {.escape_html = true});
  w.BeginArray();
  w.String(system_prompt);
  auto list = [&w](const auto& items) {
    if (!items) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& item : *items) base::WriteJSON(w, item);
    w.EndArray();
  };
  list(tools);
  list(messages);
  w.EndArray();
  if (!w.ok()) return std::numeric_limits<std::uint64_t>::max();

  std::uint64_t escapes = 0;
  for (std::size_t pos = out.find("\\u00"); pos != std::string::npos; pos = out.find("\\u00", pos + 1)) {
    const std::string_view tail = std::string_view(out).substr(pos + 4, 2);
    if (tail == "3c" || tail == "3e" || tail == "26") ++escapes;
  }
  return static_cast<std::uint64_t>(out.size()) - 5 * escapes + 512;
}

inline bool IsContextOverflow(std::string_view error_message) {
  static constexpr std::array<std::string_view, 5> kOutputLimit = {
      "output token limit", "max output tokens", "finish_reason=length", "finish_reason=max_tokens",
      "stop_reason=max_tokens"};
  static constexpr std::array<std::string_view, 14> kOverflow = {
      "maximum context length",
      "context length",
      "context window",
      "too many tokens",
      "input_tokens",
      "prompt is too long",
      "reduce the length of the input prompt",
      "exceeds the model context",
      "exceeds the model's maximum context",
      "token limit",
      "request too large",
      "content too large",
      "payload too large",
      "input token count"};
  const std::string lower = base::ToLower(error_message);
  auto contains = [&lower](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (std::ranges::any_of(kOutputLimit, contains)) return false;
  return std::ranges::any_of(kOverflow, contains);
}

}  // namespace molvek::compaction
