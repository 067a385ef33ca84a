/*
 * Takes a run through the model half of each turn: start hooks, the checks before a turn, the call
 * itself, the relaying of stream events and the adding of the reply to the conversation. Steps
 * that can end the run return an optional, where empty means carry on and a value is the finished
 * result, so a caller must return it at once. All of them work on msgs_, which is lent to the
 * request during most calls. Whether hr_, hl_ or checkpoint_ is set decides which path a step
 * takes, and hr_ and hl_ take over work that the plain path does here.
 */
#include "internal/kernel/loop_run.h"

#include <initializer_list>
#include <utility>

#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"
#include "internal/provider/json_size.h"
#include "internal/provider/local_retry.h"

namespace molvek::kernel::loop {

// Session start comes first, and a block there returns before the prompt hook runs. A hook that
// blocks without a reason gets a default message naming its event.
std::optional<RunResult> Run::StartHooks() {
  if (p_.Hooks.empty()) return std::nullopt;
  HookEventOutput out = RunHooks(ctx_, p_.Hooks, HookInput(kHookSessionStart), emit_);
  if (out.Blocked) return BlockedStart(out.Reason.empty() ? "run blocked by SessionStart hook" : out.Reason);
  HookEventInput in = HookInput(kHookUserPromptSubmit);
  in.UserPrompt = LastUserPrompt(msgs_);
  out = RunHooks(ctx_, p_.Hooks, in, emit_);
  if (out.Blocked) return BlockedStart(out.Reason.empty() ? "run blocked by UserPromptSubmit hook" : out.Reason);
  return std::nullopt;
}

// What comes before a turn's model call: follow-ups, limits, steering, the history's turn
// and compaction.
std::optional<RunResult> Run::BeginTurn(int turn) {
  // Both stop checks come before anything is taken from the follow-up or steer queues, so a run
  // that is ending does not swallow messages. When draining and cancellation coincide, the run
  // ends as drained.
  if (Drained()) return DrainEnd(false);
  if (ctx_.Cancelled()) return AbortEnd();
  if (p_.FollowUp) {
    FollowUpBatch b = p_.FollowUp->Collect();
    // The messages are appended before the error is looked at, so what arrived with a failed batch
    // stays in the run.
    for (auto& m : b.Messages) Append(std::move(m));
    if (b.Err) return FailEnd(b.Err->Message());
  }
  // With hl_ the turn limit is not enforced here but passed to beforeSampling. Otherwise turns
  // count from 1 and the limit itself is still allowed: with a limit of 2, turn 3 ends the run.
  if (hl_) {
    if (hl_->checkHardLimit()) return CommonEnd(kEndBudget);
    hl_->beforeSampling(turn, p_.MaxTurns);
  } else if (turn > MaxTurns()) {
    return CommonEnd(kEndMaxTurns);
  }
  // Steers are taken after the limits, so a run ended by one does not drain them here, and before
  // beforeTurn, so the history sees them in msgs_.
  if (p_.Steer) {
    if (auto st = ApplySteers(p_.Steer->DrainSteers()); !st) return FailEnd(st.error().Message());
  }
  if (hr_) {
    if (auto st = hr_->beforeTurn(ctx_, msgs_, exposure_.SystemPrompt(), emit_); !st) {
      return HistoryFailure(st.error());
    }
  }
  // Nothing below can end the turn from here, so the turn is announced only once it is certain to
  // start.
  if (p_.Steer) p_.Steer->SetSteerTurn(static_cast<std::uint32_t>(turn));
  emit_("turn_start", TurnValue(turn));
  if (p_.Compaction && !hr_) MaybeCompact();
  return std::nullopt;
}

// Measures the stored form, not the length in memory: escaping can make a short text several times
// longer.
std::size_t Run::StoredSize(const Message& m) { return provider::StoredMessageJSON(m); }

// What the log has not kept yet: with step checkpoints, nothing once a step ended.
std::optional<RunResult> Run::RoomForStep() {
  // A run with no messages of its own yet asks for nothing. With checkpoints the question is still
  // asked, but with zeros, because the finished steps are already saved.
  const std::size_t own = appended_.size() + tail_;
  if (!p_.RoomForStep || own == 0) return std::nullopt;
  if (auto st = p_.RoomForStep(checkpoint_ ? 0 : own_stored_, checkpoint_ ? 0 : own); !st) {
    return FailEnd(st.error().Message());
  }
  return std::nullopt;
}

// Compaction is optional to the run: a missing compactor, a blocking hook, a failed attempt or a
// count below 1 leaves msgs_ as it is, and the run goes on without an event.
void Run::MaybeCompact() {
  RunCompaction& c = *p_.Compaction;
  if (!c.Compactor || !c.Compactor->ShouldCompact(msgs_, latest_usage_)) return;
  if (!p_.Hooks.empty()) {
    HookEventInput in = HookInput(kHookPreCompact);
    in.Compaction = HookCompactionInfo{.Reason = "threshold", .MessageCount = static_cast<int>(msgs_.size())};
    if (RunHooks(ctx_, p_.Hooks, in, emit_).Blocked) return;
  }
  base::Result<CompactionResult> res = c.Compactor->Compact(ctx_, msgs_, exposure_.SystemPrompt(), "threshold", c.Data);
  if (!res || res->CompactedCount < 1) return;
  // Both sizes must be read here, before msgs_ is replaced and res->Recent is moved away.
  const int before = static_cast<int>(msgs_.size());
  const int recent = static_cast<int>(res->Recent.size());
  // Must come before msgs_ is overwritten. The run's own messages are reported in the outcome, and
  // those still held only in msgs_ would be lost.
  OwnTail();
  msgs_ = std::move(res->Recent);
  if (!c.Data) c.Data = CompactionData{};
  // The next Compact call receives this summary through c.Data. It is stored untrimmed, and also
  // when it is blank and adds no message below.
  c.Data->Summary = res->Summary;
  c.Data->CoveredCount = 0;
  std::string_view trimmed = base::TrimSpace(res->Summary);
  if (!trimmed.empty()) {
    // This message is not part of the recent count: three messages of which one is kept are
    // reported as 2 and 1, although msgs_ now holds two.
    msgs_.insert(msgs_.begin(), provider::NewUserTextMessage("<compaction-summary>\n" + std::string(trimmed)));
  }
  if (p_.AfterCompaction) p_.AfterCompaction(res->CompactedCount, recent, before);
  emit_("compaction", EventValue::Object({{"reason", EventValue::String(res->Reason)},
                                          {"compacted_message_count", EventValue::Int(res->CompactedCount)},
                                          {"recent_message_count", EventValue::Int(recent)}}));
  if (!p_.Hooks.empty()) {
    HookEventInput in = HookInput(kHookPostCompact);
    in.Compaction = HookCompactionInfo{.Reason = res->Reason,
                                       .MessageCount = before,
                                       .CompactedMessageCount = res->CompactedCount,
                                       .RecentMessageCount = recent,
                                       .Summary = res->Summary};
    // The result is ignored, because the list has already been replaced and a block could not undo
    // that.
    RunHooks(ctx_, p_.Hooks, in, emit_);
  }
}

// via_local_retry is set only on the route that uses the local retry; ModelFailure reads it to
// decide whether to log.
base::Result<AssistantMessage> Run::CallModel(const std::vector<provider::ToolSchema>& schemas, bool& via_local_retry) {
  DrainCut cut(ctx_, p_.Drain);
  const base::Context& call_ctx = cut.Context();
  // The lambda gathers all the early returns, including the one hidden in the macro, so that
  // cut.Stop() runs however the call ends.
  auto call = [&]() -> base::Result<AssistantMessage> {
    if (hr_) {
      return hr_->sample(call_ctx, msgs_, exposure_.SystemPrompt(), schemas, p_.Provider, *streamer_, relay_, emit_);
    }
    provider::StreamRequest req;
    req.Config = p_.Provider;
    req.SystemPrompt = exposure_.SystemPrompt();
    req.Tools = schemas;
    // A projected list is built separately and msgs_ stays where it is, so a failed projection
    // returns with nothing to give back.
    if (p_.ProjectMessages) {
      MOLVEK_ASSIGN_OR_RETURN(req.Messages, p_.ProjectMessages(call_ctx, msgs_));
    }
    // Nothing reads the conversation while the model is asked: it is lent to the request rather
    // than copied beside itself, and comes back however the call ends.
    const bool lent = !p_.ProjectMessages;
    if (hl_) {
      sampleInput in{streamer_.get(), std::move(req.Config), std::move(req.SystemPrompt),
                     lent ? std::move(msgs_) : std::move(req.Messages), std::move(req.Tools), relay_};
      // Declared after in, so it runs before in is destroyed, on errors too. Until then msgs_ is
      // in a moved-from state, and nothing called during the request may read it.
      base::ScopeExit give_back([&] {
        if (lent) msgs_ = std::move(in.Messages);
      });
      return hl_->sample(call_ctx, in);
    }
    if (lent) req.Messages = std::move(msgs_);
    base::ScopeExit give_back([&] {
      if (lent) msgs_ = std::move(req.Messages);
    });
    // Hosted calls go to the streamer once, without the local retry.
    if (p_.HostedSemantics || p_.Provider.Hosted) return streamer_->Stream(call_ctx, req, relay_);
    via_local_retry = true;
    return provider::StreamWithLocalRetry(call_ctx, *streamer_, req, relay_, p_.Retry, p_.Drain ? *p_.Drain : never_);
  };
  base::Result<AssistantMessage> result = call();
  cut.Stop();
  return result;
}

namespace {

// An object of string members, each value lent to the event, which is emitted at once: a
// stream event's id or argument text may be megabytes.
EventValue StringMembers(std::initializer_list<std::pair<std::string_view, const std::string&>> members) {
  std::vector<EventMember> out;
  out.reserve(members.size());
  // The value only refers to the caller's string, so the result must be emitted while that string
  // is alive.
  for (const auto& [key, value] : members) out.emplace_back(std::string(key), EventValue::LentString(value));
  return EventValue::Object(std::move(out));
}

}  // namespace

// Text and thinking are sent as bare strings, tool events as objects keyed by tool_id. Any other
// kind is dropped.
void Run::Relay(const StreamEvent& e) {
  const std::string_view k = e.Kind;
  if (k == provider::kEventTextDelta) {
    emit_("text_delta", EventValue::String(e.Text));
  } else if (k == provider::kEventThinkingDelta) {
    emit_("thinking_delta", EventValue::String(e.Thinking));
  } else if (k == provider::kEventToolUseStart) {
    emit_("tool_use_start", StringMembers({{"tool_id", e.ToolID}, {"name", e.ToolName}}));
  } else if (k == provider::kEventToolCallStart) {
    emit_("tool_call_start", StringMembers({{"tool_id", e.ToolID}}));
  } else if (k == provider::kEventToolInputDelta) {
    emit_("tool_input_delta", StringMembers({{"tool_id", e.ToolID}, {"partial_json", e.PartialJSON}}));
  }
}

RunResult Run::ModelFailure(const base::Error& err, bool via_local_retry) {
  const std::string& text = err.Message();
  // Failures on the other two routes are not logged here. No local retry took place on this one,
  // so the attempt is 1.
  if (!hl_ && !via_local_retry) {
    logging::Default().Error("llm.request.failed", "component", "llm", "attempt", 1, "error", text);
  }
  EmitFailure(text);
  RunOutcome o = Outcome(kEndError);
  o.ErrorMessage = text;
  return {std::move(o), err};
}

// The reply joins the conversation and its calls are picked out (a history-backed reply
// first gets its continuation folded in); none when the calls are to run or the reply ends
// the turn as it normally does.
std::optional<Run::TurnOver> Run::TakeReply(AssistantMessage& reply, std::vector<ContentBlock*>& tool_blocks, int turn) {
  if (hr_) {
    if (std::optional<TurnOver> over = OutputLimit(reply, turn)) return over;
  }
  if (hl_) return HeadlessReply(reply, tool_blocks, turn);
  for (auto& b : reply.Content) {
    // These pointers lead into reply.Content. AppendReply moves that list on, and moving a vector
    // keeps its elements in place, so the pointers hold only as long as the list is not rebuilt.
    if (IsToolBlock(b)) tool_blocks.push_back(&b);
  }
  // The event borrows the reply and UsageStep reads it, so both must come before it is moved into
  // AppendReply.
  emit_("message_complete", EventValue::LentOf(reply));
  UsageStep(reply);
  if (auto end = AppendReply(std::move(reply), turn)) return TurnOver{std::move(end)};
  return std::nullopt;
}

// A history-backed reply cut off by the output limit is kept as a pending segment and
// continued in the next turn; the reply that finally ends normally is folded into it.
std::optional<Run::TurnOver> Run::OutputLimit(AssistantMessage& reply, int turn) {
  if (!reply.StopReason || *reply.StopReason != provider::kStopMaxTokens) {
    if (hr_->continuing()) hr_->foldContinuation(msgs_, reply);
    return std::nullopt;
  }
  // The usage is counted here because a continued or failed reply does not reach the call in
  // TakeReply. When the tools are to run it reaches both, and usage_done_ stops the second count.
  UsageStep(reply);
  switch (hr_->planOutputLimit(msgs_, reply)) {
    case outputLimitStep::outputLimitContinue:
      emit_("provider_continuation",
            EventValue::Object({{"cause", EventValue::String(std::string(provider::kStopMaxTokens))},
                                {"attempt", EventValue::Int(hr_->continuations())},
                                {"max_attempts", EventValue::Int(maxTokensContinuationAttempts)},
                                {"compacted_message_count", EventValue::Int(0)},
                                {"recent_message_count", EventValue::Int(static_cast<std::int64_t>(msgs_.size()))},
                                {"context_changed", EventValue::Bool(false)},
                                {"mode", EventValue::String("continue")},
                                {"discard_partial", EventValue::Bool(hr_->discardPartial())}}));
      emit_("turn_end", TurnValue(turn));
      // An empty TurnOver ends this turn but not the run.
      return TurnOver{};
    case outputLimitStep::outputLimitFail:
      if (std::optional<AssistantMessage> kept = hr_->retainedOutput(msgs_)) {
        emit_("message_complete", EventValue::Of(std::move(*kept)));
        hr_->setRetainedEmitted();
      }
      emit_("turn_end", TurnValue(turn));
      return TurnOver{FailEnd(incompleteOutputError().Message())};
    case outputLimitStep::outputLimitExecuteTools:
      // Falls through to an empty result, so TakeReply handles the reply like any other and picks
      // out its calls.
      break;
  }
  return std::nullopt;
}

void Run::UsageStep(const AssistantMessage& reply) {
  if (usage_done_) return;
  // Set before the usage is looked at, so a reply without usage also counts as handled.
  usage_done_ = true;
  if (!reply.Usage) return;
  provider::TokenUsage u = provider::NormalizeUsage(*reply.Usage);
  in_tokens_ += u.InputTokens;
  out_tokens_ += u.OutputTokens;
  // Holds the last reported usage only, for ShouldCompact, while the two sums above grow over the
  // run.
  latest_usage_ = u;
  emit_("usage", EventValue::Of(u));
}

// Steps 16 to 18 of a turn: the last text, the reply in the conversation, the checkpoint.
// A reply not needed afterwards is moved in rather than copied beside itself.
std::optional<RunResult> Run::AppendReply(AssistantMessage reply, int turn) {
  std::string text = reply.Text();
  // A reply made only of tool calls has no text and leaves the earlier answer in place.
  if (!text.empty()) last_text_ = std::move(text);
  Message m;
  m.Role = std::string(provider::kRoleAssistant);
  m.AssistantContent = std::move(reply.Content);
  m.StopReason = reply.StopReason;
  m.Usage = reply.Usage;
  // The reply must be in msgs_ before the history or the checkpoint sees the list, or the saved
  // step would lack it.
  Append(std::move(m));
  if (hr_) {
    if (auto st = hr_->afterAssistant(ctx_, msgs_, reply.Usage); !st) return HistoryFailure(st.error());
    return std::nullopt;
  }
  return SaveStep(turn, false);
}

std::optional<RunResult> Run::SaveStep(int turn, bool turn_end_first) {
  if (!checkpoint_) return std::nullopt;
  checkpoint_->SetTurn(turn);
  // Saving ignores cancellation, so a step that has finished is still written when the run is
  // being aborted.
  if (auto st = checkpoint_->Flush(base::WithoutCancel(ctx_), msgs_); !st) {
    // Only a failed save emits turn_end here; after a successful one that is left to the caller.
    if (turn_end_first) emit_("turn_end", TurnValue(turn));
    return FailEnd(st.error().Message());
  }
  return std::nullopt;
}

}  // namespace molvek::kernel::loop
