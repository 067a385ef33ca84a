#include "internal/kernel/loop_run.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"

namespace molvek::kernel::loop {
namespace {

// Relays a running tool's partial results as "tool_update" until the call is over; Close
// waits for updates already being emitted, so none comes after the call's last event. The call
// is the caller's, which outlives Close: no update reads it after that.
class UpdateRelay {
 public:
  UpdateRelay(EmitFunc emit, const tools::ToolCall& call) : emit_(std::move(emit)), call_(call) {}

  void Emit(const tools::ToolResult& partial) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      ++inflight_;
    }
    emit_("tool_update", ToolValue(call_, {{"result", EventValue::Of(partial)}}));
    {
      std::lock_guard lock(mu_);
      --inflight_;
    }
    cv_.notify_all();
  }

  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [&] { return inflight_ == 0; });
  }

 private:
  EmitFunc emit_;
  const tools::ToolCall& call_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inflight_ = 0;
};

}  // namespace

EventValue TurnValue(int turn) { return EventValue::Object({{"turn", EventValue::Int(turn)}}); }

UserContentBlock TextResultBlock(std::string id, std::string text, bool is_error) {
  UserContentBlock b;
  b.Type = "tool_result";
  b.ToolUseID = std::move(id);
  b.IsError = is_error;
  b.Content.Text = std::move(text);
  return b;
}

UserContentBlock OneTextBlockResult(std::string id, std::string text, bool is_error) {
  UserContentBlock b;
  b.Type = "tool_result";
  b.ToolUseID = std::move(id);
  b.IsError = is_error;
  b.Content.IsBlocks = true;
  b.Content.Blocks.push_back({.Type = "text", .Text = std::move(text)});
  return b;
}

Message ResultsMessage(std::vector<UserContentBlock> blocks) {
  Message m;
  m.Role = std::string(provider::kRoleUser);
  m.UserContent.IsBlocks = true;
  m.UserContent.Blocks = std::move(blocks);
  return m;
}

EventValue ToolValue(const tools::ToolCall& call, std::vector<EventMember> extra) {
  // Member by member: a braced list would copy a long id or input once more. The event is
  // emitted at once, so the call's id and input are lent to it.
  std::vector<EventMember> m;
  m.reserve(3 + extra.size());
  m.emplace_back("id", EventValue::LentString(call.ID));
  m.emplace_back("name", EventValue::String(call.Name));
  m.emplace_back("input", EventValue::LentRaw(call.Input));
  for (auto& e : extra) m.push_back(std::move(e));
  return EventValue::Object(std::move(m));
}

// The call that passed every gate runs; its result, after the post-tool hooks, is its answer.
Verdict Run::RunCall(Batch& batch, const DecodedCall& c, std::size_t i, int turn) {
  const tools::ToolCall& call = c.call;
  Invoked ran = Invoke(c);
  if (ran.ended) return EndRun(batch, AbortEnd());
  if (ran.unsupported) return Verdict::Refuse("unsupported call: " + call.Name);
  if (tracker_ && tools::WasDrainInterrupted(tracker_.get()) && Drained()) return Verdict::Drain(true);
  if (ctx_.Cancelled()) return EndRun(batch, CancelledInTool(batch, c, i, std::move(ran.result), turn));
  tools::ToolResult& result = ran.result;
  if (ran.err && (result.Outcome.Kind.empty() || result.Outcome.Kind == tools::kOutcomeSuccess)) {
    result = tools::ErrorResult(ran.err->Message());
  }
  if (!p_.Hooks.empty()) {
    HookEventInput in = HookInput(kHookPostToolUse);
    in.ToolCall = call;
    in.ToolResult = result;
    RunHooks(ctx_, p_.Hooks, in, emit_);
  }
  if (chain_.strict && result.Outcome.Kind == tools::kOutcomePolicyBlocked) {
    emit_("tool_blocked", ToolValue(call, {{"reason", EventValue::StringOrNull(result.Outcome.Reason)},
                                           {"source", EventValue::StringOrNull(result.Outcome.Source)}}));
    batch.Stop(ReadOnly(call.Name));
  } else {
    emit_("tool_end", ToolValue(call, {{"result", EventValue::Of(result)}}));
  }
  exposure_.NoteResult(call.Name, result);
  Verdict ran_verdict = Verdict::Ran(tools::AsText(result), tools::IsError(result));
  if (result.HostFailure) batch.host_failure = std::move(result);
  return ran_verdict;
}

Invoked Run::Invoke(const DecodedCall& c) {
  const tools::ToolCall& call = c.call;
  if (c.tool || !chain_.unknown_starts_when_handled) emit_("tool_start", ToolValue(call, {}));
  auto relay = std::make_shared<UpdateRelay>(emit_, call);
  base::Context tool_ctx = tool_ctx_base_tracker_ ? tools::WithApprovalWaitTracker(ctx_, tracker_) : ctx_;
  tool_ctx = tools::WithUpdateCallback(tool_ctx, [relay](const tools::ToolResult& r) { relay->Emit(r); });
  Invoked out;
  if (c.tool) {
    tools::ExecuteResult er = c.tool->Execute(tool_ctx, call);
    out.result = std::move(er.result);
    out.err = std::move(er.error);
  } else if (p_.UnknownTool || chain_.unknown_call_checks) {
    out = InvokeUnknown(tool_ctx, c);
  } else {
    out.result = tools::ErrorResult(base::Sprintf("Unsupported tool call: %s", call.Name));
  }
  relay->Close();
  return out;
}

// A call of a name without a tool meets the run's own checks for such calls before its
// handler: a refusal's result answers it. A call nobody took is unsupported.
Invoked Run::InvokeUnknown(const base::Context& ctx, const DecodedCall& c) {
  Invoked out;
  UnknownToolAnswer a = AnswerUnknown(p_, chain_.links, ctx, c.spec, c.call, &out.ended);
  if (out.ended) return out;
  if (!a.Handled && !a.Err) {
    if (chain_.unknown_starts_when_handled) {
      out.unsupported = true;
    } else {
      out.result = tools::ErrorResult(base::Sprintf("Unsupported tool call: %s", c.call.Name));
    }
    return out;
  }
  out.result = std::move(a.Result);
  out.err = std::move(a.Err);
  if (chain_.unknown_starts_when_handled) emit_("tool_start", ToolValue(c.call, {}));
  return out;
}

// The run was cancelled while the tool ran. A drain's cancel stores the interrupted step so
// the resumed run can inspect it; any other cancel aborts.
RunResult Run::CancelledInTool(Batch& batch, const DecodedCall& c, std::size_t i, tools::ToolResult result, int turn) {
  const tools::ToolCall& call = c.call;
  if (!Drained()) {
    if (chain_.answers_cancelled_batch) {
      emit_("tool_end", ToolValue(call, {{"result", EventValue::Of(result)}}));
      batch.results.push_back(TextResultBlock(call.ID, tools::AsText(result), tools::IsError(result)));
      // The calls that never ran still get their one result each.
      FillFrom(batch, i + 1, kCancelledText);
      AppendResults(batch);
      emit_("turn_end", TurnValue(turn));
    }
    return AbortEnd();
  }
  result = tools::UnknownResult(std::string(kInterruptedText));
  emit_("tool_end", ToolValue(call, {{"result", EventValue::Of(result)}}));
  batch.results.push_back(TextResultBlock(call.ID, tools::AsText(result), true));
  FillFrom(batch, i + 1, kSkipText);
  AppendResults(batch);
  base::Status stored;
  if (checkpoint_) {
    checkpoint_->SetTurn(turn);
    stored = checkpoint_->Flush(base::WithoutCancel(ctx_), msgs_);
  }
  if (hr_ && stored) stored = hr_->flush(base::WithoutCancel(ctx_), msgs_);
  emit_("turn_end", TurnValue(turn));
  if (!stored) return FailEnd(stored.error().Message());
  return DrainEnd(false);
}

// After a call ran: a host failure aborts the rest of the batch, a drain skips it.
bool Run::EndsAfter(Batch& batch, std::size_t i) {
  if (batch.host_failure) {
    FillFrom(batch, i + 1, kBatchAbortText);
    return true;
  }
  if (Drained()) {
    FillFrom(batch, i + 1, kSkipText);
    batch.drained = true;
    return true;
  }
  return false;
}

std::optional<RunResult> Run::FinishBatch(Batch& batch, int turn) {
  AppendResults(batch);
  if (hr_) {
    if (auto st = hr_->flush(batch.drained ? base::WithoutCancel(ctx_) : ctx_, msgs_); !st) {
      emit_("turn_end", TurnValue(turn));
      return FailEnd(st.error().Message());
    }
  } else if (auto end = SaveStep(turn, true)) {
    return end;
  }
  if (batch.hard_rejected) {
    hl_->hardTriggered = "tool_calls";
    emit_("turn_end", TurnValue(turn));
    return CommonEnd(kEndBudget);
  }
  emit_("turn_end", TurnValue(turn));
  if (batch.drained) return DrainEnd(batch.waiting_approval);
  if (batch.host_failure) {
    return FailEnd(batch.host_failure->TerminalError.empty() ? std::string("Host tool execution failed")
                                                             : batch.host_failure->TerminalError);
  }
  if (chain_.strict && batch.stopped) {
    emit_("agent_end", EndValue(kEndCompleted, false));
    emit_("done", DoneValue(kEndCompleted, false));
    return RunResult{Outcome(kEndCompleted), std::nullopt};
  }
  return std::nullopt;
}

void Run::FillFrom(Batch& batch, std::size_t from, std::string_view text) const {
  for (std::size_t j = from; j < batch.blocks.size(); ++j) {
    if (hl_ && batch.blocks[j]->Type == "malformed_tool_use") continue;
    batch.results.push_back(TextResultBlock(batch.blocks[j]->ID, std::string(text), true));
  }
}

// The batch's one user message, after the headless policy shaped it (malformed calls
// answered, texts in block form, receipts counted): every ending with results goes here.
void Run::AppendResults(Batch& batch) {
  ReturnLent();
  if (hl_) batch.results = hl_->finishToolResults(batch.blocks, std::move(batch.results), exposure_.AllTools());
  Message results = ResultsMessage(std::move(batch.results));
  FitResults(batch, results);
  Append(std::move(results));
}

// A step's results join the turn only where its log has room for them as they will be stored,
// beside one more reply: past that the largest are refused by name, one by one, so that the
// paid reply and the calls that ran are kept, and the model learns why a result is missing.
void Run::FitResults(const Batch& batch, Message& results) {
  if (!p_.RoomForStep) return;
  const std::size_t kept = checkpoint_ ? 0 : own_stored_;
  const std::size_t count = (checkpoint_ ? 0 : appended_.size() + tail_) + 1;
  base::Status room = p_.RoomForStep(kept + StoredSize(results), count);
  if (room) return;
  std::vector<UserContentBlock>& blocks = results.UserContent.Blocks;
  // Each block measured once, alone (lent rather than copied); the message's size is then kept
  // up to date as blocks are replaced.
  Message one = ResultsMessage({});
  const std::size_t bare = StoredSize(one);
  std::size_t total = bare;
  auto measure = [&](UserContentBlock& b) {
    one.UserContent.Blocks.push_back(std::move(b));
    const std::size_t size = StoredSize(one) - bare;
    b = std::move(one.UserContent.Blocks.back());
    one.UserContent.Blocks.clear();
    return size;
  };
  std::vector<std::pair<std::size_t, std::size_t>> by_size;  // stored size, index
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    by_size.emplace_back(measure(blocks[i]), i);
    total += by_size.back().first;
  }
  std::sort(by_size.begin(), by_size.end(), std::greater<>());
  for (const auto& [size, i] : by_size) {
    UserContentBlock& b = blocks[i];
    std::string name = "a call";
    for (const ContentBlock* call : batch.blocks) {
      if (call->ID == b.ToolUseID) name = call->Name;
    }
    std::string text = base::Sprintf("The result of %s (%d bytes as stored) was left out of the session: %s", name,
                                     size, room.error().Message());
    logging::Default().Warn("a tool result was left out of the turn for want of room in its session", "session_id",
                            session_id_, "tool", name, "stored_bytes", static_cast<std::int64_t>(size));
    b = b.Content.IsBlocks ? OneTextBlockResult(b.ToolUseID, std::move(text), true)
                           : TextResultBlock(b.ToolUseID, std::move(text), true);
    total = total - size + measure(b);
    room = p_.RoomForStep(kept + total, count);
    if (room) return;
  }
}

}  // namespace molvek::kernel::loop
