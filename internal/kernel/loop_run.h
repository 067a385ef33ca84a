// The run loop's own parts, shared by the files of its stages. run_loop.cc holds the turn
// cycle and its entry; run_model_turn.cc the model's turn; run_dispatch.cc each tool call
// through the table's kernel entries in the table's order; run_results.cc the tool's run and the
// batch's results; run_budgets.cc the headless policy's budgets; run_ending.cc the endings and
// what continues a run whose reply has no calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/kernel/call_checks.h"
#include "internal/kernel/exposure.h"
#include "internal/kernel/gate_list.h"
#include "internal/kernel/headless.h"
#include "internal/kernel/history_run.h"
#include "internal/kernel/run_loop.h"
#include "internal/kernel/watcher.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/tool_search.h"

namespace molvek::kernel::loop {

using provider::AssistantMessage;
using provider::ContentBlock;
using provider::Message;
using provider::StreamEvent;
using provider::UserContentBlock;

inline constexpr std::string_view kSkipText = "Skipped because application is restarting; resume after restart.";
inline constexpr std::string_view kBatchAbortText = "Aborted due to previous tool failure in the batch sequence";
inline constexpr std::string_view kCancelledText = "Tool execution cancelled";
inline constexpr std::string_view kInterruptedText =
    "tool interrupted due to app restart; inspect current state before retrying";
inline constexpr std::string_view kStopContinuationDefault = "Stop hook requested continuation.";
inline constexpr std::string_view kIncompleteChain = "tool call refused: the run's gate chain is incomplete";

// Whether the approval is asked about a call of `tool` (none: a name without a tool): the
// built-in tool search only in a strict run.
inline bool asked(const RunParams& p, const tools::Tool* tool) {
  return p.Headless || !tools::IsBuiltinToolSearch(tool);
}

// Whether a call of `listed` (none: a name without a tool) is among the calls an entry's
// `calls` column names.
inline bool meets(CheckCalls calls, const RunParams& p, const tools::Tool* listed) {
  switch (calls) {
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

// The run's own checks by their entries of the table. Misplaced: one stands at an entry that
// takes no check, or two at one; such a run lets no call through rather than skip a check.
struct RunLinks {
  std::array<const GateFunc*, kCallCheckCount> at{};
  bool misplaced = false;

  RunLinks() = default;
  explicit RunLinks(const RunParams& p);
  const GateFunc* of(CheckID id) const { return at[static_cast<std::size_t>(id)]; }
  bool any(CheckPlace place) const;
};

// The table's conditions, as a run of p meets them. A link around the tool is the assembly's
// wrapper, which the kernel never sees.
bool holds(const CallCheck& e, const RunParams& p, const RunLinks& links, bool headless_budget);
// The approval's entries within one wait, and the entries for a call of a name without a tool.
ApprovalDecision Decide(const RunLinks& links, const base::Context& ctx, const tools::ToolSpec& spec,
                        const tools::ToolCall& call, bool* ended);
UnknownToolAnswer AnswerUnknown(const RunParams& p, const RunLinks& links, const base::Context& ctx,
                                const tools::ToolSpec& spec, const tools::ToolCall& call, bool* ended);

EventValue TurnValue(int turn);
UserContentBlock TextResultBlock(std::string id, std::string text, bool is_error);
UserContentBlock OneTextBlockResult(std::string id, std::string text, bool is_error);
Message ResultsMessage(std::vector<UserContentBlock> blocks);
inline bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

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

// One batch of tool calls: the reply's calls, the results so far and what ends the batch.
struct Batch {
  explicit Batch(const std::vector<ContentBlock*>& b) : blocks(b) {}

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

  const std::vector<ContentBlock*>& blocks;  // the conversation's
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
// The call's id and input are the conversation's own, lent to the call while it is dispatched
// rather than copied (either may be megabytes): the block has them back once the call has its
// answer, or before the conversation is stored, copied or handed over.
struct DecodedCall {
  const ContentBlock& block;  // its id and input are the call's while lent
  bool malformed = false;
  tools::ToolCall call;
  tools::ToolPtr tool;
  tools::ToolSpec spec;  // an unknown name gets an open schema of unknown side effect
  ContentBlock* lender = nullptr;
  bool input_lent = false;

  void GiveBack() {
    if (lender == nullptr) return;
    lender->ID = std::move(call.ID);
    if (input_lent) lender->Input = std::move(call.Input);
    lender = nullptr;
  }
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

EventValue ToolValue(const tools::ToolCall& call, std::vector<EventMember> extra);

// One run of the turn cycle: plain, headless (hl set) or history-backed (hr set, emitting
// through the hold of its terminal events).
class Run {
 public:
  Run(const base::Context& ctx, RunParams& p, headless* hl, historyRun* hr = nullptr,
      HistoryEventHold* hold = nullptr);
  ~Run() {
    if (unbind_wall_clock_) unbind_wall_clock_();
  }

  RunResult Execute();

 private:
  // The turn ended early; a set end also ends the run.
  struct TurnOver {
    std::optional<RunResult> end;
  };

  // The model's turn (run_model_turn.cc): what comes before the model call, the call, the
  // reply taken into the conversation.
  std::optional<RunResult> StartHooks();
  std::optional<RunResult> BeginTurn(int turn);
  std::optional<RunResult> RoomForStep();
  void MaybeCompact();
  base::Result<AssistantMessage> CallModel(const std::vector<provider::ToolSchema>& schemas, bool& via_local_retry);
  RunResult ModelFailure(const base::Error& err, bool via_local_retry);
  void Relay(const StreamEvent& e);
  void UsageStep(const AssistantMessage& reply);
  std::optional<TurnOver> TakeReply(AssistantMessage& reply, std::vector<ContentBlock*>& tool_blocks, int turn);
  std::optional<TurnOver> OutputLimit(AssistantMessage& reply, int turn);
  std::optional<RunResult> AppendReply(AssistantMessage reply, int turn);
  std::optional<RunResult> SaveStep(int turn, bool turn_end_first);

  // The headless policy's budgets and its finalizer (run_budgets.cc).
  std::optional<TurnOver> HeadlessReply(AssistantMessage& reply, std::vector<ContentBlock*>& tool_blocks,
                                        int turn);
  bool HeadlessError(const base::Error& err, int turn, std::optional<RunResult>& end);
  RunResult FinishFinalizer(const AssistantMessage& reply, int turn);

  // Dispatch (run_dispatch.cc). The tool call's gates, in the order a call meets them: the
  // table's kernel entries and the approval's wait. A gate that refuses has emitted its own
  // events; the order decides which refusal a call gets.
  std::optional<RunResult> Dispatch(const std::vector<ContentBlock*>& blocks, int turn);
  friend struct Steps;
  // A gate runs only for the calls its entry's `calls` column names: the step itself does not
  // choose them, so the column and the step cannot disagree.
  struct NamedGate {
    Gate fn = nullptr;
    CheckCalls calls = CheckCalls::kEvery;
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

  std::optional<RunResult> CheckStoredConversation(int turn);
  DecodedCall Decode(ContentBlock& b) const;
  // The call being dispatched gives its block back its id and input.
  void ReturnLent() {
    if (lent_ == nullptr) return;
    lent_->GiveBack();
    lent_ = nullptr;
  }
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
  // The hooks of a phase; a block refuses the call.
  Verdict AskHooks(Batch& batch, const DecodedCall& c, std::string_view phase);
  // Emits the refusal's event; returns the refused call's result text.
  std::string Blocked(Batch& batch, const tools::ToolCall& call, std::string source, std::string reason,
                      EventValue source_value, EventValue reason_value);
  Verdict EndRun(Batch& batch, RunResult end) {
    batch.run_end = std::move(end);
    return {.kind = Verdict::Kind::kEnd};
  }
  bool ReadOnly(std::string_view name) const { return headlessReadOnly(exposure_.AllTools(), name); }

  // The tool's run and the batch's results (run_results.cc).
  Verdict RunCall(Batch& batch, const DecodedCall& c, std::size_t i, int turn);
  Invoked Invoke(const DecodedCall& c);
  Invoked InvokeUnknown(const base::Context& ctx, const DecodedCall& c);
  RunResult CancelledInTool(Batch& batch, const DecodedCall& c, std::size_t i, tools::ToolResult result, int turn);
  bool EndsAfter(Batch& batch, std::size_t i);
  std::optional<RunResult> FinishBatch(Batch& batch, int turn);
  void FillFrom(Batch& batch, std::size_t from, std::string_view text) const;
  void AppendResults(Batch& batch);
  void FitResults(const Batch& batch, Message& results);
  static std::size_t StoredSize(const Message& m);

  // The run's endings (run_ending.cc).
  RunOutcome Outcome(std::string_view reason);
  EventValue EndValue(std::string_view reason, bool waiting) const;
  EventValue DoneValue(std::string_view reason, bool waiting) const;
  RunResult CommonEnd(std::string_view reason);
  RunResult AbortEnd();
  RunResult DrainEnd(bool waiting);
  void EmitFailure(const std::string& text);
  RunResult FailEnd(std::string text);
  RunResult HistoryFailure(const base::Error& err);
  RunResult CompletedEnd(int turn);
  RunResult BlockedStart(std::string text);
  // What continues a run whose reply has no calls (run_ending.cc).
  std::optional<RunResult> EndOfReply(int turn);
  std::optional<TurnOver> FollowUps(int turn);
  std::optional<TurnOver> ContinueWithSteers(const std::vector<SteerInput>& steers, int turn);
  std::optional<TurnOver> StopHookContinuation(int turn);
  base::Status ApplySteers(const std::vector<SteerInput>& steers);

  bool Drained() const { return p_.Drain && p_.Drain->IsClosed(); }
  int MaxTurns() const { return p_.MaxTurns <= 0 ? kDefaultMaxTurns : p_.MaxTurns; }
  HookEventInput HookInput(std::string_view phase) const {
    HookEventInput in;
    in.Phase = std::string(phase);
    in.SessionID = session_id_;
    in.Model = p_.Provider.Model;
    return in;
  }
  // The run's own messages are appended_ and then the last tail_ of the conversation: while
  // only appends change the conversation, a message is held there alone, not copied beside a
  // long reply. A run whose history may rewrite the conversation keeps its own copies.
  void Append(Message m) {
    if (p_.RoomForStep) own_stored_ += StoredSize(m);
    if (!hr_) {
      msgs_.push_back(std::move(m));
      ++tail_;
      return;
    }
    msgs_.push_back(m);
    appended_.push_back(std::move(m));
  }
  // The run's own messages copied out of the conversation, before it is changed otherwise.
  void OwnTail() {
    ReturnLent();
    if (tail_ == 0) return;
    appended_.insert(appended_.end(), msgs_.end() - static_cast<std::ptrdiff_t>(tail_), msgs_.end());
    tail_ = 0;
  }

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
  std::size_t tail_ = 0;
  std::size_t own_stored_ = 0;  // the run's own messages as their log stores them, when it is bounded
  DecodedCall* lent_ = nullptr;  // the call whose id and input are lent out of the conversation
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

}  // namespace molvek::kernel::loop
