/*
 * Runs the turn loop behind RunLoop and answers the checks on single calls. RunLoop chooses
 * between a history-backed run, whose events pass through a hold until FinishHistoryRun, and one
 * with an optional headless state. Either way a loop::Run is set up from the params and its
 * Execute repeats model call, reply and tool calls until a step hands back a result.
 */
#include "internal/kernel/run_loop.h"

#include <atomic>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/kernel/loop_run.h"
#include "internal/provider/driver.h"

namespace molvek::kernel {
namespace loop {
namespace {

// fetch_add returns the old value, so the first run without a session ID becomes
// stateless-session-1.
std::atomic<std::uint64_t> stateless_session_counter{0};

// A streamed text grew by doubling: brought to its size, the reply does not hold up to twice
// its length through the rest of the turn, beside its copies in events and the conversation.
void FitStreamedText(AssistantMessage& reply) {
  auto fit = [](std::string& s) {
    // The slack of an eighth plus 4096 bytes avoids a copy for little gain: 80000 bytes of text
    // may keep a capacity of up to 94096, while 131072 is shrunk.
    if (s.capacity() > s.size() + s.size() / 8 + 4096) s.shrink_to_fit();
  };
  for (ContentBlock& b : reply.Content) {
    fit(b.Text);
    fit(b.Thinking);
  }
}

}  // namespace

Run::Run(const base::Context& ctx, RunParams& p, headless* hl, historyRun* hr, HistoryEventHold* hold)
    : p_(p), ctx_(ctx), hl_(hl), hr_(hr) {
  EmitFunc sink = p.Emit ? p.Emit : EmitFunc([](std::string_view, const EventValue&) {});
  if (hold) {
    emit_ = hold->Emit();
  } else if (hl_) {
    emit_ = hl_->wrapEmit(std::move(sink));
    auto [bound, cancel] = hl_->bindWallClock(ctx);
    // Execute tests ctx_ for cancellation, so it has to be the bound context and not the caller's.
    ctx_ = bound;
    unbind_wall_clock_ = std::move(cancel);
  } else {
    emit_ = std::move(sink);
  }
  if (p.Streamer) {
    streamer_ = p.Streamer;
  } else {
    streamer_ = provider::NewDriver();
  }
  session_id_ = std::string(base::TrimSpace(p.SessionID));
  if (session_id_.empty()) {
    session_id_ = base::Sprintf("stateless-session-%d", stateless_session_counter.fetch_add(1) + 1);
  }
  if (hr_) hr_->start(p.Hooks, session_id_, p.Provider.Model);
  // A tracker already in the context wins over the params' Drain and OnApprovalWait; the flag is
  // set only for one made here.
  if (auto carried = tools::SharedApprovalWaitTrackerFrom(ctx)) {
    tracker_ = std::move(carried);
  } else if (p.Drain || p.OnApprovalWait) {
    tracker_ = std::make_shared<tools::ApprovalWaitTracker>(p.Drain, p.OnApprovalWait);
    tool_ctx_base_tracker_ = true;
  }
  msgs_ = p.Messages;
  if (!hl_ && !hr_ && p.History) {
    auto* sc = dynamic_cast<StepCheckpointHistory*>(p.History.get());
    if (sc != nullptr && sc->IsStepCheckpointOnly()) checkpoint_ = sc;
  }
  exposure_ = ToolExposure::Prepare(p.Tools, p.SystemPrompt, p.HostedSemantics, msgs_);
  // The lambda keeps this, so the Run must stay at its address while relay_ is in use.
  relay_ = [this](const StreamEvent& e) { Relay(e); };
  chain_ = PickChain();
}

RunResult Run::Execute() {
  emit_("agent_start", EventValue::Null());
  if (auto end = StartHooks()) return std::move(*end);
  for (int turn = 1;; ++turn) {
    if (auto end = BeginTurn(turn)) return std::move(*end);
    if (auto end = RoomForStep()) return std::move(*end);
    std::vector<provider::ToolSchema> schemas = exposure_.Schemas();
    bool via_local_retry = false;
    base::Result<AssistantMessage> result = CallModel(schemas, via_local_retry);
    // Drain and cancellation are tested before the call's own error, so a call they cut short does
    // not end the run as a model failure.
    if (Drained()) return DrainEnd(false);
    if (ctx_.Cancelled()) return AbortEnd();
    if (!result) {
      std::optional<RunResult> end;
      if (hl_ && HeadlessError(result.error(), turn, end)) {
        if (end) return std::move(*end);
        // A recovered error still uses up its turn number, while turns_ keeps the last answered
        // one: after a failure on turn 2 it goes from 1 to 3.
        continue;
      }
      return ModelFailure(result.error(), via_local_retry);
    }
    turns_ = turn;
    usage_done_ = false;
    AssistantMessage& reply = *result;
    FitStreamedText(reply);
    std::vector<ContentBlock*> tool_blocks;  // in the conversation
    // The blocks point into the conversation, so its messages must not move before Dispatch has
    // used them. A TurnOver without an end goes on to the next turn.
    std::optional<TurnOver> over = TakeReply(reply, tool_blocks, turn);
    if (over) {
      if (over->end) return std::move(*over->end);
      continue;
    }
    if (!tool_blocks.empty()) {
      if (auto end = Dispatch(tool_blocks, turn)) return std::move(*end);
      continue;
    }
    if (auto end = EndOfReply(turn)) return std::move(*end);
  }
}

}  // namespace loop

namespace {

// A history of its own, not only step checkpoints: such a run keeps no headless budget.
bool HistoryBacked(const RunParams& p) {
  if (!p.History) return false;
  auto* sc = dynamic_cast<StepCheckpointHistory*>(p.History.get());
  // A history that is not a StepCheckpointHistory at all gives a null cast and counts as the run's
  // own.
  return sc == nullptr || !sc->IsStepCheckpointOnly();
}

}  // namespace

bool CheckHeld(const CallCheck& e, const RunParams& p) {
  // The headless flag mirrors RunLoop, which ignores HeadlessLoop for a history-backed run; the
  // two must change together.
  return loop::holds(e, p, loop::RunLinks(p), p.HeadlessLoop.has_value() && !HistoryBacked(p));
}

bool CallMeets(const CallCheck& e, const RunParams& p, const tools::Tool* listed) {
  return loop::meets(e.calls, p, listed);
}

base::Result<ApprovalDecision> DecideApproval(const RunParams& p, const base::Context& ctx, const tools::ToolSpec& spec,
                                              const tools::ToolCall& call, bool* ended) {
  return loop::Decide(loop::RunLinks(p), ctx, spec, call, ended);
}

UnknownToolAnswer AnswerUnknownCall(const RunParams& p, const base::Context& ctx, const tools::ToolSpec& spec,
                                    const tools::ToolCall& call, bool* ended) {
  return loop::AnswerUnknown(p, loop::RunLinks(p), ctx, spec, call, ended);
}

RunResult RunLoop(const base::Context& ctx, RunParams params) {
  base::Context run_ctx = ctx;
  std::optional<base::CancelFunc> cancel;
  if (params.BindCancel || params.Cleanup) {
    auto [c, cf] = base::WithCancel(ctx);
    run_ctx = c;
    cancel = cf;
    if (params.BindCancel) params.BindCancel(cf);
  }
  // Declared before the run's state, this is destroyed after it and once the return value is made.
  // Cleanup comes before the cancellation, so the run's end does not cancel the context under it.
  struct AtReturn {
    std::function<void()>& cleanup;
    std::optional<base::CancelFunc>& cancel;
    ~AtReturn() {
      if (cleanup) cleanup();
      if (cancel) (*cancel)();
    }
  } at_return{params.Cleanup, cancel};

  if (HistoryBacked(params)) {
    ContextBudget budget;
    if (params.Compaction && params.Compaction->Compactor) budget = params.Compaction->Compactor->Budget();
    historyRun hr(params, budgetLimit(budget.ContextWindow, budget.ReserveTokens));
    HistoryEventHold hold(params.Emit);
    // The inner scope destroys the Run, which points to hr and hold, before FinishHistoryRun
    // settles them.
    RunResult loop_result;
    {
      loop::Run run(run_ctx, params, nullptr, &hr, &hold);
      loop_result = run.Execute();
    }
    return FinishHistoryRun(run_ctx, hr, hold, std::move(loop_result));
  }
  std::unique_ptr<headless> hl = newHeadless(params.HeadlessLoop);
  RunResult result;
  {
    loop::Run run(run_ctx, params, hl.get());
    result = run.Execute();
  }
  if (result.Outcome && hl) result.Outcome->Receipt = hl->receiptCopy();
  return result;
}

}  // namespace molvek::kernel
