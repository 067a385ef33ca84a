/*
 * Carries one headless run through its budgets, its model calls and its final receipt. Before a
 * turn, beforeSampling settles whether the run must finalize, and the cause it sets makes sample
 * ask for a reply without tools. Sampling lends the conversation to a request, streams it, and
 * goes round again after a retryable failure or a finalizing reply that still calls tools. Events
 * held back on the way wait in buffer until commit relays or drops them. The counters and trigger
 * names gathered meanwhile become the receipt when wrapEmit sees agent_end, so they must be set
 * before that event.
 */
#include "internal/kernel/headless.h"

#include <algorithm>

#include "internal/base/clock.h"
#include "internal/base/scope_exit.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/logging/logger.h"
#include "internal/provider/request_error.h"
#include "internal/provider/text_util.h"

namespace molvek::kernel {

using provider::AssistantMessage;
using provider::ContentBlock;
using provider::Message;
using provider::StreamEvent;
using provider::UserContentBlock;

RunPolicy DefaultRunPolicy() {
  RunPolicy p;
  p.Surface = "interactive-chat";
  p.ToolCalls = {128, 256};
  p.WallClockMS = {1'800'000, 3'600'000};
  return p;
}

// One shared error: the watcher cancels with it and wallClockHit compares the context's cause with
// it.
const base::Error& errWallClockHard() {
  static const base::Error e("run wall-clock hard budget reached");
  return e;
}

bool IsInterruptedWithoutOutput(const base::Error& err) { return base::As<interruptedWithoutOutput>(err) != nullptr; }

namespace {

// A retry policy with all four fields at zero counts as not given. One nonzero field is enough to
// keep the whole policy, so BaseDelay alone with MaxRetries 0 means no retries.
bool AllZero(const provider::RetryPolicy& r) {
  return r.MaxRetries == 0 && r.StreamInterruptionRetries == 0 && r.BaseDelay.count() == 0 && r.MaxDelay.count() == 0;
}

bool IsToolEventKind(std::string_view k) {
  return k == provider::kEventToolUseStart || k == provider::kEventToolCallStart || k == provider::kEventToolInputDelta;
}

std::int64_t Millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

bool IsToolBlock(const ContentBlock& b) { return b.Type == "tool_use" || b.Type == "malformed_tool_use"; }

// The wall clock starts here, not at the first model call. A policy without a Surface is replaced
// whole, limits included.
headless::headless(HeadlessOptions o) : opts(std::move(o)) {
  retry = AllZero(opts.Retry) ? provider::DefaultRetryPolicy() : opts.Retry;
  started = base::SystemClock().SteadyNow();
  if (opts.Policy.Surface.empty()) opts.Policy = DefaultRunPolicy();
}

// The join waits for the watcher, which ends when the bound context is done or the hard deadline
// passes. Without the cancel from bindWallClock this could block until that deadline.
headless::~headless() {
  if (wall_clock_watcher_.joinable()) wall_clock_watcher_.join();
}

std::unique_ptr<headless> newHeadless(const std::optional<HeadlessOptions>& opts) {
  if (!opts) return nullptr;
  return std::make_unique<headless>(*opts);
}

// A negative difference reads as 0, since the cast to unsigned would turn it into a huge elapsed
// time and trip the limits.
std::uint64_t headless::elapsedMS() const {
  auto d = base::SystemClock().SteadyNow() - started;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(Millis(d));
}

// The returned function keeps a pointer to this object, so it must not be called once the object
// is gone. An empty next is replaced with one that does nothing.
EmitFunc headless::wrapEmit(EmitFunc next) {
  if (!next) next = [](std::string_view, const EventValue&) {};
  return [this, next = std::move(next)](std::string_view event, const EventValue& value) {
    if (event == "agent_end") {
      std::string error_text;
      if (const EventValue* e = value.Get("error"); e && e->AsString()) error_text = *e->AsString();
      std::string reason;
      if (const EventValue* r = value.Get("reason")) reason = r->Text();
      // The hard limit stops the run by cancelling its context, which looks like an abort.
      // hardTriggered tells the two apart, so it must be set before agent_end is emitted.
      if (reason == "aborted" && hardTriggered == "wall_clock") reason = "budget";
      RunReceipt receipt = buildReceipt(reason, error_text);
      {
        // The lock covers the store alone and is released before next is called, so a receiver may
        // call receiptCopy without deadlock.
        std::lock_guard lock(mu_);
        receipt_ = receipt;
      }
      next("run_outcome", EventValue::Of(std::move(receipt)));
      next(event, value);
      return;
    }
    // The receipt is added to done once an earlier agent_end has stored one. Before that, or when
    // the value has no members, the event passes unchanged.
    if (event == "done" && value.Members() != nullptr) {
      if (std::optional<RunReceipt> r = receiptCopy()) {
        next(event, value.With("run_outcome", EventValue::Of(std::move(*r))));
        return;
      }
    }
    next(event, value);
  };
}

std::optional<RunReceipt> headless::receiptCopy() const {
  std::lock_guard lock(mu_);
  return receipt_;
}

// Without a hard limit the context comes back as it is, with a cancel that does nothing. The
// deadline counts from started: with a limit of 3,600,000 ms, a bind 5 seconds after construction
// leaves 3,595 seconds. A second bind would first join the earlier watcher, which takes no notice
// of a stop request.
std::pair<base::Context, std::function<void()>> headless::bindWallClock(const base::Context& ctx) {
  if (!opts.Policy.WallClockMS.Hard) return {ctx, [] {}};
  auto [bound, cancel] = base::WithCancel(ctx);
  auto deadline = started + std::chrono::milliseconds(*opts.Policy.WallClockMS.Hard);
  // The limit's own watcher, so the run's context ends with the limit as its cause.
  wall_clock_watcher_ = std::jthread([bound = bound, cancel = cancel, deadline] {
    if (!bound.Done().WaitUntil(deadline)) cancel(errWallClockHard());
  });
  // Cancel comes before join: it makes bound done and so wakes the watcher. The other way round,
  // the join would wait for the deadline.
  return {bound, [this, cancel = cancel] {
            cancel();
            if (wall_clock_watcher_.joinable()) wall_clock_watcher_.join();
          }};
}

// A context cancelled for another reason, such as a user's abort, gives false; the cause decides,
// not the time elapsed.
bool headless::wallClockHit(const base::Context& ctx) const {
  if (!ctx.Cancelled()) return false;
  std::optional<base::Error> cause = ctx.Cause();
  return cause && base::Is(*cause, errWallClockHard());
}

// Reaching a limit is enough: with a hard limit of 256, the check is true once toolCalls is 256.
// Tool calls are tested first, so they are the ones named when both limits are reached.
bool headless::checkHardLimit() {
  const RunPolicy& p = opts.Policy;
  if (p.ToolCalls.Hard && toolCalls >= *p.ToolCalls.Hard) {
    hardTriggered = "tool_calls";
    return true;
  }
  if (p.WallClockMS.Hard && elapsedMS() >= *p.WallClockMS.Hard) {
    hardTriggered = "wall_clock";
    return true;
  }
  return false;
}

// Once a cause is set it stays, so later samplings finalize too. A softTriggered already filled in
// leads to finalizing just as the wall clock does, and a soft budget takes precedence over the
// turn limit. With max_turns 10, turn 10 still runs normally and turn 11 finalizes; 0 or less
// means no turn limit.
void headless::beforeSampling(int turn, int max_turns) {
  if (cause != finalCause::causeNone) return;
  const RunPolicy& p = opts.Policy;
  if (softTriggered.empty() && p.WallClockMS.Soft && elapsedMS() >= *p.WallClockMS.Soft) softTriggered = "wall_clock";
  if (!softTriggered.empty()) {
    cause = finalCause::causeSoftBudget;
  } else if (max_turns > 0 && turn > max_turns) {
    hardTriggered = "max_turns";
    cause = finalCause::causeMaxTurns;
  }
}

// Only an empty reply has its own wording; the other causes share the budget text.
std::string finalizerInstruction(finalCause cause) {
  std::string_view text = cause == finalCause::causeEmptyReply ? kFinalizerEmptyReplyText : kFinalizerBudgetText;
  return base::Sprintf("<runtime_finalizer>\n%s\n</runtime_finalizer>", text);
}

// A sampling streams the model until it gives a reply the run can take: a finalizing reply
// that still calls tools gets one repair request, and an attempt that failed before any
// event is retried within the retry policy. The conversation is lent to each request and
// comes back however it ends.
base::Result<AssistantMessage> headless::sample(const base::Context& ctx, sampleInput& in) {
  const bool finalizing = cause != finalCause::causeNone;
  const provider::Config cfg = startSampling(in.Provider, finalizing);
  // The retry counts and the repair flag live outside the loop, so they hold for the whole
  // sampling and a repair request does not renew the retries.
  sampleRetries retries;
  bool repair = false;
  while (true) {
    attemptSeen seen;
    base::Result<AssistantMessage> res = base::Unexpected(base::Error("not asked"));
    {
      provider::StreamRequest req = sampleRequest(in, cfg, finalizing, repair);
      // Declared after req, so it runs while req still exists, and it gives the conversation back
      // even if the call throws.
      base::ScopeExit give_back([&] { returnMessages(in, req); });
      res = streamAttempt(ctx, in, req, finalizing, seen);
    }
    // Tested before the result is looked at, so a reply that arrived from a cancelled run is
    // dropped.
    if (ctx.Cancelled()) return base::Unexpected(*ctx.Err());
    if (res) {
      // Malformed calls count here as well. Outside finalizing, a reply with tool calls is a
      // normal result and returns at once.
      if (!finalizing || !std::any_of(res->Content.begin(), res->Content.end(), IsToolBlock)) return res;
      if (repair) return base::Unexpected(finalizerCalledToolsError());
      repair = true;
      continue;
    }
    base::Result<std::chrono::nanoseconds> delay = retryDelay(res.error(), seen, retries);
    if (!delay) return base::Unexpected(std::move(delay.error()));
    if (delay->count() > 0) base::SystemClock().Sleep(ctx, *delay);
    if (ctx.Cancelled()) return base::Unexpected(*ctx.Err());
  }
}

// The finalizing call has its own token limit; outside it, a soft tool budget buffers the
// stream's tool events so that a reply over the budget can be taken back.
provider::Config headless::startSampling(const provider::Config& given, bool finalizing) {
  // Works on a copy, so the finalizer's token limit does not stay behind in the caller's
  // configuration.
  provider::Config cfg = given;
  cfg.Headless = true;
  if (finalizing && opts.Policy.FinalizerMaxTokens != 0) cfg.MaxTokens = static_cast<int>(opts.Policy.FinalizerMaxTokens);
  // Cleared once per sampling, not per attempt. That is enough because a failed attempt is retried
  // only if it delivered no event, so it left nothing in the buffer.
  buffer.reset();
  if (!finalizing && opts.Policy.ToolCalls.Soft) {
    // With a soft limit of 128, a sampling that starts at 128 calls holds back every event, text
    // included. One that starts at 127 relays text live and holds back from the first tool event
    // on.
    buffer = reversibleEvents{.captureAll = toolCalls >= *opts.Policy.ToolCalls.Soft};
  }
  return cfg;
}

// A finalizing request asks for the final answer without tools (and, repairing, says so
// again); every request keeps only the two newest tool images. The conversation itself goes
// into the request unless images are taken out of it, which a copy has.
provider::StreamRequest headless::sampleRequest(sampleInput& in, const provider::Config& cfg, bool finalizing,
                                                bool repair) const {
  provider::StreamRequest req;
  req.Config = cfg;
  req.SystemPrompt = in.SystemPrompt;
  req.Tools = in.Tools;
  req.ToolChoiceNone = finalizing;
  // With at most two images the messages are moved and in.Messages is empty until returnMessages
  // runs. With more, evictOldToolImages builds a copy and in.Messages keeps its images.
  in.Lent = toolImages(in.Messages) <= static_cast<std::size_t>(kKeptToolImages);
  // Taken before the move on the next line, since the vector's size means nothing afterwards.
  in.LentCount = in.Messages.size();
  req.Messages = in.Lent ? std::move(in.Messages) : evictOldToolImages(in.Messages, kKeptToolImages);
  if (!finalizing) return req;
  req.Messages.push_back(provider::NewUserTextMessage(finalizerInstruction(cause)));
  if (repair) {
    req.Messages.push_back(provider::NewUserTextMessage(
        base::Sprintf("<runtime_finalizer_repair>\n%s\n</runtime_finalizer_repair>", kFinalizerRepairText)));
  }
  return req;
}

// Cutting back to LentCount drops the instructions added for this request: 10 messages sent with a
// finalizer and a repair text are 12, and 10 come back. If nothing was lent, the request's copy is
// simply left to go.
void headless::returnMessages(sampleInput& in, provider::StreamRequest& req) {
  if (!in.Lent) return;
  req.Messages.resize(in.LentCount);
  in.Messages = std::move(req.Messages);
  in.Lent = false;
}

// One call of the model. A finalizing call relays nothing; otherwise the buffer holds back
// what it captures and the rest goes on as it arrives.
base::Result<AssistantMessage> headless::streamAttempt(const base::Context& ctx, const sampleInput& in,
                                                       const provider::StreamRequest& req, bool finalizing,
                                                       attemptSeen& seen) {
  // The seen flags are set before anything is filtered, so retryDelay also learns of events that
  // were held back or not relayed.
  auto on_event = [&](const StreamEvent& e) {
    seen.event = true;
    if (e.Kind != provider::kEventThinkingDelta) seen.output = true;
    // The completion event still marks the attempt as having output, but it is neither held nor
    // relayed.
    if (finalizing || e.Kind == provider::kEventMessageComplete) return;
    if (buffer) {
      // Once set, sawTool keeps holding everything that follows, text too, so that commit can
      // relay it in its original order. It is set under captureAll as well, because commit asks
      // for it.
      if (IsToolEventKind(e.Kind)) buffer->sawTool = true;
      if (buffer->captureAll || buffer->sawTool) {
        buffer->hold(e);
        return;
      }
    }
    if (in.OnEvent) in.OnEvent(e);
  };
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  base::Result<AssistantMessage> res = in.Streamer->Stream(call_ctx, req, on_event);
  cancel();
  return res;
}

// Both the kind and the words "tool_call" in the text lead to provider_protocol, so
// classifyModelError and classifyAgentError agree on this error.
base::Error headless::finalizerCalledToolsError() {
  provider::RequestError re;
  re.Kind = provider::ErrorNoToolSchema;
  re.Msg = "Failed to parse response: kind=tool_call provider=openai length=0 classification=no_tool_schema";
  return re.ToError();
}

// The wait before the next attempt, or the error that ends the sampling: a stream that broke
// off before any event has its own retries, one that broke off before any output ends as
// interrupted without output, and any other error before an event is retried when retryable.
base::Result<std::chrono::nanoseconds> headless::retryDelay(const base::Error& err, const attemptSeen& seen,
                                                            sampleRetries& r) const {
  // A broken stream does not draw on MaxRetries. Without output it is retried as an interruption
  // or ends in this block; with output an event was seen too, so the general retry below is closed
  // to it.
  const auto* re = base::As<provider::RequestError>(err);
  if (re != nullptr && re->Kind == provider::ErrorStream) {
    if (!seen.event && r.interruptions < retry.StreamInterruptionRetries) {
      ++r.interruptions;
      auto delay = retry.RetryDelay(r.interruptions, err);
      logging::Default().Warn("llm.retry", "component", "llm", "attempt", r.attempt, "interruptions", r.interruptions,
                              "delay_ms", Millis(delay), "recoverable", true, "error", err.Message());
      return delay;
    }
    // Reached when the interruption retries are used up or when only thinking arrived. Thinking
    // may already have been relayed, so that attempt is not repeated.
    if (!seen.output) {
      logging::Default().Error("llm.request.failed", "component", "llm", "attempt", r.attempt + 1, "interruptions",
                               r.interruptions, "recoverable", true, "error", err.Message());
      // The text stays that of the original error; the added detail is what
      // IsInterruptedWithoutOutput looks for.
      return base::Unexpected(
          base::Error(err.Message()).WithCause(err).WithDetail(std::make_shared<interruptedWithoutOutput>()));
    }
  }
  // With MaxRetries 2, a call that keeps failing before any event is made three times in all.
  // After an event a repeat could relay the same content twice.
  if (!seen.event && r.attempt < retry.MaxRetries && provider::IsRetryable(err)) {
    ++r.attempt;
    auto delay = retry.RetryDelay(r.attempt, err);
    logging::Default().Warn("llm.retry", "component", "llm", "attempt", r.attempt, "interruptions", r.interruptions,
                            "delay_ms", Millis(delay), "recoverable", false, "error", err.Message());
    return delay;
  }
  logging::Default().Error("llm.request.failed", "component", "llm", "attempt", r.attempt + 1, "error", err.Message());
  return base::Unexpected(err);
}

// Results are matched to calls by position, not by id, so malformed calls, which have no result,
// are stepped over. For the blocks A, malformed B and C with the results of A and C, the output is
// A, C, B, and B is an error.
std::vector<UserContentBlock> headless::finishToolResults(
    const std::vector<ContentBlock*>& blocks, std::vector<UserContentBlock> results,
    const std::map<std::string, tools::ToolPtr, std::less<>>& tools_by_name) {
  std::vector<UserContentBlock> out;
  out.reserve(results.size() + blocks.size());
  auto call = blocks.begin();
  for (UserContentBlock& r : results) {
    while (call != blocks.end() && (*call)->Type != "tool_use") ++call;
    if (call != blocks.end()) {
      // A call to a name not in the map is left out of the receipt counts, but its result is still
      // passed on.
      if (auto it = tools_by_name.find((*call)->Name); it != tools_by_name.end()) recordTool(it->second->Spec(), !r.IsError);
      ++call;
    }
    std::string text = r.Content.AsText();
    UserContentBlock b;
    b.Type = "tool_result";
    b.ToolUseID = std::move(r.ToolUseID);
    b.IsError = r.IsError;
    // This must stay below the reads of text, id and error flag, since it empties the result.
    r = {};  // its content is in text: not held twice
    b.Content.IsBlocks = true;
    b.Content.Blocks.push_back({.Type = "text", .Text = text.empty() ? std::string("(no output)") : std::move(text)});
    out.push_back(std::move(b));
  }
  for (const ContentBlock* m : blocks) {
    if (m->Type == "tool_use") continue;
    UserContentBlock b;
    b.Type = "tool_result";
    b.ToolUseID = m->ID;
    b.IsError = true;
    b.Content.Text = std::string(kMalformedCallText);
    out.push_back(std::move(b));
  }
  return out;
}

// Running out of turns and running out of budget share the outcome "budget"; EndReason keeps them
// apart.
RunReceipt headless::buildReceipt(std::string_view end_reason, std::string_view error_text) {
  RunReceipt r;
  r.Outcome = (end_reason == "max_turns" || end_reason == "budget") ? std::string("budget") : std::string(end_reason);
  r.EndReason = std::string(end_reason);
  // A class set during the run wins. The error text is classified only for the end reason "error",
  // so a normal end carries no class.
  std::string cls = errorClass;
  if (cls.empty() && end_reason == "error") cls = classifyAgentError(error_text);
  if (!cls.empty()) r.ErrorClass = cls;
  if (!fallback.empty()) r.Fallback = fallback;
  r.EmptyFinalReplyCount = emptyReplies;
  r.VisibleChars = visibleChars;
  r.Budget.Surface = opts.Policy.Surface;
  r.Budget.ToolCalls = toolCalls;
  r.Budget.WallClockMS = elapsedMS();
  r.Budget.ToolCallLimits = opts.Policy.ToolCalls;
  r.Budget.WallClockLimits = opts.Policy.WallClockMS;
  if (!softTriggered.empty()) r.Budget.SoftTriggered = softTriggered;
  if (!hardTriggered.empty()) r.Budget.HardTriggered = hardTriggered;
  r.WriteReceipts = writes;
  r.VerifyReceipts = verifies;
  return r;
}

// What was held is relayed if the reply has tool calls or no tool event was seen. If tool events
// came but the reply holds no calls, everything held is dropped, including text that followed
// them.
void headless::commit(const provider::StreamEventFunc& on_event, bool reply_has_tool_calls,
                      std::vector<ContentBlock>& reply) {
  std::optional<reversibleEvents> held = std::move(buffer);
  // Moving from an optional leaves it engaged, so it is reset explicitly, before any callback
  // runs.
  buffer.reset();
  if (!held || !(reply_has_tool_calls || !held->sawTool)) return;
  if (!on_event) return;
  held->relay(on_event, reply);
}

void reversibleEvents::hold(const StreamEvent& e) {
  if (e.ToolID.empty()) {
    events.push_back(e);
    idOf.push_back(kNoID);
    return;
  }
  // Only the newest id is compared. Events of the calls A, A, B, A give the ids A, B, A and the
  // indexes 0, 0, 1, 2: an interleaved id is stored again, but each event still finds its own.
  if (ids.empty() || ids.back() != e.ToolID) ids.push_back(e.ToolID);
  // Copied field by field to leave ToolID out; a field not listed here comes out of relay with its
  // default value.
  events.push_back(StreamEvent{.Kind = e.Kind, .Text = e.Text, .Thinking = e.Thinking, .ToolName = e.ToolName,
                               .PartialJSON = e.PartialJSON, .Message = e.Message});
  idOf.push_back(ids.size() - 1);
}

// The pointers in lender aim into ids and into reply, so on_event must not resize or reorder the
// reply's blocks. The held events are moved out, so a second relay of the same buffer would not
// repeat them.
void reversibleEvents::relay(const provider::StreamEventFunc& on_event, std::vector<ContentBlock>& reply) {
  std::vector<std::string*> lender(ids.size(), nullptr);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    lender[k] = &ids[k];
    for (ContentBlock& b : reply) {
      if (b.ID != ids[k]) continue;
      lender[k] = &b.ID;
      // The swap frees the string's memory, which clear need not do. The block's equal id takes
      // its place.
      std::string().swap(ids[k]);
      break;
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    StreamEvent e = std::move(events[i]);
    const std::size_t k = idOf[i];
    if (k == kNoID) {
      on_event(e);
      continue;
    }
    // Lent to the event while it is relayed (the caller keeps no reference), and taken back.
    e.ToolID.swap(*lender[k]);
    // Until this runs, the lending block has an empty id. Giving it back after each event lets
    // several events, or a repeated id, borrow from the same block.
    base::ScopeExit give_back([&] { e.ToolID.swap(*lender[k]); });
    on_event(e);
  }
}

bool headless::toolSoftLimitReached() const {
  return opts.Policy.ToolCalls.Soft && toolCalls >= *opts.Policy.ToolCalls.Soft;
}

// A false second value means there is no limit, and the 0 beside it must not be read as none left.
// With a soft limit of 128, 100 calls leave 28 and 130 leave 0 instead of wrapping around.
std::pair<std::uint64_t, bool> headless::remainingSoftToolCalls() const {
  const auto& soft = opts.Policy.ToolCalls.Soft;
  if (!soft) return {0, false};
  return {toolCalls >= *soft ? 0 : *soft - toolCalls, true};
}

std::pair<std::uint64_t, bool> headless::remainingHardToolCalls() const {
  const auto& hard = opts.Policy.ToolCalls.Hard;
  if (!hard) return {0, false};
  return {toolCalls >= *hard ? 0 : *hard - toolCalls, true};
}

void headless::noteEmptyReply() {
  ++emptyReplies;
  visibleChars = 0;
}

// Counts code points of the trimmed text, not bytes, and replaces the count of the reply before.
void headless::noteVisible(const AssistantMessage& reply) { visibleChars = base::RuneCount(visibleText(reply)); }

// Only tools whose effect is write or verify are counted, so other tools leave no trace here. Each
// counted call adds to Attempted and to one of the other two.
void headless::recordTool(const tools::ToolSpec& spec, bool success) {
  std::string effect = tools::EffectiveSideEffect(spec);
  ReceiptCounts* counts = effect == "write" ? &writes : effect == "verify" ? &verifies : nullptr;
  if (counts == nullptr) return;
  ++counts->Attempted;
  ++(success ? counts->Succeeded : counts->Failed);
}

std::string visibleText(const AssistantMessage& reply) { return std::string(base::TrimSpace(reply.Text())); }

// A reply without text that calls a tool, even in malformed form, is not empty: its call still
// needs an answer.
bool isEmptyFinalReply(const AssistantMessage& reply) {
  return visibleText(reply).empty() && std::none_of(reply.Content.begin(), reply.Content.end(), IsToolBlock);
}

// The first match wins, so the order matters. "HTTP 400: bad tool_call" is provider_protocol, not
// provider_invalid_request, and the bare "tool" comes late so that it does not swallow the
// narrower cases. The patterns are lower case because the text is lowered first.
std::string classifyAgentError(std::string_view text) {
  std::string t = provider::ToLowerASCII(text);
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (has("incomplete response") && has("max_tokens")) return "provider_incomplete";
  if (has("invalid assistant message") || has("tool_call") || has("tool result")) return "provider_protocol";
  if (has("http 400") || has("status 400")) return "provider_invalid_request";
  if (has("context overflow") || has("context window")) return "context_overflow";
  if (has("aborted") || has("cancelled")) return "aborted";
  if (has("tool")) return "tool";
  return "provider";
}

// The structured kind and status outrank the text: status 500 gives "provider" even if the message
// mentions a tool. Status 0 falls through to the text.
std::string classifyModelError(const base::Error& err) {
  if (const auto* re = base::As<provider::RequestError>(err)) {
    if (re->Kind == provider::ErrorNoToolSchema) return "provider_protocol";
    if (re->Status == 400) return "provider_invalid_request";
    if (re->Status != 0) return "provider";
  }
  return classifyAgentError(err.Message());
}

namespace {

bool isToolImageHolder(const Message& m) { return m.Role == provider::kRoleUser && m.UserContent.IsBlocks; }

}  // namespace

std::size_t toolImages(const std::vector<Message>& messages) {
  std::size_t count = 0;
  for (const Message& m : messages) {
    if (!isToolImageHolder(m)) continue;
    for (const UserContentBlock& b : m.UserContent.Blocks) {
      if (b.Type != "tool_result" || !b.Content.IsBlocks) continue;
      for (const auto& c : b.Content.Blocks) count += c.Type == "image";
    }
  }
  return count;
}

std::vector<Message> evictOldToolImages(const std::vector<Message>& messages, int keep) {
  // A negative keep would become a huge number in the casts below, and nothing would be evicted.
  if (keep < 0) keep = 0;
  const std::size_t count = toolImages(messages);
  if (count <= static_cast<std::size_t>(keep)) return messages;
  // With 5 images and keep 2, drop is 3, and walking from the oldest message replaces the first
  // three.
  std::size_t drop = count - static_cast<std::size_t>(keep);
  std::vector<Message> out = messages;
  for (Message& m : out) {
    if (drop == 0) break;
    if (!isToolImageHolder(m)) continue;
    for (UserContentBlock& b : m.UserContent.Blocks) {
      if (b.Type != "tool_result" || !b.Content.IsBlocks) continue;
      for (auto& c : b.Content.Blocks) {
        if (drop == 0 || c.Type != "image") continue;
        // The whole block is replaced, so the image data goes with it, while the tool result keeps
        // its id and its number of blocks.
        c = provider::ToolResultBlock{.Type = "text", .Text = std::string(kEvictedImageText)};
        --drop;
      }
    }
  }
  return out;
}

// The message names a blank source or reason in words, while the JSON fields carry null, so a
// reader of the fields can tell that none was given. The source is matched exactly; any other
// value gets TOOL_BLOCKED.
std::string headlessBlockedContent(std::string_view source, std::string_view reason) {
  bool blank_source = base::TrimSpace(source).empty();
  bool blank_reason = base::TrimSpace(reason).empty();
  std::string_view code = source == "policy_deny"           ? "TOOL_POLICY_DENIED"
                          : source == "explicit_human_deny" ? "TOOL_HUMAN_DENIED"
                                                            : "TOOL_BLOCKED";
  std::string message = base::Sprintf(
      "Tool call blocked by %s: %s. This is a non-retryable policy decision; do not retry the same action or attempt "
      "to bypass it with another tool.",
      blank_source ? std::string_view("unknown_source") : source, blank_reason ? std::string_view("blocked") : reason);
  std::string out;
  base::JsonWriter w(out, {.escape_html = true});
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("kind");
  w.String("tool_blocked");
  w.Key("message");
  w.String(message);
  w.Key("reason");
  blank_reason ? w.Null() : w.String(reason);
  w.Key("source");
  blank_source ? w.Null() : w.String(source);
  w.EndObject();
  return out;
}

// An unknown tool counts as not read-only, so a caller does not take it for harmless.
bool headlessReadOnly(const std::map<std::string, tools::ToolPtr, std::less<>>& tools_by_name, std::string_view name) {
  auto it = tools_by_name.find(name);
  return it != tools_by_name.end() && tools::EffectiveSideEffect(it->second->Spec()) == tools::kSideEffectReadOnly;
}

}  // namespace molvek::kernel
