// The retry loop of a plain run's model call: a failed call is tried again while the failure
// is transient and nothing of the answer has reached the caller yet.
//
//   Result<AssistantMessage> reply =
//       StreamWithLocalRetry(ctx, driver, req, on_event, params.Retry, drain);
//
// Each retry and the final failure are logged ("llm.retry", "llm.request.failed"); the wait
// between attempts ends at once when ctx ends or `drain` closes.
#pragma once

#include <chrono>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/provider/retry.h"
#include "internal/provider/stream.h"

namespace molvek::provider {

// `policy` absent means DefaultRetryPolicy(); a given policy is used as it is. The clock
// times the waits between attempts.
base::Result<AssistantMessage> StreamWithLocalRetry(const base::Context& ctx, Streamer& streamer,
                                                    const StreamRequest& req, const StreamEventFunc& on_event,
                                                    const std::optional<RetryPolicy>& policy, const base::Signal& drain,
                                                    const base::Clock& clock = base::SystemClock());

// Waits d; true when the whole delay passed with ctx and drain still open.
bool WaitRetryDelay(const base::Context& ctx, const base::Signal& drain, std::chrono::nanoseconds d,
                    const base::Clock& clock = base::SystemClock());

}  // namespace molvek::provider
