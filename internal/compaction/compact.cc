/*
 * Shrinks a conversation in stages: old tool results are trimmed in a copy, a cut point is chosen
 * from the newest message backwards, and the part before the cut is turned into a summary that
 * must pass three checks. Compact drives these stages and returns early when it is disabled or
 * when the cut is 0. The cut is an index into the trimmed list, which has the same length as the
 * caller's list, so it is valid for both. An earlier summary flows through the whole path: it can
 * replace the model call, shorten the request, and count towards the size the new summary has to
 * beat.
 */
#include "internal/compaction/compact.h"

#include <algorithm>
#include <array>
#include <span>

#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/compaction/budget.h"
#include "internal/compaction/hosted.h"
#include "internal/provider/driver.h"

namespace molvek::compaction {

namespace {

using provider::Message;

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Trimmed copies of the blocks, or nullopt when no block needs trimming.
std::optional<std::vector<provider::UserContentBlock>> trimUserBlocks(const std::vector<provider::UserContentBlock>& blocks,
                                                                      int max_chars, int preview_chars) {
  // Filled on the first oversized result only, so a list without one costs no copy and the caller
  // can tell that nothing changed.
  std::optional<std::vector<provider::UserContentBlock>> out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (b.Type != "tool_result") continue;
    const std::string text = b.Content.AsText();
    if (text.size() <= static_cast<std::size_t>(max_chars)) continue;
    // A preview of 0 or less, or one not shorter than the text, keeps the full text behind the
    // marker. With a limit of 10000 and a preview of 2000, a result of 50000 bytes becomes 29
    // marker bytes, a newline and 2000 bytes.
    std::size_t kept = text.size();
    if (preview_chars > 0 && static_cast<std::size_t>(preview_chars) < text.size()) {
      kept = static_cast<std::size_t>(preview_chars);
    }
    if (!out) out = blocks;
    auto& nb = (*out)[i];
    // Only the content is replaced, so the tool use id and the error flag survive and the result
    // still pairs with its call. Nested blocks, images included, give way to plain text.
    nb.Content = provider::ToolResultContent{};
    nb.Content.Text.reserve(kTrimmedToolResultMarker.size() + 1 + kept);
    nb.Content.Text.append(kTrimmedToolResultMarker);
    nb.Content.Text.push_back('\n');
    // Counts bytes, so the cut may fall inside a UTF-8 character. The JSON writer later puts
    // U+FFFD in place of the broken tail.
    nb.Content.Text.append(text, 0, kept);
  }
  return out;
}

// Holds the five headings in order, each as "## Name" or the bare name on its own line.
bool sectionsComplete(const std::vector<std::string_view>& lines, const std::array<std::string_view, 5>& sections) {
  // Shared by all five searches and never moved back, which is what enforces the order. If "Next
  // steps" stands before "Key decisions", the search for the latter runs past it and the next
  // search fails.
  std::size_t cursor = 0;
  for (std::string_view name : sections) {
    bool found = false;
    while (cursor < lines.size()) {
      const std::string_view line = base::TrimSpace(lines[cursor++]);
      // The length test demands exactly one space after the marks and nothing after the name, so
      // "##  Goal" and "## Goal:" are both rejected.
      if (line == name || (line.size() == name.size() + 3 && line.starts_with("## ") && line.substr(3) == name)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::string replaceExistingSummary(std::string_view tmpl, std::string_view existing) {
  static constexpr std::string_view kPlaceholder = "{existingSummary}";
  // A single search on the template alone. An existing summary that itself contains the
  // placeholder text is inserted unchanged and not expanded again.
  const std::size_t pos = tmpl.find(kPlaceholder);
  if (pos == std::string_view::npos) return std::string(tmpl);
  std::string out;
  out.reserve(tmpl.size() - kPlaceholder.size() + existing.size());
  out.append(tmpl.substr(0, pos));
  out.append(existing);
  out.append(tmpl.substr(pos + kPlaceholder.size()));
  return out;
}

std::string existingSummary(const std::optional<Data>& earlier) { return earlier ? earlier->Summary : std::string(); }

base::Result<std::string> generateSummary(const base::Context& ctx, std::span<const Message> older,
                                          std::string_view system_prompt, const std::optional<Data>& earlier,
                                          const Config& settings) {
  // Checked before the reuse below, so a missing summarizer is an error even when the earlier
  // summary would have been enough.
  if (!settings.Summarize) return base::Unexpected("compaction summarizer unavailable");
  const std::string earlier_text = existingSummary(earlier);
  // The stored count may not fit the current cut, and subspan needs an offset within the span.
  // With 6 older messages, 99 becomes 6 and a negative count becomes 0.
  const std::size_t covered =
      earlier ? static_cast<std::size_t>(std::clamp<std::int64_t>(earlier->CoveredMessageCount, 0,
                                                                  static_cast<std::int64_t>(older.size())))
              : 0;
  // Nothing new lies before the cut, so the earlier text is returned without a model call. Compact
  // still checks it like a fresh summary.
  if (covered == older.size() && !isBlank(earlier_text)) return earlier_text;
  const std::span<const Message> pending = older.subspan(covered);

  if (settings.HostedHistory) {
    const std::span<const provider::ToolSchema> tools(settings.ToolSchemas);
    // Built to measure the request with its instruction and tools. The hosted path gets only the
    // pending messages and the earlier text. A request that cannot be encoded measures as the
    // largest value and so takes that path too, unless the limit is that value as well.
    std::vector<Message> request(pending.begin(), pending.end());
    request.push_back(provider::NewUserTextMessage(summarizationInstruction(earlier_text)));
    const std::uint64_t limit = hostedHistoryBudgetLimit(settings.ContextWindow, settings.ReserveTokens);
    if (RequestBudgetTokens(system_prompt, tools, std::span<const Message>(request)) > limit) {
      return generateSummaryHostedHistory(ctx, pending, system_prompt, tools, earlier_text, settings);
    }
  }

  SummarizationInput input;
  input.System = std::string(system_prompt);
  if (!isBlank(earlier_text)) {
    input.Messages.assign(pending.begin(), pending.end());
    input.Instruction = replaceExistingSummary(kUpdateSummaryPrompt, earlier_text);
  } else {
    // With no earlier text there is nothing that stands for the covered messages, so all older
    // messages are sent, whatever the covered count says.
    input.Messages.assign(older.begin(), older.end());
    input.Instruction = std::string(kInitialSummaryPrompt);
  }
  return settings.Summarize(ctx, input);
}

}  // namespace

std::string buildUpdatePrompt(std::string_view existing) { return replaceExistingSummary(kUpdateSummaryPrompt, existing); }

std::string summarizationInstruction(std::string_view earlier) {
  if (isBlank(earlier)) return std::string(kInitialSummaryPrompt);
  return buildUpdatePrompt(earlier);
}

bool IsSummaryComplete(std::string_view summary) {
  static constexpr std::array<std::string_view, 5> kEnglish = {"Goal", "Progress", "Key decisions", "Next steps",
                                                               "Key context"};
  static constexpr std::array<std::string_view, 5> kChinese = {"目标", "进展", "关键决策", "下一步", "关键上下文"};
  const std::string_view trimmed = base::TrimSpace(summary);
  if (trimmed.empty()) return false;
  std::string text;
  text.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Drops the carriage return of a CRLF pair only; a lone one stays in its line.
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    text.push_back(trimmed[i]);
  }
  // These views point into text, which must not change or go away while they are in use.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Each language is searched from the first line on its own, so a summary that mixes English and
  // Chinese headings fails both.
  return sectionsComplete(lines, kEnglish) || sectionsComplete(lines, kChinese);
}

bool isTextualUser(const Message& m) {
  if (m.Role != provider::kRoleUser) return false;
  // Plain string content counts as a user turn even when empty, while block content needs at least
  // one non-empty text block.
  if (!m.UserContent.IsBlocks) return true;
  return std::ranges::any_of(m.UserContent.Blocks, [](const auto& b) { return b.Type == "text" && !b.Text.empty(); });
}

bool isToolResultOnlyUser(const Message& m) {
  // The empty list is excluded by hand because all_of is true for it.
  if (m.Role != provider::kRoleUser || !m.UserContent.IsBlocks || m.UserContent.Blocks.empty()) return false;
  return std::ranges::all_of(m.UserContent.Blocks, [](const auto& b) { return b.Type == "tool_result"; });
}

// True where an assistant message with a tool call is directly followed by its results. Starting
// the kept part here keeps the two together; starting one later would leave results without their
// call.
bool startsToolCycle(const std::vector<Message>& messages, std::size_t i) {
  if (i + 1 >= messages.size()) return false;
  const Message& m = messages[i];
  if (m.Role != provider::kRoleAssistant) return false;
  if (!std::ranges::any_of(m.AssistantContent, [](const auto& b) { return b.Type == "tool_use"; })) return false;
  return isToolResultOnlyUser(messages[i + 1]);
}

bool isSafeRecentStart(const std::vector<Message>& messages, std::size_t i) {
  if (i >= messages.size()) return false;
  return isTextualUser(messages[i]) || startsToolCycle(messages, i);
}

// Counts textual user messages from the end. With turns starting at 0, 2 and 4, preserving 2 gives
// 2. Fewer turns than asked gives 0, which protects everything, and preserving none gives the list
// size, which protects nothing.
std::size_t findProtectedTurnStart(const std::vector<Message>& messages, int preserve) {
  if (preserve <= 0) return messages.size();
  int count = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (isTextualUser(messages[i]) && ++count == preserve) return i;
  }
  return 0;
}

std::optional<std::vector<Message>> trimOldToolResults(const std::vector<Message>& messages, int preserve,
                                                       int max_chars, int preview_chars) {
  if (preserve <= 0 || max_chars <= 0) return std::nullopt;
  const std::size_t protected_start = findProtectedTurnStart(messages, preserve);
  if (protected_start == 0) return std::nullopt;
  std::optional<std::vector<Message>> out;
  for (std::size_t i = 0; i < protected_start; ++i) {
    const Message& m = messages[i];
    if (m.Role != provider::kRoleUser || !m.UserContent.IsBlocks) continue;
    auto blocks = trimUserBlocks(m.UserContent.Blocks, max_chars, preview_chars);
    if (!blocks) continue;
    if (!out) out = messages;
    (*out)[i].UserContent = provider::UserContent{.IsBlocks = true, .Blocks = std::move(*blocks)};
  }
  return out;
}

// Looks forward from raw first, which keeps less than the budget asked for, and goes back only
// when no safe start follows. On the way back a tool cycle is preferred over a nearer textual user
// message. A result of 0 means there is nothing to summarise.
std::size_t adjustCutPoint(const std::vector<Message>& messages, std::size_t raw) {
  for (std::size_t i = raw; i < messages.size(); ++i) {
    if (isSafeRecentStart(messages, i)) return i;
  }
  for (std::size_t i = std::min(raw, messages.size()); i-- > 0;) {
    if (startsToolCycle(messages, i)) return i;
  }
  for (std::size_t i = std::min(raw, messages.size()); i-- > 0;) {
    if (isTextualUser(messages[i])) return i;
  }
  return 0;
}

std::size_t findCutPoint(const std::vector<Message>& messages, std::uint32_t keep) {
  // Wider than the estimates it adds up, so a long conversation cannot wrap it. If the total stays
  // below keep, or the list is empty, the loop ends and the cut is 0.
  std::uint64_t sum = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    sum += estimateMessageTokens(messages[i]);
    if (sum >= keep) return adjustCutPoint(messages, i);
  }
  return 0;
}

bool messagesDiffer(const std::vector<Message>& a, const std::vector<Message>& b) {
  if (a.size() != b.size()) return true;
  std::string ea;
  std::string eb;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ea.clear();
    eb.clear();
    // A failed encoding may leave partial output, so it is cleared. Two messages that both fail
    // therefore compare as equal.
    if (!base::AppendJSON(ea, a[i])) ea.clear();
    if (!base::AppendJSON(eb, b[i])) eb.clear();
    if (ea != eb) return true;
  }
  return false;
}

base::Result<Result> Compact(const base::Context& ctx, const std::vector<Message>& messages,
                             std::string_view system_prompt, const Config& settings, Reason reason,
                             const std::optional<Data>& earlier) {
  if (!settings.Enabled) {
    return Result{.Summary = existingSummary(earlier), .RecentMessages = messages, .Reason = std::move(reason)};
  }
  std::optional<std::vector<Message>> trimmed_copy = trimOldToolResults(
      messages, settings.PreserveRecentTurns, settings.ToolResultMaxChars, settings.ToolResultPreviewChars);
  // Decided before the copy is moved into a result below, since the comparison needs its contents.
  const bool changed = trimmed_copy && messagesDiffer(*trimmed_copy, messages);
  const std::vector<Message>& trimmed = trimmed_copy ? *trimmed_copy : messages;

  const std::size_t cut = findCutPoint(trimmed, settings.KeepRecentTokens);
  if (cut == 0) {
    return Result{.Summary = existingSummary(earlier),
                  .RecentMessages = trimmed_copy ? std::move(*trimmed_copy) : messages,
                  .ContextChanged = changed,
                  .Reason = std::move(reason)};
  }
  // Borrows from the trimmed list, which stays untouched until the result is built. The summarizer
  // thus sees the trimmed tool results, not the full ones.
  const std::span<const Message> older(trimmed.data(), cut);
  MOLVEK_ASSIGN_OR_RETURN(const std::string raw_summary,
                          generateSummary(ctx, older, system_prompt, earlier, settings));
  const std::string summary(base::TrimSpace(raw_summary));
  // Tested ahead of the section check, which also fails on blank text, so that an empty reply
  // keeps its own message.
  if (summary.empty()) return base::Unexpected("summarizer returned empty result");
  if (!IsSummaryComplete(summary)) return base::Unexpected("COMPACTION_SUMMARY_INCOMPLETE");

  // Covers all messages before the cut, including those the earlier summary already stood for,
  // plus that summary. A new summary of equal size is refused as well, because it would free no
  // room.
  std::uint64_t source = 0;
  for (const auto& m : older) source += estimateMessageTokens(m);
  const std::string earlier_text = existingSummary(earlier);
  if (!isBlank(earlier_text)) source += estimateTokens(earlier_text);
  if (estimateTokens(summary) >= source) return base::Unexpected("COMPACTION_SUMMARY_NOT_SMALLER");

  Result out{.Summary = summary,
             .CompactedMessageCount = static_cast<std::int64_t>(cut),
             .ContextChanged = true,
             .Reason = std::move(reason)};
  out.RecentMessages.assign(trimmed.begin() + static_cast<std::ptrdiff_t>(cut), trimmed.end());
  return out;
}

Summarizer NewStreamerSummarizer(std::shared_ptr<provider::Streamer> streamer, provider::Config driver_settings) {
  // The returned function shares ownership of the streamer and holds its own settings, so it can
  // outlive the caller's variables.
  if (!streamer) streamer = provider::NewDriver();
  return [streamer = std::move(streamer), settings = std::move(driver_settings)](
             const base::Context& ctx, const SummarizationInput& input) -> base::Result<std::string> {
    provider::StreamRequest req;
    req.Config = settings;
    req.SystemPrompt = input.System;
    req.Messages.reserve(input.Messages.size() + 1);
    req.Messages.assign(input.Messages.begin(), input.Messages.end());
    req.Messages.push_back(provider::NewUserTextMessage(input.Instruction));
    // Stream events are ignored; only the finished reply is used. A reply of pure whitespace
    // passes the test below and is caught by Compact after trimming.
    MOLVEK_ASSIGN_OR_RETURN(const provider::AssistantMessage reply, streamer->Stream(ctx, req, [](const provider::StreamEvent&) {}));
    std::string text = reply.Text();
    if (text.empty()) return base::Unexpected("summarizer returned empty result");
    return text;
  };
}

}  // namespace molvek::compaction
