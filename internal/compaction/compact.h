// Conversation compaction: trim bulky tool results of older turns, cut the conversation so
// that about KeepRecentTokens of the newest messages stay word for word (never between a
// tool call and its results), summarise everything before the cut and check the summary.
// Applying the result (summary in front of RecentMessages) is the caller's work.
//
//   base::Result<Result> r = Compact(ctx, messages, system, cfg, kReasonOverflow, earlier);
//   if (r && r->CompactedMessageCount > 0) ... replace the first N messages by r->Summary ...
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/compaction/config.h"
#include "internal/provider/config.h"
#include "internal/provider/messages.h"
#include "internal/provider/stream.h"

namespace molvek::compaction {

// Never changes messages; trimmed messages, the kept part and the summary request are new
// values. On error nothing is returned and the caller keeps its list.
base::Result<Result> Compact(const base::Context& ctx, const std::vector<provider::Message>& messages,
                             std::string_view system_prompt, const Config& settings, Reason reason,
                             const std::optional<Data>& earlier);

// The standard summariser: one streamed request through streamer (a default Driver when
// null) with the settings copied now, the input's messages and the instruction as a final
// user message, no tools.
Summarizer NewStreamerSummarizer(std::shared_ptr<provider::Streamer> streamer, provider::Config driver_settings);

// The summary has the five sections Goal, Progress, Key decisions, Next steps, Key context
// in order (or their Chinese counterparts), each as "## Name" or the bare name on a line.
bool IsSummaryComplete(std::string_view summary);

// The initial prompt when earlier is blank, else the update prompt holding earlier.
std::string summarizationInstruction(std::string_view earlier);

// The update prompt with its placeholder replaced once by existing.
std::string buildUpdatePrompt(std::string_view existing);

// Building blocks, exposed for the tests and the hosted-history path.
std::size_t findProtectedTurnStart(const std::vector<provider::Message>& messages, int preserve);
// A new list when some tool result was trimmed, nullopt when nothing changed.
std::optional<std::vector<provider::Message>> trimOldToolResults(const std::vector<provider::Message>& messages,
                                                                 int preserve, int max_chars, int preview_chars);
std::size_t findCutPoint(const std::vector<provider::Message>& messages, std::uint32_t keep);
std::size_t adjustCutPoint(const std::vector<provider::Message>& messages, std::size_t raw);
bool isTextualUser(const provider::Message& m);
bool isToolResultOnlyUser(const provider::Message& m);
bool startsToolCycle(const std::vector<provider::Message>& messages, std::size_t i);
bool isSafeRecentStart(const std::vector<provider::Message>& messages, std::size_t i);
bool messagesDiffer(const std::vector<provider::Message>& a, const std::vector<provider::Message>& b);

inline constexpr std::string_view kInitialSummaryPrompt =
    "Compress the conversation above into a structured summary. Keep:\n\n"
    "## Goal\nThe user's core goal and constraints\n\n"
    "## Progress\n- Done: ...\n- In progress: ...\n- Blocked: ...\n\n"
    "## Key decisions\nImportant technical decisions and why\n\n"
    "## Next steps\nWork that is still open\n\n"
    "## Key context\nKey files, commands, errors, and external systems\n\n"
    "Requirements:\n"
    "- Write the body in the language of the conversation\n"
    "- Do not invent facts\n"
    "- Output only the summary body\n";

inline constexpr std::string_view kUpdateSummaryPrompt =
    "The messages above are the conversation added after the existing summary.\n"
    "Merge that new information into the existing summary and keep the same structure.\n"
    "Update the \"Progress\" section, drop information that is now obsolete, and add new key decisions and "
    "context.\n\n"
    "Requirements:\n"
    "- Write the body in the language of the conversation\n"
    "- Rewrite section headings to: Goal, Progress, Key decisions, Next steps, Key context\n"
    "- Do not invent facts\n"
    "- Output only the merged summary body\n\n"
    "Existing summary:\n{existingSummary}\n";

inline constexpr std::string_view kTrimmedToolResultMarker = "[earlier tool result trimmed]";

}  // namespace molvek::compaction
