/*
 * Repeats a model call after transient failures, waiting between attempts, until it succeeds,
 * retries run out, or the caller cancels or drains. A failed attempt is repeated only if none of
 * its real output has reached the callback.
 */
#include "internal/provider/local_retry.h"

#include "internal/logging/logger.h"

namespace molvek::provider {
namespace {

bool IsSemantic(const StreamEventKind& kind) {
  return kind == kEventTextDelta || kind == kEventThinkingDelta || kind == kEventToolUseStart ||
         kind == kEventToolCallStart || kind == kEventToolInputDelta || kind == kEventMessageComplete;
}

}  // namespace

bool WaitRetryDelay(const base::Context& ctx, const base::Signal& drain, std::chrono::nanoseconds d,
                    const base::Clock& clock) {
  if (ctx.Cancelled() || drain.IsClosed()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  // Closing the drain cancels the derived context, so a single Sleep wakes for either signal while
  // ctx itself stays untouched.
  base::Subscription on_drain = drain.OnClose([cancel] { cancel(); });
  const bool slept = clock.Sleep(wait_ctx, d);
  on_drain.Cancel();
  cancel();
  // Both signals are tested again because one may fire just as the sleep completes.
  return slept && !ctx.Cancelled() && !drain.IsClosed();
}

base::Result<AssistantMessage> StreamWithLocalRetry(const base::Context& ctx, Streamer& streamer,
                                                    const StreamRequest& req, const StreamEventFunc& on_event,
                                                    const std::optional<RetryPolicy>& policy, const base::Signal& drain,
                                                    const base::Clock& clock) {
  const RetryPolicy p = policy ? *policy : DefaultRetryPolicy();
  const int max_retries = p.MaxRetries < 0 ? 0 : p.MaxRetries;
  int failures = 0;
  for (;;) {
    // Reset for each attempt; relay sets it during the Stream call below.
    bool semantic = false;
    const StreamEventFunc relay = [&](const StreamEvent& e) {
      if (IsSemantic(e.Kind)) semantic = true;
      if (on_event) on_event(e);
    };
    base::Result<AssistantMessage> reply = streamer.Stream(ctx, req, relay);
    if (reply) return reply;
    const base::Error failure = reply.error();
    // Stopping on request returns the reply without logging it as a failure.
    if (ctx.Cancelled() || drain.IsClosed()) return reply;
    // Once text or a tool call was relayed, another attempt would deliver it twice. With
    // MaxRetries 2, the third failure is returned.
    if (semantic || failures >= max_retries || !IsLocalTransientRetryable(failure)) {
      logging::Default().Error("llm.request.failed", "component", "llm", "attempt", failures + 1, "error",
                               failure.Message());
      return reply;
    }
    ++failures;
    const std::chrono::nanoseconds delay = p.RetryDelay(failures, failure);
    logging::Default().Warn("llm.retry", "component", "llm", "attempt", failures, "delay_ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), "error",
                            failure.Message());
    if (!WaitRetryDelay(ctx, drain, delay, clock)) {
      // Cancellation reports the context's own error; a drain reports the last model failure.
      if (ctx.Cancelled()) return base::Unexpected(*ctx.Err());
      return reply;
    }
  }
}

}  // namespace molvek::provider
