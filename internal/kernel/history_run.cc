/*
 * Carries the history side of an agent run: it builds each model request from the stored
 * conversation, compacts that conversation when it grows too large, and joins replies that were
 * cut off at the output limit. beforeTurn saves and compacts, sample sends the request, and
 * afterAssistant saves again and decides whether the next beforeTurn should compact. For a cut-off
 * reply, planOutputLimit keeps the partial text in one message, marked by anchor_, until
 * foldContinuation merges it into the final reply. While anchor_ is set, flush writes nothing and
 * neither beforeTurn nor sample compacts. FinishHistoryRun does the last save before it releases
 * the closing events that HistoryEventHold kept back.
 */
#include "internal/kernel/history_run.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/compaction/budget.h"
#include "internal/kernel/normalize.h"

namespace molvek::kernel {

namespace {

using provider::AssistantMessage;
using provider::ContentBlock;
using provider::Message;

// The summary is sent in a user message, so this text tells the model not to take it for a new
// request.
constexpr std::string_view kSummaryIntro =
    "This is a compacted summary of the earlier conversation. It is not a new user request. It only restores "
    "historical context.";

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Joins the text blocks without separator or trimming, so that pieces of a cut-off reply fit
// together again exactly.
std::string rawVisibleText(const std::vector<ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.Type == "text") out += b.Text;
  }
  return out;
}

// Counts matches that do not overlap. The needle must not be empty, as the search would then never
// move forward.
std::size_t countOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Looks at the raw JSON text without parsing it: empty, [] and null mean there are no citations.
bool hasCitations(const base::RawJSON& c) {
  const std::string_view v = base::TrimSpace(c.view());
  return !v.empty() && v != "[]" && v != "null";
}

void emitTo(const EmitFunc& emit, std::string_view name, const EventValue& v) {
  if (emit) emit(name, v);
}

}  // namespace

// The detail lets isOverflow recognise this error by type, whatever its message says.
base::Error overflowError() {
  return base::Error(std::string(kOverflowMessage)).WithDetail(std::make_shared<OverflowErrorDetail>());
}

// Keeps the cause's message and adds a marker detail. sample and beforeTurn use the marker to tell
// a failed compactor from a failed history write.
base::Error compactionFailure(const base::Error& cause) {
  return base::Error(cause.Message()).WithCause(cause).WithDetail(std::make_shared<CompactionFailureDetail>());
}

// Checks the detail set by overflowError first, then falls back to the message text, which is how
// overflows reported by a provider are found.
bool isOverflow(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (base::As<OverflowErrorDetail>(*err) != nullptr) return true;
  return compaction::IsContextOverflow(err->Message());
}

// headless_test.cc expects a message with the same opening words to be classed as
// provider_incomplete, so rewording this can change the error class of a run.
base::Error incompleteOutputError() {
  return base::Errorf("Provider returned an incomplete response (finish_reason=max_tokens; max_attempts=%d)",
                      maxTokensContinuationAttempts);
}

// A window of 0 gives no limit at all. Otherwise the reserve is taken off: 200000 with a reserve
// of 20000 leaves 180000. A reserve as large as the window gives a limit of 0, since the unsigned
// subtraction would wrap round to a huge number.
std::optional<std::uint64_t> budgetLimit(std::uint32_t context_window, std::uint32_t reserve_tokens) {
  if (context_window == 0) return std::nullopt;
  return reserve_tokens < context_window ? context_window - reserve_tokens : 0;
}

std::string runtimeInstruction(std::string_view tag, std::string_view text) {
  return base::Sprintf("<%s>\n%s\n</%s>", tag, text, tag);
}

// Returns the list unchanged when there is no summary or it is blank, and then the hint is left
// out too. requestMessages relies on the length to see whether a message was added, so add exactly
// one or none.
std::vector<Message> prependSummary(const std::vector<Message>& messages, const std::optional<CompactionData>& data,
                                    std::string_view hint) {
  if (!data || isBlank(data->Summary)) return messages;
  std::string text = base::Sprintf("<compaction-summary>\n%s\n\n%s\n</compaction-summary>", kSummaryIntro,
                                   base::TrimSpace(data->Summary));
  if (!isBlank(hint)) text += base::Sprintf("\n\n<recovery_hint>\n%s\n</recovery_hint>", hint);
  std::vector<Message> out;
  out.reserve(messages.size() + 1);
  out.push_back(provider::NewUserTextMessage(std::move(text)));
  out.insert(out.end(), messages.begin(), messages.end());
  return out;
}

// Cuts or pads the IDs to n entries, with empty strings for messages that have none yet: {a, b}
// with n = 3 becomes {a, b, ""}.
std::vector<std::string> alignedIDs(const std::vector<std::string>& ids, std::size_t n) {
  std::vector<std::string> out(n);
  std::copy_n(ids.begin(), std::min(n, ids.size()), out.begin());
  return out;
}

std::int64_t estimateRequestBytes(const std::vector<Message>& messages) {
  std::int64_t total = 0;
  std::string buf;
  for (const auto& m : messages) {
    buf.clear();
    // A message that cannot be serialised makes the size the largest possible value, so in sample
    // a rebuilt request of unknown size never passes for a smaller one.
    if (!base::AppendJSON(buf, m)) return std::numeric_limits<std::int64_t>::max();
    total += static_cast<std::int64_t>(buf.size());
  }
  return total;
}

bool textHasTruncatedToolCall(std::string_view text) {
  const std::string lower = base::ToLower(text);
  return countOf(lower, "[tool_call]") > countOf(lower, "[/tool_call]") ||
         countOf(lower, "<minimax:tool_call>") > countOf(lower, "</minimax:tool_call>") ||
         countOf(lower, "<invoke") > countOf(lower, "</invoke>");
}

bool hasIncompleteToolProtocol(const AssistantMessage& reply) {
  return std::ranges::any_of(reply.Content, [](const ContentBlock& b) {
    return b.Type == "malformed_tool_use" || (b.Type == "text" && textHasTruncatedToolCall(b.Text));
  });
}

// Uses the same test as hasIncompleteToolProtocol, and the two must stay in step. A text block
// with an unclosed call is removed whole, including any prose before the tag.
void stripIncompleteOutput(AssistantMessage& reply) {
  std::erase_if(reply.Content, [](const ContentBlock& b) {
    return b.Type == "malformed_tool_use" || (b.Type == "text" && textHasTruncatedToolCall(b.Text));
  });
}

// Turns the ending of a run into a failed one, event for event and in the same order: agent_end
// gets the reason "error", and done becomes error. The caller is thus not told of success when the
// last save failed.
std::vector<heldEvent> rewriteTerminalEvents(const std::vector<heldEvent>& held, std::string_view session_id,
                                             std::string_view message) {
  std::vector<heldEvent> out;
  out.reserve(held.size());
  const auto error_value = [&] {
    return EventValue::Object({{"message", EventValue::String(std::string(message))},
                               {"session_id", EventValue::String(std::string(session_id))}});
  };
  for (const auto& e : held) {
    if (e.Name == "agent_end") {
      out.push_back({e.Name, EventValue::Object({{"reason", EventValue::String("error")},
                                                 {"error", EventValue::String(std::string(message))}})});
    } else if (e.Name == "error" || e.Name == "done") {
      out.push_back({"error", error_value()});
    } else {
      out.push_back(e);
    }
  }
  return out;
}

HistoryEventHold::HistoryEventHold(EmitFunc sink) : sink_(std::move(sink)) {}

// The returned function keeps a pointer to this object, so the hold must outlive it.
EmitFunc HistoryEventHold::Emit() {
  return [this](std::string_view event, const EventValue& value) {
    {
      std::lock_guard lock(mu_);
      // Holding starts with the first agent_end and is not switched off again, so whatever follows
      // it is kept as well.
      if (!holding_ && event == "agent_end") holding_ = true;
      if (holding_) {
        held_.push_back({std::string(event), value});
        return;
      }
    }
    // The lock is released by now, so a slow sink, or one that emits again, does not block on it.
    emitTo(sink_, event, value);
  };
}

// Hands over the events and leaves the list empty, but holding stays on, so later events are
// collected anew.
std::vector<heldEvent> HistoryEventHold::TakeHeld() {
  std::lock_guard lock(mu_);
  return std::exchange(held_, {});
}

historyRun::historyRun(const RunParams& params, std::optional<std::uint64_t> request_budget)
    : hist_(params.History),
      ctxt_(params.HistoryContext),
      cfg_(params.Compaction.value_or(RunCompaction{})),
      maxOutput_(params.ModelMaxOutputTokens),
      budget_(request_budget) {}

// The three values are used for the compaction hooks; without this call compact runs with no
// hooks.
void historyRun::start(std::vector<HookSpec> hooks, std::string session_id, std::string model) {
  hooks_ = std::move(hooks);
  sessionID_ = std::move(session_id);
  model_ = std::move(model);
}

base::Status historyRun::flush(const base::Context& ctx, const std::vector<Message>& messages) {
  // A partial reply is in the list and will later be erased and merged into the final one, so
  // nothing is written until then. The skipped save counts as success.
  if (anchor_ != -1) return base::OkStatus();
  return hist_->Flush(ctx, messages);
}

base::Status historyRun::afterAssistant(const base::Context& ctx, const std::vector<Message>& messages,
                                        const std::optional<provider::TokenUsage>& usage) {
  MOLVEK_RETURN_IF_ERROR(flush(ctx, messages));
  // Set anew after each reply, so a later one under the threshold clears an earlier request. The
  // compaction itself waits for beforeTurn.
  needsCompaction_ = cfg_.Compactor && cfg_.Compactor->ShouldCompact(messages, usage);
  return base::OkStatus();
}

base::Result<std::vector<Message>> historyRun::projected(const base::Context& ctx,
                                                         const std::vector<Message>& messages) {
  if (ctxt_) return hist_->Project(ctx, ctxt_->ProjectHistory(messages));
  return hist_->Project(ctx, messages);
}

base::Result<std::vector<Message>> historyRun::requestMessages(const base::Context& ctx,
                                                               const std::vector<Message>& messages) {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Message> proj, projected(ctx, messages));
  std::vector<Message> with_summary = prependSummary(proj, cfg_.Data, cfg_.RecoveryHint);
  std::vector<std::string> ids = alignedIDs(hist_->IDs(), messages.size());
  // The summary has no stored ID, so an empty one goes in front to keep the others level with
  // their messages: {a, b} becomes {"", a, b}.
  if (with_summary.size() != proj.size()) ids.insert(ids.begin(), std::string());
  auto [normalized, normalized_ids] = NormalizeWithIDs(with_summary, ids);
  if (!ctxt_) return std::move(normalized);
  return ctxt_->PrepareRequest(ctx, normalized, static_cast<int>(messages.size()), normalized_ids);
}

// Makes one request and returns its size with the reply, so that sample can compare it with a
// rebuilt one. Building, validation and the budget check come first, and a failure in any of them
// means nothing is sent.
historyRun::attempt historyRun::runAttempt(const base::Context& ctx, const std::vector<Message>& messages,
                                           std::string_view system_prompt,
                                           const std::vector<provider::ToolSchema>& tools,
                                           const provider::Config& provider_cfg, provider::Streamer& streamer,
                                           const provider::StreamEventFunc& on_event) {
  auto req = requestMessages(ctx, messages);
  if (!req) return {base::Unexpected(req.error())};
  // The instruction goes into the request alone and not into messages, so it is never saved. Its
  // wording depends on whether planOutputLimit had to throw away a broken tool call.
  if (continuing_) {
    req->push_back(provider::NewUserTextMessage(
        discardPartial_ ? runtimeInstruction(kToolContinuationTag, kToolContinuationText)
                        : runtimeInstruction(kPlainContinuationTag, kPlainContinuationText)));
  }
  if (auto st = hist_->Validate(ctx); !st) return {base::Unexpected(st.error())};
  const std::int64_t size = estimateRequestBytes(*req);
  // Going over the budget is reported as an overflow without asking the provider, so sample treats
  // both cases alike. A request exactly at the budget is still sent.
  if (budget_ && compaction::RequestBudgetTokens(system_prompt, tools, *req) > *budget_) {
    return {base::Unexpected(overflowError()), size};
  }
  provider::StreamRequest sreq;
  sreq.Config = provider_cfg;
  sreq.Config.MaxTokens = static_cast<int>(maxOutput_);
  sreq.SystemPrompt = std::string(system_prompt);
  // Empties req, so the size and the budget have to be worked out above.
  sreq.Messages = std::move(*req);
  sreq.Tools = tools;
  sreq.ToolChoiceNone = false;
  return {streamer.Stream(ctx, sreq, on_event), size};
}

// Sends the request and, on an overflow, compacts and tries once more at most. An overflow in the
// second attempt is returned as it is.
base::Result<AssistantMessage> historyRun::sample(const base::Context& ctx, std::vector<Message>& messages,
                                                  std::string_view system_prompt,
                                                  const std::vector<provider::ToolSchema>& tools,
                                                  const provider::Config& provider_cfg, provider::Streamer& streamer,
                                                  const provider::StreamEventFunc& on_event, const EmitFunc& emit) {
  attempt first = runAttempt(ctx, messages, system_prompt, tools, provider_cfg, streamer, on_event);
  if (first.reply) return std::move(first.reply);
  // No compaction during a continuation: it erases messages from the front, and anchor_ would then
  // point at the wrong one.
  if (isOverflow(first.reply.error()) && !ctx.Cancelled() && !continuing_) {
    auto res = compact(ctx, messages, system_prompt, compaction::kReasonOverflow, emit);
    if (!res) {
      // If the compactor failed, the caller gets the original overflow. Other errors, such as a
      // failed history write, are returned themselves.
      if (base::As<CompactionFailureDetail>(res.error()) != nullptr) return std::move(first.reply);
      return base::Unexpected(res.error());
    }
    // A count of 0, for instance when a hook blocked the compaction, leaves the request as it was,
    // so a retry would fail the same way.
    if (!ctx.Cancelled() && res->CompactedCount > 0) {
      MOLVEK_ASSIGN_OR_RETURN(const std::vector<Message> rebuilt, requestMessages(ctx, messages));
      // The summary may be as long as what it replaced, so a retry is made just when the new
      // request is really smaller.
      if (estimateRequestBytes(rebuilt) < first.size) {
        return runAttempt(ctx, messages, system_prompt, tools, provider_cfg, streamer, on_event).reply;
      }
    }
  }
  return std::move(first.reply);
}

base::Status historyRun::beforeTurn(const base::Context& ctx, std::vector<Message>& messages,
                                    std::string_view system_prompt, const EmitFunc& emit) {
  MOLVEK_RETURN_IF_ERROR(flush(ctx, messages));
  if (ctxt_ && anchor_ == -1) {
    MOLVEK_ASSIGN_OR_RETURN(const bool changed, ctxt_->Refresh(ctx, static_cast<int>(messages.size())));
    // After a changed context the old summary may no longer match the messages, so it is dropped
    // and not sent again.
    if (changed) cfg_.Data.reset();
  }
  if (needsCompaction_ && anchor_ == -1) {
    // Cleared before the attempt, so a blocked or failed compaction is not repeated until
    // afterAssistant asks for it again.
    needsCompaction_ = false;
    auto res = compact(ctx, messages, system_prompt, compaction::kReasonThreshold, emit);
    if (!res) {
      // Unlike in sample there is no earlier error to return, so the compactor's own message is
      // reported under a fixed prefix.
      if (base::As<CompactionFailureDetail>(res.error()) != nullptr) {
        const base::Error* cause = res.error().Cause();
        return base::Unexpected(
            base::Errorf("CONTEXT_COMPACTION_FAILED: %v", cause ? cause->Message() : res.error().Message()));
      }
      return base::Unexpected(res.error());
    }
  }
  return base::OkStatus();
}

// Runs the steps in a fixed order: the pre-hook, a save, the compactor, the stored history, the
// list in memory, then the post-hook. A result with a count of 0 means the messages were left
// alone.
base::Result<CompactionResult> historyRun::compact(const base::Context& ctx, std::vector<Message>& messages,
                                                   std::string_view system_prompt, std::string_view reason,
                                                   const EmitFunc& emit) {
  // Taken before applyCompaction shortens the list, as the post-hook reports this earlier number.
  const int message_count = static_cast<int>(messages.size());
  if (!hooks_.empty()) {
    HookEventInput in{.Phase = std::string(kHookPreCompact), .SessionID = sessionID_, .Model = model_};
    in.Compaction = HookCompactionInfo{.Reason = std::string(reason), .MessageCount = message_count};
    if (RunHooks(ctx, hooks_, in, emit).Blocked) return CompactionResult{.Reason = std::string(reason)};
  }
  MOLVEK_RETURN_IF_ERROR(flush(ctx, messages));
  MOLVEK_ASSIGN_OR_RETURN(const std::vector<Message> proj, projected(ctx, messages));

  CompactionResult result{.Reason = std::string(reason)};
  if (cfg_.Compactor) {
    auto res = cfg_.Compactor->Compact(ctx, proj, system_prompt, reason, cfg_.Data);
    if (!res) return base::Unexpected(compactionFailure(res.error()));
    result = std::move(*res);
  }
  // A summary always replaces messages, so a positive count is a changed context.
  bool applied = false;
  if (result.CompactedCount > 0) {
    // The store comes first: if it fails, messages and the current summary are still as they were.
    MOLVEK_RETURN_IF_ERROR(hist_->Compact(ctx, result.Summary, result.CompactedCount));
    applyCompaction(messages, result, emit);
    applied = true;
  } else if (reason == compaction::kReasonThreshold) {
    // A threshold compaction that removed nothing is still announced, with a count of 0. After an
    // overflow that case stays silent.
    applyCompaction(messages, result, emit);
    applied = true;
  }
  if (applied && !hooks_.empty()) {
    HookEventInput in{.Phase = std::string(kHookPostCompact), .SessionID = sessionID_, .Model = model_};
    in.Compaction = HookCompactionInfo{.Reason = result.Reason,
                                       .MessageCount = message_count,
                                       .CompactedMessageCount = result.CompactedCount,
                                       .RecentMessageCount = static_cast<int>(result.Recent.size()),
                                       .Summary = result.Summary};
    // The result is ignored, as by now the compaction is done and a hook can no longer block it.
    RunHooks(ctx, hooks_, in, emit);
  }
  return result;
}

void historyRun::applyCompaction(std::vector<Message>& messages, const CompactionResult& result, const EmitFunc& emit) {
  const int recent = static_cast<int>(result.Recent.size());
  // Must come before the erase below, since it is given the length of the list before compaction.
  if (ctxt_) ctxt_->AfterCompaction(result.CompactedCount, recent, static_cast<int>(messages.size()));
  if (result.CompactedCount > 0) {
    // The summarised messages leave the list just below, so the new summary covers none of those
    // that stay.
    cfg_.Data = CompactionData{.Summary = result.Summary, .CoveredCount = 0};
    // The count was taken on the projected list, which may be longer than the in-memory one.
    const auto drop = std::min(static_cast<std::size_t>(result.CompactedCount), messages.size());
    // With a count of 12 and 10 messages in memory, 10 are removed.
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  std::vector<EventMember> data{{"reason", EventValue::String(result.Reason)},
                                {"compacted_message_count", EventValue::Int(result.CompactedCount)},
                                {"recent_message_count", EventValue::Int(recent)}};
  if (result.CompactedCount > 0) data.emplace_back("summary", EventValue::String(result.Summary));
  emitTo(emit, "compaction", EventValue::Object(std::move(data)));
}

// Keeps the text of a cut-off reply in a single assistant message. The first piece adds it and
// sets anchor_, and later ones extend it: "Hello wo" and "rld" become "Hello world". Blocks other
// than text are not kept, and a reply without text changes nothing.
void historyRun::appendContinuationSegment(std::vector<Message>& messages, const AssistantMessage& reply) {
  const std::string text = rawVisibleText(reply.Content);
  if (text.empty()) return;
  if (anchor_ >= 0 && static_cast<std::size_t>(anchor_) < messages.size() &&
      messages[static_cast<std::size_t>(anchor_)].Role == provider::kRoleAssistant) {
    Message& seg = messages[static_cast<std::size_t>(anchor_)];
    auto it = std::ranges::find_if(seg.AssistantContent, [](const ContentBlock& b) { return b.Type == "text"; });
    if (it != seg.AssistantContent.end()) {
      it->Text += text;
    } else {
      seg.AssistantContent.insert(seg.AssistantContent.begin(), ContentBlock{.Type = "text", .Text = text});
    }
    seg.StopReason = std::string(provider::kStopMaxTokens);
    // The newest usage replaces the earlier one; the figures are not added up.
    if (reply.Usage) seg.Usage = reply.Usage;
    return;
  }
  anchor_ = static_cast<int>(messages.size());
  messages.push_back(Message{.Role = std::string(provider::kRoleAssistant),
                             .AssistantContent = {ContentBlock{.Type = "text", .Text = text}},
                             .StopReason = std::string(provider::kStopMaxTokens),
                             .Usage = reply.Usage});
}

// Decides what follows a reply that hit the output limit. If it holds a finished tool call, the
// broken parts are dropped and the tools run; otherwise the text is kept and the model is asked to
// go on, until the attempts are used up.
outputLimitStep historyRun::planOutputLimit(std::vector<Message>& messages, AssistantMessage& reply) {
  if (std::ranges::any_of(reply.Content, [](const ContentBlock& b) { return b.Type == "tool_use"; })) {
    stripIncompleteOutput(reply);
    foldContinuation(messages, reply);
    // Makes the reply look like an ordinary tool turn, no longer one cut short.
    reply.StopReason = std::string(provider::kStopToolUse);
    return outputLimitStep::outputLimitExecuteTools;
  }
  // Has to be read before stripping, which removes the evidence. It later selects the instruction
  // in runAttempt.
  const bool incomplete = hasIncompleteToolProtocol(reply);
  if (incomplete) stripIncompleteOutput(reply);
  const int previous = continuations_;
  // Done even when the next line gives up, so that retainedOutput can still hand over the partial
  // text.
  appendContinuationSegment(messages, reply);
  // If the limit were 3, the first three cut-off replies would continue and the fourth would fail.
  if (previous + 1 > maxTokensContinuationAttempts) return outputLimitStep::outputLimitFail;
  continuations_ = previous + 1;
  continuing_ = true;
  discardPartial_ = incomplete;
  return outputLimitStep::outputLimitContinue;
}

// Ends a continuation by moving the kept text to the front of the reply and erasing its message. A
// kept "Hel" and a reply of "lo" plus a tool call give a reply of "Hello" and the call. The state
// is reset first, so it is cleared even if there is nothing to merge.
void historyRun::foldContinuation(std::vector<Message>& messages, AssistantMessage& reply) {
  const int taken = std::exchange(anchor_, -1);
  continuations_ = 0;
  continuing_ = false;
  discardPartial_ = false;
  if (taken < 0 || static_cast<std::size_t>(taken) >= messages.size() ||
      messages[static_cast<std::size_t>(taken)].Role != provider::kRoleAssistant) {
    return;
  }
  const auto at = messages.begin() + taken;
  const std::string prefix = rawVisibleText(at->AssistantContent);
  const std::string suffix = rawVisibleText(reply.Content);
  base::RawJSON citations;
  std::vector<ContentBlock> others;
  for (const auto& b : reply.Content) {
    if (b.Type == "text") {
      // All text ends up in one block, so the last citations that are not empty win.
      if (hasCitations(b.Citations)) citations = b.Citations;
    } else {
      others.push_back(b);
    }
  }
  std::vector<ContentBlock> blocks;
  blocks.reserve(others.size() + 1);
  if (!prefix.empty() || !suffix.empty()) {
    blocks.push_back(ContentBlock{.Type = "text", .Text = prefix + suffix, .Citations = std::move(citations)});
  }
  blocks.insert(blocks.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  reply.Content = std::move(blocks);
  // Without this the partial text would be in the conversation twice once the merged reply is
  // added.
  messages.erase(at);
}

// Gives a copy of partial text that was never folded, for a run that ended in mid-continuation.
// The list passed must be the one anchor_ was set on.
std::optional<AssistantMessage> historyRun::retainedOutput(const std::vector<Message>& messages) const {
  if (anchor_ < 0 || static_cast<std::size_t>(anchor_) >= messages.size()) return std::nullopt;
  const Message& seg = messages[static_cast<std::size_t>(anchor_)];
  if (seg.Role != provider::kRoleAssistant || rawVisibleText(seg.AssistantContent).empty()) return std::nullopt;
  return AssistantMessage{.Content = seg.AssistantContent, .StopReason = seg.StopReason, .Usage = seg.Usage};
}

// Closes a run in this order: the partial output, the final save, then the held events, which are
// rewritten first if the save failed. Without an outcome the held events are just passed on.
RunResult FinishHistoryRun(const base::Context& ctx, historyRun& run, HistoryEventHold& hold, RunResult loop_result) {
  std::vector<heldEvent> held = hold.TakeHeld();
  if (loop_result.Outcome) {
    RunOutcome& outcome = *loop_result.Outcome;
    if (auto retained = run.retainedOutput(outcome.Messages); retained && !run.retainedEmitted()) {
      // Goes straight to the sink, because the hold may already be collecting and this event has
      // to come before agent_end. The flag keeps it from being sent twice.
      emitTo(hold.Sink(), "message_complete", EventValue::Of(std::move(*retained)));
      run.setRetainedEmitted();
    }
    // A drained or aborted run ended because its context did: its last state is still kept.
    const bool ended_by_context = outcome.EndReason == kEndDrained || outcome.EndReason == kEndAborted;
    const base::Context flush_ctx = ended_by_context ? base::WithoutCancel(ctx) : ctx;
    // Calls the store directly and not through flush, which would skip the save while a partial
    // reply is still open.
    if (auto st = run.history().Flush(flush_ctx, outcome.Messages); !st) {
      outcome.EndReason = std::string(kEndError);
      outcome.ErrorMessage = st.error().Message();
      held = rewriteTerminalEvents(held, outcome.SessionID, outcome.ErrorMessage);
      loop_result.Err = st.error();
    }
  }
  // Released last and in their original order, so the caller learns of the end after the save has
  // been tried.
  for (const auto& e : held) emitTo(hold.Sink(), e.Name, e.Data);
  return loop_result;
}

}  // namespace molvek::kernel
