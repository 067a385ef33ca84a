#include "internal/kernel/loop_run.h"

#include "internal/base/strings.h"
#include "internal/provider/request_error.h"

namespace molvek::kernel::loop {

// The headless policy's reading of a reply: the finalizer's answer, an empty reply, a reply of
// malformed calls only, the soft budget. The reply moves into the conversation as an interactive
// run's does, after its held events and its message are out: a call's id and input may be
// megabytes, and each copy of them would otherwise meet the others. The calls are pointed at
// where the conversation holds them; a vector's move leaves its elements where they are.
std::optional<Run::TurnOver> Run::HeadlessReply(AssistantMessage& reply, std::vector<ContentBlock*>& tool_blocks,
                                                int turn) {
  if (hl_->cause != finalCause::causeNone) return TurnOver{FinishFinalizer(reply, turn)};
  if (isEmptyFinalReply(reply)) {
    hl_->noteEmptyReply();
    UsageStep(reply);
    emit_("turn_end", TurnValue(turn));
    hl_->cause = finalCause::causeEmptyReply;
    return TurnOver{};
  }
  std::vector<ContentBlock*> calls, valid, malformed;
  for (auto& b : reply.Content) {
    if (!IsToolBlock(b)) continue;
    calls.push_back(&b);
    (b.Type == "tool_use" ? valid : malformed).push_back(&b);
  }
  auto malformed_results = [&](std::vector<UserContentBlock>& out) {
    for (const ContentBlock* b : malformed) out.push_back(TextResultBlock(b->ID, std::string(kMalformedCallText), true));
  };
  auto [remaining, limited] = hl_->remainingSoftToolCalls();
  if (!valid.empty() && limited && (hl_->toolSoftLimitReached() || remaining < valid.size())) {
    hl_->softTriggered = "tool_calls";
    hl_->discard();
    UsageStep(reply);
    if (auto end = AppendReply(std::move(reply), turn)) return TurnOver{std::move(end)};
    std::vector<UserContentBlock> results;
    for (const ContentBlock* b : valid) results.push_back(OneTextBlockResult(b->ID, std::string(kSoftBudgetRefusal), true));
    malformed_results(results);
    Append(ResultsMessage(std::move(results)));
    hl_->cause = finalCause::causeSoftBudget;
    emit_("turn_end", TurnValue(turn));
    return TurnOver{};
  }
  hl_->commit(relay_, !calls.empty(), reply.Content);
  emit_("message_complete", EventValue::LentOf(reply));
  UsageStep(reply);
  if (calls.empty()) hl_->noteVisible(reply);
  if (auto end = AppendReply(std::move(reply), turn)) return TurnOver{std::move(end)};
  if (!calls.empty() && valid.empty()) {
    std::vector<UserContentBlock> results;
    malformed_results(results);
    Append(ResultsMessage(std::move(results)));
    emit_("turn_end", TurnValue(turn));
    return TurnOver{};
  }
  tool_blocks = std::move(calls);
  return std::nullopt;
}

bool Run::HeadlessError(const base::Error& err, int turn, std::optional<RunResult>& end) {
  if (IsInterruptedWithoutOutput(err) && hl_->cause == finalCause::causeNone && hl_->toolCalls >= 1) {
    emit_("turn_end", TurnValue(turn));
    hl_->cause = finalCause::causeEmptyReply;
    return true;
  }
  const auto* re = base::As<provider::RequestError>(err);
  if (hl_->cause != finalCause::causeNone && re != nullptr && re->Kind == provider::ErrorNoToolSchema) {
    hl_->noteEmptyReply();
    hl_->errorClass = "provider_protocol";
    if (hl_->cause == finalCause::causeEmptyReply) hl_->fallback = "empty_final_reply";
    emit_("turn_end", TurnValue(turn));
    end = CommonEnd(hl_->cause == finalCause::causeEmptyReply   ? kEndFallback
                    : hl_->cause == finalCause::causeSoftBudget ? kEndBudget
                                                                : kEndMaxTurns);
    return true;
  }
  if (hl_->cause == finalCause::causeMaxTurns) {
    emit_("turn_end", TurnValue(turn));
    end = CommonEnd(kEndMaxTurns);
    return true;
  }
  hl_->errorClass = classifyModelError(err);
  return false;
}

RunResult Run::FinishFinalizer(const AssistantMessage& reply, int turn) {
  if (reply.StopReason && *reply.StopReason == provider::kStopMaxTokens) {
    UsageStep(reply);
    emit_("turn_end", TurnValue(turn));
    if (hl_->cause == finalCause::causeMaxTurns) return CommonEnd(kEndMaxTurns);
    hl_->errorClass = "provider_incomplete";
    return FailEnd("Provider returned an incomplete response (finish_reason=max_tokens)");
  }
  std::string full = reply.Text();
  std::string answer(base::TrimSpace(full));
  if (!answer.empty()) {
    AssistantMessage clean;
    clean.Content.push_back(ContentBlock{.Type = "text", .Text = full});
    clean.StopReason = std::string(provider::kStopEndTurn);
    clean.Usage = reply.Usage;
    emit_("text_delta", EventValue::String(answer));
    Message m;
    m.Role = std::string(provider::kRoleAssistant);
    m.AssistantContent = clean.Content;
    m.StopReason = clean.StopReason;
    m.Usage = clean.Usage;
    Append(std::move(m));
    last_text_ = full;
    emit_("message_complete", EventValue::Of(clean));
    hl_->noteVisible(clean);
  } else {
    hl_->noteEmptyReply();
    if (hl_->cause == finalCause::causeEmptyReply) hl_->fallback = "empty_final_reply";
  }
  UsageStep(reply);
  emit_("turn_end", TurnValue(turn));
  switch (hl_->cause) {
    case finalCause::causeEmptyReply:
      return CommonEnd(answer.empty() ? kEndFallback : kEndCompleted);
    case finalCause::causeSoftBudget:
      return CommonEnd(kEndBudget);
    default:
      return CommonEnd(kEndMaxTurns);
  }
}

}  // namespace molvek::kernel::loop
