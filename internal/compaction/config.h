// Compaction settings, the summary carried between compactions and the result of one
// compaction.
//
//   Config cfg{.Enabled = true, .ContextWindow = 200000, .ReserveTokens = 40000,
//              .KeepRecentTokens = 32000, .Summarize = NewStreamerSummarizer(nullptr, model_cfg)};
//   base::Result<Result> r = Compact(ctx, messages, system_prompt, cfg, kReasonThreshold, earlier);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/provider/messages.h"

namespace molvek::compaction {

// Why a compaction runs; it travels unchanged into the result.
using Reason = std::string;
inline constexpr std::string_view kReasonThreshold = "threshold";
inline constexpr std::string_view kReasonOverflow = "overflow";

// Shares of the context window behind ResolveBudget's defaults (40/50 and 8/50).
inline constexpr int defaultThresholdPercent = 80;
inline constexpr int defaultKeepRecentPercent = 16;
// What the builders of run settings put into a Config.
inline constexpr int defaultPreserveTurns = 2;
inline constexpr int defaultToolResultMax = 4000;
inline constexpr int defaultToolPreviewChars = 200;

// One summary request: the conversation to summarise and the instruction sent after it as a
// final user message.
struct SummarizationInput {
  std::string System;
  std::vector<provider::Message> Messages;
  std::string Instruction;
};

// Writes a summary of the input; may block on a model call and must honour ctx.
using Summarizer = std::function<base::Result<std::string>(const base::Context&, const SummarizationInput&)>;

// The compaction settings of one run.
struct Config {
  // The conversation is held by a hosted history: a summary request that does not fit the
  // window is summarised fragment by fragment.
  bool HostedHistory = false;
  bool Enabled = false;
  // 0 switches the threshold test off.
  std::uint32_t ContextWindow = 0;
  // Kept free for the reply; the threshold is ContextWindow - ReserveTokens.
  std::uint32_t ReserveTokens = 0;
  // Estimated tokens of the newest messages kept word for word.
  std::uint32_t KeepRecentTokens = 0;
  // Newest user turns whose tool results are never trimmed; <= 0 switches trimming off.
  int PreserveRecentTurns = 0;
  // Older tool results longer than this many bytes are trimmed; <= 0 switches trimming off.
  int ToolResultMaxChars = 0;
  // Bytes of a trimmed tool result kept as a preview; <= 0 keeps the whole text.
  int ToolResultPreviewChars = 0;
  // Counted when a hosted-history summary request is measured.
  std::vector<provider::ToolSchema> ToolSchemas;
  // Without it compaction fails once there is something to summarise.
  Summarizer Summarize;
};

// An earlier summary: CoveredMessageCount messages at the front of the list handed to the
// summariser are already in it.
struct Data {
  std::string Summary;
  std::int64_t CoveredMessageCount = 0;

  friend bool operator==(const Data&, const Data&) = default;
};

struct Result {
  // The new summary; when nothing was summarised, the earlier one as stored (or empty).
  std::string Summary;
  // Messages at the front replaced by the summary; 0 when nothing was summarised.
  std::int64_t CompactedMessageCount = 0;
  // What the caller keeps after the summary; the whole (possibly trimmed) list when nothing
  // was summarised.
  std::vector<provider::Message> RecentMessages;
  // A summary was made, or trimming changed a message.
  bool ContextChanged = false;
  compaction::Reason Reason;
};

}  // namespace molvek::compaction
