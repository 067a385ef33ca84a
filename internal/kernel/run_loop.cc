#include "internal/kernel/run_loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/kernel/call_checks.h"
#include "internal/kernel/exposure.h"
#include "internal/kernel/gate_list.h"
#include "internal/kernel/history_run.h"
#include "internal/kernel/watcher.h"
#include "internal/logging/logger.h"
#include "internal/provider/driver.h"
#include "internal/provider/local_retry.h"
#include "internal/provider/request_error.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/input_keys.h"
#include "internal/tools/tool_search.h"

namespace molvek::kernel {
namespace {

using provider::AssistantMessage;
using provider::ContentBlock;
using provider::Message;
using provider::StreamEvent;
using provider::UserContentBlock;

std::atomic<std::uint64_t> stateless_session_counter{0};

constexpr std::string_view kSkipText = "Skipped because application is restarting; resume after restart.";
constexpr std::string_view kBatchAbortText = "Aborted due to previous tool failure in the batch sequence";
constexpr std::string_view kCancelledText = "Tool execution cancelled";
constexpr std::string_view kInterruptedText = "tool interrupted due to app restart; inspect current state before retrying";
constexpr std::string_view kStopContinuationDefault = "Stop hook requested continuation.";
constexpr std::string_view kIncompleteChain = "tool call refused: the run's gate chain is incomplete";

// Whether the approval is asked about a call of `tool` (none: a name without a tool): the
// built-in tool search only in a strict run.
bool asked(const RunParams& p, const tools::Tool* tool) { return p.Headless || !tools::IsBuiltinToolSearch(tool); }

// The run's own checks by their entries of the table. Misplaced: one stands at an entry that
// takes no check, or two at one; such a run lets no call through rather than skip a check.
struct RunLinks {
  std::array<const GateFunc*, kCallCheckCount> at{};
  bool misplaced = false;

  RunLinks() = default;
  explicit RunLinks(const RunParams& p) {
    for (const RunGate& g : p.Gates) {
      if (!g.Check) continue;
      const std::size_t i = static_cast<std::size_t>(g.Row);
      if (i >= kCallCheckCount || CallCheckOf(g.Row).code.link != LinkKind::kCheck || at[i] != nullptr) {
        misplaced = true;
        continue;
      }
      at[i] = &g.Check;
    }
  }
  const GateFunc* of(CheckID id) const { return at[static_cast<std::size_t>(id)]; }
  bool any(CheckPlace place) const {
    for (const CallCheck& e : kCallChecks) {
      if (e.place == place && of(e.id) != nullptr) return true;
    }
    return false;
  }
};

// The table's conditions, as a run of p meets them. A link around the tool is the assembly's
// wrapper, which the kernel never sees.
bool holds(const CallCheck& e, const RunParams& p, const RunLinks& links, bool headless_budget) {
  switch (e.when) {
    case CheckWhen::kAlways:
      return true;
    case CheckWhen::kHeadlessBudget:
      return headless_budget;
    case CheckWhen::kStrict:
      return p.Headless;
    case CheckWhen::kHooks:
      return !p.Hooks.empty();
    case CheckWhen::kNoUnknownCall:
      return (p.HostedSemantics || p.Headless) && !p.UnknownTool && !links.any(CheckPlace::kUnknownCall);
    case CheckWhen::kLinked:
      return e.code.link == LinkKind::kCheck && links.of(e.id) != nullptr;
  }
  return false;
}

// The first of the run's own checks at `place` that does not let the call on, each at its
// entry in the table's order; `ended` is set when that one ended the run.
std::optional<GateAnswer> FirstStop(const RunLinks& links, CheckPlace place, const base::Context& ctx,
                                    const tools::ToolSpec& spec, const tools::ToolCall& call, bool* ended) {
  if (links.misplaced) return GateAnswer::Refuse(std::string(kIncompleteChain), "policy_deny");
  for (const CallCheck& e : kCallChecks) {
    if (e.place != place) continue;
    const GateFunc* check = links.of(e.id);
    if (check == nullptr) continue;
    GateAnswer a = (*check)(ctx, spec, call);
    if (a.What == GateAnswer::Kind::kContinue) continue;
    if (a.What == GateAnswer::Kind::kEnd && ended != nullptr) *ended = true;
    return a;
  }
  return std::nullopt;
}

ApprovalDecision Decide(const RunLinks& links, const base::Context& ctx, const tools::ToolSpec& spec,
                        const tools::ToolCall& call, bool* ended) {
  std::optional<GateAnswer> a = FirstStop(links, CheckPlace::kApproval, ctx, spec, call, ended);
  if (!a) return ApprovalDecision{.Allowed = true};
  if (a->What == GateAnswer::Kind::kEnd) return ApprovalDecision{};
  return ApprovalDecision{false, a->Reason(), std::move(a->Source)};
}

UnknownToolAnswer AnswerUnknown(const RunParams& p, const RunLinks& links, const base::Context& ctx,
                                const tools::ToolSpec& spec, const tools::ToolCall& call, bool* ended) {
  if (std::optional<GateAnswer> a = FirstStop(links, CheckPlace::kUnknownCall, ctx, spec, call, ended)) {
    if (a->What == GateAnswer::Kind::kEnd) return {};
    return {.Result = std::move(a->Result), .Handled = true};
  }
  if (p.UnknownTool) return p.UnknownTool(ctx, call);
  return {};
}

// A streamed text grew by doubling: brought to its size, the reply does not hold up to twice
// its length through the rest of the turn, beside its copies in events and the conversation.
void FitStreamedText(AssistantMessage& reply) {
  auto fit = [](std::string& s) {
    if (s.capacity() > s.size() + s.size() / 8 + 4096) s.shrink_to_fit();
  };
  for (ContentBlock& b : reply.Content) {
    fit(b.Text);
    fit(b.Thinking);
  }
}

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

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The content of a call refused by a hook or the approval gate.
std::string BlockedCallText(std::string_view source, std::string_view reason) {
  std::string out;
  base::JsonWriter w(out, {.escape_html = true});
  w.BeginObject();
  w.Key("code");
  w.String(source == "policy_deny"           ? "TOOL_POLICY_DENIED"
           : source == "explicit_human_deny" ? "TOOL_HUMAN_DENIED"
                                             : "TOOL_BLOCKED");
  w.Key("kind");
  w.String("tool_blocked");
  w.Key("message");
  w.String(Blank(reason) ? std::string_view("Tool execution was blocked") : reason);
  w.Key("reason");
  Blank(reason) ? w.Null() : w.String(reason);
  w.Key("source");
  Blank(source) ? w.Null() : w.String(source);
  w.EndObject();
  return out;
}

// Relays a running tool's partial results as "tool_update" until the call is over; Close
// waits for updates already being emitted, so none comes after the call's last event.
class UpdateRelay {
 public:
  UpdateRelay(EmitFunc emit, const tools::ToolCall& call) : emit_(std::move(emit)), call_(call) {}

  void Emit(const tools::ToolResult& partial) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      ++inflight_;
    }
    emit_("tool_update", EventValue::Object({{"id", EventValue::String(call_.ID)},
                                             {"name", EventValue::String(call_.Name)},
                                             {"input", EventValue::Raw(call_.Input)},
                                             {"result", EventValue::Of(partial)}}));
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
  const tools::ToolCall call_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inflight_ = 0;
};

// The context of a wait that a drain cuts short (a model call, an approval); the run's own
// context where there is no drain. Stop ends the watch and releases the context.
class DrainCut {
 public:
  DrainCut(const base::Context& ctx, const std::optional<base::Signal>& drain) : ctx_(ctx) {
    if (!drain) return;
    auto [c, cf] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cf;
    watcher_.emplace(std::vector<base::Signal>{*drain}, [cf = cf] { cf(); });
  }
  ~DrainCut() { Stop(); }
  DrainCut(const DrainCut&) = delete;
  DrainCut& operator=(const DrainCut&) = delete;

  const base::Context& Context() const { return ctx_; }
  void Stop() {
    if (watcher_) watcher_->Stop();
    watcher_.reset();
    if (cancel_) (*cancel_)();
    cancel_.reset();
  }

 private:
  base::Context ctx_;
  std::optional<base::CancelFunc> cancel_;
  std::optional<Watcher> watcher_;
};

}  // namespace

namespace loop {

// One batch of tool calls: the reply's calls, the results so far and what ends the batch.
struct Batch {
  explicit Batch(const std::vector<ContentBlock>& b) : blocks(b) {}

  // Strict headless: a blocked call stops the rest of the batch, except read-only calls after
  // a read-only one was blocked.
  void Stop(bool read_only) {
    if (!stopped) batch_open = read_only;
    stopped = true;
  }
  bool AbortNext(bool read_only) {
    if (!stopped || (batch_open && read_only)) return false;
    batch_open = false;
    return true;
  }

  const std::vector<ContentBlock>& blocks;
  std::vector<UserContentBlock> results;
  bool drained = false;
  bool waiting_approval = false;
  bool hard_rejected = false;  // the headless hard budget refused a call
  std::optional<tools::ToolResult> host_failure;
  std::optional<RunResult> run_end;  // a gate or the tool's run ended the run
  bool stopped = false;     // strict headless: a call of this batch was blocked
  bool batch_open = false;  // ... and the first blocked call's tool was read-only
};

// A call as every gate and the tool see it: its input decoded once, its tool looked up once.
struct DecodedCall {
  const ContentBlock& block;
  bool malformed = false;
  tools::ToolCall call;
  tools::ToolPtr tool;
  tools::ToolSpec spec;  // an unknown name gets an open schema of unknown side effect
};

// What a gate makes of a call: continue to the next gate, refuse with the text of the call's
// result, or end the batch (a drain; or the run, whose ending the batch then holds). The
// tool's own run answers with kRan and the result's text.
struct Verdict {
  enum class Kind { kContinue, kRefuse, kEnd, kRan };
  // How the text is answered: a text result, a result of one text block, or not here (the
  // batch's finishing answers the call).
  enum class Form { kText, kOneTextBlock, kNone };
  Kind kind = Kind::kContinue;
  Form form = Form::kText;
  std::string text;
  bool is_error = true;
  bool waiting_approval = false;  // kEnd by drain: the drain came while a call waited

  static Verdict Continue() { return {}; }
  static Verdict Refuse(std::string text, Form form = Form::kText) {
    return {.kind = Kind::kRefuse, .form = form, .text = std::move(text)};
  }
  static Verdict Drain(bool waiting_approval) { return {.kind = Kind::kEnd, .waiting_approval = waiting_approval}; }
  static Verdict Ran(std::string text, bool is_error) {
    return {.kind = Kind::kRan, .text = std::move(text), .is_error = is_error};
  }
};

// What running the tool gave; unsupported when a strict run's unknown-tool handler passed.
struct Invoked {
  tools::ToolResult result;
  std::optional<base::Error> err;
  bool unsupported = false;
  bool ended = false;  // a check of the run's own ended the run
};

EventValue ToolValue(const tools::ToolCall& call, std::vector<EventMember> extra) {
  std::vector<EventMember> m{{"id", EventValue::String(call.ID)},
                             {"name", EventValue::String(call.Name)},
                             {"input", EventValue::Raw(call.Input)}};
  for (auto& e : extra) m.push_back(std::move(e));
  return EventValue::Object(std::move(m));
}

// One run of the turn cycle: plain, headless (hl set) or history-backed (hr set, emitting
// through the hold of its terminal events).
class Run {
 public:
  Run(const base::Context& ctx, RunParams& p, headless* hl, historyRun* hr = nullptr,
      HistoryEventHold* hold = nullptr)
      : p_(p), ctx_(ctx), hl_(hl), hr_(hr) {
    EmitFunc sink = p.Emit ? p.Emit : EmitFunc([](std::string_view, const EventValue&) {});
    if (hold) {
      emit_ = hold->Emit();
    } else if (hl_) {
      emit_ = hl_->wrapEmit(std::move(sink));
      auto [bound, cancel] = hl_->bindWallClock(ctx);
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
    relay_ = [this](const StreamEvent& e) { Relay(e); };
    chain_ = PickChain();
  }

  ~Run() {
    if (unbind_wall_clock_) unbind_wall_clock_();
  }

  RunResult Execute();

 private:
  // Endings. The run is over once its outcome is taken: the conversation moves into it rather
  // than being copied beside a long reply.
  RunOutcome Outcome(std::string_view reason) {
    RunOutcome o;
    o.SessionID = session_id_;
    o.EndReason = std::string(reason);
    o.Messages = std::move(msgs_);
    o.RunMessages = std::move(appended_);
    o.LastAssistantText = std::move(last_text_);
    o.Turns = turns_;
    o.Usage = provider::NormalizeUsage({.InputTokens = in_tokens_, .OutputTokens = out_tokens_});
    return o;
  }
  EventValue EndValue(std::string_view reason, bool waiting) const {
    std::vector<EventMember> m{{"error", EventValue::Null()}, {"reason", EventValue::String(std::string(reason))}};
    if (waiting) m.emplace_back("waiting_approval", EventValue::Bool(true));
    return EventValue::Object(std::move(m));
  }
  EventValue DoneValue(std::string_view reason, bool waiting) const {
    std::vector<EventMember> m{{"session_id", EventValue::String(session_id_)},
                               {"end_reason", EventValue::String(std::string(reason))}};
    if (waiting) m.emplace_back("waiting_approval", EventValue::Bool(true));
    return EventValue::Object(std::move(m));
  }
  RunResult CommonEnd(std::string_view reason) {
    if (!p_.Hooks.empty()) {
      HookEventInput in = HookInput(kHookRunEnd);
      in.EndReason = std::string(reason);
      RunHooks(ctx_, p_.Hooks, in, emit_);
    }
    emit_("agent_end", EndValue(reason, false));
    emit_("done", DoneValue(reason, false));
    return {Outcome(reason), std::nullopt};
  }
  RunResult AbortEnd() {
    if (hl_ && hl_->wallClockHit(ctx_)) {
      hl_->hardTriggered = "wall_clock";
      return CommonEnd(kEndBudget);
    }
    emit_("agent_end", EndValue(kEndAborted, false));
    emit_("done", DoneValue(kEndAborted, false));
    return {Outcome(kEndAborted), std::nullopt};
  }
  RunResult DrainEnd(bool waiting) {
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
  void EmitFailure(const std::string& text) {
    emit_("agent_end", EventValue::Object({{"error", EventValue::String(text)}, {"reason", EventValue::String("error")}}));
    emit_("error", EventValue::Object({{"message", EventValue::String(text)}, {"session_id", EventValue::String(session_id_)}}));
  }
  RunResult FailEnd(std::string text) {
    EmitFailure(text);
    RunOutcome o = Outcome(kEndError);
    o.ErrorMessage = text;
    return {std::move(o), base::Error(std::move(text))};
  }
  // A failed step of the history: cancelled runs end as aborted.
  RunResult HistoryFailure(const base::Error& err) { return ctx_.Cancelled() ? AbortEnd() : FailEnd(err.Message()); }
  RunResult CompletedEnd(int turn) {
    emit_("turn_end", TurnValue(turn));
    return CommonEnd(kEndCompleted);
  }
  RunResult BlockedStart(std::string text) {
    EmitFailure(text);
    RunOutcome o;
    o.SessionID = session_id_;
    o.EndReason = std::string(kEndError);
    o.Messages = std::move(msgs_);
    o.ErrorMessage = text;
    return {std::move(o), base::Error(std::move(text))};
  }

  bool Drained() const { return p_.Drain && p_.Drain->IsClosed(); }
  int MaxTurns() const { return p_.MaxTurns <= 0 ? kDefaultMaxTurns : p_.MaxTurns; }
  HookEventInput HookInput(std::string_view phase) const {
    HookEventInput in;
    in.Phase = std::string(phase);
    in.SessionID = session_id_;
    in.Model = p_.Provider.Model;
    return in;
  }
  void Append(Message m) {
    msgs_.push_back(m);
    appended_.push_back(std::move(m));
  }

  void Relay(const StreamEvent& e) {
    const std::string_view k = e.Kind;
    if (k == provider::kEventTextDelta) {
      emit_("text_delta", EventValue::String(e.Text));
    } else if (k == provider::kEventThinkingDelta) {
      emit_("thinking_delta", EventValue::String(e.Thinking));
    } else if (k == provider::kEventToolUseStart) {
      emit_("tool_use_start",
            EventValue::Object({{"tool_id", EventValue::String(e.ToolID)}, {"name", EventValue::String(e.ToolName)}}));
    } else if (k == provider::kEventToolCallStart) {
      emit_("tool_call_start", EventValue::Object({{"tool_id", EventValue::String(e.ToolID)}}));
    } else if (k == provider::kEventToolInputDelta) {
      emit_("tool_input_delta", EventValue::Object({{"tool_id", EventValue::String(e.ToolID)},
                                                    {"partial_json", EventValue::String(e.PartialJSON)}}));
    }
  }

  void UsageStep(const AssistantMessage& reply) {
    if (usage_done_) return;
    usage_done_ = true;
    if (!reply.Usage) return;
    provider::TokenUsage u = provider::NormalizeUsage(*reply.Usage);
    in_tokens_ += u.InputTokens;
    out_tokens_ += u.OutputTokens;
    latest_usage_ = u;
    emit_("usage", EventValue::Of(u));
  }

  // The steps so far are stored before steering prompts join the conversation; a failed store
  // is returned and nothing is applied.
  base::Status ApplySteers(const std::vector<SteerInput>& steers) {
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

  // Steps 16 to 18 of a turn: the last text, the reply in the conversation, the checkpoint.
  // A reply not needed afterwards is moved in rather than copied beside itself.
  std::optional<RunResult> AppendReply(AssistantMessage reply, int turn) {
    std::string text = reply.Text();
    if (!text.empty()) last_text_ = std::move(text);
    Message m;
    m.Role = std::string(provider::kRoleAssistant);
    m.AssistantContent = std::move(reply.Content);
    m.StopReason = reply.StopReason;
    m.Usage = reply.Usage;
    Append(std::move(m));
    if (hr_) {
      if (auto st = hr_->afterAssistant(ctx_, msgs_, reply.Usage); !st) return HistoryFailure(st.error());
      return std::nullopt;
    }
    return SaveStep(turn, false);
  }

  std::optional<RunResult> SaveStep(int turn, bool turn_end_first) {
    if (!checkpoint_) return std::nullopt;
    checkpoint_->SetTurn(turn);
    if (auto st = checkpoint_->Flush(base::WithoutCancel(ctx_), msgs_); !st) {
      if (turn_end_first) emit_("turn_end", TurnValue(turn));
      return FailEnd(st.error().Message());
    }
    return std::nullopt;
  }

  void MaybeCompact();
  base::Result<AssistantMessage> CallModel(const std::vector<provider::ToolSchema>& schemas, bool& via_local_retry);
  RunResult ModelFailure(const base::Error& err, bool via_local_retry);
  bool HeadlessError(const base::Error& err, int turn, std::optional<RunResult>& end);
  RunResult FinishFinalizer(const AssistantMessage& reply, int turn);
  // The turn ended early; a set end also ends the run.
  struct TurnOver {
    std::optional<RunResult> end;
  };
  std::optional<TurnOver> OutputLimit(AssistantMessage& reply, int turn);
  std::optional<RunResult> StartHooks();
  std::optional<RunResult> BeginTurn(int turn);
  std::optional<TurnOver> TakeReply(AssistantMessage& reply, std::vector<ContentBlock>& tool_blocks, int turn);
  std::optional<TurnOver> HeadlessReply(AssistantMessage& reply, const std::vector<ContentBlock>& tool_blocks,
                                        int turn);
  std::optional<RunResult> Dispatch(const std::vector<ContentBlock>& blocks, int turn);
  // The tool call's gates, in the order a call meets them: the table's kernel entries and the
  // approval's wait. A gate that refuses has emitted its own events; the order decides which
  // refusal a call gets.
  friend struct Steps;
  struct NamedGate {
    Gate fn = nullptr;
    std::string_view name;
  };
  // At most one gate for each entry of the table of a call's checks, so the chain is built
  // without allocating.
  using Gates = GateList<NamedGate, kCallCheckCount>;
  // The run's kind as its chain: the gates a call passes and what the steps around them do
  // differently, decided once when the run starts.
  struct Chain {
    Gates gates;
    RunLinks links;  // the run's own checks at their entries
    // Strict headless: the tool search is asked about and approved, a refusal reads as the
    // headless policy's and stops the batch, and a stopped batch ends the run.
    bool strict = false;
    // Strict headless: a call without a tool starts only once its handler took it, and one
    // the handler passed is unsupported.
    bool unknown_starts_when_handled = false;
    // Hosted: the batch of a tool cancelled while it ran is still answered.
    bool answers_cancelled_batch = false;
    // The run has checks of its own for calls without a tool.
    bool unknown_call_checks = false;
  };
  Chain PickChain() const { return PickChain(p_, hl_ != nullptr); }
  static Chain PickChain(const RunParams& p, bool headless_budget);
  // The approval's entries, within one wait.
  static Verdict Approval(Run& run, Batch& batch, const DecodedCall& c) { return run.ApprovalGate(batch, c); }

  Verdict PassGates(Batch& batch, const DecodedCall& c);
  Verdict RunStateGate(Batch& batch, const DecodedCall& c);
  Verdict HeadlessMalformedGate(Batch& batch, const DecodedCall& c);
  Verdict BatchStopGate(Batch& batch, const DecodedCall& c);
  Verdict MalformedGate(Batch& batch, const DecodedCall& c);
  Verdict HardBudgetGate(Batch& batch, const DecodedCall& c);
  Verdict InputKeyGate(Batch& batch, const DecodedCall& c);
  Verdict PreToolHookGate(Batch& batch, const DecodedCall& c);
  Verdict PermissionHookGate(Batch& batch, const DecodedCall& c);
  Verdict ApprovalGate(Batch& batch, const DecodedCall& c);
  Verdict UnsupportedCallGate(Batch& batch, const DecodedCall& c);
  // The steps of a batch around its gates.
  std::optional<RunResult> CheckStoredConversation(int turn);
  DecodedCall Decode(const ContentBlock& b) const;
  Verdict RunCall(Batch& batch, const DecodedCall& c, std::size_t i, int turn);
  Invoked Invoke(const DecodedCall& c);
  Invoked InvokeUnknown(const base::Context& ctx, const DecodedCall& c);
  RunResult CancelledInTool(Batch& batch, const DecodedCall& c, std::size_t i, tools::ToolResult result, int turn);
  bool EndsAfter(Batch& batch, std::size_t i);
  std::optional<RunResult> FinishBatch(Batch& batch, int turn);
  void FillFrom(Batch& batch, std::size_t from, std::string_view text) const;
  void AppendResults(Batch& batch);
  // Emits the refusal's event; returns the refused call's result text.
  std::string Blocked(Batch& batch, const tools::ToolCall& call, std::string source, std::string reason,
                      EventValue source_value, EventValue reason_value);
  Verdict EndRun(Batch& batch, RunResult end) {
    batch.run_end = std::move(end);
    return {.kind = Verdict::Kind::kEnd};
  }
  // The hooks of a phase; a block refuses the call.
  Verdict AskHooks(Batch& batch, const DecodedCall& c, std::string_view phase);
  bool ReadOnly(std::string_view name) const { return headlessReadOnly(exposure_.AllTools(), name); }
  // The tool search is neither asked about nor approved, but in strict headless runs.
  bool Gated(const DecodedCall& c) const { return asked(p_, c.tool.get()); }
  std::optional<RunResult> EndOfReply(int turn);
  std::optional<TurnOver> FollowUps(int turn);
  std::optional<TurnOver> ContinueWithSteers(const std::vector<SteerInput>& steers, int turn);
  std::optional<TurnOver> StopHookContinuation(int turn);

  RunParams& p_;
  base::Context ctx_;
  headless* hl_;
  historyRun* hr_;
  std::function<void()> unbind_wall_clock_;
  EmitFunc emit_;
  provider::StreamEventFunc relay_;
  std::shared_ptr<provider::Streamer> streamer_;
  std::string session_id_;
  std::shared_ptr<tools::ApprovalWaitTracker> tracker_;
  bool tool_ctx_base_tracker_ = false;  // the tracker is ours and must be put into tool contexts
  std::vector<Message> msgs_;
  std::vector<Message> appended_;
  std::uint32_t in_tokens_ = 0;
  std::uint32_t out_tokens_ = 0;
  std::optional<provider::TokenUsage> latest_usage_;
  std::string last_text_;
  int turns_ = 0;
  int stop_continuations_ = 0;
  bool usage_done_ = false;
  ToolExposure exposure_;
  StepCheckpointHistory* checkpoint_ = nullptr;
  base::Signal never_;  // the drain signal of runs without one
  Chain chain_;
};

RunResult Run::Execute() {
  emit_("agent_start", EventValue::Null());
  if (auto end = StartHooks()) return std::move(*end);
  for (int turn = 1;; ++turn) {
    if (auto end = BeginTurn(turn)) return std::move(*end);
    std::vector<provider::ToolSchema> schemas = exposure_.Schemas();
    bool via_local_retry = false;
    base::Result<AssistantMessage> result = CallModel(schemas, via_local_retry);
    if (Drained()) return DrainEnd(false);
    if (ctx_.Cancelled()) return AbortEnd();
    if (!result) {
      std::optional<RunResult> end;
      if (hl_ && HeadlessError(result.error(), turn, end)) {
        if (end) return std::move(*end);
        continue;
      }
      return ModelFailure(result.error(), via_local_retry);
    }
    turns_ = turn;
    usage_done_ = false;
    AssistantMessage& reply = *result;
    FitStreamedText(reply);
    std::vector<ContentBlock> tool_blocks;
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
  if (Drained()) return DrainEnd(false);
  if (ctx_.Cancelled()) return AbortEnd();
  if (p_.FollowUp) {
    FollowUpBatch b = p_.FollowUp->Collect();
    for (auto& m : b.Messages) Append(std::move(m));
    if (b.Err) return FailEnd(b.Err->Message());
  }
  if (hl_) {
    if (hl_->checkHardLimit()) return CommonEnd(kEndBudget);
    hl_->beforeSampling(turn, p_.MaxTurns);
  } else if (turn > MaxTurns()) {
    return CommonEnd(kEndMaxTurns);
  }
  if (p_.Steer) {
    if (auto st = ApplySteers(p_.Steer->DrainSteers()); !st) return FailEnd(st.error().Message());
  }
  if (hr_) {
    if (auto st = hr_->beforeTurn(ctx_, msgs_, exposure_.SystemPrompt(), emit_); !st) {
      return HistoryFailure(st.error());
    }
  }
  if (p_.Steer) p_.Steer->SetSteerTurn(static_cast<std::uint32_t>(turn));
  emit_("turn_start", TurnValue(turn));
  if (p_.Compaction && !hr_) MaybeCompact();
  return std::nullopt;
}

// The reply joins the conversation and its calls are picked out (a history-backed reply
// first gets its continuation folded in); none when the calls are to run or the reply ends
// the turn as it normally does.
std::optional<Run::TurnOver> Run::TakeReply(AssistantMessage& reply, std::vector<ContentBlock>& tool_blocks, int turn) {
  if (hr_) {
    if (std::optional<TurnOver> over = OutputLimit(reply, turn)) return over;
  }
  for (const auto& b : reply.Content) {
    if (b.Type == "tool_use" || b.Type == "malformed_tool_use") tool_blocks.push_back(b);
  }
  if (hl_) return HeadlessReply(reply, tool_blocks, turn);
  emit_("message_complete", EventValue::Of(reply));
  UsageStep(reply);
  if (auto end = AppendReply(std::move(reply), turn)) return TurnOver{std::move(end)};
  return std::nullopt;
}

// The headless policy's reading of a reply: the finalizer's answer, an empty reply, a reply of
// malformed calls only, the soft budget.
std::optional<Run::TurnOver> Run::HeadlessReply(AssistantMessage& reply, const std::vector<ContentBlock>& tool_blocks,
                                                int turn) {
  if (hl_->cause != finalCause::causeNone) return TurnOver{FinishFinalizer(reply, turn)};
  if (isEmptyFinalReply(reply)) {
    hl_->noteEmptyReply();
    UsageStep(reply);
    emit_("turn_end", TurnValue(turn));
    hl_->cause = finalCause::causeEmptyReply;
    return TurnOver{};
  }
  if (auto end = AppendReply(reply, turn)) return TurnOver{std::move(end)};
  std::vector<ContentBlock> valid, malformed;
  for (const auto& b : tool_blocks) (b.Type == "tool_use" ? valid : malformed).push_back(b);
  auto malformed_results = [&](std::vector<UserContentBlock>& out) {
    for (const auto& b : malformed) out.push_back(TextResultBlock(b.ID, std::string(kMalformedCallText), true));
  };
  if (!tool_blocks.empty() && valid.empty()) {
    hl_->commit(relay_, true);
    emit_("message_complete", EventValue::Of(reply));
    UsageStep(reply);
    std::vector<UserContentBlock> results;
    malformed_results(results);
    Append(ResultsMessage(std::move(results)));
    emit_("turn_end", TurnValue(turn));
    return TurnOver{};
  }
  auto [remaining, limited] = hl_->remainingSoftToolCalls();
  if (!valid.empty() && limited && (hl_->toolSoftLimitReached() || remaining < valid.size())) {
    hl_->softTriggered = "tool_calls";
    hl_->discard();
    UsageStep(reply);
    std::vector<UserContentBlock> results;
    for (const auto& b : valid) results.push_back(OneTextBlockResult(b.ID, std::string(kSoftBudgetRefusal), true));
    malformed_results(results);
    Append(ResultsMessage(std::move(results)));
    hl_->cause = finalCause::causeSoftBudget;
    emit_("turn_end", TurnValue(turn));
    return TurnOver{};
  }
  hl_->commit(relay_, !tool_blocks.empty());
  emit_("message_complete", EventValue::Of(reply));
  UsageStep(reply);
  if (tool_blocks.empty()) hl_->noteVisible(reply);
  return std::nullopt;
}

// A history-backed reply cut off by the output limit is kept as a pending segment and
// continued in the next turn; the reply that finally ends normally is folded into it.
std::optional<Run::TurnOver> Run::OutputLimit(AssistantMessage& reply, int turn) {
  if (!reply.StopReason || *reply.StopReason != provider::kStopMaxTokens) {
    if (hr_->continuing()) hr_->foldContinuation(msgs_, reply);
    return std::nullopt;
  }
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
      return TurnOver{};
    case outputLimitStep::outputLimitFail:
      if (std::optional<AssistantMessage> kept = hr_->retainedOutput(msgs_)) {
        emit_("message_complete", EventValue::Of(std::move(*kept)));
        hr_->setRetainedEmitted();
      }
      emit_("turn_end", TurnValue(turn));
      return TurnOver{FailEnd(incompleteOutputError().Message())};
    case outputLimitStep::outputLimitExecuteTools:
      break;
  }
  return std::nullopt;
}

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
  const int before = static_cast<int>(msgs_.size());
  const int recent = static_cast<int>(res->Recent.size());
  msgs_ = std::move(res->Recent);
  if (!c.Data) c.Data = CompactionData{};
  c.Data->Summary = res->Summary;
  c.Data->CoveredCount = 0;
  std::string_view trimmed = base::TrimSpace(res->Summary);
  if (!trimmed.empty()) {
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
    RunHooks(ctx_, p_.Hooks, in, emit_);
  }
}

base::Result<AssistantMessage> Run::CallModel(const std::vector<provider::ToolSchema>& schemas, bool& via_local_retry) {
  DrainCut cut(ctx_, p_.Drain);
  const base::Context& call_ctx = cut.Context();
  auto call = [&]() -> base::Result<AssistantMessage> {
    if (hr_) {
      return hr_->sample(call_ctx, msgs_, exposure_.SystemPrompt(), schemas, p_.Provider, *streamer_, relay_, emit_);
    }
    provider::StreamRequest req;
    req.Config = p_.Provider;
    req.SystemPrompt = exposure_.SystemPrompt();
    req.Tools = schemas;
    if (p_.ProjectMessages) {
      MOLVEK_ASSIGN_OR_RETURN(req.Messages, p_.ProjectMessages(call_ctx, msgs_));
    } else {
      req.Messages = msgs_;
    }
    if (hl_) {
      sampleInput in{streamer_.get(), std::move(req.Config), std::move(req.SystemPrompt), std::move(req.Messages),
                     std::move(req.Tools), relay_};
      return hl_->sample(call_ctx, in);
    }
    if (p_.HostedSemantics || p_.Provider.Hosted) return streamer_->Stream(call_ctx, req, relay_);
    via_local_retry = true;
    return provider::StreamWithLocalRetry(call_ctx, *streamer_, req, relay_, p_.Retry, p_.Drain ? *p_.Drain : never_);
  };
  base::Result<AssistantMessage> result = call();
  cut.Stop();
  return result;
}

RunResult Run::ModelFailure(const base::Error& err, bool via_local_retry) {
  const std::string& text = err.Message();
  if (!hl_ && !via_local_retry) {
    logging::Default().Error("llm.request.failed", "component", "llm", "attempt", 1, "error", text);
  }
  EmitFailure(text);
  RunOutcome o = Outcome(kEndError);
  o.ErrorMessage = text;
  return {std::move(o), err};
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

// Every call passes the gate chain and, let through, runs; each call gets one result, and an
// ending that cuts the batch short answers the calls that never ran.
std::optional<RunResult> Run::Dispatch(const std::vector<ContentBlock>& blocks, int turn) {
  if (auto end = CheckStoredConversation(turn)) return end;
  Batch batch(blocks);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const DecodedCall c = Decode(blocks[i]);
    Verdict v = PassGates(batch, c);
    if (v.kind == Verdict::Kind::kContinue) v = RunCall(batch, c, i, turn);
    if (batch.run_end) return std::move(batch.run_end);
    if (v.kind == Verdict::Kind::kEnd) {
      FillFrom(batch, i, kSkipText);
      batch.waiting_approval = v.waiting_approval;
      batch.drained = true;
      break;
    }
    if (v.form == Verdict::Form::kText) {
      batch.results.push_back(TextResultBlock(c.call.ID, std::move(v.text), v.is_error));
    } else if (v.form == Verdict::Form::kOneTextBlock) {
      batch.results.push_back(OneTextBlockResult(c.call.ID, std::move(v.text), v.is_error));
    }
    if (v.kind == Verdict::Kind::kRan && EndsAfter(batch, i)) break;
  }
  return FinishBatch(batch, turn);
}

// Headless, hosted, bot and history-backed runs differ in which of the table's entries they
// hold and in what the steps around the gates do.
Run::Chain Run::PickChain(const RunParams& p, bool headless_budget) {
  Chain chain;
  chain.links = RunLinks(p);
  chain.strict = p.Headless;
  chain.unknown_starts_when_handled = p.Headless;
  chain.answers_cancelled_batch = p.HostedSemantics;
  chain.unknown_call_checks = chain.links.any(CheckPlace::kUnknownCall);
  Gates& gates = chain.gates;
  bool approval = false;
  for (const CallCheck& e : kCallChecks) {
    if (!holds(e, p, chain.links, headless_budget)) continue;
    if (e.place == CheckPlace::kApproval) {
      // The approval's entries run inside one wait, each at its entry (Decide).
      if (!approval) gates.Add({&Run::Approval, "approval"});
      approval = true;
    } else if (e.code.kernel) {
      gates.Add({e.code.step, e.name});
    }
  }
  return chain;
}

Verdict Run::PassGates(Batch& batch, const DecodedCall& c) {
  // A chain that could not hold all its gates lets no call through.
  if (chain_.links.misplaced || chain_.gates.Overflowed()) return Verdict::Refuse(std::string(kIncompleteChain));
  Verdict v;
  for (const NamedGate& gate : chain_.gates) {
    v = gate.fn(*this, batch, c);
    if (v.kind != Verdict::Kind::kContinue) break;
  }
  return v;
}

Verdict Steps::RunState(Run& r, Batch& b, const DecodedCall& c) { return r.RunStateGate(b, c); }
Verdict Steps::HeadlessMalformed(Run& r, Batch& b, const DecodedCall& c) { return r.HeadlessMalformedGate(b, c); }
Verdict Steps::BatchStop(Run& r, Batch& b, const DecodedCall& c) { return r.BatchStopGate(b, c); }
Verdict Steps::Malformed(Run& r, Batch& b, const DecodedCall& c) { return r.MalformedGate(b, c); }
Verdict Steps::HardBudget(Run& r, Batch& b, const DecodedCall& c) { return r.HardBudgetGate(b, c); }
Verdict Steps::InputKeys(Run& r, Batch& b, const DecodedCall& c) { return r.InputKeyGate(b, c); }
Verdict Steps::PreToolHook(Run& r, Batch& b, const DecodedCall& c) { return r.PreToolHookGate(b, c); }
Verdict Steps::PermissionHook(Run& r, Batch& b, const DecodedCall& c) { return r.PermissionHookGate(b, c); }
Verdict Steps::UnsupportedCall(Run& r, Batch& b, const DecodedCall& c) { return r.UnsupportedCallGate(b, c); }

Verdict Run::RunStateGate(Batch& batch, const DecodedCall&) {
  if (Drained()) return Verdict::Drain(false);
  if (ctx_.Cancelled()) return EndRun(batch, AbortEnd());
  return Verdict::Continue();
}

// The headless policy answers malformed calls when it finishes the batch.
Verdict Run::HeadlessMalformedGate(Batch&, const DecodedCall& c) {
  return c.malformed ? Verdict::Refuse("", Verdict::Form::kNone) : Verdict::Continue();
}

Verdict Run::BatchStopGate(Batch& batch, const DecodedCall& c) {
  if (!batch.AbortNext(ReadOnly(c.call.Name))) return Verdict::Continue();
  if (hl_) ++hl_->toolCalls;
  return Verdict::Refuse(std::string(kBatchAbortText));
}

Verdict Run::MalformedGate(Batch&, const DecodedCall& c) {
  if (!c.malformed) return Verdict::Continue();
  return Verdict::Refuse(
      base::Sprintf("Tool call %q contained invalid JSON arguments: %s", c.block.Name, c.block.Arguments));
}

Verdict Run::HardBudgetGate(Batch& batch, const DecodedCall&) {
  auto [remaining, limited] = hl_->remainingHardToolCalls();
  if (limited && remaining == 0) {
    batch.hard_rejected = true;
    return Verdict::Refuse(std::string(kHardBudgetRefusal), Verdict::Form::kOneTextBlock);
  }
  ++hl_->toolCalls;
  return Verdict::Continue();
}

// Hooks, gates and the tool must all read the input the same way.
Verdict Run::InputKeyGate(Batch&, const DecodedCall& c) {
  std::string bad = tools::InputKeySpellingError(c.spec, c.call.Input.view());
  if (bad.empty()) return Verdict::Continue();
  return Verdict::Refuse(std::move(bad));
}

Verdict Run::PreToolHookGate(Batch& batch, const DecodedCall& c) { return AskHooks(batch, c, kHookPreToolUse); }

Verdict Run::PermissionHookGate(Batch& batch, const DecodedCall& c) {
  return Gated(c) ? AskHooks(batch, c, kHookPermissionRequest) : Verdict::Continue();
}

Verdict Run::AskHooks(Batch& batch, const DecodedCall& c, std::string_view phase) {
  HookEventInput in = HookInput(phase);
  in.ToolCall = c.call;
  HookEventOutput out = RunHooks(ctx_, p_.Hooks, in, emit_);
  if (!out.Blocked) return Verdict::Continue();
  std::string source = out.Source.empty() ? std::string("policy_deny") : out.Source;
  EventValue reason_value = out.Reason.empty() ? EventValue::Null() : EventValue::String(out.Reason);
  return Verdict::Refuse(
      Blocked(batch, c.call, source, out.Reason, EventValue::String(source), std::move(reason_value)));
}

// A drain cancels the wait for a decision: the call is left for the resumed run.
Verdict Run::ApprovalGate(Batch& batch, const DecodedCall& c) {
  if (!Gated(c)) return Verdict::Continue();
  if (p_.OnApprovalWait) p_.OnApprovalWait(true);
  DrainCut cut(ctx_, p_.Drain);
  bool ended = false;
  ApprovalDecision d = Decide(chain_.links, cut.Context(), c.spec, c.call, &ended);
  cut.Stop();
  if (p_.OnApprovalWait) p_.OnApprovalWait(false);
  if (Drained()) return Verdict::Drain(true);
  if (ctx_.Cancelled() || ended) return EndRun(batch, AbortEnd());
  if (d.Allowed) return Verdict::Continue();
  return Verdict::Refuse(Blocked(batch, c.call, d.Source, d.Reason,
                                 d.Source.empty() ? EventValue::Null() : EventValue::String(d.Source),
                                 d.Reason.empty() ? EventValue::Null() : EventValue::String(d.Reason)));
}

Verdict Run::UnsupportedCallGate(Batch&, const DecodedCall& c) {
  if (c.tool) return Verdict::Continue();
  return Verdict::Refuse("unsupported call: " + c.call.Name);
}

std::string Run::Blocked(Batch& batch, const tools::ToolCall& call, std::string source, std::string reason,
                              EventValue source_value, EventValue reason_value) {
  std::string content;
  if (chain_.strict) {
    content = headlessBlockedContent(source, "blocked by hook");
    reason_value = EventValue::String("blocked by hook");
    batch.Stop(ReadOnly(call.Name));
  } else {
    content = BlockedCallText(source, reason);
  }
  emit_("tool_blocked", ToolValue(call, {{"reason", std::move(reason_value)}, {"source", std::move(source_value)}}));
  return content;
}

// The stored conversation must still be sound before tools act on it.
std::optional<RunResult> Run::CheckStoredConversation(int turn) {
  if (!hr_) return std::nullopt;
  if (auto st = hr_->history().Validate(ctx_); !st) {
    if (ctx_.Cancelled()) return AbortEnd();
    emit_("turn_end", TurnValue(turn));
    return FailEnd(st.error().Message());
  }
  return std::nullopt;
}

DecodedCall Run::Decode(const ContentBlock& b) const {
  DecodedCall c{.block = b, .malformed = b.Type == "malformed_tool_use"};
  c.call.ID = b.ID;
  c.call.OwnerID = p_.RequestID;
  c.call.Name = b.Name;
  c.call.Input = Blank(b.Input.view()) ? base::RawJSON("{}") : b.Input;
  c.tool = exposure_.Lookup(c.call.Name);
  if (c.tool) {
    c.spec = c.tool->Spec();
  } else {
    c.spec.Name = c.call.Name;
    c.spec.InputSchema = base::RawJSON(R"({"type":"object"})");
    c.spec.SideEffect = std::string(tools::kSideEffectUnknown);
  }
  return c;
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
    if (hl_ && batch.blocks[j].Type == "malformed_tool_use") continue;
    batch.results.push_back(TextResultBlock(batch.blocks[j].ID, std::string(text), true));
  }
}

// The batch's one user message, after the headless policy shaped it (malformed calls
// answered, texts in block form, receipts counted): every ending with results goes here.
void Run::AppendResults(Batch& batch) {
  if (hl_) {
    std::vector<ContentBlock> valid, malformed;
    for (const auto& b : batch.blocks) (b.Type == "tool_use" ? valid : malformed).push_back(b);
    batch.results = hl_->finishToolResults(valid, malformed, batch.results, exposure_.AllTools());
  }
  Append(ResultsMessage(std::move(batch.results)));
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

}  // namespace loop

namespace {

// A history of its own, not only step checkpoints: such a run keeps no headless budget.
bool HistoryBacked(const RunParams& p) {
  if (!p.History) return false;
  auto* sc = dynamic_cast<StepCheckpointHistory*>(p.History.get());
  return sc == nullptr || !sc->IsStepCheckpointOnly();
}

}  // namespace

bool CheckHeld(const CallCheck& e, const RunParams& p) {
  return holds(e, p, RunLinks(p), p.HeadlessLoop.has_value() && !HistoryBacked(p));
}

bool CallMeets(const CallCheck& e, const RunParams& p, const tools::Tool* listed) {
  switch (e.calls) {
    case CheckCalls::kEvery:
      return true;
    case CheckCalls::kAsked:
      return asked(p, listed);
    case CheckCalls::kUnlisted:
      return listed == nullptr;
    case CheckCalls::kWrapped:
      return listed != nullptr;
  }
  return false;
}

base::Result<ApprovalDecision> DecideApproval(const RunParams& p, const base::Context& ctx, const tools::ToolSpec& spec,
                                              const tools::ToolCall& call, bool* ended) {
  return Decide(RunLinks(p), ctx, spec, call, ended);
}

UnknownToolAnswer AnswerUnknownCall(const RunParams& p, const base::Context& ctx, const tools::ToolSpec& spec,
                                    const tools::ToolCall& call, bool* ended) {
  return AnswerUnknown(p, RunLinks(p), ctx, spec, call, ended);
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
