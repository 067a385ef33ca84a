/*
 * Folds a list of messages into one rolling summary, for use when they cannot go to the summariser
 * in a single request. Each message becomes JSON text that is cut into slices. A slice is sized
 * against the token limit and sent with an instruction built from the summary so far, and the
 * reply becomes the summary for the next slice. Messages are taken in order and a slice never
 * spans two of them. The first error ends the work and the partial summary is dropped.
 */
#include "internal/compaction/hosted.h"

#include <algorithm>
#include <array>

#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/compaction/budget.h"
#include "internal/compaction/compact.h"

namespace molvek::compaction {

namespace {

// Used both to measure a candidate and to send the chosen slice, so the prefix is part of the size
// that was checked.
provider::Message fragmentMessage(std::string_view slice) {
  std::string text;
  text.reserve(kFragmentPrefix.size() + slice.size());
  text.append(kFragmentPrefix);
  text.append(slice);
  return provider::NewUserTextMessage(std::move(text));
}

}  // namespace

// A reserve under 4096 is raised to it: window 8192 with reserve 1000 gives 4096. The comparison
// guards the unsigned subtraction against wrapping, and a result of 0 makes the fit fail at once.
std::uint64_t hostedHistoryBudgetLimit(std::uint32_t window, std::uint32_t reserve) {
  const std::uint32_t r = std::max(reserve, kHostedMinReserve);
  return window > r ? window - r : 0;
}

bool messageHasImage(const provider::Message& message) {
  if (message.Role == provider::kRoleAssistant) {
    return std::ranges::any_of(message.AssistantContent, [](const auto& b) { return b.Type == "image"; });
  }
  if (message.Role != provider::kRoleUser || !message.UserContent.IsBlocks) return false;
  for (const auto& b : message.UserContent.Blocks) {
    if (b.Type == "image") return true;
    // A tool result carries its own block list, so an image can sit one level deeper.
    if (b.Type == "tool_result" && b.Content.IsBlocks &&
        std::ranges::any_of(b.Content.Blocks, [](const auto& inner) { return inner.Type == "image"; })) {
      return true;
    }
  }
  return false;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx). An end equal to the text's size is returned
// unchanged, since there is no byte there to read.
std::size_t prevUTF8CodePointBoundary(std::string_view text, std::size_t end) {
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

base::Result<std::string> jsonMarshalMessage(const provider::Message& message) {
  MOLVEK_ASSIGN_OR_RETURN(std::string out, base::ToJSON(message));
  if (!base::ValidUTF8(out)) return base::Unexpected("invalid message json");
  return out;
}

base::Result<std::size_t> fitHostedHistoryChunkEnd(std::string_view system_prompt,
                                                   std::span<const provider::ToolSchema> tools,
                                                   std::string_view instruction, std::string_view remaining,
                                                   std::uint64_t limit) {
  if (limit == 0) return base::Unexpected("CONTEXT_SUMMARY_PREFIX_TOO_LARGE");
  std::uint64_t end = limit / 3;
  // A limit below 3, or a rest no longer than a third of the limit, means the whole rest is tried
  // first.
  if (end == 0 || end >= remaining.size()) end = remaining.size();
  std::array<provider::Message, 2> request = {provider::Message{}, provider::NewUserTextMessage(std::string(instruction))};
  for (;;) {
    end = prevUTF8CodePointBoundary(remaining, static_cast<std::size_t>(end));
    if (end == 0) return base::Unexpected("CONTEXT_SUMMARY_PREFIX_TOO_LARGE");
    request[0] = fragmentMessage(remaining.substr(0, static_cast<std::size_t>(end)));
    const std::uint64_t size = RequestBudgetTokens(system_prompt, tools, std::span<const provider::Message>(request));
    if (size <= limit) return static_cast<std::size_t>(end);
    // Halving reaches 0 when not even the smallest piece fits, and the check above then ends the
    // loop with the error.
    end /= 2;
  }
}

base::Result<std::string> generateSummaryHostedHistory(const base::Context& ctx,
                                                       std::span<const provider::Message> pending,
                                                       std::string_view system_prompt,
                                                       std::span<const provider::ToolSchema> tools,
                                                       std::string_view earlier, const Config& settings) {
  if (!settings.Summarize) return base::Unexpected("compaction summarizer unavailable");
  std::string summary(base::TrimSpace(earlier));
  const std::uint64_t limit = hostedHistoryBudgetLimit(settings.ContextWindow, settings.ReserveTokens);
  for (const auto& message : pending) {
    if (messageHasImage(message)) return base::Unexpected("CONTEXT_MULTIMODAL_RECORD_TOO_LARGE");
    MOLVEK_ASSIGN_OR_RETURN(const std::string record, jsonMarshalMessage(message));
    std::string_view remaining = record;
    while (!remaining.empty()) {
      SummarizationInput input;
      input.System = std::string(system_prompt);
      // Rebuilt for each slice because it carries the summary so far; its length counts in the
      // fit, so a longer summary leaves less room.
      input.Instruction = summarizationInstruction(summary);
      MOLVEK_ASSIGN_OR_RETURN(const std::size_t end,
                              fitHostedHistoryChunkEnd(system_prompt, tools, input.Instruction, remaining, limit));
      input.Messages.push_back(fragmentMessage(remaining.substr(0, end)));
      MOLVEK_ASSIGN_OR_RETURN(const std::string reply, settings.Summarize(ctx, input));
      std::string next(base::TrimSpace(reply));
      if (!IsSummaryComplete(next)) return base::Unexpected("COMPACTION_SUMMARY_INCOMPLETE");
      summary = std::move(next);
      // The fit never returns 0 on success, so the rest shrinks on each pass and the loop ends.
      remaining.remove_prefix(end);
    }
  }
  return summary;
}

}  // namespace molvek::compaction
