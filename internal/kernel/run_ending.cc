#include "internal/kernel/loop_run.h"

#include <utility>

#include "internal/base/strings.h"

namespace molvek::kernel::loop {

// The run is over once its outcome is taken: the conversation moves into it rather than being
// copied beside a long reply.
RunOutcome Run::Outcome(std::string_view reason) {
  RunOutcome o;
  o.SessionID = session_id_;
  o.EndReason = std::string(reason);
  if (p_.RunTailInConversation && appended_.empty()) {
    ReturnLent();
    o.RunTail = std::exchange(tail_, 0);
  } else {
    OwnTail();
  }
  o.Messages = std::move(msgs_);
  o.RunMessages = std::move(appended_);
  o.LastAssistantText = std::move(last_text_);
  o.Turns = turns_;
  o.Usage = provider::NormalizeUsage({.InputTokens = in_tokens_, .OutputTokens = out_tokens_});
  return o;
}

EventValue Run::EndValue(std::string_view reason, bool waiting) const {
  std::vector<EventMember> m{{"error", EventValue::Null()}, {"reason", EventValue::String(std::string(reason))}};
  if (waiting) m.emplace_back("waiting_approval", EventValue::Bool(true));
  return EventValue::Object(std::move(m));
}

EventValue Run::DoneValue(std::string_view reason, bool waiting) const {
  std::vector<EventMember> m{{"session_id", EventValue::String(session_id_)},
                             {"end_reason", EventValue::String(std::string(reason))}};
  if (waiting) m.emplace_back("waiting_approval", EventValue::Bool(true));
  return EventValue::Object(std::move(m));
}

RunResult Run::CommonEnd(std::string_view reason) {
  if (!p_.Hooks.empty()) {
    HookEventInput in = HookInput(kHookRunEnd);
    in.EndReason = std::string(reason);
    RunHooks(ctx_, p_.Hooks, in, emit_);
  }
  emit_("agent_end", EndValue(reason, false));
  emit_("done", DoneValue(reason, false));
  return {Outcome(reason), std::nullopt};
}

RunResult Run::AbortEnd() {
  if (hl_ && hl_->wallClockHit(ctx_)) {
    hl_->hardTriggered = "wall_clock";
    return CommonEnd(kEndBudget);
  }
  emit_("agent_end", EndValue(kEndAborted, false));
  emit_("done", DoneValue(kEndAborted, false));
  return {Outcome(kEndAborted), std::nullopt};
}

RunResult Run::DrainEnd(bool waiting) {
  ReturnLent();
  // A drained run is resumed from what its session holds: a step that could not be stored
  // ends the run with that failure instead.
  if (checkpoint_) {
    if (auto st = checkpoint_->Flush(base::WithoutCancel(ctx_), msgs_); !st) return FailEnd(st.error().Message());
  }
  emit_("agent_end", EndValue(kEndDrained, waiting));
  emit_("done", DoneValue(kEndDrained, waiting));
  RunOutcome o = Outcome(kEndDrained);
  o.WaitingApproval = waiting;
  return {std::move(o), std::nullopt};
}

void Run::EmitFailure(const std::string& text) {
  emit_("agent_end", EventValue::Object({{"error", EventValue::String(text)}, {"reason", EventValue::String("error")}}));
  emit_("error", EventValue::Object({{"message", EventValue::String(text)}, {"session_id", EventValue::String(session_id_)}}));
}

RunResult Run::FailEnd(std::string text) {
  EmitFailure(text);
  RunOutcome o = Outcome(kEndError);
  o.ErrorMessage = text;
  return {std::move(o), base::Error(std::move(text))};
}

// A failed step of the history: cancelled runs end as aborted.
RunResult Run::HistoryFailure(const base::Error& err) { return ctx_.Cancelled() ? AbortEnd() : FailEnd(err.Message()); }

RunResult Run::CompletedEnd(int turn) {
  emit_("turn_end", TurnValue(turn));
  return CommonEnd(kEndCompleted);
}

RunResult Run::BlockedStart(std::string text) {
  EmitFailure(text);
  RunOutcome o;
  o.SessionID = session_id_;
  o.EndReason = std::string(kEndError);
  o.Messages = std::move(msgs_);
  o.ErrorMessage = text;
  return {std::move(o), base::Error(std::move(text))};
}

// A reply without calls ends the run unless follow-ups, steering prompts or a Stop hook
// continue it.
std::optional<RunResult> Run::EndOfReply(int turn) {
  std::optional<TurnOver> over = FollowUps(turn);
  if (!over && p_.Steer) over = ContinueWithSteers(p_.Steer->CloseAndDrainSteers(), turn);
  if (!over) over = StopHookContinuation(turn);
  if (over) return std::move(over->end);
  return CompletedEnd(turn);
}

// Follow-ups that arrived continue the run; while more are expected, the run waits for one
// (or a steering prompt, a drain, its end).
std::optional<Run::TurnOver> Run::FollowUps(int turn) {
  if (!p_.FollowUp) return std::nullopt;
  FollowUpBatch b = p_.FollowUp->Collect();
  const bool arrived = !b.Messages.empty();
  for (auto& m : b.Messages) Append(std::move(m));
  if (b.Err) {
    emit_("turn_end", TurnValue(turn));
    return TurnOver{FailEnd(b.Err->Message())};
  }
  if (arrived) {
    emit_("turn_end", TurnValue(turn));
    return TurnOver{};
  }
  if (!b.Waiting) return std::nullopt;
  if (p_.Steer) {
    if (std::optional<TurnOver> over = ContinueWithSteers(p_.Steer->DrainSteers(), turn)) return over;
  }
  base::Signal done = ctx_.Done();
  std::optional<Watcher> watcher;
  if (p_.Drain || p_.Steer) {
    done = base::Signal();
    std::vector<base::Signal> sources{ctx_.Done()};
    if (p_.Drain) sources.push_back(*p_.Drain);
    if (p_.Steer) sources.push_back(p_.Steer->SteerWake());
    watcher.emplace(sources, [done] { done.Close(); });
  }
  p_.FollowUp->SetWaiting(true);
  p_.FollowUp->Wait(done);
  p_.FollowUp->SetWaiting(false);
  if (watcher) watcher->Stop();
  if (Drained()) return TurnOver{DrainEnd(false)};
  if (ctx_.Cancelled()) return TurnOver{AbortEnd()};
  emit_("turn_end", TurnValue(turn));
  return TurnOver{};
}

std::optional<Run::TurnOver> Run::ContinueWithSteers(const std::vector<SteerInput>& steers, int turn) {
  if (steers.empty()) return std::nullopt;
  const base::Status applied = ApplySteers(steers);
  emit_("turn_end", TurnValue(turn));
  if (!applied) return TurnOver{FailEnd(applied.error().Message())};
  return TurnOver{};
}

// A blocking Stop hook continues the run with its reason (or its entries' texts) as the next
// prompt, at most three times a run.
std::optional<Run::TurnOver> Run::StopHookContinuation(int turn) {
  if (p_.Hooks.empty() || stop_continuations_ >= 3) return std::nullopt;
  HookEventInput in = HookInput(kHookStop);
  in.EndReason = std::string(kEndCompleted);
  HookEventOutput out = RunHooks(ctx_, p_.Hooks, in, emit_);
  if (!out.Blocked) return std::nullopt;
  std::string text(base::TrimSpace(out.Reason));
  if (text.empty()) {
    for (const auto& e : out.Entries) {
      std::string_view t = base::TrimSpace(e.Text);
      if (t.empty()) continue;
      if (!text.empty()) text.push_back('\n');
      text.append(t);
    }
  }
  if (text.empty()) text = std::string(kStopContinuationDefault);
  Append(provider::NewUserTextMessage(std::move(text)));
  if (p_.Steer) p_.Steer->ReopenSteerAdmission();
  emit_("turn_end", TurnValue(turn));
  ++stop_continuations_;
  return TurnOver{};
}

// The steps so far are stored before steering prompts join the conversation; a failed store
// is returned and nothing is applied.
base::Status Run::ApplySteers(const std::vector<SteerInput>& steers) {
  if (steers.empty()) return base::OkStatus();
  if (checkpoint_) MOLVEK_RETURN_IF_ERROR(checkpoint_->Flush(base::WithoutCancel(ctx_), msgs_));
  for (const SteerInput& s : steers) {
    Message m = provider::NewUserTextMessage(s.Prompt);
    m.SteerInjected = true;
    Append(std::move(m));
    emit_("steer_applied", EventValue::Object({{"steer_id", EventValue::String(s.SteerID)}}));
  }
  return base::OkStatus();
}

}  // namespace molvek::kernel::loop
