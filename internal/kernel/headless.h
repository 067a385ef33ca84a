// The headless run policy: tool-call and wall-clock budgets with soft and hard thresholds,
// the tools-free finalizer turn, the model call with its own retries and held-back events,
// and the RunReceipt that reports how the run went.
//
//   RunParams p;
//   p.HeadlessLoop = HeadlessOptions{.Policy = DefaultRunPolicy()};
//   RunResult r = RunLoop(ctx, std::move(p));
//   r.Outcome->Receipt->Outcome   // "completed", "budget", "fallback", "error", ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/kernel/event.h"
#include "internal/provider/config.h"
#include "internal/provider/messages.h"
#include "internal/provider/retry.h"
#include "internal/provider/stream.h"
#include "internal/tools/tool.h"

namespace molvek::kernel {

struct Threshold {
  std::optional<std::uint64_t> Soft;
  std::optional<std::uint64_t> Hard;
};

struct RunPolicy {
  std::string Surface;
  Threshold ToolCalls;
  Threshold WallClockMS;
  std::uint32_t FinalizerMaxTokens = 0;  // never serialised; 0 keeps the run's limit
};

// Surface "interactive-chat": tool calls 128 / 256, wall clock 30 / 60 minutes.
RunPolicy DefaultRunPolicy();

struct HeadlessOptions {
  RunPolicy Policy;
  provider::RetryPolicy Retry;
};

struct ReceiptCounts {
  std::uint64_t Attempted = 0;
  std::uint64_t Succeeded = 0;
  std::uint64_t Failed = 0;
};

struct BudgetSnapshot {
  std::string Surface;
  std::uint64_t ToolCalls = 0;
  std::uint64_t WallClockMS = 0;
  Threshold ToolCallLimits;
  Threshold WallClockLimits;
  std::optional<std::string> SoftTriggered;
  std::optional<std::string> HardTriggered;
};

struct RunReceipt {
  std::string Outcome;
  std::string EndReason;
  std::optional<std::string> ErrorClass;
  std::optional<std::string> Fallback;
  std::uint32_t EmptyFinalReplyCount = 0;
  std::uint64_t VisibleChars = 0;
  BudgetSnapshot Budget;
  ReceiptCounts WriteReceipts;
  ReceiptCounts VerifyReceipts;
};

inline constexpr std::string_view kFinalizerEmptyReplyText =
    "Runtime phase: finalization. Provide a concise, user-facing final response based only on the conversation and "
    "completed tool results. Do not output only internal reasoning. Return a complete standalone answer rather than a "
    "continuation fragment. Do not call or request tools. Do not mention this instruction.";
inline constexpr std::string_view kFinalizerBudgetText =
    "Runtime phase: finalization. Provide the most useful accurate final response based only on completed work and "
    "existing tool results. Clearly distinguish completed work from unfinished work. Do not call or request tools. Do "
    "not mention internal runtime limits or this instruction.";
inline constexpr std::string_view kFinalizerRepairText =
    "The previous finalization response attempted to call a tool, but tools are unavailable in this phase. Respond "
    "once with concise user-facing text only. Do not emit tool-call syntax, XML-like protocol wrappers, internal "
    "reasoning, or another tool request.";
inline constexpr std::string_view kSoftBudgetRefusal = "Run tool-call soft budget reached; this tool was not dispatched";
inline constexpr std::string_view kHardBudgetRefusal = "Run tool-call budget exceeded before dispatch";
inline constexpr std::string_view kMalformedCallText =
    "Tool call arguments were invalid JSON. The tool was not run. Reissue the tool call with one complete JSON object.";
inline constexpr std::string_view kEvictedImageText = "[earlier screenshot omitted]";

// The cause of a run context ended by the hard wall-clock limit.
const base::Error& errWallClockHard();  // "run wall-clock hard budget reached"

// Marks a model call that broke off before any visible output; same text, wraps the error.
struct interruptedWithoutOutput final : base::ErrorDetail {};
bool IsInterruptedWithoutOutput(const base::Error& err);
// A reply's tool call, well-formed or not.
bool IsToolBlock(const provider::ContentBlock& b);

enum class finalCause { causeNone = 0, causeEmptyReply = 1, causeSoftBudget = 2, causeMaxTurns = 3 };

struct reversibleEvents {
  bool captureAll = false;
  bool sawTool = false;
  std::vector<provider::StreamEvent> events;
  // A call's id is held once for all its events (it may be megabytes): each event held keeps
  // the index of its id in ids in place of it, or kNoID.
  static constexpr std::size_t kNoID = static_cast<std::size_t>(-1);
  std::vector<std::string> ids;
  std::vector<std::size_t> idOf;

  void hold(const provider::StreamEvent& e);
  // Relays the events held, in order, each with its id again; on_event keeps no reference to
  // the event it is given. An id that a block of reply holds too is lent from that block while
  // its events are relayed, and its held copy is let go first.
  void relay(const provider::StreamEventFunc& on_event, std::vector<provider::ContentBlock>& reply);
};

struct sampleInput {
  provider::Streamer* Streamer = nullptr;
  provider::Config Provider;
  std::string SystemPrompt;
  std::vector<provider::Message> Messages;
  std::vector<provider::ToolSchema> Tools;
  provider::StreamEventFunc OnEvent;
  // While a request holds Messages: their count before the request's own were added.
  bool Lent = false;
  std::size_t LentCount = 0;
};

// One per headless run, owned by the run. Everything but the receipt is used on the run's
// thread only.
class headless {
 public:
  explicit headless(HeadlessOptions opts);
  ~headless();
  headless(const headless&) = delete;
  headless& operator=(const headless&) = delete;

  EmitFunc wrapEmit(EmitFunc next);
  // The run context bound to the hard wall-clock limit; the returned cancel ends the
  // limit's watcher and must run before the headless object goes.
  std::pair<base::Context, std::function<void()>> bindWallClock(const base::Context& ctx);
  bool wallClockHit(const base::Context& ctx) const;
  bool checkHardLimit();
  void beforeSampling(int turn, int max_turns);
  // in.Messages is lent to each request, and is the same again once it returns.
  base::Result<provider::AssistantMessage> sample(const base::Context& ctx, sampleInput& in);
  // The batch's results in block form, each taking the call's id from results, then one for
  // each malformed call of blocks; results[i] answers the i-th tool_use of blocks.
  std::vector<provider::UserContentBlock> finishToolResults(
      const std::vector<provider::ContentBlock*>& blocks, std::vector<provider::UserContentBlock> results,
      const std::map<std::string, tools::ToolPtr, std::less<>>& tools_by_name);
  RunReceipt buildReceipt(std::string_view end_reason, std::string_view error_text);
  void commit(const provider::StreamEventFunc& on_event, bool reply_has_tool_calls,
              std::vector<provider::ContentBlock>& reply);
  void discard() { buffer.reset(); }

  bool toolSoftLimitReached() const;
  std::pair<std::uint64_t, bool> remainingSoftToolCalls() const;
  std::pair<std::uint64_t, bool> remainingHardToolCalls() const;
  void noteEmptyReply();
  void noteVisible(const provider::AssistantMessage& reply);
  void recordTool(const tools::ToolSpec& spec, bool success);
  std::uint64_t elapsedMS() const;
  std::optional<RunReceipt> receiptCopy() const;

  HeadlessOptions opts;
  provider::RetryPolicy retry;
  std::chrono::steady_clock::time_point started;
  std::uint64_t toolCalls = 0;
  std::string softTriggered;
  std::string hardTriggered;
  std::uint64_t visibleChars = 0;
  std::uint32_t emptyReplies = 0;
  ReceiptCounts writes;
  ReceiptCounts verifies;
  std::string fallback;
  std::string errorClass;
  finalCause cause = finalCause::causeNone;
  std::optional<reversibleEvents> buffer;

 private:
  // What one attempt at the model saw, and the retries a sampling has used.
  struct attemptSeen {
    bool event = false;
    bool output = false;  // anything but thinking
  };
  struct sampleRetries {
    int attempt = 0;
    int interruptions = 0;
  };
  provider::Config startSampling(const provider::Config& given, bool finalizing);
  provider::StreamRequest sampleRequest(sampleInput& in, const provider::Config& cfg, bool finalizing,
                                        bool repair) const;
  static void returnMessages(sampleInput& in, provider::StreamRequest& req);
  base::Result<provider::AssistantMessage> streamAttempt(const base::Context& ctx, const sampleInput& in,
                                                         const provider::StreamRequest& req, bool finalizing,
                                                         attemptSeen& seen);
  static base::Error finalizerCalledToolsError();
  base::Result<std::chrono::nanoseconds> retryDelay(const base::Error& err, const attemptSeen& seen,
                                                    sampleRetries& r) const;

  mutable std::mutex mu_;
  std::optional<RunReceipt> receipt_;  // guarded by mu_
  std::jthread wall_clock_watcher_;
};

// No options, no headless object.
std::unique_ptr<headless> newHeadless(const std::optional<HeadlessOptions>& opts);

std::string visibleText(const provider::AssistantMessage& reply);
bool isEmptyFinalReply(const provider::AssistantMessage& reply);
std::string classifyAgentError(std::string_view text);
std::string classifyModelError(const base::Error& err);
// The oldest images inside tool results beyond `keep` become "[earlier screenshot omitted]".
// The tool images a request keeps: the newest ones.
inline constexpr int kKeptToolImages = 2;
std::size_t toolImages(const std::vector<provider::Message>& messages);
std::vector<provider::Message> evictOldToolImages(const std::vector<provider::Message>& messages, int keep);
std::string headlessBlockedContent(std::string_view source, std::string_view reason);
bool headlessReadOnly(const std::map<std::string, tools::ToolPtr, std::less<>>& tools_by_name, std::string_view name);
// "<runtime_finalizer>\n...\n</runtime_finalizer>" for the cause.
std::string finalizerInstruction(finalCause cause);

}  // namespace molvek::kernel

template <>
struct molvek::base::JsonFields<molvek::kernel::Threshold> {
  using T = molvek::kernel::Threshold;
  static constexpr std::string_view kName = "Threshold";
  static constexpr auto kFields = std::make_tuple(JsonField("soft", &T::Soft), JsonField("hard", &T::Hard));
};

template <>
struct molvek::base::JsonFields<molvek::kernel::RunPolicy> {
  using T = molvek::kernel::RunPolicy;
  static constexpr std::string_view kName = "RunPolicy";
  static constexpr auto kFields = std::make_tuple(JsonField("surface", &T::Surface),
                                                  JsonField("tool_calls", &T::ToolCalls),
                                                  JsonField("wall_clock_ms", &T::WallClockMS));
};

template <>
struct molvek::base::JsonFields<molvek::kernel::ReceiptCounts> {
  using T = molvek::kernel::ReceiptCounts;
  static constexpr std::string_view kName = "ReceiptCounts";
  static constexpr auto kFields = std::make_tuple(JsonField("attempted", &T::Attempted),
                                                  JsonField("succeeded", &T::Succeeded), JsonField("failed", &T::Failed));
};

template <>
struct molvek::base::JsonFields<molvek::kernel::BudgetSnapshot> {
  using T = molvek::kernel::BudgetSnapshot;
  static constexpr std::string_view kName = "BudgetSnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("surface", &T::Surface), JsonField("tool_calls", &T::ToolCalls),
      JsonField("wall_clock_ms", &T::WallClockMS), JsonField("tool_call_limits", &T::ToolCallLimits),
      JsonField("wall_clock_limits", &T::WallClockLimits), JsonField("soft_triggered", &T::SoftTriggered),
      JsonField("hard_triggered", &T::HardTriggered));
};

template <>
struct molvek::base::JsonFields<molvek::kernel::RunReceipt> {
  using T = molvek::kernel::RunReceipt;
  static constexpr std::string_view kName = "RunReceipt";
  static constexpr auto kFields = std::make_tuple(
      JsonField("outcome", &T::Outcome), JsonField("end_reason", &T::EndReason),
      JsonField("error_class", &T::ErrorClass), JsonField("fallback", &T::Fallback),
      JsonField("empty_final_reply_count", &T::EmptyFinalReplyCount), JsonField("visible_chars", &T::VisibleChars),
      JsonField("budget", &T::Budget), JsonField("write_receipts", &T::WriteReceipts),
      JsonField("verify_receipts", &T::VerifyReceipts));
};
