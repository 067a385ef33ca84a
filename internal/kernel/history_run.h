// The history-backed run: the turn loop's working list is persisted through a History at
// fixed points of each turn, every request is built from the history's projection (with the
// compaction summary in front, normalised, ids aligned), the conversation is compacted on
// the threshold or on a provider overflow, a reply cut off by the output limit is continued
// and stitched back together, and the terminal events wait for the final flush.
//
// RunLoop runs its ordinary turn loop with a historyRun attached; the loop calls, per turn:
//   hr.beforeTurn(ctx, msgs, system, emit)            at the turn start
//   hr.sample(ctx, msgs, system, tools, cfg, streamer, on_event, emit)   instead of the model call
//   reply.StopReason == "max_tokens" ? hr.planOutputLimit(msgs, reply)
//                                    : (hr.continuing() ? hr.foldContinuation(msgs, reply) : void())
//   hr.afterAssistant(ctx, msgs, reply.Usage)           after appending the reply
//   hr.history().Validate(ctx) before a reply's tools run, hr.flush(ctx, msgs) after them
// and around the whole loop:
//   HistoryEventHold hold(params.Emit);      the loop emits through hold.Emit()
//   RunResult r = FinishHistoryRun(ctx, hr, hold, loop_result);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kernel/event.h"
#include "internal/kernel/hooks.h"
#include "internal/kernel/run_loop.h"
#include "internal/provider/config.h"
#include "internal/provider/messages.h"
#include "internal/provider/stream.h"

namespace molvek::kernel {

inline constexpr std::string_view kOverflowMessage =
    "CONTEXT_INPUT_TOO_LARGE: full request exceeds the model input budget";
inline constexpr int maxTokensContinuationAttempts = 3;

inline constexpr std::string_view kToolContinuationTag = "runtime_tool_continuation";
inline constexpr std::string_view kToolContinuationText =
    "The previous tool call was cut off because it hit the output token limit. That incomplete tool call was "
    "discarded and must not be resumed, replayed, or repaired. Re-issue the work as smaller tool calls: split large "
    "content across several calls, or write files incrementally. Do not apologize or recap the whole task.";
inline constexpr std::string_view kPlainContinuationTag = "runtime_continuation";
inline constexpr std::string_view kPlainContinuationText =
    "Output token limit hit. Resume directly \u2014 no apology, no recap of what you were doing. Pick up mid-thought "
    "if that is where the cut happened.";

// The request exceeded the model input budget before it was sent.
struct OverflowErrorDetail : base::ErrorDetail {};
// The compaction algorithm failed; the error's cause is its error.
struct CompactionFailureDetail : base::ErrorDetail {};

base::Error overflowError();
base::Error compactionFailure(const base::Error& cause);
// An overflowError along the wrap chain, else a provider text that reads as an overflow.
bool isOverflow(const std::optional<base::Error>& err);

enum class outputLimitStep { outputLimitContinue = 0, outputLimitExecuteTools = 1, outputLimitFail = 2 };

// "Provider returned an incomplete response (finish_reason=max_tokens; max_attempts=3)".
base::Error incompleteOutputError();

// The request budget: window - reserve when the reserve is below the window, else 0; none
// when the run has no context window at all (then no request is refused locally).
std::optional<std::uint64_t> budgetLimit(std::uint32_t context_window, std::uint32_t reserve_tokens);

std::string runtimeInstruction(std::string_view tag, std::string_view text);
// The summary wrapper (and recovery hint) in front of messages; unchanged when the summary is
// blank.
std::vector<provider::Message> prependSummary(const std::vector<provider::Message>& messages,
                                              const std::optional<CompactionData>& data, std::string_view hint);
// Exactly n ids from the front of ids, padded with empty ones.
std::vector<std::string> alignedIDs(const std::vector<std::string>& ids, std::size_t n);
// Sum of the JSON sizes of the messages; the largest int64 when one cannot be written.
std::int64_t estimateRequestBytes(const std::vector<provider::Message>& messages);
bool textHasTruncatedToolCall(std::string_view text);
bool hasIncompleteToolProtocol(const provider::AssistantMessage& reply);
void stripIncompleteOutput(provider::AssistantMessage& reply);

struct heldEvent {
  std::string Name;
  EventValue Data;
};

// Terminal events reporting `message` in place of the run's own ending.
std::vector<heldEvent> rewriteTerminalEvents(const std::vector<heldEvent>& held, std::string_view session_id,
                                             std::string_view message);

// Passes events to the sink until "agent_end", then holds that one and every later one
// until Release. Emit may be called from any thread.
class HistoryEventHold {
 public:
  explicit HistoryEventHold(EmitFunc sink);
  HistoryEventHold(const HistoryEventHold&) = delete;
  HistoryEventHold& operator=(const HistoryEventHold&) = delete;

  // The wrapped emit for the loop; valid while this object lives.
  EmitFunc Emit();
  const EmitFunc& Sink() const { return sink_; }
  // Takes the held events out.
  std::vector<heldEvent> TakeHeld();

 private:
  EmitFunc sink_;
  std::mutex mu_;
  bool holding_ = false;
  std::vector<heldEvent> held_;
};

class historyRun {
 public:
  // newHistoryRun: the History, HistoryContext, Compaction and ModelMaxOutputTokens of the
  // parameters, and the request budget of the run's compaction settings.
  historyRun(const RunParams& params, std::optional<std::uint64_t> request_budget);

  // Set by the loop at start.
  void start(std::vector<HookSpec> hooks, std::string session_id, std::string model);

  base::Status beforeTurn(const base::Context& ctx, std::vector<provider::Message>& messages,
                          std::string_view system_prompt, const EmitFunc& emit);
  base::Result<provider::AssistantMessage> sample(const base::Context& ctx, std::vector<provider::Message>& messages,
                                                  std::string_view system_prompt,
                                                  const std::vector<provider::ToolSchema>& tools,
                                                  const provider::Config& provider_cfg, provider::Streamer& streamer,
                                                  const provider::StreamEventFunc& on_event, const EmitFunc& emit);
  base::Status flush(const base::Context& ctx, const std::vector<provider::Message>& messages);
  // After the loop appended an assistant message: flush, then the threshold test.
  base::Status afterAssistant(const base::Context& ctx, const std::vector<provider::Message>& messages,
                              const std::optional<provider::TokenUsage>& usage);
  outputLimitStep planOutputLimit(std::vector<provider::Message>& messages, provider::AssistantMessage& reply);
  void foldContinuation(std::vector<provider::Message>& messages, provider::AssistantMessage& reply);
  std::optional<provider::AssistantMessage> retainedOutput(const std::vector<provider::Message>& messages) const;

  base::Result<std::vector<provider::Message>> requestMessages(const base::Context& ctx,
                                                               const std::vector<provider::Message>& messages);
  base::Result<CompactionResult> compact(const base::Context& ctx, std::vector<provider::Message>& messages,
                                         std::string_view system_prompt, std::string_view reason,
                                         const EmitFunc& emit);
  void applyCompaction(std::vector<provider::Message>& messages, const CompactionResult& result, const EmitFunc& emit);

  bool continuing() const { return continuing_; }
  int continuations() const { return continuations_; }
  bool discardPartial() const { return discardPartial_; }
  int anchor() const { return anchor_; }
  void setRetainedEmitted() { retainedEmitted_ = true; }
  bool retainedEmitted() const { return retainedEmitted_; }
  const RunCompaction& compaction() const { return cfg_; }
  History& history() { return *hist_; }

 private:
  struct attempt {
    base::Result<provider::AssistantMessage> reply;
    std::int64_t size = 0;
  };
  attempt runAttempt(const base::Context& ctx, const std::vector<provider::Message>& messages,
                     std::string_view system_prompt, const std::vector<provider::ToolSchema>& tools,
                     const provider::Config& provider_cfg, provider::Streamer& streamer,
                     const provider::StreamEventFunc& on_event);
  base::Result<std::vector<provider::Message>> projected(const base::Context& ctx,
                                                         const std::vector<provider::Message>& messages);
  void appendContinuationSegment(std::vector<provider::Message>& messages, const provider::AssistantMessage& reply);

  std::shared_ptr<History> hist_;
  std::shared_ptr<HistoryContext> ctxt_;
  RunCompaction cfg_;
  std::uint32_t maxOutput_ = 0;
  std::optional<std::uint64_t> budget_;
  std::vector<HookSpec> hooks_;
  std::string sessionID_;
  std::string model_;
  bool needsCompaction_ = false;
  int anchor_ = -1;
  int continuations_ = 0;
  bool continuing_ = false;
  bool discardPartial_ = false;
  bool retainedEmitted_ = false;
};

// The end of runLoopHistory: reports a pending segment, runs the final flush (rewriting the
// held terminal events when it fails) and releases the held events.
RunResult FinishHistoryRun(const base::Context& ctx, historyRun& run, HistoryEventHold& hold, RunResult loop_result);

}  // namespace molvek::kernel
