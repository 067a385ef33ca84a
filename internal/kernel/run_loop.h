// The run kernel's entry: RunLoop drives one assembled run to its end. It samples the model,
// relays the stream as run events, runs the reply's tool calls one at a time under hooks,
// approvals and budgets, lets follow-ups, steering and the Stop hook continue the run, and
// returns the outcome.
//
//   RunParams p;
//   p.Provider.Model = "claude-sonnet";
//   p.Streamer = driver;
//   p.Messages = {provider::NewUserTextMessage("hi")};
//   p.Emit = [](std::string_view event, const EventValue& v) { ... };
//   RunResult r = RunLoop(ctx, std::move(p));
//   r.Outcome->EndReason    // "completed"; r.Err is set only with "error"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/kernel/call_checks.h"
#include "internal/kernel/event.h"
#include "internal/kernel/headless.h"
#include "internal/kernel/hooks.h"
#include "internal/provider/config.h"
#include "internal/provider/messages.h"
#include "internal/provider/retry.h"
#include "internal/provider/stream.h"
#include "internal/tools/tool.h"

namespace molvek::kernel {

inline constexpr std::string_view kEndCompleted = "completed";
inline constexpr std::string_view kEndMaxTurns = "max_turns";
inline constexpr std::string_view kEndError = "error";
inline constexpr std::string_view kEndAborted = "aborted";
inline constexpr std::string_view kEndDrained = "drained_for_restart";
inline constexpr std::string_view kEndBudget = "budget";
inline constexpr std::string_view kEndFallback = "fallback";

// MaxTurns of zero or less.
inline constexpr int kDefaultMaxTurns = 128;

struct ApprovalDecision {
  bool Allowed = false;
  std::string Reason;
  std::string Source;
};
using ApproveFunc = std::function<base::Result<ApprovalDecision>(const base::Context& ctx, const tools::ToolSpec& spec,
                                                                 const tools::ToolCall& call)>;

struct UnknownToolAnswer {
  tools::ToolResult Result;
  bool Handled = false;
  std::optional<base::Error> Err;
};
using UnknownToolFunc = std::function<UnknownToolAnswer(const base::Context& ctx, const tools::ToolCall& call)>;

// A check the run's assembly adds to the tool call's gate chain. It sees the tool's ToolSpec
// and the decoded call the tool will execute, and lets the call on, refuses it, or ends the run.
// A refusal is one result and its source wherever the check sits: at the approval its text is
// the denial's reason, for an unknown call the result answers the call.
struct GateAnswer {
  enum class Kind { kContinue, kRefuse, kEnd };
  Kind What = Kind::kContinue;
  tools::ToolResult Result;
  std::string Source;

  static GateAnswer Continue() { return {}; }
  static GateAnswer Refuse(std::string reason, std::string source) {
    return {.What = Kind::kRefuse, .Result = tools::ErrorResult(std::move(reason)), .Source = std::move(source)};
  }
  static GateAnswer RefuseWith(tools::ToolResult result, std::string source = {}) {
    return {.What = Kind::kRefuse, .Result = std::move(result), .Source = std::move(source)};
  }
  // The refusal's text, as a denial's reason.
  std::string Reason() const { return tools::AsText(Result); }
};
using GateFunc = std::function<GateAnswer(const base::Context& ctx, const tools::ToolSpec& spec,
                                          const tools::ToolCall& call)>;

// A check of the run's own at its linked entry of the table of a call's checks (kCallChecks),
// which says where it runs. At the approval: inside the approval's wait, in the table's order
// (a refusal is blocked like a denial). For a call of a name without a tool: when the call is
// executed, before the unknown-tool handler (a refusal's result answers the call). A check at
// an entry that takes no check, or twice at one, lets no call of the run through.
struct RunGate {
  CheckID Row = CheckID::kCount;
  GateFunc Check;
};

struct FollowUpBatch {
  std::vector<provider::Message> Messages;
  bool Waiting = false;  // more are still expected
  std::optional<base::Error> Err;
};

class FollowUpProvider {
 public:
  virtual ~FollowUpProvider() = default;
  // The follow-ups that have arrived (removed from the provider).
  virtual FollowUpBatch Collect() = 0;
  virtual void SetWaiting(bool waiting) = 0;
  // Returns when a follow-up arrives or `done` closes.
  virtual void Wait(const base::Signal& done) = 0;
};

struct SteerInput {
  std::string SteerID;
  std::string Prompt;
};

class SteerSource {
 public:
  virtual ~SteerSource() = default;
  // The waiting prompts, removed; the first form also stops admitting new ones.
  virtual std::vector<SteerInput> CloseAndDrainSteers() = 0;
  virtual std::vector<SteerInput> DrainSteers() = 0;
  virtual void ReopenSteerAdmission() = 0;
  virtual void SetSteerTurn(std::uint32_t turn) = 0;
  // Closes when a prompt arrives.
  virtual base::Signal SteerWake() = 0;
};

class History {
 public:
  virtual ~History() = default;
  virtual base::Status Compact(const base::Context& ctx, std::string_view summary, int compacted_count) = 0;
  virtual base::Status Flush(const base::Context& ctx, const std::vector<provider::Message>& messages) = 0;
  virtual std::vector<std::string> IDs() = 0;
  virtual base::Result<std::vector<provider::Message>> Project(const base::Context& ctx,
                                                               const std::vector<provider::Message>& messages) = 0;
  virtual base::Status Validate(const base::Context& ctx) = 0;
};

// A History that may only keep step checkpoints of a plain run.
class StepCheckpointHistory : public History {
 public:
  virtual bool IsStepCheckpointOnly() = 0;
  virtual void SetTurn(int turn) = 0;
};

class HistoryContext {
 public:
  virtual ~HistoryContext() = default;
  virtual void AfterCompaction(int compacted, int kept, int before) = 0;
  virtual base::Result<std::vector<provider::Message>> PrepareRequest(const base::Context& ctx,
                                                                      const std::vector<provider::Message>& messages,
                                                                      int turn, const std::vector<std::string>& ids) = 0;
  virtual std::vector<provider::Message> ProjectHistory(const std::vector<provider::Message>& messages) = 0;
  virtual base::Result<bool> Refresh(const base::Context& ctx, int turn) = 0;
};

// The summary carried from earlier compactions.
struct CompactionData {
  std::string Summary;
  int CoveredCount = 0;
};

struct CompactionResult {
  std::string Reason;
  int CompactedCount = 0;
  std::vector<provider::Message> Recent;
  std::string Summary;  // untrimmed
};

// The context window of the run's model and the share of it kept free for the reply.
struct ContextBudget {
  std::uint32_t ContextWindow = 0;
  std::uint32_t ReserveTokens = 0;
};

// The compaction of the conversation, with its own settings (threshold check and summary).
class Compactor {
 public:
  virtual ~Compactor() = default;
  // What a history-backed run's requests must fit (window minus reserve); a zero window sets
  // no limit.
  virtual ContextBudget Budget() const { return {}; }
  virtual bool ShouldCompact(const std::vector<provider::Message>& messages,
                             const std::optional<provider::TokenUsage>& latest_usage) = 0;
  virtual base::Result<CompactionResult> Compact(const base::Context& ctx, const std::vector<provider::Message>& messages,
                                                 std::string_view system_prompt, std::string_view reason,
                                                 const std::optional<CompactionData>& data) = 0;
};

struct RunCompaction {
  std::shared_ptr<kernel::Compactor> Compactor;  // no compaction when null
  std::optional<CompactionData> Data;
  std::string RecoveryHint;
};

using ProjectMessagesFunc = std::function<base::Result<std::vector<provider::Message>>(
    const base::Context& ctx, const std::vector<provider::Message>& messages)>;

struct RunParams {
  std::string SessionID;
  std::string RequestID;
  std::string SystemPrompt;
  std::vector<provider::Message> Messages;
  provider::Config Provider;
  std::shared_ptr<provider::Streamer> Streamer;  // a default Driver when null
  std::vector<tools::ToolPtr> Tools;
  UnknownToolFunc UnknownTool;
  // Checks of the run's own, each at its entry of the table.
  std::vector<RunGate> Gates;
  std::vector<HookSpec> Hooks;
  int MaxTurns = 0;
  EmitFunc Emit;
  std::shared_ptr<FollowUpProvider> FollowUp;
  std::optional<RunCompaction> Compaction;
  ProjectMessagesFunc ProjectMessages;
  std::function<void(int compacted, int kept, int before)> AfterCompaction;
  std::function<void(base::CancelFunc)> BindCancel;
  std::function<void()> Cleanup;
  bool HostedSemantics = false;
  bool Headless = false;
  std::shared_ptr<kernel::History> History;
  std::shared_ptr<kernel::HistoryContext> HistoryContext;
  std::uint32_t ModelMaxOutputTokens = 0;
  std::optional<HeadlessOptions> HeadlessLoop;
  std::optional<base::Signal> Drain;
  std::shared_ptr<SteerSource> Steer;
  std::function<void(bool)> OnApprovalWait;
  std::optional<provider::RetryPolicy> Retry;
  // Where the run's turn is kept in a bounded log: asked before each model call once the run
  // has messages of its own, and before a step's results join the turn, with the size (as
  // stored) and count of the run's messages the log does not hold yet, so that the model is not
  // paid for a step the log could not keep. Before a model call an error ends the run with its
  // text; before results join, the largest are refused by name until they fit.
  std::function<base::Status(std::size_t run_bytes, std::size_t run_messages)> RoomForStep;
  // The caller reads the outcome's RunTail: where the run's messages are the conversation's
  // last ones, they are left there rather than copied beside a long reply.
  bool RunTailInConversation = false;
};

struct RunOutcome {
  std::string SessionID;
  kernel::EndReason EndReason;
  std::vector<provider::Message> Messages;
  std::vector<provider::Message> RunMessages;
  // With RunParams::RunTailInConversation: when not zero, RunMessages is empty and the run's
  // messages are the last RunTail of Messages.
  std::size_t RunTail = 0;
  std::string LastAssistantText;
  int Turns = 0;
  provider::TokenUsage Usage;
  std::string ErrorMessage;
  bool WaitingApproval = false;
  std::optional<RunReceipt> Receipt;  // never serialised
};

// The outcome is present on every ending; the error only with end reason "error".
struct RunResult {
  std::optional<RunOutcome> Outcome;
  std::optional<base::Error> Err;
};

RunResult RunLoop(const base::Context& ctx, RunParams params);

// What the chain's approval decides about a call: the run's own checks at the approval, each
// at its entry in the table's order; allowed when none refuses. `ended` is set when a check
// ended the run.
base::Result<ApprovalDecision> DecideApproval(const RunParams& p, const base::Context& ctx, const tools::ToolSpec& spec,
                                              const tools::ToolCall& call, bool* ended = nullptr);

// What answers a call of a name without a tool: the run's own checks for such calls, each at
// its entry in the table's order (the first refusal's result is the answer), then UnknownTool; not handled when none
// took it. `ended` is set when a check ended the run.
UnknownToolAnswer AnswerUnknownCall(const RunParams& p, const base::Context& ctx, const tools::ToolSpec& spec,
                                    const tools::ToolCall& call, bool* ended = nullptr);

}  // namespace molvek::kernel

template <>
struct molvek::base::JsonFields<molvek::kernel::RunOutcome> {
  using T = molvek::kernel::RunOutcome;
  static constexpr std::string_view kName = "RunOutcome";
  static constexpr auto kFields = std::make_tuple(
      JsonField("session_id", &T::SessionID), JsonField("end_reason", &T::EndReason),
      JsonField("messages", &T::Messages), JsonField("run_messages", &T::RunMessages),
      JsonField("last_assistant_text", &T::LastAssistantText, kOmitEmpty), JsonField("turns", &T::Turns),
      JsonField("usage", &T::Usage), JsonField("error", &T::ErrorMessage, kOmitEmpty),
      JsonField("waiting_approval", &T::WaitingApproval, kOmitEmpty));
};
